/*
 * Checks the conversions between the forms of a date: day, month and year; a day number that is 0
 * on 1 January 1600; and a date-time double that is 0.0 on 30 December 1899. The two counts lie
 * 109571 days apart, so day number n and the double n - 109571 name the same day. Times go through
 * seconds since midnight, each worth 1/86400 of the double. Two tests walk the whole range of days
 * and seconds; the others use tables for limits, two-digit years and the results that stand for a
 * refused input.
 */
#include "foundation/engine_dates.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace {

// Walks the calendar day by day from 1 January 1600 to 31 December 3999 with a
// calendar of its own, and checks every day against the engine's numbers.
TEST(EngineDates, EveryValidDayRoundTrips) {
  // The plain Gregorian rule, kept apart from qbIsLeapYear so that the walk doesn't lean on the
  // code under test. The two differ at 4000, which the walk doesn't reach.
  const auto leap = [](int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const int32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int32_t n = 0;
  int32_t d = 1, m = 1, y = 1600;
  while (y <= 3999) {
    ASSERT_EQ(qbDMYToDayNumber(d, m, y, 0), n) << d << "." << m << "." << y;
    // Values no valid date has, so an output that is left unwritten fails the comparison.
    int32_t dd = -7, mm = -7, yy = -7;
    qbDayNumberToDMY(n, dd, mm, yy);
    ASSERT_EQ(dd, d) << n;
    ASSERT_EQ(mm, m) << n;
    ASSERT_EQ(yy, y) << n;
    const double value = qbDayNumberToDateTime(n);
    // Comparing doubles exactly is fine here, since whole numbers of this size have no rounding in
    // a double.
    ASSERT_EQ(value, static_cast<double>(n - 109571)) << n;
    ASSERT_EQ(qbDateTimeToDayNumber(value), n) << n;

    const int32_t length = (m == 2 && leap(y)) ? 29 : lengths[m - 1];
    // The carry runs from day to month to year. After 31 December d becomes 32 and returns to 1, m
    // becomes 13 and returns to 1, and y goes up by one.
    if (++d > length) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
    ++n;
  }
  // The loop leaves n one past 31 December 3999, at 876582, so the last valid number is n - 1 =
  // 876581.
  EXPECT_EQ(n - 1, kqbMaxDayNumber);
}

TEST(EngineDates, MilestoneDayNumbers) {
  struct Case {
    int32_t day, month, year, n;
  };
  // 1600 is a leap year, so 1 March is 31 + 29 = 60 and 1 January 1601 is 366. Four hundred years
  // hold 400 x 365 + 97 leap days = 146097.
  const Case cases[] = {
      {1, 1, 1600, 0},        {31, 1, 1600, 30},      {1, 2, 1600, 31},
      {29, 2, 1600, 59},      {1, 3, 1600, 60},       {1, 1, 1601, 366},
      {30, 12, 1899, 109571}, {1, 1, 1900, 109573},   {1, 1, 2000, 146097},  // 400 years
      {31, 12, 3999, 876581},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(qbDMYToDayNumber(c.day, c.month, c.year, 0), c.n);
  }
}

TEST(EngineDates, Validity) {
  struct Case {
    int32_t day, month, year, epoch;
    bool valid;
  };
  // With epoch 0 a year is taken as it stands, so 99 is far below 1600 and refused. An epoch of
  // 1950 helps only the years 0 to 99, which is why -1, -50 and 100 stay invalid.
  const Case cases[] = {
      {29, 2, 1700, 0, false},  {28, 2, 1700, 0, true},   {29, 2, 1900, 0, false},
      {29, 2, 2000, 0, true},   {29, 2, 1600, 0, true},   {29, 2, 2024, 0, true},
      {29, 2, 2023, 0, false},  {30, 2, 2000, 0, false},  {31, 4, 2000, 0, false},
      {30, 4, 2000, 0, true},   {31, 12, 2000, 0, true},  {32, 1, 2000, 0, false},
      {0, 1, 2000, 0, false},   {-1, 1, 2000, 0, false},  {1, 13, 2000, 0, false},
      {1, 0, 2000, 0, false},   {1, -1, 2000, 0, false},  {31, 12, 1599, 0, false},
      {1, 1, 1600, 0, true},    {31, 12, 3999, 0, true},  {1, 1, 4000, 0, false},
      {1, 1, 99, 0, false},     {1, 1, 0, 0, false},      {1, 1, -1, 1950, false},
      {1, 1, -50, 1950, false}, {1, 1, 100, 1950, false}, {INT_MAX, INT_MAX, INT_MAX, 0, false},
      {INT_MIN, INT_MIN, INT_MIN, INT_MIN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.day << "." << c.month << "." << c.year << " epoch "
                                      << c.epoch);
    EXPECT_EQ(qbIsValidDate(c.day, c.month, c.year, c.epoch), c.valid);
    // The two functions must agree: kqbNoDate comes back for exactly the dates that qbIsValidDate
    // refuses.
    EXPECT_EQ(qbDMYToDayNumber(c.day, c.month, c.year, c.epoch) != kqbNoDate, c.valid);
  }
}

TEST(EngineDates, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(qbIsLeapYear(1600));
  EXPECT_FALSE(qbIsLeapYear(1700));
  EXPECT_FALSE(qbIsLeapYear(1900));
  EXPECT_TRUE(qbIsLeapYear(2000));
  EXPECT_TRUE(qbIsLeapYear(2024));
  EXPECT_FALSE(qbIsLeapYear(2023));
  EXPECT_TRUE(qbIsLeapYear(2400));
  // 4000 and 8000 divide by 400, yet the expected answer is false; both lie beyond 3999, the last
  // valid year.
  EXPECT_FALSE(qbIsLeapYear(4000));
  EXPECT_FALSE(qbIsLeapYear(8000));

  struct Case {
    int32_t month, year, epoch, days;
  };
  // An invalid month or year gives 0 days. The epoch is applied before the length is looked up:
  // year 0 becomes 2000 with epoch 1950 and has 29 days in February, but 2100 with epoch 2001 and
  // has 28.
  const Case cases[] = {
      {1, 2000, 0, 31},   {2, 2000, 0, 29},  {2, 1900, 0, 28}, {4, 2000, 0, 30},
      {6, 2000, 0, 30},   {9, 2000, 0, 30},  {11, 2000, 0, 30}, {12, 2000, 0, 31},
      {13, 2000, 0, 0},   {0, 2000, 0, 0},   {-3, 2000, 0, 0},  {1, 1599, 0, 0},
      {1, 4000, 0, 0},    {2, 0, 1950, 29},  {2, 0, 0, 0},      {2, 0, 2001, 28},  // 2100
      {INT_MIN, INT_MIN, INT_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.month << "/" << c.year << " epoch " << c.epoch);
    EXPECT_EQ(qbDaysInMonth(c.month, c.year, c.epoch), c.days);
  }
}

TEST(EngineDates, TwoDigitYearWindow) {
  struct Case {
    int32_t year, epoch, full;  // full 0: not a valid year
  };
  // The epoch is the first year of a window of one hundred years, and a two-digit year takes the
  // century that puts it inside. With 1999, 99 stays 1999 while 98 must move on to 2098. The
  // completed year still has to be valid, so 0 with epoch 3999 becomes 4000 and is refused.
  const Case cases[] = {
      {49, 1950, 2049}, {50, 1950, 1950}, {0, 1950, 2000},   {99, 1950, 1999},
      {99, 0, 0},       {0, 0, 0},        {0, 2000, 2000},   {99, 2000, 2099},
      {98, 1999, 2098}, {99, 1999, 1999}, {0, 1600, 1600},   {0, 3999, 0},  // 4000
      {99, 3999, 3999}, {-1, 1950, 0},    {100, 1950, 0},    {1999, 1950, 1999},
      {5, INT_MAX, 0},  {5, INT_MIN, 0},  {5, -1950, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.year << " epoch " << c.epoch);
    // 15 June exists in every year, so only the year can make the date invalid. The expected
    // number comes from the full year with epoch 0, which switches the window off.
    const int32_t expected = c.full == 0 ? kqbNoDate : qbDMYToDayNumber(15, 6, c.full, 0);
    EXPECT_EQ(qbDMYToDayNumber(15, 6, c.year, c.epoch), expected);
    EXPECT_EQ(qbIsValidDate(15, 6, c.year, c.epoch), c.full != 0);
  }
}

TEST(EngineDates, DayNumbersOutsideTheRangeAreNoDate) {
  for (int32_t n : {-1, -2, -60, 876582, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(n);
    // Starting from 7 shows that a refused number sets all three outputs to 0 instead of leaving
    // them alone.
    int32_t d = 7, m = 7, y = 7;
    qbDayNumberToDMY(n, d, m, y);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(y, 0);
    // 0.0 is also the value of 30 December 1899, so the result alone doesn't tell a refused number
    // from that day.
    EXPECT_EQ(qbDayNumberToDateTime(n), 0.0);
  }
}

TEST(EngineDates, SecondsSinceMidnight) {
  struct Case {
    int32_t hour, minute, second, seconds;
  };
  // Parts outside their usual range aren't refused: the total wraps into 0 to 86399. Hour 25 gives
  // 90000 - 86400 = 3600, and minute -1 gives 86400 - 60 = 86340.
  const Case cases[] = {
      {0, 0, 0, 0},        {23, 59, 59, 86399},  {23, 59, 60, 0},        {25, 0, 0, 3600},
      {24, 0, 0, 0},       {1, 1, 1, 3661},      {0, 61, 0, 3660},       {0, 0, 86400, 0},
      {0, 0, -1, 86399},   {-1, 0, 0, 82800},    {0, -1, 0, 86340},
      // ((2^31-1) mod 24 = 7) x 3600 + 60 x (2^31-1) + (2^31-1), all mod 86400:
      // 25200 + 7620 + 11647 = 44467.
      {INT_MAX, INT_MAX, INT_MAX, 44467},
      // -8 x 3600 + 60 x -2^31 + -2^31 mod 86400 = 57600 + 78720 + 74752 - 172800.
      {INT_MIN, INT_MIN, INT_MIN, 38272},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hour << ":" << c.minute << ":" << c.second);
    EXPECT_EQ(qbHMSToSeconds(c.hour, c.minute, c.second), c.seconds);
  }

  struct Split {
    int32_t seconds, hour, minute, second;
  };
  // The way back doesn't wrap. Seconds below 0 or from 86400 up give 0:00:00, so -1 is not
  // 23:59:59 here.
  const Split splits[] = {
      {0, 0, 0, 0},   {86399, 23, 59, 59}, {3661, 1, 1, 1},   {59, 0, 0, 59},
      {-1, 0, 0, 0},  {-3601, 0, 0, 0},    {86400, 0, 0, 0},  {INT_MAX, 0, 0, 0},
      {INT_MIN, 0, 0, 0},
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.seconds);
    int32_t h = 7, m = 7, sec = 7;
    qbSecondsToHMS(s.seconds, h, m, sec);
    EXPECT_EQ(h, s.hour);
    EXPECT_EQ(m, s.minute);
    EXPECT_EQ(sec, s.second);
  }
}

TEST(EngineDates, EverySecondRoundTrips) {
  for (int32_t s = 0; s < kqbSecondsPerDay; ++s) {
    int32_t h = -1, m = -1, sec = -1;
    qbSecondsToHMS(s, h, m, sec);
    ASSERT_EQ(h * 3600 + m * 60 + sec, s);
    // The sum above would also accept 0:00:60 for second 60, so the ranges of minute and second
    // need their own check.
    ASSERT_TRUE(m >= 0 && m < 60 && sec >= 0 && sec < 60) << s;
    ASSERT_EQ(qbHMSToSeconds(h, m, sec), s);
    const double value = qbSecondsToDateTime(s);
    ASSERT_EQ(value, s / 86400.0) << s;
    ASSERT_EQ(qbDateTimeToSeconds(value), s) << s;
    // A thousand whole days cost the fraction some of its low bits. Cutting it off without
    // rounding could give s - 1.
    ASSERT_EQ(qbDateTimeToSeconds(value + 1000.0), s) << s;
  }
  EXPECT_EQ(qbSecondsToDateTime(-1), 0.0);
  EXPECT_EQ(qbSecondsToDateTime(86400), 0.0);
  EXPECT_EQ(qbSecondsToDateTime(INT_MIN), 0.0);
}

TEST(EngineDates, DateTimeValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int32_t day_number, seconds;
  };
  // Day and seconds are judged separately, so a date-time outside the engine's years can still
  // have a time. The value is rounded to whole milliseconds before the split, and that can carry
  // into the day: 0.4 ms before midnight becomes second 0 of day 109572.
  const Case cases[] = {
      {0.0, 109571, 0},
      {2.0, 109573, 0},               // 1 January 1900
      {36526.75, 146097, 64800},      // 1 January 2000, 18:00
      {-1.25, 109570, 21600},         // 29 December 1899, 6:00: the fraction counts forward
      {-0.5, 109571, 43200},          // 30 December 1899, 12:00
      {-109571.0, 0, 0},              // 1 January 1600
      {-109571.5, 0, 43200},
      {-109572.0, kqbNoDate, 0},      // 31 December 1599: a time, but no engine date
      {767010.0, 876581, 0},          // 31 December 3999
      {767011.0, kqbNoDate, 0},       // 1 January 4000
      {3600999.0 / 86400000.0, 109571, 3600},  // 1:00:00.999: milliseconds dropped
      {1.0 - 0.4 / 86400000.0, 109572, 0},     // rounds to the next midnight
      {-693593.0, kqbNoDate, 0},      // 1 January 0001: years below 100 stay unwindowed
      {2958465.5, kqbNoDate, 43200},  // 31 December 9999
      {-693594.0, kqbNoDate, kqbNoTime},  // before the year 1: no date-time
      {2958466.0, kqbNoDate, kqbNoTime},  // after the year 9999
      {1e300, kqbNoDate, kqbNoTime},
      {-1e300, kqbNoDate, kqbNoTime},
      {nan, kqbNoDate, kqbNoTime},
      {inf, kqbNoDate, kqbNoTime},
      {-inf, kqbNoDate, kqbNoTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(qbDateTimeToDayNumber(c.value), c.day_number);
    EXPECT_EQ(qbDateTimeToSeconds(c.value), c.seconds);
  }

  EXPECT_EQ(qbDayNumberToDateTime(109571), 0.0);
  EXPECT_EQ(qbDayNumberToDateTime(109573), 2.0);
  EXPECT_EQ(qbDayNumberToDateTime(0), -109571.0);
  EXPECT_EQ(qbDayNumberToDateTime(kqbNoDate), 0.0);
  EXPECT_EQ(qbSecondsToDateTime(43200), 0.5);
  EXPECT_EQ(qbSecondsToDateTime(21600), 0.25);
}

}  // namespace
