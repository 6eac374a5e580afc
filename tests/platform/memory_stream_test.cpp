/*
 * Pins down the byte order of the integer load and store helpers, then drives an in-memory stream
 * through writes, reads, seeks and size changes. The stream is one growable byte buffer with one
 * position, so a step depends on where the step before it left that position. The position may lie
 * beyond the end, where reads give nothing and a later write fills the gap with zeros. Read
 * accepts a short count, while ReadBuffer and Skip do the whole request or throw and leave the
 * position alone.
 */
#include "platform/memory_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/byte_order.h"

namespace {

using platform::EReadError;
using platform::EStreamError;
using platform::MemoryStream;
using platform::SeekOrigin;

std::vector<uint8_t> Bytes(const MemoryStream& s) { return {s.Bytes().begin(), s.Bytes().end()}; }

TEST(ByteOrder, StoresLeastSignificantByteFirstAndLoadsBack) {
  uint8_t b[8] = {};
  platform::StoreU16LE(b, 0x1234);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  platform::StoreU32LE(b, 0x11223344u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(platform::LoadU32LE(b), 0x11223344u);
  // -2 is 0xFFFFFFFE in two's complement, so 0xFE is stored first and an unsigned load of the same
  // bytes gives 0xFFFFFFFE.
  platform::StoreI32LE(b, -2);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(platform::LoadI32LE(b), -2);
  EXPECT_EQ(platform::LoadU32LE(b), 0xFFFFFFFEu);
  platform::StoreI16LE(b, -32768);
  EXPECT_EQ(platform::LoadI16LE(b), -32768);
  EXPECT_EQ(platform::LoadU16LE(b), 0x8000);
  platform::StoreU64LE(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(platform::LoadU64LE(b), 0x0102030405060708ull);
  platform::StoreI64LE(b, -5);
  EXPECT_EQ(platform::LoadI64LE(b), -5);
  // Loading from offset 1 needs no alignment. The leading 0xAA is 170 unsigned, so as a signed
  // byte it is 170 - 256 = -86.
  const uint8_t unaligned[5] = {0xAA, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(platform::LoadU32LE(unaligned + 1), 0x12345678u);
  EXPECT_EQ(platform::LoadI8(unaligned), -86);
}

TEST(MemoryStream, WritesAtThePositionAndGrowsWithZeroedGaps) {
  MemoryStream s;
  s.Write("abc", 3);
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_EQ(s.Position(), 3u);
  EXPECT_EQ(s.Seek(5, SeekOrigin::kBegin), 5u);
  EXPECT_EQ(s.Size(), 3u);  // seeking alone does not grow
  // The write starts at 5 while the size is 3, so bytes 3 and 4 become zero and the size becomes
  // 6.
  s.Write("x", 1);
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 'x'}));
  // Overwrite in the middle without growing.
  s.Seek(1, SeekOrigin::kBegin);
  s.Write("YZ", 2);
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{'a', 'Y', 'Z', 0, 0, 'x'}));
  EXPECT_EQ(s.Position(), 3u);
  EXPECT_EQ(s.Seek(-1, SeekOrigin::kCurrent), 2u);
  EXPECT_EQ(s.Seek(-2, SeekOrigin::kEnd), 4u);
  EXPECT_EQ(s.Remaining(), 2u);
}

TEST(MemoryStream, ReadStopsAtTheEndAndReadBufferRefusesAShortRead) {
  const std::vector<uint8_t> data{1, 2, 3, 4, 5};
  MemoryStream s(data);
  EXPECT_EQ(s.Position(), 0u);
  uint8_t buf[8] = {};
  EXPECT_EQ(s.Read(buf, 3), 3u);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(s.Read(buf, 8), 2u);  // only what is there
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(s.Read(buf, 1), 0u);

  // Two bytes are left from position 3, so a request for three must fail as a whole.
  s.SetPosition(3);
  uint8_t guard[4] = {9, 9, 9, 9};
  try {
    s.ReadBuffer(guard, 3);
    FAIL() << "short read accepted";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
    EXPECT_EQ(e.Fault(), platform::ReadFault::kStreamEnded);
  }
  EXPECT_EQ(s.Position(), 3u);  // nothing consumed
  EXPECT_EQ(guard[0], 9);       // nothing copied
  EXPECT_THROW(s.Skip(3), EReadError);
  EXPECT_EQ(s.Position(), 3u);
  s.ReadBuffer(guard, 2);
  EXPECT_EQ(guard[1], 5);

  // A position beyond the end reads nothing and is refused by ReadBuffer.
  s.SetPosition(100);
  EXPECT_EQ(s.Remaining(), 0u);
  EXPECT_EQ(s.Read(buf, 1), 0u);
  EXPECT_THROW(s.ReadBuffer(buf, 1), EReadError);
}

TEST(MemoryStream, SeekBeforeTheStartIsRefusedAndSizeChangesClampThePosition) {
  MemoryStream s;
  s.Write("hello", 5);
  // 5 - 6 = -1 lies before the start; the refused seek must leave the position at 5.
  EXPECT_THROW(s.Seek(-6, SeekOrigin::kEnd), EStreamError);
  EXPECT_THROW(s.Seek(-1, SeekOrigin::kBegin), EStreamError);
  EXPECT_EQ(s.Position(), 5u);
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2u);
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{'h', 'e'}));
  // Growing again appends zeros: the "ll" that SetSize(2) cut off must not come back.
  s.SetSize(4);
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{'h', 'e', 0, 0}));
  s.Clear();
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Position(), 0u);
}

}  // namespace
