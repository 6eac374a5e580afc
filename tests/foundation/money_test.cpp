#include "foundation/money.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(Money, ToDoubleIsTheNearestDoubleOfTheQuotient) {
  struct Case {
    int64_t money;
    double value;
  } cases[] = {
      {0, 0.0},
      {123456, 12.3456},  // x 0.0001 would give 12.345600000000001
      {-123456, -12.3456},
      {1, 0.0001},
      {5000, 0.5},
      // Beyond 2^53: a conversion to double before the division rounds twice
      // and misses by one unit in the last place.
      {5258986265376043509, 0x1.de4d50d298846p+48},
      {591064915700530116, 0x1.ae0e6b78bc281p+45},
      {-1096615257545913404, -0x1.8ef241270b7d6p+46},
      {std::numeric_limits<int64_t>::max(), 0x1.a36e2eb1c432dp+49},
      {std::numeric_limits<int64_t>::min(), -0x1.a36e2eb1c432dp+49},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qbMoneyToDouble(c.money), c.value) << c.money;
  }
}

TEST(Money, ToDoubleAgreesWithOneDivisionWhereThatIsExact) {
  // Up to 2^53 both operands of money / 10000.0 are exact, so the division
  // rounds once as well.
  uint64_t state = 88172645463325252u;
  for (int i = 0; i < 100000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const int64_t money = static_cast<int64_t>(state >> 11) - (int64_t{1} << 52);
    ASSERT_EQ(qbMoneyToDouble(money), static_cast<double>(money) / 10000.0) << money;
  }
}

TEST(Money, ReadAndWriteAgreeBelowTwoToThe52) {
  for (const int64_t money : {int64_t{1}, int64_t{-9999}, int64_t{123456789012345},
                              (int64_t{1} << 52) - 1, -(int64_t{1} << 52) + 1}) {
    int64_t back = 0;
    ASSERT_TRUE(qbMoneyFromDouble(qbMoneyToDouble(money), back));
    EXPECT_EQ(back, money);
  }
}

}  // namespace
