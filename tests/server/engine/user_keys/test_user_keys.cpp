// A user index library for the engine's tests: the key of a record is its
// first four bytes, a little-endian signed number, and keys sort descending.
#include <cstdint>
#include <cstring>

namespace {

int32_t LoadInt32(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" {

// Builds no key for index numbers other than 1 and 10 or a short buffer.
__attribute__((visibility("default"))) uint8_t QbTestBuildKey(int32_t index, const void* record,
                                                              void* key, int32_t key_length) {
  if ((index != 1 && index != 10) || key_length < 4) return 0;
  std::memcpy(key, record, 4);
  return 1;
}

__attribute__((visibility("default"))) int32_t QbTestCompare(const void* key1, const void* key2,
                                                             const void* /*compare_info*/) {
  const int32_t a = LoadInt32(key1);
  const int32_t b = LoadInt32(key2);
  return a > b ? -1 : (a < b ? 1 : 0);
}

}  // extern "C"

// For the engine's key-length tests: remembers the key length that it was
// given (QbTestLastKeyLength) and writes exactly that many bytes, each the
// record's first byte, so that a length beyond the key buffer shows.
namespace {
int32_t g_last_key_length = -1;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint8_t QbTestLengthBuildKey(int32_t /*index*/,
                                                                    const void* record, void* key,
                                                                    int32_t key_length) {
  g_last_key_length = key_length;
  std::memset(key, *static_cast<const unsigned char*>(record), static_cast<size_t>(key_length));
  return 1;
}

__attribute__((visibility("default"))) int32_t QbTestLastKeyLength() { return g_last_key_length; }

}  // extern "C"

// For the engine's key-maintenance tests: a record whose number is negative
// has no key in the index.
extern "C" {

__attribute__((visibility("default"))) uint8_t QbTestNonNegativeBuildKey(int32_t /*index*/,
                                                                         const void* record,
                                                                         void* key,
                                                                         int32_t key_length) {
  if (key_length < 4 || LoadInt32(record) < 0) return 0;
  std::memcpy(key, record, 4);
  return 1;
}

}  // extern "C"

// For the engine's partial-search tests: the compare of QbTestCompare that
// first hands the compare information to the spy that the test has set
// (QbTestSetCompareSpy), so that the test sees what a routine is told.
namespace {
void (*g_compare_spy)(const void*) = nullptr;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void QbTestSetCompareSpy(void (*spy)(const void*)) {
  g_compare_spy = spy;
}

__attribute__((visibility("default"))) int32_t QbTestSpyCompare(const void* key1,
                                                                const void* key2,
                                                                const void* compare_info) {
  if (g_compare_spy != nullptr) g_compare_spy(compare_info);
  const int32_t a = LoadInt32(key1);
  const int32_t b = LoadInt32(key2);
  return a > b ? -1 : (a < b ? 1 : 0);
}

}  // extern "C"
