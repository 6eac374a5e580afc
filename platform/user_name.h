// The name of the user the process runs as.
//
// Where the original asked the network for the user's name, this system
// takes the login name of the process's effective user: its entry in the
// password database, else the environment variable USER, else the empty
// name. Nothing is cut or recoded here; callers fit the name to their fields.
#ifndef QB_PLATFORM_USER_NAME_H_
#define QB_PLATFORM_USER_NAME_H_

#include <sys/types.h>

#include <string>

namespace platform {

// The login name of the process's effective user (rules above).
std::string EffectiveUserName();

// The login name of |uid|: its password-database entry, else $USER, else "".
// Thread-safe (reentrant look-up).
std::string LoginNameOf(uid_t uid);

}  // namespace platform

#endif  // QB_PLATFORM_USER_NAME_H_
