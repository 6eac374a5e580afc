// Names for test fixtures.
#ifndef QB_TESTS_TEST_NAMES_H_
#define QB_TESTS_TEST_NAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

// |prefix| followed by the decimal digits of |n| ("F7"). (Built by append:
// g++ 12 at -O3 reports a false -Wrestrict for a literal + std::to_string.)
inline std::string NumberedName(std::string_view prefix, int64_t n) {
  std::string name(prefix);
  name.append(std::to_string(n));
  return name;
}

#endif  // QB_TESTS_TEST_NAMES_H_
