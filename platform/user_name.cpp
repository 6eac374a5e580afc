// The process's user name from the password database or the environment.
#include "platform/user_name.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

// The password-database name of |uid|, or "" when it has none.
std::string PasswordDatabaseName(uid_t uid) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
  // A buffer that is too small answers ERANGE: grow it, within reason.
  while (size <= (size_t{1} << 20)) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      size *= 2;
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr) return {};
    return found->pw_name;
  }
  return {};
}

}  // namespace

std::string LoginNameOf(uid_t uid) {
  std::string name = PasswordDatabaseName(uid);
  if (!name.empty()) return name;
  const char* user = std::getenv("USER");
  return user != nullptr ? std::string(user) : std::string();
}

std::string EffectiveUserName() {
  return LoginNameOf(::geteuid());
}

}  // namespace platform
