#include "server/storage/record_refs.h"

#include <gtest/gtest.h>

namespace {

TEST(RecordRefs, RecordReferencesPointAtWholeSlots) {
  struct Case {
    uint32_t reference, log2, slot;
    bool valid;
  };
  const Case cases[] = {
      {0x1020, 12, 104, true},    // first slot
      {0x1088, 12, 104, true},    // second slot: 32 + 104
      {0x1050, 12, 104, false},   // inside a slot
      {0, 12, 104, false},
      {0x101F, 12, 104, false},   // inside the block head
      {0x0020, 12, 104, true},    // block 0 is not checked here
      {0x1F90, 12, 104, true},    // slot 38 ends at 4088
      {0x1FF8, 12, 104, false},   // slot 39 would run past the 4096-byte block
      {0x2000 + 32 + 77 * 104, 13, 104, true},   // 8 KB: 32 + 78 * 104 = 8144
      {0x2000 + 32 + 78 * 104, 13, 104, false},  // 8 KB: would end at 8248
      {0x1020, 12, 0, false},     // no slot length
      {0x1020, 11, 104, false},   // no such block size
      {0x10020, 16, 104, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.reference << " log2 " << std::dec << c.log2
                                    << " slot " << c.slot);
    EXPECT_EQ(qbIsValidRecordRef(c.reference, c.log2, c.slot), c.valid);
  }
}

TEST(RecordRefs, BLOBNumbersUseSlotsOf272Bytes) {
  EXPECT_TRUE(qbIsValidBLOBNr(0x1020, 12));
  EXPECT_TRUE(qbIsValidBLOBNr(0x1000 + 32 + 272, 12));
  EXPECT_FALSE(qbIsValidBLOBNr(0x1000 + 32 + 104, 12));
  EXPECT_TRUE(qbIsValidBLOBNr(0x1000 + 32 + 13 * 272, 12));   // ends at 3840
  EXPECT_FALSE(qbIsValidBLOBNr(0x1000 + 32 + 14 * 272, 12));  // would end at 4112
  EXPECT_FALSE(qbIsValidBLOBNr(0, 12));
}

}  // namespace
