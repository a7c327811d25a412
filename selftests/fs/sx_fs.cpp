//
// Self-tests of the file-system layer: paths, file information and
// permission bits, directory reading, temporary directories, existence and
// execute checks, the working directory, removal of a file and recursive
// cleanup.
//
// Every body runs in a fresh, empty work directory; most of them first build
// the same small tree there with create_files.
//

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <vup-c++.hpp>

using vup::fs::change_directory;
using vup::fs::exists;
using vup::fs::file_info;
using vup::fs::get_current_dir;
using vup::fs::is_executable;
using vup::fs::path;
using vup::fs::remove;

// Builds the tree that most test cases work on, in the current directory:
// the directory "files" holding the directory "files/dir" and the empty
// regular file "files/reg".  Failures are not reported here; they show in
// the first check or operation of the caller that needs the tree.
static void
create_files()
{
    ::mkdir("files", 0755);
    ::mkdir("files/dir", 0755);
    // Opening an ofstream creates the file empty, or truncates it; closing it at once leaves it
    // with no contents.
    std::ofstream os("files/reg");
    os.close();
}

// ------------------------------------------------------------------------
// Paths.
// ------------------------------------------------------------------------

class vupu_tc_path_normalize : public vup::tests::tc {
public:
    vupu_tc_path_normalize() : vup::tests::tc("path_normalize") {}

    void head() override
    {
        set_md_var("descr", "Tests the path's normalization");
    }

    void body() const override
    {
        // Normalization collapses each run of slashes into one and drops trailing slashes, while
        // "." and ".." stay as they are; for example "///foo///bar///" becomes "/foo/bar".
        VUP_CHECK_EQUAL(path(".").str(), ".");
        VUP_CHECK_EQUAL(path("..").str(), "..");

        VUP_CHECK_EQUAL(path("foo").str(), "foo");
        VUP_CHECK_EQUAL(path("foo/bar").str(), "foo/bar");
        VUP_CHECK_EQUAL(path("foo/bar/").str(), "foo/bar");

        VUP_CHECK_EQUAL(path("/foo").str(), "/foo");
        VUP_CHECK_EQUAL(path("/foo/bar").str(), "/foo/bar");
        VUP_CHECK_EQUAL(path("/foo/bar/").str(), "/foo/bar");

        VUP_CHECK_EQUAL(path("///foo").str(), "/foo");
        VUP_CHECK_EQUAL(path("///foo///bar").str(), "/foo/bar");
        VUP_CHECK_EQUAL(path("///foo///bar///").str(), "/foo/bar");
    }
};

class vupu_tc_path_is_absolute : public vup::tests::tc {
public:
    vupu_tc_path_is_absolute() : vup::tests::tc("path_is_absolute") {}

    void head() override
    {
        set_md_var("descr", "Tests the path::is_absolute function");
    }

    void body() const override
    {
        // A path is absolute when it starts with a slash, however many; "a////" stays relative
        // despite its slashes.
        VUP_CHECK(path("/").is_absolute());
        VUP_CHECK(path("////").is_absolute());
        VUP_CHECK(path("////a").is_absolute());
        VUP_CHECK(path("//a//").is_absolute());
        VUP_CHECK(!path("a////").is_absolute());
        VUP_CHECK(!path("../foo").is_absolute());
    }
};

class vupu_tc_path_is_root : public vup::tests::tc {
public:
    vupu_tc_path_is_root() : vup::tests::tc("path_is_root") {}

    void head() override
    {
        set_md_var("descr", "Tests the path::is_root function");
    }

    void body() const override
    {
        // Only a path made of nothing but slashes is the root: "////" normalizes to "/" and
        // counts, "////a" does not.
        VUP_CHECK(path("/").is_root());
        VUP_CHECK(path("////").is_root());
        VUP_CHECK(!path("////a").is_root());
        VUP_CHECK(!path("//a//").is_root());
        VUP_CHECK(!path("a////").is_root());
        VUP_CHECK(!path("../foo").is_root());
    }
};

class vupu_tc_path_branch_path : public vup::tests::tc {
public:
    vupu_tc_path_branch_path() : vup::tests::tc("path_branch_path") {}

    void head() override
    {
        set_md_var("descr", "Tests the path::branch_path function");
    }

    void body() const override
    {
        // branch_path drops the last component; a single relative component, or "." itself, gives
        // ".", and a single component under the root gives "/".
        VUP_CHECK_EQUAL(path(".").branch_path().str(), ".");
        VUP_CHECK_EQUAL(path("foo").branch_path().str(), ".");
        VUP_CHECK_EQUAL(path("foo/bar").branch_path().str(), "foo");
        VUP_CHECK_EQUAL(path("/foo").branch_path().str(), "/");
        VUP_CHECK_EQUAL(path("/foo/bar").branch_path().str(), "/foo");
    }
};

class vupu_tc_path_leaf_name : public vup::tests::tc {
public:
    vupu_tc_path_leaf_name() : vup::tests::tc("path_leaf_name") {}

    void head() override
    {
        set_md_var("descr", "Tests the path::leaf_name function");
    }

    void body() const override
    {
        // leaf_name is the last component as a plain string; for "." it is "." itself.
        VUP_CHECK_EQUAL(path(".").leaf_name(), ".");
        VUP_CHECK_EQUAL(path("foo").leaf_name(), "foo");
        VUP_CHECK_EQUAL(path("foo/bar").leaf_name(), "bar");
        VUP_CHECK_EQUAL(path("/foo").leaf_name(), "foo");
        VUP_CHECK_EQUAL(path("/foo/bar").leaf_name(), "bar");
    }
};

class vupu_tc_path_compare_equal : public vup::tests::tc {
public:
    vupu_tc_path_compare_equal() : vup::tests::tc("path_compare_equal") {}

    void head() override
    {
        set_md_var("descr", "Tests the comparison for equality between paths");
    }

    void body() const override
    {
        // Equality is on the normalized form, so different slash spellings of the same path
        // compare equal.
        VUP_CHECK(path("/") == path("///"));
        VUP_CHECK(path("/a") == path("///a"));
        VUP_CHECK(path("/a") == path("///a///"));

        VUP_CHECK(path("a/b/c") == path("a//b//c"));
        VUP_CHECK(path("a/b/c") == path("a//b//c///"));
    }
};

class vupu_tc_path_compare_different : public vup::tests::tc {
public:
    vupu_tc_path_compare_different() :
        vup::tests::tc("path_compare_different")
    {
    }

    void head() override
    {
        set_md_var("descr",
                   "Tests the comparison for difference between paths");
    }

    void body() const override
    {
        // Paths with matching components but different absoluteness are unequal, and so are paths
        // where one is a prefix of the other.
        VUP_CHECK(path("/") != path("//a/"));
        VUP_CHECK(path("/a") != path("a///"));

        VUP_CHECK(path("a/b/c") != path("a/b"));
        VUP_CHECK(path("a/b/c") != path("a//b"));
        VUP_CHECK(path("a/b/c") != path("/a/b/c"));
        VUP_CHECK(path("a/b/c") != path("/a//b//c"));
    }
};

class vupu_tc_path_concat : public vup::tests::tc {
public:
    vupu_tc_path_concat() : vup::tests::tc("path_concat") {}

    void head() override
    {
        set_md_var("descr", "Tests the concatenation of multiple paths");
    }

    void body() const override
    {
        // A leading slash on the right-hand side does not make it absolute here: the operands are
        // joined with one slash and repeated slashes collapse, so "foo/" / "///bar///baz" gives
        // "foo/bar/baz".
        VUP_CHECK_EQUAL((path("foo") / "bar").str(), "foo/bar");
        VUP_CHECK_EQUAL((path("foo/") / "/bar").str(), "foo/bar");
        VUP_CHECK_EQUAL((path("foo/") / "/bar/baz").str(), "foo/bar/baz");
        VUP_CHECK_EQUAL((path("foo/") / "///bar///baz").str(), "foo/bar/baz");
    }
};

class vupu_tc_path_to_absolute : public vup::tests::tc {
public:
    vupu_tc_path_to_absolute() : vup::tests::tc("path_to_absolute") {}

    void head() override
    {
        set_md_var("descr", "Tests the conversion of a relative path to an "
                            "absolute one");
    }

    void body() const override
    {
        // The tree is needed so that "files/reg" exists for the second check.
        create_files();

        {
            // Each path and its absolute form are compared by device and inode rather than by
            // text, since the absolute text depends on where the work directory lives; equal
            // numbers mean the same file.
            const path p(".");
            path pa = p.to_absolute();
            VUP_CHECK(pa.is_absolute());

            file_info fi(p);
            file_info fia(pa);
            VUP_CHECK_EQUAL(fi.get_device(), fia.get_device());
            VUP_CHECK_EQUAL(fi.get_inode(), fia.get_inode());
        }

        {
            const path p("files/reg");
            path pa = p.to_absolute();
            VUP_CHECK(pa.is_absolute());

            file_info fi(p);
            file_info fia(pa);
            VUP_CHECK_EQUAL(fi.get_device(), fia.get_device());
            VUP_CHECK_EQUAL(fi.get_inode(), fia.get_inode());
        }
    }
};

class vupu_tc_path_op_less : public vup::tests::tc {
public:
    vupu_tc_path_op_less() : vup::tests::tc("path_op_less") {}

    void head() override
    {
        set_md_var("descr", "Tests that the path's less-than operator works");
    }

    void body() const override
    {
        create_files();

        // The ordering is strict: a path is not less than itself.
        VUP_CHECK(!(path("aaa") < path("aaa")));

        // "aab" comes before "abc" because at the second character 'a' sorts before 'b', the same
        // order as for the plain strings.
        VUP_CHECK(path("aab") < path("abc"));
        VUP_CHECK(!(path("abc") < path("aab")));
    }
};

// ------------------------------------------------------------------------
// File information.
// ------------------------------------------------------------------------

class vupu_tc_file_info_stat : public vup::tests::tc {
public:
    vupu_tc_file_info_stat() : vup::tests::tc("file_info_stat") {}

    void head() override
    {
        set_md_var("descr",
                   "Tests the file_info creation and its basic contents");
    }

    void body() const override
    {
        // The tree gives one directory and one regular file, so that get_type has two kinds to
        // tell apart.
        create_files();

        {
            path p("files/dir");
            file_info fi(p);
            VUP_CHECK(fi.get_type() == file_info::dir_type);
        }

        {
            path p("files/reg");
            file_info fi(p);
            VUP_CHECK(fi.get_type() == file_info::reg_type);
        }
    }
};

// The nine permission checks of one mode, on one line: each argument is
// what the predicate of that position must give, in the order owner, group,
// other and, within each, readable, writable, executable.
#define CHECK_PERMS(ur, uw, ux, gr, gw, gx, otr, otw, otx) \
    VUP_CHECK(fi.is_owner_readable() == ur); \
    VUP_CHECK(fi.is_owner_writable() == uw); \
    VUP_CHECK(fi.is_owner_executable() == ux); \
    VUP_CHECK(fi.is_group_readable() == gr); \
    VUP_CHECK(fi.is_group_writable() == gw); \
    VUP_CHECK(fi.is_group_executable() == gx); \
    VUP_CHECK(fi.is_other_readable() == otr); \
    VUP_CHECK(fi.is_other_writable() == otw); \
    VUP_CHECK(fi.is_other_executable() == otx)

class vupu_tc_file_info_perms : public vup::tests::tc {
public:
    vupu_tc_file_info_perms() : vup::tests::tc("file_info_perms") {}

    void head() override
    {
        set_md_var("descr",
                   "Tests the file_info methods to get the file's permissions");
    }

    void body() const override
    {
        // This case makes its own file, "file", rather than using the tree from create_files.
        path p("file");

        std::ofstream os(p.c_str());
        os.close();

        // Each step takes a new file_info after the chmod: an object
        // describes the file as it was when the object was made.
        {
            ::chmod(p.c_str(), 0000);
            file_info fi(p);
            // The mode is octal, one digit each for owner, group and other from left to right,
            // with 4 for read, 2 for write and 1 for execute; mode 0000 clears all nine.
            CHECK_PERMS(false, false, false, false, false, false, false, false, false);
        }

        {
            ::chmod(p.c_str(), 0001);
            file_info fi(p);
            // 0001 sets only the execute bit of other, the last argument.
            CHECK_PERMS(false, false, false, false, false, false, false, false, true);
        }

        {
            ::chmod(p.c_str(), 0010);
            file_info fi(p);
            CHECK_PERMS(false, false, false, false, false, true, false, false, false);
        }

        {
            ::chmod(p.c_str(), 0100);
            file_info fi(p);
            // 0100 is owner execute only; the last three steps moved the same bit, value 1,
            // through the other, group and owner digits.
            CHECK_PERMS(false, false, true, false, false, false, false, false, false);
        }

        {
            ::chmod(p.c_str(), 0002);
            file_info fi(p);
            // The write bit, value 2, now moves through the same three digits, from other to
            // owner.
            CHECK_PERMS(false, false, false, false, false, false, false, true, false);
        }

        {
            ::chmod(p.c_str(), 0020);
            file_info fi(p);
            CHECK_PERMS(false, false, false, false, true, false, false, false, false);
        }

        {
            ::chmod(p.c_str(), 0200);
            file_info fi(p);
            CHECK_PERMS(false, true, false, false, false, false, false, false, false);
        }

        {
            ::chmod(p.c_str(), 0004);
            file_info fi(p);
            // The read bit, value 4, moves through the digits last, again from other to owner.
            CHECK_PERMS(false, false, false, false, false, false, true, false, false);
        }

        {
            ::chmod(p.c_str(), 0040);
            file_info fi(p);
            CHECK_PERMS(false, false, false, true, false, false, false, false, false);
        }

        {
            ::chmod(p.c_str(), 0400);
            file_info fi(p);
            CHECK_PERMS(true, false, false, false, false, false, false, false, false);
        }

        {
            ::chmod(p.c_str(), 0644);
            file_info fi(p);
            // 0644 mixes bits: the owner's 6 is 4 plus 2, read and write; the group's and other's
            // 4 is read only.
            CHECK_PERMS(true, true, false, true, false, false, true, false, false);
        }

        {
            ::chmod(p.c_str(), 0755);
            file_info fi(p);
            // 0755: the owner's 7 is all three; the group's and other's 5 is 4 plus 1, read and
            // execute without write.
            CHECK_PERMS(true, true, true, true, false, true, true, false, true);
        }

        {
            ::chmod(p.c_str(), 0777);
            file_info fi(p);
            // 0777 sets all nine bits.
            CHECK_PERMS(true, true, true, true, true, true, true, true, true);
        }
    }
};

#undef CHECK_PERMS

// ------------------------------------------------------------------------
// Directories.
// ------------------------------------------------------------------------

class vupu_tc_directory_read : public vup::tests::tc {
public:
    vupu_tc_directory_read() : vup::tests::tc("directory_read") {}

    void head() override
    {
        set_md_var("descr", "Tests the directory class creation, which reads "
                            "the contents of a directory");
    }

    void body() const override
    {
        create_files();

        vup::fs::directory d(path("files"));
        // The count of 4 includes the "." and ".." entries besides "dir" and "reg": the entries
        // are kept as the system lists them, not filtered.
        VUP_CHECK_EQUAL(d.size(), 4);
        VUP_CHECK(d.find(".") != d.end());
        VUP_CHECK(d.find("..") != d.end());
        VUP_CHECK(d.find("dir") != d.end());
        VUP_CHECK(d.find("reg") != d.end());
    }
};

class vupu_tc_directory_names : public vup::tests::tc {
public:
    vupu_tc_directory_names() : vup::tests::tc("directory_names") {}

    void head() override
    {
        set_md_var("descr", "Tests the directory's names method");
    }

    void body() const override
    {
        create_files();

        vup::fs::directory d(path("files"));
        // names gives the same entries as a set of strings, with the same four members.
        std::set<std::string> ns = d.names();
        VUP_CHECK_EQUAL(ns.size(), 4);
        VUP_CHECK(ns.find(".") != ns.end());
        VUP_CHECK(ns.find("..") != ns.end());
        VUP_CHECK(ns.find("dir") != ns.end());
        VUP_CHECK(ns.find("reg") != ns.end());
    }
};

class vupu_tc_directory_file_info : public vup::tests::tc {
public:
    vupu_tc_directory_file_info() : vup::tests::tc("directory_file_info") {}

    void head() override
    {
        set_md_var("descr", "Tests that the file_info objects attached to the "
                            "directory are valid");
    }

    void body() const override
    {
        create_files();

        vup::fs::directory d(path("files"));

        {
            // find looks an entry up by name; each entry pairs the name with a file_info, reached
            // through second.
            vup::fs::directory::const_iterator iter = d.find("dir");
            VUP_CHECK(iter != d.end());
            const file_info& fi = (*iter).second;
            VUP_CHECK(fi.get_type() == file_info::dir_type);
        }

        {
            vup::fs::directory::const_iterator iter = d.find("reg");
            VUP_CHECK(iter != d.end());
            const file_info& fi = (*iter).second;
            VUP_CHECK(fi.get_type() == file_info::reg_type);
        }
    }
};

// ------------------------------------------------------------------------
// Temporary directories.
// ------------------------------------------------------------------------

class vupu_tc_temp_dir_raii : public vup::tests::tc {
public:
    vupu_tc_temp_dir_raii() : vup::tests::tc("temp_dir_raii") {}

    void head() override
    {
        set_md_var("descr", "Tests the RAII behavior of the temp_dir class");
    }

    void body() const override
    {
        // Outlive the holders, so that the directories they made can still
        // be looked for once they are gone.
        path t1("non-existent");
        path t2("non-existent");

        {
            path tmpl("testdir.XXXXXX");
            // Two holders made from the same template get different directories: the XXXXXX part
            // is replaced, and the template path itself is not created.
            vup::fs::temp_dir td1(tmpl);
            vup::fs::temp_dir td2(tmpl);
            t1 = td1.get_path();
            t2 = td2.get_path();
            VUP_CHECK(t1.str().find("XXXXXX") == std::string::npos);
            VUP_CHECK(t2.str().find("XXXXXX") == std::string::npos);
            VUP_CHECK(t1 != t2);
            VUP_CHECK(!exists(tmpl));
            VUP_CHECK(exists(t1));
            VUP_CHECK(exists(t2));

            // Each new directory has mode 0700: every right for the owner and none for group or
            // other.
            file_info fi1(t1);
            VUP_CHECK(fi1.is_owner_readable());
            VUP_CHECK(fi1.is_owner_writable());
            VUP_CHECK(fi1.is_owner_executable());
            VUP_CHECK(!fi1.is_group_readable());
            VUP_CHECK(!fi1.is_group_writable());
            VUP_CHECK(!fi1.is_group_executable());
            VUP_CHECK(!fi1.is_other_readable());
            VUP_CHECK(!fi1.is_other_writable());
            VUP_CHECK(!fi1.is_other_executable());

            file_info fi2(t2);
            VUP_CHECK(fi2.is_owner_readable());
            VUP_CHECK(fi2.is_owner_writable());
            VUP_CHECK(fi2.is_owner_executable());
            VUP_CHECK(!fi2.is_group_readable());
            VUP_CHECK(!fi2.is_group_writable());
            VUP_CHECK(!fi2.is_group_executable());
            VUP_CHECK(!fi2.is_other_readable());
            VUP_CHECK(!fi2.is_other_writable());
            VUP_CHECK(!fi2.is_other_executable());
        }

        // t1 and t2 were reassigned inside the scope, and once both holders were destroyed their
        // directories no longer exist.
        VUP_CHECK(t1.str() != "non-existent");
        VUP_CHECK(!exists(t1));
        VUP_CHECK(t2.str() != "non-existent");
        VUP_CHECK(!exists(t2));
    }
};

// ------------------------------------------------------------------------
// Queries and the working directory.
// ------------------------------------------------------------------------

class vupu_tc_get_current_dir : public vup::tests::tc {
public:
    vupu_tc_get_current_dir() : vup::tests::tc("get_current_dir") {}

    void head() override
    {
        set_md_var("descr", "Tests the get_current_dir function");
    }

    void body() const override
    {
        create_files();

        // The starting directory; every later check is built from it.
        path curdir = get_current_dir();

        // Changing to "." leaves the working directory unchanged.
        change_directory(path("."));
        VUP_CHECK(get_current_dir() == curdir);

        change_directory(path("files"));
        // The expected value is built by concatenation and compared with path equality, so slash
        // differences between the two spellings do not matter.
        VUP_CHECK(get_current_dir() == curdir / "files");

        change_directory(path("dir"));
        VUP_CHECK(get_current_dir() == curdir / "files/dir");

        // Going up with ".." must give the parent's own path, equal to curdir joined with "files".
        change_directory(path(".."));
        VUP_CHECK(get_current_dir() == curdir / "files");

        change_directory(path(".."));
        VUP_CHECK(get_current_dir() == curdir);
    }
};

class vupu_tc_exists : public vup::tests::tc {
public:
    vupu_tc_exists() : vup::tests::tc("exists") {}

    void head() override
    {
        set_md_var("descr", "Tests the exists function");
    }

    void body() const override
    {
        create_files();

        // "file" differs from "files" and is not created by create_files.
        VUP_CHECK(exists(path("files")));
        VUP_CHECK(!exists(path("file")));
        VUP_CHECK(!exists(path("files2")));

        // The "." and ".." entries inside a directory exist like any other name.
        VUP_CHECK(exists(path("files/.")));
        VUP_CHECK(exists(path("files/..")));
        VUP_CHECK(exists(path("files/dir")));
        VUP_CHECK(exists(path("files/reg")));
        VUP_CHECK(!exists(path("files/foo")));
    }
};

class vupu_tc_is_executable : public vup::tests::tc {
public:
    vupu_tc_is_executable() : vup::tests::tc("is_executable") {}

    void head() override
    {
        set_md_var("descr", "Tests the is_executable function");
    }

    void body() const override
    {
        create_files();

        // The directories were made with mode 0755, whose execute bits make them count as
        // executable.
        VUP_CHECK(is_executable(path("files")));
        VUP_CHECK(is_executable(path("files/.")));
        VUP_CHECK(is_executable(path("files/..")));
        VUP_CHECK(is_executable(path("files/dir")));

        // A missing path gives false rather than an error.
        VUP_CHECK(!is_executable(path("non-existent")));

        // The file from create_files comes from an ofstream, which gives it no execute bits, so it
        // starts out not executable; chmod to 0755 then makes it executable.
        VUP_CHECK(!is_executable(path("files/reg")));
        VUP_CHECK(::chmod("files/reg", 0755) != -1);
        VUP_CHECK(is_executable(path("files/reg")));
    }
};

class vupu_tc_change_directory : public vup::tests::tc {
public:
    vupu_tc_change_directory() : vup::tests::tc("change_directory") {}

    void head() override
    {
        set_md_var("descr", "Tests the change_directory function");
    }

    void body() const override
    {
        create_files();

        path old = get_current_dir();

        // Changing into a regular file throws system_error and leaves the working directory where
        // it was.
        VUP_CHECK_THROW(change_directory(path("files/reg")), vup::system_error);
        VUP_CHECK(get_current_dir() == old);

        // change_directory returns the directory that was current before the change, so each
        // call's result is the previous call's target.
        path old2 = change_directory(path("files"));
        VUP_CHECK(old2 == old);
        path old3 = change_directory(path("dir"));
        VUP_CHECK(old3 == old2 / "files");
        // One call can climb several levels: "../.." goes from files/dir back to the start.
        path old4 = change_directory(path("../.."));
        VUP_CHECK(old4 == old3 / "dir");
        VUP_CHECK(get_current_dir() == old);
    }
};

// ------------------------------------------------------------------------
// Removal.
// ------------------------------------------------------------------------

class vupu_tc_cleanup : public vup::tests::tc {
public:
    vupu_tc_cleanup() : vup::tests::tc("cleanup") {}

    void head() override
    {
        set_md_var("descr", "Tests the cleanup function");
    }

    void body() const override
    {
        create_files();

        path p("files");
        VUP_CHECK(exists(p));
        VUP_CHECK(exists(p / "dir"));
        VUP_CHECK(exists(p / "reg"));
        // cleanup removes the directory with everything in it, here one subdirectory and one file.
        vup::fs::cleanup(p);
        VUP_CHECK(!exists(p));
    }
};

class vupu_tc_remove : public vup::tests::tc {
public:
    vupu_tc_remove() : vup::tests::tc("remove") {}

    void head() override
    {
        set_md_var("descr", "Tests the remove function");
    }

    void body() const override
    {
        create_files();

        VUP_CHECK(exists(path("files/reg")));
        // remove deletes a regular file.
        remove(path("files/reg"));
        VUP_CHECK(!exists(path("files/reg")));

        VUP_CHECK(exists(path("files/dir")));
        // On a directory, remove throws system_error and the directory stays in place.
        VUP_CHECK_THROW(remove(path("files/dir")), vup::system_error);
        VUP_CHECK(exists(path("files/dir")));
    }
};

// Registers every test case of this program with the runner, in the order listed; all are
// allocated on the heap.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_path_normalize());
    tcs.push_back(new vupu_tc_path_is_absolute());
    tcs.push_back(new vupu_tc_path_is_root());
    tcs.push_back(new vupu_tc_path_branch_path());
    tcs.push_back(new vupu_tc_path_leaf_name());
    tcs.push_back(new vupu_tc_path_compare_equal());
    tcs.push_back(new vupu_tc_path_compare_different());
    tcs.push_back(new vupu_tc_path_concat());
    tcs.push_back(new vupu_tc_path_to_absolute());
    tcs.push_back(new vupu_tc_path_op_less());
    tcs.push_back(new vupu_tc_file_info_stat());
    tcs.push_back(new vupu_tc_file_info_perms());
    tcs.push_back(new vupu_tc_directory_read());
    tcs.push_back(new vupu_tc_directory_names());
    tcs.push_back(new vupu_tc_directory_file_info());
    tcs.push_back(new vupu_tc_temp_dir_raii());
    tcs.push_back(new vupu_tc_get_current_dir());
    tcs.push_back(new vupu_tc_exists());
    tcs.push_back(new vupu_tc_is_executable());
    tcs.push_back(new vupu_tc_change_directory());
    tcs.push_back(new vupu_tc_cleanup());
    tcs.push_back(new vupu_tc_remove());
}

int
main(int argc, char* argv[])
{
    // Control goes to run_tp, which uses the registration function; its result becomes the
    // program's exit status.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
