// The user name: password database first, then USER.
#include "platform/user_name.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or clears USER for the life of the guard.
class ScopedUser {
 public:
  explicit ScopedUser(const char* value) {
    // The value is copied into a string at once, because the setenv or unsetenv below may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("USER")) saved_ = old;
    if (value != nullptr) {
      ::setenv("USER", value, 1);
    } else {
      ::unsetenv("USER");
    }
  }
  ~ScopedUser() {
    // An empty optional means USER was absent, and that state is put back by removing it; a USER
    // that was set but empty is restored as empty.
    if (saved_) {
      ::setenv("USER", saved_->c_str(), 1);
    } else {
      ::unsetenv("USER");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A uid that no password-database entry names.
uid_t UnusedUid() {
  for (uid_t uid = 0x7FFFFF00; uid < 0x7FFFFFFF; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 0x7FFFFFFF;
}

TEST(UserName, TheEffectiveUserComesFromThePasswordDatabaseBeforeTheEnvironment) {
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr) << "the test machine's user has a password entry";
  // Copied because getpwuid may reuse its static record, so a later lookup could overwrite
  // pw_name.
  const std::string expected = entry->pw_name;
  ScopedUser user("someone-else");
  EXPECT_EQ(platform::EffectiveUserName(), expected);
}

TEST(UserName, AUserWithoutAnEntryTakesUserElseNothing) {
  const uid_t uid = UnusedUid();
  {
    ScopedUser user("card.keeper");
    EXPECT_EQ(platform::LoginNameOf(uid), "card.keeper");
  }
  // The first guard's scope has closed by now, so this one saves the original USER, not
  // card.keeper.
  ScopedUser none(nullptr);
  EXPECT_EQ(platform::LoginNameOf(uid), "");
}

}  // namespace
