// An environment variable kept for the scope of a test: for the few tests of
// the program's own reading of the environment (the engine never reads it:
// its settings are handed to it).
//
// A ScopedVariable remembers the variable as the test found it (set or not)
// and puts it back when it goes, on every path out of the test; Set and
// Unset change it meanwhile.
#ifndef QB_TESTS_SUPPORT_SCOPED_VARIABLE_H_
#define QB_TESTS_SUPPORT_SCOPED_VARIABLE_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace qbtest {

class ScopedVariable {
 public:
  explicit ScopedVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

  // Sets the variable to |value|; a null |value| unsets it.
  void Set(const char* value) const {
    if (value != nullptr) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace qbtest

#endif  // QB_TESTS_SUPPORT_SCOPED_VARIABLE_H_
