//
// Self-tests of the user queries euid, is_root, is_unprivileged and
// is_member_of_group.
//
// Each query is held against the platform's own answer, taken directly with
// geteuid and getgroups.  Which branch the bodies take depends on whether
// the program runs as root.
//

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <set>
#include <vector>

#include <vup-c++.hpp>

using vup::user::euid;
using vup::user::is_member_of_group;
using vup::user::is_root;
using vup::user::is_unprivileged;

class vupu_tc_euid : public vup::tests::tc {
public:
    vupu_tc_euid() : vup::tests::tc("euid") {}
    void head() override { set_md_var("descr", "Tests the euid function"); }
    void body() const override;
};

class vupu_tc_is_member_of_group : public vup::tests::tc {
public:
    vupu_tc_is_member_of_group() : vup::tests::tc("is_member_of_group") {}
    void head() override { set_md_var("descr", "Tests the is_member_of_group function"); }
    void body() const override;
};

class vupu_tc_is_root : public vup::tests::tc {
public:
    vupu_tc_is_root() : vup::tests::tc("is_root") {}
    void head() override { set_md_var("descr", "Tests the is_root function"); }
    void body() const override;
};

class vupu_tc_is_unprivileged : public vup::tests::tc {
public:
    vupu_tc_is_unprivileged() : vup::tests::tc("is_unprivileged") {}
    void head() override { set_md_var("descr", "Tests the is_unprivileged function"); }
    void body() const override;
};

// The effective user id is the platform's.
void
vupu_tc_euid::body() const
{
    VUP_CHECK_EQUAL(euid(), ::geteuid());
}

// Walks every group id from 0 up to the largest supplementary group of the
// process and checks that exactly the process's groups are reported as
// such.  The progress line of a group is written before its check, so the
// last line of a failed run names the group that failed.  The walk counts
// with a number wider than a group id, so that the largest possible id
// still ends it.  Its run time grows with the largest id, not with the
// number of groups.
void
vupu_tc_is_member_of_group::body() const
{
    gid_t table[16];
    const int ngroups = ::getgroups(16, table);
    if (ngroups == -1)
        VUP_FAIL("Call to ::getgroups failed");

    std::set<gid_t> groups;
    gid_t maxgid = 0;
    for (int i = 0; i < ngroups; i++) {
        groups.insert(table[i]);
        if (table[i] > maxgid)
            maxgid = table[i];
    }
    std::cout << "User belongs to " << ngroups << " groups" << std::endl;
    std::cout << "Last GID is " << maxgid << std::endl;

    for (uint64_t i = 0; i <= maxgid; i++) {
        const gid_t g = static_cast<gid_t>(i);
        if (groups.find(g) == groups.end()) {
            std::cout << "Checking if user does not belong to group " << g << std::endl;
            VUP_CHECK(!is_member_of_group(g));
        } else {
            std::cout << "Checking if user belongs to group " << g
                      << std::endl;
            VUP_CHECK(is_member_of_group(g));
        }
    }
}

// Only the superuser is root.  The branch is chosen by the platform's
// answer, so that run as root the body checks that is_root holds and run
// as anybody else that it does not.
//
// The real user id plays no part: a process whose effective user id is 0
// counts as root whoever started it.
void
vupu_tc_is_root::body() const
{
    if (::geteuid() == 0)
        VUP_CHECK(is_root());
    else
        VUP_CHECK(!is_root());
}

// Everybody but the superuser is unprivileged.  As for is_root, the
// branch follows the platform's answer: run as an unprivileged user the
// body checks that is_unprivileged holds, run as root that it does not.
//
// Together with is_root this pins that the two queries always give
// opposite answers for the same process, whoever runs it.
//
void
vupu_tc_is_unprivileged::body() const
{
    if (::geteuid() != 0)
        VUP_CHECK(is_unprivileged());
    else
        VUP_CHECK(!is_unprivileged());
}

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_euid());
    tcs.push_back(new vupu_tc_is_member_of_group());
    tcs.push_back(new vupu_tc_is_root());
    tcs.push_back(new vupu_tc_is_unprivileged());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
