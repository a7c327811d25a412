// Queries about the running user.
#include "vup-c++/c.hpp"
#include "vup-c++/user.hpp"

uid_t
vup::user::euid()
{
    // Each query here returns the C binding's result unchanged, and none of them has an error
    // value to turn into an exception.
    return vup_user_euid();
}

bool
vup::user::is_member_of_group(gid_t gid)
{
    return vup_user_is_member_of_group(gid);
}

bool
vup::user::is_root()
{
    return vup_user_is_root();
}

bool
vup::user::is_unprivileged()
{
    return vup_user_is_unprivileged();
}
