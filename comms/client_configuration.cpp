// The client configuration record and the process-wide values.
#include "comms/client_configuration.h"

// Constant-initialised, so that it holds its defaults before any other
// module's start-up code runs.
constinit TqbClientConfig qbClientConfig;

constinit std::atomic<uint8_t> qbServerDebugLog{1};

uint16_t qbPortNumberOf(int32_t field) {
  const auto bits = static_cast<uint32_t>(field);
  return static_cast<uint16_t>(((bits & 0xFFu) << 8) | ((bits >> 8) & 0xFFu));
}
