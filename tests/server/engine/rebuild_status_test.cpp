// Rebuild progress records, their list, and the field map of a restructure.
#include "server/engine/rebuild_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/ticks.h"
#include "server/storage/table_file.h"

namespace {

// Set by a test before each step it times. It lives at namespace scope because the tick source is
// installed as the plain function FakeNow.
uint32_t g_now = 0;
uint32_t FakeNow() { return g_now; }

TEST(RebuildStatus, PercentDoneFollowsTheScaledFormula) {
  struct Case {
    int32_t total;
    int32_t read;
    int32_t percent;
  };
  // With 2000000000 of 2000000000, read x 100 would leave the 32-bit range. Divided by 128 first,
  // both counts are 15625000, the product 1562500000 fits and the quotient is 100.
  const Case cases[] = {
      {0, 500, 0},                    // no divisor: left as it was
      {200, 50, 25},                  // read x 100 div total
      {3, 2, 66},                     // integer division
      {40000000, 20000000, 50},       // read above 2^24: scaled by 128
      {16777216, 16777215, 99},       // just below the scaling point
      {2000000000, 2000000000, 100},  // no 32-bit overflow
  };
  for (const Case& c : cases) {
    TqbSrRebuildStatus status(1, c.total);
    status.Update(c.read, 1, 0);
    TqbRebuildStatusRec rec;
    status.CopyStatus(rec);
    EXPECT_EQ(rec.percent_done, c.percent) << c.total << " " << c.read;
  }
  // A zero divisor (total div 128 on the scaled path) keeps the value
  // reached before.
  TqbSrRebuildStatus small(1, 100);
  // First 40 x 100 div 100 = 40. The second count reaches 2^24, so the total is scaled too, and
  // 100 div 128 = 0.
  small.Update(40, 0, 0);
  small.Update(16777216, 0, 0);
  TqbRebuildStatusRec rec;
  small.CopyStatus(rec);
  EXPECT_EQ(rec.percent_done, 40);
}

TEST(RebuildStatus, TheRecordHoldsTheTicksCountsAndResult) {
  // The fake source has to be in place before the status is built, because the constructor already
  // takes the start tick.
  platform::ScopedTickSource clock(FakeNow);
  g_now = 0x01020304;
  TqbSrRebuildStatus status(9, 1000);
  g_now = 0x0A0B0C0D;
  status.Update(250, 240, -2);
  status.MarkFinished();
  TqbRebuildStatusRec rec;
  status.CopyStatus(rec);
  // The bytes of this record on the wire: the rebuild requests' tests.
  EXPECT_EQ(rec.start_tick, 0x01020304u);
  EXPECT_EQ(rec.update_tick, 0x0A0B0C0Du);
  EXPECT_EQ(rec.total_records, 1000);
  EXPECT_EQ(rec.records_read, 250);
  EXPECT_EQ(rec.records_written, 240);
  // 250 x 100 div 1000 = 25: MarkFinished leaves the percentage where the last update put it and
  // does not raise it to 100.
  EXPECT_EQ(rec.percent_done, 25);
  EXPECT_EQ(rec.result, -2);
  EXPECT_TRUE(rec.finished);
}

TEST(RebuildStatus, AFinishedRebuildIsReportedOnce) {
  TqbSrRebuildStatusList list;
  const TqbRebuildID id = list.Add(4, 10);
  const TqbRebuildID other = list.Add(4, 10);
  EXPECT_NE(id, other);
  TqbRebuildStatusRec rec;
  ASSERT_TRUE(list.GetStatus(id, rec));
  EXPECT_FALSE(rec.finished);
  ASSERT_TRUE(list.Update(id, 10, 10, 0));
  list.MarkFinished(id);
  list.MarkFinished(12345);  // absent: nothing
  // The read above found the status unfinished and left it in the list. This one finds it
  // finished, hands it out and removes it, so the next read of the same id fails.
  ASSERT_TRUE(list.GetStatus(id, rec));
  EXPECT_TRUE(rec.finished);
  EXPECT_EQ(rec.percent_done, 100);
  EXPECT_FALSE(list.GetStatus(id, rec));
  EXPECT_FALSE(list.Update(id, 1, 1, 0)) << "the worker learns that its status has gone";
  EXPECT_TRUE(list.GetStatus(other, rec));
}

TEST(RebuildStatus, ADetachingClientTakesOnlyItsStatuses) {
  TqbSrRebuildStatusList list;
  const TqbRebuildID a1 = list.Add(1, 10);
  const TqbRebuildID b = list.Add(2, 10);
  const TqbRebuildID a2 = list.Add(1, 10);
  // The first argument of Add is the client, so this takes a1 and a2 and leaves b.
  list.RemoveForClient(1);
  TqbRebuildStatusRec rec;
  EXPECT_FALSE(list.GetStatus(a1, rec));
  EXPECT_FALSE(list.GetStatus(a2, rec));
  EXPECT_TRUE(list.GetStatus(b, rec));
  EXPECT_EQ(list.Count(), 1);
}

// A worker updating by id while its client detaches: it never touches a
// freed status (the sanitizer build would catch it) and notices the end.
TEST(RebuildStatus, AWorkerOutlivesItsStatusSafely) {
  TqbSrRebuildStatusList list;
  const TqbRebuildID id = list.Add(3, 1000000);
  // Set after an accepted update. Without the wait for it, the status could be gone before the
  // worker's first call, and no removal would meet a running worker.
  std::atomic<bool> started{false};
  std::thread worker([&] {
    // The loop has no limit of its own: it ends when Update returns false. If the list went on
    // accepting the removed id, the join below would hang.
    for (int32_t read = 1;; ++read) {
      if (!list.Update(id, read, read, 0)) return;
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  list.RemoveForClient(3);
  worker.join();
  TqbRebuildStatusRec rec;
  EXPECT_FALSE(list.GetStatus(id, rec));
}

// The old and new layout of one table. The fields change places, so a number taken from the wrong
// side shows: Id is 0 in the old dictionary and 2 in the new.
class FieldMap : public testing::Test {
 protected:
  FieldMap() : old_(4096), new_(4096) {
    old_.DefineField("Id", "", qbfldInt32, 0, 0, false);
    old_.DefineField("Name", "", qbfldLenStr, 20, 0, false);
    old_.DefineField("City", "", qbfldZStr, 15, 0, false);
    new_.DefineField("Name", "", qbfldLenStr, 30, 0, false);
    new_.DefineField("Town", "", qbfldZStr, 15, 0, false);
    new_.DefineField("Id", "", qbfldInt32, 0, 0, false);
  }
  TqbServerDataDict old_;
  TqbServerDataDict new_;
};

TEST_F(FieldMap, LinesMapTargetFieldsToSourceFields) {
  TqbSrFieldMapList map(&old_, &new_);
  // A line reads target=source, matched without regard to case; a bare name or an empty source
  // means the same name on both sides. The last two lines fail, one on its target and one on its
  // source.
  EXPECT_EQ(map.AddFromStrings({"town=CITY", "Id", "Name=", "Nothing=Id", "Id=Zip"}),
            kqbResInvalidFieldName);
  ASSERT_EQ(map.Count(), 3) << "the good lines are added all the same";
  struct Expect {
    const char* target;
    int32_t target_number;
    const char* source;
    int32_t source_number;
  };
  const Expect expected[] = {{"Town", 1, "City", 2}, {"Id", 2, "Id", 0}, {"Name", 0, "Name", 1}};
  // The order of the entries carries no meaning: match by target name.
  for (const Expect& e : expected) {
    bool found = false;
    for (int32_t i = 0; i < map.Count(); ++i) {
      TqbSrFieldMapDesc source;
      TqbSrFieldMapDesc target;
      ASSERT_TRUE(map.SourceField(i, source));
      ASSERT_TRUE(map.TargetField(i, target));
      if (target.name != e.target) continue;
      found = true;
      EXPECT_EQ(target.number, e.target_number);
      EXPECT_EQ(source.name, e.source);
      EXPECT_EQ(source.number, e.source_number);
      // Source entries are compared with the old dictionary, target entries with the new one. Name
      // is 20 in one and 30 in the other, which would expose a mix-up.
      EXPECT_EQ(source.offset, old_.FieldRec(e.source_number).offset);
      EXPECT_EQ(source.length, old_.FieldRec(e.source_number).length);
      EXPECT_EQ(source.type, old_.FieldRec(e.source_number).type);
      EXPECT_EQ(target.length, new_.FieldRec(e.target_number).length);
    }
    EXPECT_TRUE(found) << e.target;
  }
  TqbSrFieldMapDesc none;
  EXPECT_FALSE(map.SourceField(3, none));
  // An Int32 source is accepted for a LenStr target: adding a line does not refuse it for the
  // differing types.
  EXPECT_EQ(map.AddFromStrings({"Name=Id"}), kqbResSuccess);
}

}  // namespace
