// Fuzz target: the STR0 string-table reader (TbwStringResource) over an
// arbitrary resource.
//
// Opening either refuses the bytes with ETbwStringResourceError or accepts
// them; every message of an accepted table (and a few numbers it lacks)
// then fetches without reading outside the table, as text and into buffers
// of several sizes whose 0 terminator stays inside.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/string_resource.h"
#include "platform/byte_order.h"
#include "platform/resources.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* kName = "QB_FUZZ_STRINGS";

void Fetch(const TbwStringResource& table, int32_t id) {
  const std::string text = table.StringById(id);
  for (size_t size : {size_t{1}, size_t{2}, size_t{7}, size_t{256}}) {
    std::vector<char> buffer(size + 1, 'x');
    table.StringByIdToBuffer(id, buffer.data(), size);
    const size_t length = std::strlen(buffer.data());
    if (length >= size || buffer[size] != 'x') qbfuzz::Fail("a fetch ran past its buffer");
    if (text.compare(0, length, buffer.data(), length) != 0) {
      qbfuzz::Fail("a buffer fetch differs from the text");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ScopedResource resource(kName, std::vector<unsigned char>(data, data + size));
  TbwStringResource table;
  try {
    table.Open(kName);
  } catch (const ETbwStringResourceError& e) {
    if (table.IsOpen()) qbfuzz::Fail("a refused table is open");
    if (qbfuzz::SoundInputsExpected()) qbfuzz::Fail("a sound table was refused", e.what());
    return 0;
  }
  if (!table.IsOpen()) qbfuzz::Fail("an accepted table is not open");
  for (uint32_t i = 0; i < table.count(); ++i) {
    Fetch(table, static_cast<int32_t>(platform::LoadU32LE(data + 8 + 12 * i)));
  }
  for (int32_t id : {0, -1, 1, std::numeric_limits<int32_t>::max(),
                     std::numeric_limits<int32_t>::min()}) {
    Fetch(table, id);
  }
  return 0;
}
