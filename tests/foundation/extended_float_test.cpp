#include "foundation/extended_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "platform/byte_order.h"

namespace {

struct Ext {
  uint16_t head;  // sign and exponent
  uint64_t significand;
};

Ext ToExt(double d) {
  uint8_t b[10];
  qbDoubleToExtended(d, b);
  return {platform::LoadU16LE(b + 8), platform::LoadU64LE(b)};
}

uint64_t FromExt(uint16_t head, uint64_t significand) {
  uint8_t b[10];
  platform::StoreU64LE(b, significand);
  platform::StoreU16LE(b + 8, head);
  return std::bit_cast<uint64_t>(qbExtendedToDouble(b));
}

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

constexpr uint64_t kOne = uint64_t{1} << 63;
constexpr uint64_t kDefaultNaN = 0xFFF8000000000000ull;

TEST(ExtendedFloat, WideningGivesTheExactExtendedForm) {
  const struct {
    double value;
    uint16_t head;
    uint64_t significand;
  } cases[] = {
      {1.0, 0x3FFF, kOne},
      {-2.5, 0xC000, 0xA000000000000000ull},
      {0.0, 0x0000, 0},
      {-0.0, 0x8000, 0},
      {std::numeric_limits<double>::infinity(), 0x7FFF, kOne},
      {-std::numeric_limits<double>::infinity(), 0xFFFF, kOne},
      {DBL_MAX, 0x43FE, 0xFFFFFFFFFFFFF800ull},
      {DBL_MIN, 0x3C01, kOne},
      // Denormals are normalised: 2^-1074 and 3 * 2^-1074.
      {std::numeric_limits<double>::denorm_min(), 0x3BCD, kOne},
      {3 * std::numeric_limits<double>::denorm_min(), 0x3BCE, 0xC000000000000000ull},
      {-0.1, 0xBFFB, 0xCCCCCCCCCCCCD000ull},
  };
  for (const auto& c : cases) {
    const Ext e = ToExt(c.value);
    EXPECT_EQ(e.head, c.head) << c.value;
    EXPECT_EQ(e.significand, c.significand) << c.value;
    EXPECT_EQ(FromExt(e.head, e.significand), Bits(c.value)) << c.value;
  }
  // A NaN stays a NaN of the same sign and payload; a signalling one is quieted.
  const Ext q = ToExt(std::bit_cast<double>(0x7FF8000000000123ull));
  EXPECT_EQ(q.head, 0x7FFF);
  EXPECT_EQ(q.significand, 0xC000000000000000ull | (0x123ull << 11));
  const Ext s = ToExt(std::bit_cast<double>(0xFFF0000000000001ull));
  EXPECT_EQ(s.head, 0xFFFF);
  EXPECT_EQ(s.significand, 0xC000000000000800ull);
  EXPECT_EQ(FromExt(s.head, s.significand), 0xFFF8000000000001ull);
}

TEST(ExtendedFloat, EveryDoubleSurvivesTheRoundTrip) {
  std::mt19937_64 random(20240501);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = random();
    if (i % 4 == 1) bits &= 0x800FFFFFFFFFFFFFull;  // denormals and zeros
    if (i % 4 == 2) bits |= 0x7FF0000000000000ull;  // infinities and NaNs
    const Ext e = ToExt(std::bit_cast<double>(bits));
    uint64_t expected = bits;
    if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull &&
        (bits & 0x000FFFFFFFFFFFFFull) != 0) {
      expected |= uint64_t{1} << 51;  // quiet
    }
    ASSERT_EQ(FromExt(e.head, e.significand), expected) << std::hex << bits;
  }
}

TEST(ExtendedFloat, NarrowingRoundsToNearestEven) {
  // 1 + half an ulp of double (bit 10 of the significand) is a tie: to even.
  EXPECT_EQ(FromExt(0x3FFF, kOne | 0x400), Bits(1.0));
  EXPECT_EQ(FromExt(0x3FFF, kOne | 0x401), Bits(1.0) + 1);  // above the tie
  EXPECT_EQ(FromExt(0x3FFF, kOne | 0x3FF), Bits(1.0));      // below the tie
  EXPECT_EQ(FromExt(0x3FFF, kOne | 0xC00), Bits(1.0) + 2);  // odd tie goes up
  // All ones rounds up into the next binade.
  EXPECT_EQ(FromExt(0x3FFF, 0xFFFFFFFFFFFFFFFFull), Bits(2.0));
  EXPECT_EQ(FromExt(0xBFFF, 0xFFFFFFFFFFFFFFFFull), Bits(-2.0));
  // Overflow: beyond DBL_MAX's binade, or rounding out of it, is infinite.
  EXPECT_EQ(FromExt(0x43FF, kOne), Bits(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(FromExt(0xC3FF, kOne), Bits(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(FromExt(0x43FE, 0xFFFFFFFFFFFFFC00ull), Bits(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(FromExt(0x43FE, 0xFFFFFFFFFFFFFBFFull), Bits(DBL_MAX));
  EXPECT_EQ(FromExt(0x7FFE, kOne), Bits(std::numeric_limits<double>::infinity()));
}

TEST(ExtendedFloat, NarrowingIntoTheDenormalRangeRoundsToNearestEven) {
  const uint64_t min_denormal = 1;
  // 2^-1023: exactly a denormal (half of DBL_MIN).
  EXPECT_EQ(FromExt(0x3C00, kOne), 0x0008000000000000ull);
  // 2^-1075 is half of the smallest denormal: a tie, to the even zero.
  EXPECT_EQ(FromExt(0x3BCC, kOne), 0u);
  EXPECT_EQ(FromExt(0xBBCC, kOne), Bits(-0.0));
  // Slightly more than the tie rounds up to the smallest denormal.
  EXPECT_EQ(FromExt(0x3BCC, kOne | 1), min_denormal);
  // 1.5 * 2^-1074 is a tie between 1 and 2 denormal ulps: to even 2.
  EXPECT_EQ(FromExt(0x3BCD, 0xC000000000000000ull), 2u);
  // 2^-1076 and below are zeros.
  EXPECT_EQ(FromExt(0x3BCB, 0xFFFFFFFFFFFFFFFFull), 0u);
  EXPECT_EQ(FromExt(0x0001, kOne), 0u);
  // Just below DBL_MIN rounds up into the normal range.
  EXPECT_EQ(FromExt(0x3C00, 0xFFFFFFFFFFFFFFFFull), Bits(DBL_MIN));
  // Extended denormals and pseudo-denormals lie far below: signed zeros.
  EXPECT_EQ(FromExt(0x0000, 0x7FFFFFFFFFFFFFFFull), 0u);
  EXPECT_EQ(FromExt(0x8000, kOne), Bits(-0.0));
}

TEST(ExtendedFloat, NaNsKeepTheirPayloadAndInvalidEncodingsGiveTheDefaultNaN) {
  EXPECT_EQ(FromExt(0x7FFF, 0xC000000000000000ull | (0x5ull << 11)), 0x7FF8000000000005ull);
  EXPECT_EQ(FromExt(0xFFFF, kOne | 0x1000), 0xFFF8000000000002ull);  // signalling, quieted
  EXPECT_EQ(FromExt(0x7FFF, kOne | 0x7FF), 0x7FF8000000000000ull);  // payload below double's
  EXPECT_EQ(FromExt(0x3FFF, 0x4000000000000000ull), kDefaultNaN);    // unnormal
  EXPECT_EQ(FromExt(0x7FFF, 0), kDefaultNaN);                        // pseudo-infinity
  EXPECT_EQ(FromExt(0x7FFF, 0x4000000000000000ull), kDefaultNaN);    // pseudo-NaN
}

// Where the host's long double is the x87 extended format, its conversions
// are the reference for random bit patterns.
TEST(ExtendedFloat, AgreesWithTheX87WhereTheHostHasOne) {
  if (std::numeric_limits<long double>::digits != 64 ||
      std::numeric_limits<long double>::max_exponent != 16384) {
    GTEST_SKIP() << "long double is not the x87 extended format here";
  }
  std::mt19937_64 random(77);
  for (int i = 0; i < 200000; ++i) {
    uint8_t b[16] = {};
    const uint64_t significand = random();
    uint16_t head = static_cast<uint16_t>(random());
    // Most exponents near the range of double, where rounding happens.
    if (i % 8 != 0) {
      const int e = 16383 - 1100 + static_cast<int>(random() % 2200);
      head = static_cast<uint16_t>((head & 0x8000) | e);
    }
    platform::StoreU64LE(b, significand);
    platform::StoreU16LE(b + 8, head);
    long double ld;
    std::memcpy(&ld, b, sizeof ld < 16 ? sizeof ld : 16);
    const volatile long double vld = ld;
    const double reference = static_cast<double>(vld);
    ASSERT_EQ(Bits(qbExtendedToDouble(b)), Bits(reference))
        << std::hex << head << " " << significand;

    const double d = std::bit_cast<double>(random());
    const volatile double vd = d;
    const long double wide = vd;
    uint8_t ref[16] = {};
    std::memcpy(ref, &wide, sizeof wide < 16 ? sizeof wide : 16);
    uint8_t ours[10];
    qbDoubleToExtended(d, ours);
    ASSERT_EQ(std::memcmp(ours, ref, 10), 0) << std::hex << Bits(d);
  }
}

}  // namespace
