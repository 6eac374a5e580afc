// Programs of window tests skip every test when there is no display to open
// (scripts/test.sh runs them under Xvfb); without it FLTK would end the
// process on its first window.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class DisplayEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display: run under xvfb-run";
  }
};

const testing::Environment* const kDisplay =
    testing::AddGlobalTestEnvironment(new DisplayEnvironment);

}  // namespace
