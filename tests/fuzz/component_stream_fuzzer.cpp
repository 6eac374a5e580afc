// Fuzz target: the component-stream value reader (platform::ComponentReader).
//
// The input is read as a sequence of values, each read as the kind its tag
// byte names (other bytes as Booleans, or as a run of raw bytes); the reader
// either raises EReadError or returns values that never reach past the
// stream. The values read are then written with ComponentWriter and must
// read back equal, in the writer's shortest form.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/component_stream.h"
#include "platform/memory_stream.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using qbfuzz::Fail;

struct Raw {
  std::vector<uint8_t> bytes;
  bool operator==(const Raw&) const = default;
};
using Value = std::variant<bool, int32_t, std::string, Raw>;

// Reads values until the stream ends or refuses one; strings are cut to
// |cut| characters.
std::vector<Value> ReadAll(platform::MemoryStream& stream, size_t cut) {
  platform::ComponentReader reader(stream);
  std::vector<Value> values;
  try {
    while (reader.Remaining() > 0) {
      const uint8_t tag = stream.Memory()[stream.Position()];
      switch (tag) {
        case platform::kValueInt8:
        case platform::kValueInt16:
        case platform::kValueInt32:
          values.emplace_back(reader.ReadInteger());
          break;
        case platform::kValueString:
        case platform::kValueLongString:
          values.emplace_back(reader.ReadString(cut));
          break;
        default:
          if (tag < 0x20) {
            values.emplace_back(reader.ReadBoolean());
          } else {
            // A run of raw bytes as long as the tag's low bits say.
            stream.Skip(1);
            Raw raw{std::vector<uint8_t>(tag & 0x0F)};
            reader.ReadRaw(raw.bytes.data(), raw.bytes.size());
            values.emplace_back(std::move(raw));
          }
      }
      if (stream.Position() > stream.Size()) Fail("the reader went past the end");
    }
  } catch (const platform::EReadError&) {
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how far strings are cut (0: not at all).
  const size_t cut = data[0] == 0 ? std::string::npos : data[0];
  platform::MemoryStream stream(std::span<const uint8_t>(data + 1, size - 1));
  const std::vector<Value> values = ReadAll(stream, cut);

  platform::MemoryStream written;
  platform::ComponentWriter writer(written);
  for (const Value& v : values) {
    if (const bool* b = std::get_if<bool>(&v)) writer.WriteBoolean(*b);
    if (const int32_t* i = std::get_if<int32_t>(&v)) writer.WriteInteger(*i);
    if (const std::string* s = std::get_if<std::string>(&v)) writer.WriteString(*s);
    if (const Raw* r = std::get_if<Raw>(&v)) {
      const uint8_t head = static_cast<uint8_t>(0x20 | r->bytes.size());
      writer.WriteRaw(&head, 1);
      writer.WriteRaw(r->bytes.data(), r->bytes.size());
    }
  }
  written.SetPosition(0);
  if (ReadAll(written, std::string::npos) != values) Fail("values do not read back equal");
  return 0;
}
