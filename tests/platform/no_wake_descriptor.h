// For tests of what a thread does when it cannot open its wake-up
// descriptor (and so can make no window).
#ifndef QB_TESTS_PLATFORM_NO_WAKE_DESCRIPTOR_H_
#define QB_TESTS_PLATFORM_NO_WAKE_DESCRIPTOR_H_

#include <functional>
#include <thread>

#include "platform/window_messages.h"

namespace qbtest {

// Runs |body| on a fresh thread, which can open no wake-up descriptor; the
// platform's opener is back when it returns.
inline void RunWithoutWakeDescriptor(const std::function<void()>& body) {
  struct Restore {
    ~Restore() { platform::SetWakeDescriptorOpener(nullptr); }
  } restore;
  platform::SetWakeDescriptorOpener([] { return -1; });
  std::thread(body).join();
}

}  // namespace qbtest

#endif  // QB_TESTS_PLATFORM_NO_WAKE_DESCRIPTOR_H_
