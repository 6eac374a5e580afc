// Fuzz target: the client's value conversions (client/bde_values.h) over
// arbitrary field bytes, for every engine type and length.
//
// Input: a 16-bit word (little-endian) giving a length L: with its top bit
// set its low 14 bits, else its low byte (so that most inputs stay quick);
// then bytes that fill the field and the BDE value cyclically. Every type
// (0..55, and a few beyond) is run at length L and at the length the
// dictionary gives the type for L units. Each run reads the field into a value buffer
// and writes the value buffer into a copy of the field, both of exactly
// max(n, 8) and n bytes on the heap, so that AddressSanitizer sees any byte
// beyond them. Checked:
//  - the answers are those of the header; a read that does not convert, and
//    a write that does not, leave their target untouched; a read without a
//    destination answers what a read with one does;
//  - a text read ends with a NUL inside the value buffer, a text write
//    leaves a text that the field holds;
//  - a value read from a field goes back into it and reads the same again
//    (types whose conversion keeps every value).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/bde_values.h"
#include "foundation/data_dictionary.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using qbfuzz::Fail;
using R = TqbValueResult;

constexpr uint8_t kUntouched = 0xA5;

// A heap block of exactly |size| bytes.
struct Block {
  explicit Block(size_t n) : size(n), bytes(new uint8_t[n]) {}
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
  uint8_t* data() { return bytes.get(); }
  std::vector<uint8_t> Copy() const { return {bytes.get(), bytes.get() + size}; }
};

size_t BufferSize(int32_t n) { return static_cast<size_t>(std::max(n, 8)); }

bool IsTextRead(int32_t type) {
  return type == qbfldAnsiChar || type == qbfldWideChar || type == qbfldBlobMemo ||
         (type >= qbfldLenStr && type <= qbfldWideZStr);
}

// Types whose value survives a read, a write and a second read unchanged.
bool KeepsItsValue(int32_t type) {
  return (type >= qbfldAnsiChar && type <= qbfldComp8) || type == qbfldDate4 ||
         type == qbfldTime4 || (type >= qbfldBytes && type <= qbfldWideZStr);
}

// Equal as BDE values: bytes, or two NaN doubles.
bool SameValue(int32_t type, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a == b) return true;
  if (type != qbfldFloat4 && type != qbfldFloat10) return false;
  double x = 0;
  double y = 0;
  std::memcpy(&x, a.data(), sizeof x);
  std::memcpy(&y, b.data(), sizeof y);
  return std::isnan(x) && std::isnan(y);
}

// Fills |n| bytes at |out| with |data| repeated, starting at its byte |first|:
// one turn, then copies of what is there, doubling.
void Fill(uint8_t* out, size_t n, const uint8_t* data, size_t size, size_t first) {
  size_t filled = 0;
  for (size_t i = 0; i < size && filled < n; ++i) out[filled++] = data[(first + i) % size];
  while (filled < n) {
    const size_t chunk = std::min(filled, n - filled);
    std::memcpy(out + filled, out, chunk);
    filled += chunk;
  }
}

R ReadInto(int32_t type, int32_t n, Block& field, Block& out, bool& blank) {
  std::memset(out.data(), kUntouched, out.size);
  return qbEngineToBdeValue(type, n, field.data(), out.data(), blank);
}

// Checks the text the write of |type| left in the field of |n| bytes.
void CheckWrittenText(int32_t type, int32_t n, const uint8_t* p) {
  if (type == qbfldLenStr || type == qbfldLenStrLocale) {
    if (p[0] > n - 1) Fail("a length byte beyond the field");
  } else if (type == qbfldZStr || type == qbfldZStrLocale) {
    if (std::memchr(p, 0, static_cast<size_t>(n)) == nullptr) Fail("a text without its 0 byte");
  } else if (type == qbfldWideZStr) {
    bool ended = false;
    for (int32_t i = 0; i + 1 < n && !ended; i += 2) ended = p[i] == 0 && p[i + 1] == 0;
    if (!ended) Fail("a UTF-16 text without its 0 unit");
  }
}

void Run(int32_t type, int32_t n, const uint8_t* data, size_t size) {
  Block field(static_cast<size_t>(n));
  Block source(BufferSize(n));
  Fill(field.data(), field.size, data, size, 0);
  Fill(source.data(), source.size, data, size, field.size % size);
  const std::vector<uint8_t> original = field.Copy();

  // Read.
  Block value(BufferSize(n));
  bool blank = false;
  const R read = ReadInto(type, n, field, value, blank);
  if (read != R::kConverted && read != R::kNoConversion && read != R::kBlank) {
    Fail("a read answered", std::to_string(static_cast<int>(read)));
  }
  if (blank != (read != R::kConverted)) Fail("the blank flag disagrees with the answer");
  const std::vector<uint8_t> first = value.Copy();
  if (read != R::kConverted &&
      std::any_of(first.begin(), first.end(), [](uint8_t b) { return b != kUntouched; })) {
    Fail("a read that did not convert wrote its destination");
  }
  if (read == R::kConverted && IsTextRead(type) &&
      std::find(first.begin(), first.end(), 0) == first.end()) {
    Fail("a text read without its NUL");
  }
  bool blank_only = false;
  if (qbEngineToBdeValue(type, n, field.data(), nullptr, blank_only) != read) {
    Fail("a read without a destination answers otherwise");
  }
  if (field.Copy() != original) Fail("a read changed the field");

  // Write the arbitrary source.
  const R write = qbBdeToEngineValue(type, n, field.data(), source.data());
  if (write != R::kConverted && write != R::kNoConversion && write != R::kBlank &&
      write != R::kOutOfBounds) {
    Fail("a write answered", std::to_string(static_cast<int>(write)));
  }
  if ((write == R::kNoConversion) != (read == R::kNoConversion)) {
    Fail("read and write disagree on the conversion");
  }
  if (write != R::kConverted && field.Copy() != original) {
    Fail("a write that did not convert changed the field");
  }
  if (write == R::kConverted) CheckWrittenText(type, n, field.data());

  // The value read first goes back and reads the same.
  if (read != R::kConverted || !KeepsItsValue(type)) return;
  Block again(static_cast<size_t>(n));
  std::copy(original.begin(), original.end(), again.data());
  const R back = qbBdeToEngineValue(type, n, again.data(), value.data());
  if (back == R::kOutOfBounds && type == qbfldComp8) return;  // a value rounded up to 2^63
  if (back != R::kConverted) Fail("a value read does not go back", std::to_string(type));
  Block second(BufferSize(n));
  if (ReadInto(type, n, again, second, blank) != R::kConverted ||
      !SameValue(type, second.Copy(), first)) {
    Fail("a value read back differs", std::to_string(type));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t word = data[0] | (data[1] << 8);
  const int32_t units = (word & 0x8000) != 0 ? word & 0x3FFF : word & 0xFF;
  data += 2;
  size -= 2;
  static TqbDataDictionary* const dictionary = new TqbDataDictionary(4096);
  std::vector<int32_t> types;
  for (int32_t t = 0; t <= qbfldWideZStr + 5; ++t) types.push_back(t);
  for (const int32_t t : {0x80 | qbfldInt32, 0x80 | qbfldZStr, 0xFF, 0x100 | qbfldInt32, -1}) {
    types.push_back(t);
  }
  for (const int32_t type : types) {
    Run(type, units, data, size);
    // The type's own length for that many units, when the type is known.
    const bool known = (type >= qbfldBool && type <= qbfldBlobTyped) ||
                       (type >= qbfldBytes && type <= qbfldWideZStr);
    if (!known) continue;
    TqbFieldDescRec rec;
    dictionary->BuildFieldRec(rec, type, units, 0);
    if (rec.length != units) Run(type, rec.length, data, size);
  }
  return 0;
}
