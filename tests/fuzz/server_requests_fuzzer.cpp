// Fuzz target: the server's receive path. The input is a script of requests,
// raw packets, waits and hang-ups from three clients (server_requests.h),
// played through the server comms engine and the command handler against a
// small folder of tables.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tests/fuzz/server_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qbfuzz::RunServerRequests(std::span<const uint8_t>(data, size));
  return 0;
}
