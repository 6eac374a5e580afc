// Serving a test's window messages by hand, for the harnesses that drive a
// comms engine without the general loop (the comms tests and the request
// fuzz body): the messages waiting now, or those that come within some
// milliseconds of a test clock.
#ifndef QB_TESTS_COMMS_MESSAGE_PUMP_H_
#define QB_TESTS_COMMS_MESSAGE_PUMP_H_

#include <cstdint>

#include "platform/ticks.h"
#include "platform/window_messages.h"

namespace qbtest {

// Dispatches every message waiting for |window|.
inline void PumpMessages(platform::WindowId window) {
  platform::Message message;
  while (platform::Peek(window, message)) platform::Dispatch(message);
}

// Dispatches |window|'s messages as they come until |ms| milliseconds of
// |clock| have passed (a wait that nothing ends moves the test clock on).
inline void RunMessagesFor(platform::WindowId window, platform::TestClock& clock, uint32_t ms) {
  const uint32_t end = clock.Now() + ms;
  PumpMessages(window);
  for (;;) {
    const auto left = static_cast<int32_t>(end - clock.Now());
    if (left <= 0) break;
    platform::WaitMessage({window}, left);
    PumpMessages(window);
  }
}

}  // namespace qbtest

#endif  // QB_TESTS_COMMS_MESSAGE_PUMP_H_
