#include "foundation/elf_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Expected values worked out by hand from the ELF hash
//   h := (h << 4) + b; g := h & 0xF0000000; h ^= g >> 24; h &= ~g
// e.g. "abc": 0x61 -> 0x610 + 0x62 = 0x672 -> 0x6720 + 0x63 = 0x6783.
// "abcdefgh" is where the top nibble first folds back:
//   a 0x61, b 0x672, c 0x6783, d 0x67894, e 0x6789A5, f 0x6789AB6,
//   g 0x6789AB60 + 0x67 = 0x6789ABC7, g = 0x60000000:
//     0x6789ABC7 ^ 0x60 = 0x6789ABA7, & ~g = 0x0789ABA7,
//   h 0x789ABA70 + 0x68 = 0x789ABAD8, g = 0x70000000:
//     0x789ABAD8 ^ 0x70 = 0x789ABAA8, & ~g = 0x089ABAA8.
// Bytes are unsigned: 0xFF 0xFF gives 0xFF0 + 0xFF = 0x10EF.
// "printf" gives 0x077905A6, the value published for the System V ELF hash.
TEST(ElfHash, KnownValues) {
  struct Case {
    std::string_view text;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0x6783},
      {"abcdefgh", 0x089ABAA8},
      {"printf", 0x077905A6},
      {"exit", 0x0006CF04},
      {std::string_view("\xFF", 1), 0xFF},
      {std::string_view("\xFF\xFF", 2), 0x10EF},
      {std::string_view("a\0b", 3), 0x6162},  // 0x61 -> 0x610 + 0 -> 0x6100 + 0x62
      {std::string_view("\0\0", 2), 0},
      {"abcdefghijklmnopqrstuvwxyz", 0x08D1E00A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(qbHashBytes(c.text.data(), c.text.size()), c.hash);
    EXPECT_EQ(qbHashShortStr(c.text), c.hash);
  }
  EXPECT_EQ(qbHashBytes(nullptr, 0), 0u);
}

TEST(ElfHash, TopNibbleIsAlwaysClear) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text.push_back(static_cast<char>(0xF0 + i % 16));
    ASSERT_EQ(qbHashShortStr(text) & 0xF0000000u, 0u) << i;
  }
}

}  // namespace
