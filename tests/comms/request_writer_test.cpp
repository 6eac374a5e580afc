// The request writer: fields land at their offsets and read back through the
// server's reader; a field outside the layout is refused whole.
#include "comms/request_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "comms/database_requests.h"
#include "comms/request_reader.h"
#include "foundation/low_level.h"

namespace {

TEST(RequestWriter, FieldsReadBackThroughTheServersReader) {
  TqbRequestWriter writer(kqbDatabaseOpenPathSize);
  writer.ShortStr(kqbDatabaseOpenPath, kqbFolderPathMax, "/data/cards/")
      .Byte(kqbDatabaseOpenPathMode, 1)
      .Byte(kqbDatabaseOpenPathShare, 0);
  ASSERT_EQ(writer.Size(), kqbDatabaseOpenPathSize);
  TqbRequestReader reader(writer.Data());
  EXPECT_EQ(reader.ShortStr(kqbDatabaseOpenPath, kqbFolderPathMax), "/data/cards/");
  EXPECT_EQ(reader.Byte(kqbDatabaseOpenPathMode), 1);
  EXPECT_EQ(reader.Byte(kqbDatabaseOpenPathShare), 0);
  EXPECT_FALSE(reader.Malformed());
  // Zeros behind the text: nothing of an earlier buffer leaks out.
  EXPECT_EQ(writer.Data()[1 + 12], 0);

  TqbRequestWriter numbers(12);
  numbers.Id(0, 0xA1B2C3D4u).Int(4, -2).Byte(8, 7);
  EXPECT_EQ(numbers.Data()[0], 0xD4);  // little-endian
  EXPECT_EQ(numbers.Data()[3], 0xA1);
  TqbRequestReader back(numbers.Data());
  EXPECT_EQ(back.Id(0), 0xA1B2C3D4u);
  EXPECT_EQ(back.Int(4), -2);
  EXPECT_EQ(back.Byte(8), 7);
}

TEST(RequestWriter, AShortStringIsCutToItsWidth) {
  TqbRequestWriter writer(kqbNameMax + 1);
  writer.ShortStr(0, kqbNameMax, std::string(40, 'x'));
  EXPECT_EQ(writer.Data()[0], kqbNameMax);
}

TEST(RequestWriter, AFieldOutsideTheLayoutIsRefusedAndWritesNothing) {
  TqbRequestWriter writer(5);
  EXPECT_THROW(writer.U32(2, 1), std::out_of_range);
  EXPECT_THROW(writer.Byte(5, 1), std::out_of_range);
  EXPECT_THROW(writer.ShortStr(0, 5, "ab"), std::out_of_range);
  const uint8_t three[3] = {1, 2, 3};
  EXPECT_THROW(writer.Bytes(3, three), std::out_of_range);
  for (uint8_t b : writer.Data()) EXPECT_EQ(b, 0);
  writer.Bytes(2, three);
  EXPECT_EQ(writer.Data()[4], 3);
}

// Short requests live inside the writer, longer ones on the heap: on both
// sides of the border every byte starts at zero, the last byte can be
// written, and one past it is refused.
TEST(RequestWriter, BothStoresHoldExactlyTheirSize) {
  const size_t sizes[] = {0, 1, TqbRequestWriter::kInlineSize - 1, TqbRequestWriter::kInlineSize,
                          TqbRequestWriter::kInlineSize + 1, 3000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    TqbRequestWriter writer(size);
    ASSERT_EQ(writer.Size(), size);
    ASSERT_EQ(writer.Data().size(), size);
    for (uint8_t b : writer.Data()) ASSERT_EQ(b, 0);
    EXPECT_THROW(writer.Byte(size, 1), std::out_of_range);
    if (size == 0) continue;
    writer.Byte(0, 0xA5).Byte(size - 1, 0x5A);
    EXPECT_EQ(writer.Data()[size - 1], 0x5A);
    if (size > 1) {
      EXPECT_EQ(writer.Data()[0], 0xA5);
    }
  }
}

}  // namespace
