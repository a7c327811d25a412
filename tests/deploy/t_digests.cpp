//
// The digests that deploy logs, against outside digest tools, and the bytes
// it installs.
//

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "runner.hpp"

namespace {

// Source sizes: empty, small, the largest copied through a mapping, and one
// byte more (copied through the buffer).
const std::vector<size_t> sizes = { 0, 1024, 8388608, 8388609 };

// "word" is both the value of -h and the name of the log field; "tool" selects the outside digest
// in runner::tool_digest.
struct digest_kind {
    const char* word;
    const char* tool;
};

// Installs every source size with -h word and compares the logged digest
// with the tool's.
void
check_kind(const vup::tests::tc& tc, const digest_kind& kind)
{
    // The seed goes up by one for each size, so every source has different bytes.
    unsigned seed = 1;
    for (size_t size : sizes) {
        // Each size has its own source and target names, so the files of one size do not overwrite
        // another's.
        const std::string src = "src" + std::to_string(size);
        const std::string dst = "dst" + std::to_string(size);
        runner::write_file(src, runner::random_bytes(size, seed++));

        // -M writes a log line for each install, and -h selects which digest goes in it.
        const runner::result r =
            runner::deploy(tc, { "-M", "log", "-h", kind.word, src, dst });
        VUP_CHECK_EQUAL(r.status, 0);
        VUP_CHECK_EQUAL(r.err, "");
        // The installed bytes must equal the source's, in addition to the digest check.
        VUP_CHECK(runner::read_file(dst) == runner::read_file(src));

        // Runs add lines to the same log, so only the last line belongs to this install.
        const auto lines = runner::lines("log");
        VUP_CHECK(!lines.empty());
        const std::string& line = lines.back();
        // The logged size must match the size of the source.
        VUP_CHECK_EQUAL(runner::field(line, "size"), std::to_string(size));
        // The logged digest must equal the one the outside tool computes for the source.
        VUP_CHECK_EQUAL(runner::field(line, kind.word),
                        runner::tool_digest(kind.tool, src));
    }
}

} // namespace

class vupu_tc_md5 : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "MD5 digests of 0, 1 KiB, 8 MiB and 8 MiB + 1 byte "
                            "match md5sum");
        // md5sum must exist, since check_kind compares against it.
        set_md_var("require.progs", "md5sum");
    }
    // The 1 KiB source is the small size, and the two 8 MiB sizes lie on either side of the
    // mapping limit.
    void body() const override { check_kind(*this, { "md5", "md5sum" }); }
public:
    vupu_tc_md5() : vup::tests::tc("md5") {}
};

class vupu_tc_rmd160 : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "RIPEMD-160 digests match openssl dgst -rmd160");
        // openssl must exist, and the body also checks that it supports this digest.
        set_md_var("require.progs", "openssl");
    }
    // The probe runs openssl on /dev/null and looks only at its exit status.
    void body() const override
    {
        // Some openssl builds leave RIPEMD-160 out.
        if (runner::run("/usr/bin/openssl", { "dgst", "-rmd160", "/dev/null" })
                .status != 0)
            VUP_SKIP("openssl has no RIPEMD-160");
        // The tool name passed here is "openssl-rmd160", which check_kind hands on to
        // runner::tool_digest.
        check_kind(*this, { "rmd160", "openssl-rmd160" });
    }
public:
    vupu_tc_rmd160() : vup::tests::tc("rmd160") {}
};

class vupu_tc_sha1 : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "SHA-1 digests match sha1sum");
        // sha1sum must exist, since check_kind compares against it.
        set_md_var("require.progs", "sha1sum");
    }
    void body() const override { check_kind(*this, { "sha1", "sha1sum" }); }
public:
    vupu_tc_sha1() : vup::tests::tc("sha1") {}
};

class vupu_tc_without_log : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "/dev/null installs an empty file without digest; "
                            "-h without -M installs without a log");
    }
    void body() const override
    {
        // The source is /dev/null, which gives an empty file.
        runner::result r =
            runner::deploy(*this, { "-M", "log", "-h", "md5", "/dev/null", "empty" });
        VUP_CHECK_EQUAL(r.status, 0);
        VUP_CHECK_EQUAL(runner::read_file("empty"), "");
        // The expected line has no md5 field even though -h md5 was given. Its mode, 0755, is the
        // one used when no -m is given.
        VUP_CHECK_EQUAL(runner::read_file("log"),
                        "./empty type=file mode=0755 size=0\n");

        runner::write_file("src", "data");
        // -h is given without -M, so no log is written and the install must still succeed.
        r = runner::deploy(*this, { "-h", "sha1", "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 0);
        // Without a log the content is still installed.
        VUP_CHECK_EQUAL(runner::read_file("dst"), "data");
    }
public:
    vupu_tc_without_log() : vup::tests::tc("without_log") {}
};

class vupu_tc_stripped : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "With -s the digest is that of the stripped file");
        set_md_var("require.progs", "md5sum");
    }
    void body() const override
    {
        // A strip program that keeps the first half of the file.
        runner::write_file("halve", "#!/bin/sh\n"
                                    "size=$(($(wc -c < \"$1\") / 2))\n"
                                    "truncate -s $size \"$1\"\n");
        runner::shell("chmod +x halve");
        // 4096 random bytes; halving keeps the first 2048 of them.
        runner::write_file("src", runner::random_bytes(4096, 7));

        // STRIP points at the halving script, and -s makes deploy run it on the working file.
        const runner::result r =
            runner::deploy(*this, { "-s", "-M", "log", "-h", "md5", "src", "dst" },
                           { { "STRIP", runner::cwd() + "/halve" } });
        VUP_CHECK_EQUAL(r.status, 0);
        // The installed file must be exactly the first half of the source.
        VUP_CHECK_EQUAL(runner::read_file("dst"),
                        runner::read_file("src").substr(0, 2048));
        const std::string line = runner::lines("log").back();
        // The logged size is that of the file after stripping, 2048 bytes, not the source's 4096.
        VUP_CHECK_EQUAL(runner::field(line, "size"), "2048");
        // The digest is compared with the installed "dst", not with "src".
        VUP_CHECK_EQUAL(runner::field(line, "md5"),
                        runner::tool_digest("md5sum", "dst"));
    }
public:
    vupu_tc_stripped() : vup::tests::tc("stripped") {}
};

class vupu_tc_hard_link : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A hard link logs the digest of its source");
        set_md_var("require.progs", "sha1sum");
    }
    void body() const override
    {
        runner::write_file("src", runner::random_bytes(3000, 9));
        const runner::result r =
            runner::deploy(*this, { "-l", "h", "-M", "log", "-h", "sha1", "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 0);
        const std::string line = runner::lines("log").back();
        // For a hard link, the logged digest must be that of the source.
        VUP_CHECK_EQUAL(runner::field(line, "sha1"),
                        runner::tool_digest("sha1sum", "src"));
    }
public:
    vupu_tc_hard_link() : vup::tests::tc("hard_link") {}
};

class vupu_tc_sparse : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A source with holes is installed with its holes "
                            "(its blocks, not its size, are allocated) and "
                            "the same bytes and digest, through the mapping "
                            "and through the buffer, with and without -r");
        set_md_var("require.progs", "md5sum cmp");
    }
    void body() const override
    {
        // The same 4 KiB block of random data is written at every offset.
        const std::string data = runner::random_bytes(4096, 5);
        struct source {
            const char* name;
            off_t size;
            std::vector<off_t> data_at; // where 4 KiB of data are
        };
        // The "mapped" file is 8 MiB with two 4 KiB blocks of data, so it is mostly holes. That is
        // about 16 allocated 512-byte units out of 16384 for the full size.
        const std::vector<source> sources = {
            // Up to 8 MiB: mapped; a hole at the start and at the end.
            { "mapped", 8 << 20, { 1 << 20, 3 << 20 } },
            // Larger: read through the buffer; data at the start and the end.
            { "read", off_t(256) << 20, { 0, 100 << 20, (off_t(256) << 20) - 4096 } },
            // Nothing but a hole.
            { "empty", 64 << 20, {} },
        };
        // Each source is made as a sparse file by writing only at its data offsets.
        for (const source& src : sources) {
            const int fd = ::open(src.name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            VUP_CHECK(fd != -1);
            for (off_t at : src.data_at)
                VUP_CHECK_EQUAL(::pwrite(fd, data.data(), data.size(), at),
                                ssize_t(data.size()));
            // ftruncate extends the file to its full size without writing, which leaves a hole at
            // the end.
            VUP_CHECK_EQUAL(::ftruncate(fd, src.size), 0);
            ::close(fd);
            const struct stat sb = runner::lstat_of(src.name);
            // If the allocated size reaches the file's size, the file system filled the holes, and
            // the case is skipped.
            if (sb.st_blocks * 512 >= sb.st_size)
                VUP_SKIP("The file system here keeps no holes");

            // Every source is installed once without -r and once with it.
            for (const char* r : { "", "-r" }) {
                // The targets are named, for example, "mapped.out" and "mapped-r.out".
                const std::string dst = std::string(src.name) + r + ".out";
                std::vector<std::string> args = { "-M", "log", "-h", "md5",
                                                  src.name, dst };
                // When -r is used it goes first, ahead of the other options.
                if (*r != '\0')
                    args.insert(args.begin(), r);
                runner::check_ok(runner::deploy(*this, args));
                const struct stat db = runner::lstat_of(dst);
                const std::string shown = dst + ": ";
                // The installed size must equal the source's full size, holes included.
                VUP_CHECK_EQUAL(shown + std::to_string(db.st_size),
                                shown + std::to_string(src.size));
                // Allocated blocks as the source's, give or take a few for
                // the file system's own choices; a filled hole takes
                // thousands.
                if (db.st_blocks > sb.st_blocks + 64)
                    VUP_FAIL(shown + std::to_string(db.st_blocks) +
                             " blocks allocated, the source has " +
                             std::to_string(sb.st_blocks));
                // cmp compares the source and the target byte for byte, holes read as zeros.
                runner::shell("cmp " + std::string(src.name) + " " + dst);
                // The logged md5 must match md5sum's digest of the source.
                VUP_CHECK_EQUAL(shown + runner::field(runner::lines("log").back(), "md5"),
                                shown + runner::tool_digest("md5sum", src.name));
            }
        }
    }
public:
    vupu_tc_sparse() : vup::tests::tc("sparse") {}
};

class vupu_tc_short_reads : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A source whose reads end before its size (a "
                            "kernel attribute file: 4096 bytes, no blocks, a "
                            "line of data) is installed and logged as read, "
                            "and the run ends");
        set_md_var("require.progs", "md5sum cmp");
        // A copy that never ends shows as this test case's time-out.
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        // stat gives this file a size of 4096, but a read returns only one short line.
        const std::string src = "/sys/class/net/lo/address";
        // The case is skipped if this file is not present on the system.
        if (!runner::exists(src))
            VUP_SKIP(src + " is not there");
        // The file is installed once without -r and once with it.
        for (const char* r : { "", "-r" }) {
            std::vector<std::string> args = { "-M", "log", "-h", "md5", src, "out" };
            if (*r != '\0')
                args.insert(args.begin(), r);
            runner::check_ok(runner::deploy(*this, args));
            // cmp checks that the installed bytes equal what a read of the source gives.
            runner::shell("cmp " + src + " out");
            const std::string line = runner::lines("log").back();
            // The logged md5 must match md5sum's digest of what reading the source gives.
            VUP_CHECK_EQUAL(runner::field(line, "md5"), runner::tool_digest("md5sum", src));
            // The logged size must equal the installed file's size, which is the number of bytes
            // read, not the 4096 that stat reports.
            VUP_CHECK_EQUAL(runner::field(line, "size"),
                            std::to_string(runner::lstat_of("out").st_size));
        }
    }
public:
    vupu_tc_short_reads() : vup::tests::tc("short_reads") {}
};

// The order of registration here is the order in which the test program lists the cases.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_md5());
    tcs.push_back(new vupu_tc_rmd160());
    tcs.push_back(new vupu_tc_sha1());
    tcs.push_back(new vupu_tc_without_log());
    tcs.push_back(new vupu_tc_stripped());
    tcs.push_back(new vupu_tc_hard_link());
    tcs.push_back(new vupu_tc_sparse());
    tcs.push_back(new vupu_tc_short_reads());
}

int
main(int argc, char* argv[])
{
    // run_tp gets the command line and the function that creates the cases.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
