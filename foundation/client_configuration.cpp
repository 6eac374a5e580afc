// The client configuration record and the process-wide values.
#include "foundation/client_configuration.h"

// Constant-initialised, so that it holds its defaults before any other
// module's start-up code runs. clang 14 cannot evaluate libstdc++ 12's
// std::string default constructor at compile time, so under clang (the
// fuzzing build) the defaults come from a start-up initialiser; no start-up
// code of the engine reads the record.
#if defined(__clang__)
TqbClientConfig qbClientConfig;
#else
constinit TqbClientConfig qbClientConfig;
#endif

constinit std::atomic<uint8_t> qbServerDebugLog{1};

uint16_t qbPortNumberOf(int32_t field) {
  const auto bits = static_cast<uint32_t>(field);
  return static_cast<uint16_t>(((bits & 0xFFu) << 8) | ((bits >> 8) & 0xFFu));
}
