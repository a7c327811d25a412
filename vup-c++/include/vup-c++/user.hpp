// Queries about the running user.
#ifndef VUP_CXX_USER_HPP
#define VUP_CXX_USER_HPP

#include <sys/types.h>

namespace vup {
namespace user {

uid_t euid();
bool is_member_of_group(gid_t gid);
bool is_root();
bool is_unprivileged();

} // namespace user
} // namespace vup

#endif
