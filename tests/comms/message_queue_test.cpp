#include "comms/message_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "comms/packets.h"
#include "foundation/result_codes.h"
#include "platform/byte_order.h"
#include "platform/ticks.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// Feeds |data| as a message of packets of at most 2024 bytes.
void Feed(TqbDataMessageQueue& queue, uint32_t id, uint32_t client, const std::vector<uint8_t>& data,
          bool is_stream = false) {
  const size_t first = std::min<size_t>(data.size(), 2024);
  ASSERT_TRUE(queue.AddMessage(id, client, 0, 0, data.data(), static_cast<int32_t>(data.size()),
                               first, is_stream));
  for (size_t off = first; off < data.size(); off += 2024) {
    ASSERT_TRUE(queue.AppendPacket(id, client, std::min<size_t>(data.size() - off, 2024),
                                   data.data() + off));
  }
}

std::vector<uint8_t> DataOf(const TqbMessageRec& m) {
  const std::span<uint8_t> b = m.Bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

TEST(MessageQueue, PacketTable) {
  {
    SCOPED_TRACE("one packet, or no data, is ready at once");
    TqbDataMessageQueue queue;
    const auto data = Bytes(100);
    ASSERT_TRUE(queue.AddMessage(0x801, 7, 10000, 0, data.data(), 100, 100, false));
    ASSERT_TRUE(queue.AddMessage(0x802, 7, 0, 0, nullptr, 0, 0, false));
    EXPECT_EQ(queue.ReadyCount(), 2);
    TqbMessageRec* m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, 0x801u);
    EXPECT_EQ(m->client_id, 7u);
    EXPECT_EQ(DataOf(*m), data);
    EXPECT_EQ(m->retry_allowed, 1);
    queue.RemoveFirst();
    m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->total_size, 0);
    EXPECT_TRUE(m->Bytes().empty());
    EXPECT_EQ(m->retry_allowed, 0);  // retry period 0
  }
  {
    SCOPED_TRACE("5000 bytes are ready after the third packet only");
    TqbDataMessageQueue queue;
    const auto data = Bytes(5000);
    ASSERT_TRUE(queue.AddMessage(0x801, 1, 0, 0, data.data(), 5000, 2024, false));
    EXPECT_TRUE(queue.IsEmpty());
    ASSERT_TRUE(queue.AppendPacket(0x801, 1, 2024, data.data() + 2024));
    EXPECT_TRUE(queue.IsEmpty());
    ASSERT_TRUE(queue.AppendPacket(0x801, 1, 2024, data.data() + 4048));  // 952 of them count
    ASSERT_EQ(queue.ReadyCount(), 1);
    EXPECT_EQ(DataOf(*queue.PeekFirst()), data);
  }
  {
    SCOPED_TRACE("two clients' messages of one id are assembled apart");
    TqbDataMessageQueue queue;
    const auto a = Bytes(3000, 1), b = Bytes(3000, 101);
    ASSERT_TRUE(queue.AddMessage(0x801, 1, 0, 0, a.data(), 3000, 2024, false));
    ASSERT_TRUE(queue.AddMessage(0x801, 2, 0, 0, b.data(), 3000, 2024, false));
    ASSERT_TRUE(queue.AppendPacket(0x801, 1, 976, a.data() + 2024));
    ASSERT_TRUE(queue.AppendPacket(0x801, 2, 976, b.data() + 2024));
    TqbMessageRec* m = queue.PeekFirst();
    EXPECT_EQ(m->client_id, 1u);
    EXPECT_EQ(DataOf(*m), a);
    queue.RemoveFirst();
    m = queue.PeekFirst();
    EXPECT_EQ(m->client_id, 2u);
    EXPECT_EQ(DataOf(*m), b);
  }
  {
    SCOPED_TRACE("a later packet without its message is dropped");
    TqbDataMessageQueue queue;
    const auto data = Bytes(10);
    EXPECT_FALSE(queue.AppendPacket(0x801, 1, 10, data.data()));
    ASSERT_TRUE(queue.AddMessage(0x801, 1, 0, 0, data.data(), 3000, 10, false));
    EXPECT_FALSE(queue.AppendPacket(0x801, 2, 10, data.data()));  // another client
    EXPECT_FALSE(queue.AppendPacket(0x802, 1, 10, data.data()));  // another id
    EXPECT_TRUE(queue.IsEmpty());
  }
  {
    SCOPED_TRACE("refused first packets");
    TqbDataMessageQueue queue;
    const auto data = Bytes(100);
    EXPECT_FALSE(queue.AddMessage(0x801, 1, 0, 0, data.data(), 99, 100, false));  // more than total
    EXPECT_FALSE(queue.AddMessage(0x801, 1, 0, 0, data.data(), -1, 0, false));    // negative total
    EXPECT_FALSE(queue.AppendPacket(0x801, 1, 10, data.data()));  // nothing was stored
    EXPECT_TRUE(queue.IsEmpty());
  }
  {
    SCOPED_TRACE("a lying total holds only what arrives; stream messages assemble too");
    TqbDataMessageQueue queue;
    const auto data = Bytes(2024);
    ASSERT_TRUE(queue.AddMessage(0x801, 1, 0, 0, data.data(), 0x7FFFFFFF, 2024, false));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue.AppendPacket(0x801, 1, 2024, data.data()));
    EXPECT_TRUE(queue.IsEmpty());
    queue.FreeIncomplete();
    EXPECT_FALSE(queue.AppendPacket(0x801, 1, 2024, data.data()));
    const auto big = Bytes(5000);
    Feed(queue, 0x603, 1, big, true);
    TqbMessageRec* m = queue.PeekFirst();
    ASSERT_NE(m->Stream(), nullptr);
    EXPECT_EQ(m->Stream()->Size(), 5000u);
    EXPECT_EQ(DataOf(*m), big);
  }
}

TEST(MessageQueue, PeekFirstGivesATakenMessageOnce) {
  TqbDataMessageQueue queue;
  const auto data = Bytes(8);
  Feed(queue, 0x801, 1, data);
  Feed(queue, 0x802, 1, data);
  TqbMessageRec* m = queue.PeekFirst();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->taken, 1);
  EXPECT_EQ(queue.PeekFirst(), nullptr);
  queue.RemoveFirst();
  m = queue.PeekFirst();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->code, 0x802u);
  queue.RemoveFirst();
  EXPECT_EQ(queue.PeekFirst(), nullptr);
  queue.RemoveFirst();  // nothing to remove
}

// Builds a compound reply's data from entries {code, error, data length}.
struct Entry {
  uint32_t code;
  uint16_t error;
  uint32_t length;
};
std::vector<uint8_t> Compound(const std::vector<Entry>& entries) {
  size_t total = 0;
  for (const Entry& e : entries) total += e.length + 12;
  std::vector<uint8_t> data(total);
  uint8_t* p = data.data();
  for (const Entry& e : entries) {
    const auto body = Bytes(e.length, static_cast<uint8_t>(e.code));
    p = qbPackSubReply(p, e.code, e.error, 0, body.data(), e.length);
  }
  return data;
}

// A freed message is kept and reused for a later one: nothing of the old
// message (its data, stream, error, marks) may show in the new.
TEST(MessageQueue, AReusedMessageCarriesNothingOfTheOld) {
  TqbDataMessageQueue queue;
  const auto big = Bytes(3000, 7);
  Feed(queue, 0x801, 1, big, true);  // a stream message in two packets
  ASSERT_TRUE(queue.AddMessage(0x802, 1, 10000, 9986, nullptr, 0, 0, false, 4242u));
  TqbMessageRec* m = queue.PeekFirst();
  ASSERT_NE(m, nullptr);
  m->requeue = 1;  // without a retry period: freed all the same
  queue.RemoveFirst();
  m = queue.PeekFirst();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->retry_allowed, 1);  // not asked to requeue: freed
  queue.RemoveFirst();
  ASSERT_TRUE(queue.IsEmpty());
  struct Row {
    uint32_t code;
    int32_t error;
    std::vector<uint8_t> data;
    bool is_stream;
  };
  const Row rows[] = {{0x803, 0, {}, false}, {0x804, 0, Bytes(5, 1), false}};
  for (const Row& row : rows) {
    ASSERT_TRUE(queue.AddMessage(row.code, 2, 0, row.error, row.data.data(),
                                 static_cast<int32_t>(row.data.size()), row.data.size(),
                                 row.is_stream, 77u));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, row.code);
    EXPECT_EQ(m->client_id, 2u);
    EXPECT_EQ(m->error, row.error);
    EXPECT_EQ(m->tick_received, 77u);
    EXPECT_EQ(m->retry_deadline, 77u);
    EXPECT_EQ(m->retry_allowed, 0);
    EXPECT_EQ(m->requeue, 0);
    EXPECT_EQ(m->is_stream, 0);
    EXPECT_EQ(m->Stream(), nullptr);
    EXPECT_EQ(DataOf(*m), row.data);
    EXPECT_EQ(m->total_size, static_cast<int32_t>(row.data.size()));
    queue.RemoveFirst();
  }
  // Many more than the spares kept, with a compound among them.
  for (int round = 0; round < 3; ++round) {
    for (uint32_t i = 0; i < 20; ++i) Feed(queue, 0x900 + i, 3, Bytes(i, static_cast<uint8_t>(i)));
    for (uint32_t i = 0; i < 20; ++i) {
      m = queue.PeekFirst();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->code, 0x900 + i);
      EXPECT_EQ(DataOf(*m), Bytes(i, static_cast<uint8_t>(i)));
      queue.RemoveFirst();
    }
    // A compound's parts are made from spares, the compound becomes one.
    Feed(queue, qbcmCompoundReply, 3, Compound({{0xA01, 0, 4}, {0xA02, 9, 0}}));
    m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, 0xA01u);
    EXPECT_EQ(DataOf(*m), Bytes(4, 0x01));
    queue.RemoveFirst();
    m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, 0xA02u);
    EXPECT_EQ(m->error, 9);
    EXPECT_TRUE(DataOf(*m).empty());
    queue.RemoveFirst();
    EXPECT_TRUE(queue.IsEmpty());
  }
}

// A served message keeps its block for the next one: a larger message after
// a smaller, a smaller after a larger, a compound's parts and a stream must
// all come out exact, and a message being assembled never holds more than
// twice what has come of it, whatever block it was given.
TEST(MessageQueue, AKeptBlockServesTheNextMessageExactly) {
  TqbDataMessageQueue queue;
  auto serve = [&queue](uint32_t code, const std::vector<uint8_t>& expected) {
    TqbMessageRec* m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, code);
    EXPECT_EQ(m->total_size, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(DataOf(*m), expected);
    queue.RemoveFirst();
  };
  const size_t sizes[] = {4100, 9000, 10, 0, 5000, 3, TqbDataMessageQueue::kKeptBlock + 100, 2024,
                          4048, 1};
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE(testing::Message() << "size " << sizes[i] << " round " << round);
      const auto data = Bytes(sizes[i], static_cast<uint8_t>(i + round));
      Feed(queue, 0x600 + static_cast<uint32_t>(i), 1, data);
      serve(0x600 + static_cast<uint32_t>(i), data);
      // A compound whose parts are made from the spares.
      Feed(queue, qbcmCompoundReply, 1, Compound({{0xA01, 0, 3000}, {0xA02, 0, 7}}));
      serve(0xA01, Bytes(3000, 0x01));
      serve(0xA02, Bytes(7, 0x02));
      // A stream message after a kept block.
      Feed(queue, 0x700, 1, Bytes(2500, 9), true);
      TqbMessageRec* m = queue.PeekFirst();
      ASSERT_NE(m, nullptr);
      ASSERT_NE(m->Stream(), nullptr);
      EXPECT_EQ(DataOf(*m), Bytes(2500, 9));
      queue.RemoveFirst();
      // Being assembled: at most twice the bytes received at every packet.
      const auto packet = Bytes(2024);
      for (size_t first : {size_t{24}, size_t{2024}}) {
        ASSERT_TRUE(queue.AddMessage(0x605, 2, 0, 0, packet.data(), 1000000, first, false));
        size_t received = first;
        EXPECT_LE(queue.IncompleteBytes(2), 2 * received);
        for (int k = 0; k < 3; ++k) {
          ASSERT_TRUE(queue.AppendPacket(0x605, 2, packet.size(), packet.data()));
          received += packet.size();
          EXPECT_GE(queue.IncompleteBytes(2), received);
          EXPECT_LE(queue.IncompleteBytes(2), 2 * received);
        }
        queue.FreeIncomplete(2);
      }
      EXPECT_TRUE(queue.IsEmpty());
    }
  }
}

TEST(MessageQueue, CompoundTable) {
  struct Part {
    uint32_t code;
    int32_t error;
    int32_t size;
  };
  std::vector<uint8_t> short_entry = Compound({{0x801, 0, 10}});
  platform::StoreU32LE(short_entry.data() + 4, 11);  // below 12
  std::vector<uint8_t> past_end = Compound({{0x801, 0, 10}, {0x901, 0, 6}});
  platform::StoreU32LE(past_end.data() + 22 + 4, 19);  // one byte beyond
  std::vector<uint8_t> torn_head = Compound({{0x801, 0, 10}});
  torn_head.resize(torn_head.size() + 5);  // a head that does not fit
  struct Row {
    const char* what;
    std::vector<uint8_t> data;
    std::vector<Part> parts;
  };
  const Row rows[] = {
      {"two parts", Compound({{0x801, 0, 10}, {0x901, 0, 6}}), {{0x801, 0, 10}, {0x901, 0, 6}}},
      {"an error in the first part keeps it only",
       Compound({{0x801, 10241, 0}, {0x901, 0, 6}}),
       {{0x801, 10241, 0}}},
      {"an entry of 0 bytes", Compound({{0x801, 0, 0}, {0x901, 0, 6}}), {{0x801, 0, 0}, {0x901, 0, 6}}},
      {"an entry length below 12", short_entry, {{0xFF, kqbResInvalidParameter, 0}}},
      {"an entry running past the end", past_end, {{0xFF, kqbResInvalidParameter, 0}}},
      {"a head past the end", torn_head, {{0xFF, kqbResInvalidParameter, 0}}},
      {"no entry at all", {}, {{0xFF, kqbResInvalidParameter, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TqbDataMessageQueue queue;
    ASSERT_TRUE(queue.AddMessage(0xFF, 3, 0, 0, row.data.data(),
                                 static_cast<int32_t>(row.data.size()), row.data.size(), false));
    const auto c = Bytes(4, 0xC0);
    Feed(queue, 0xC, 3, c);  // C, queued behind the compound
    for (const Part& part : row.parts) {
      TqbMessageRec* m = queue.PeekFirst();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->code, part.code);
      EXPECT_EQ(m->error, part.error);
      EXPECT_EQ(m->total_size, part.size);
      EXPECT_EQ(m->client_id, 3u);
      EXPECT_EQ(DataOf(*m), part.size > 0 ? Bytes(part.size, static_cast<uint8_t>(part.code))
                                          : std::vector<uint8_t>{});
      queue.RemoveFirst();
    }
    TqbMessageRec* m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->code, 0xCu);
    EXPECT_EQ(DataOf(*m), c);
    queue.RemoveFirst();
    EXPECT_TRUE(queue.IsEmpty());
  }
  // A compound reply carrying an error of its own is served as it stands.
  TqbDataMessageQueue queue;
  ASSERT_TRUE(queue.AddMessage(0xFF, 3, 0, 10241, nullptr, 0, 0, false));
  TqbMessageRec* m = queue.PeekFirst();
  EXPECT_EQ(m->code, 0xFFu);
  EXPECT_EQ(m->error, 10241);
}

TEST(MessageQueue, AQueueThatDoesNotSplitHandsACompoundOnAsItCame) {
  // The server's request queue: only servers send compounds.
  TqbDataMessageQueue queue(false);
  const std::vector<uint8_t> chain = Compound({{0x801, 0, 10}, {0x901, 0, 6}});
  ASSERT_TRUE(queue.AddMessage(0xFF, 3, 10000, 0, chain.data(),
                               static_cast<int32_t>(chain.size()), chain.size(), false));
  TqbMessageRec* m = queue.PeekFirst();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->code, 0xFFu);
  EXPECT_EQ(DataOf(*m), chain);
  queue.RemoveFirst();
  EXPECT_TRUE(queue.IsEmpty());
}

// What messages being assembled hold follows the bytes that arrive, never
// a declared total; one client has one such message at a time, and its
// connection's end frees it.
TEST(MessageQueue, MessagesBeingAssembledHoldOnlyWhatArrived) {
  TqbDataMessageQueue queue;
  const auto packet = Bytes(2024);
  ASSERT_TRUE(queue.AddMessage(0x605, 1, 0, 0, packet.data(), 0x7FFFFFFF, 24, false));
  EXPECT_GE(queue.IncompleteBytes(1), 24u);
  EXPECT_LE(queue.IncompleteBytes(1), 2 * 24u);
  size_t received = 24;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(queue.AppendPacket(0x605, 1, packet.size(), packet.data()));
    received += packet.size();
    EXPECT_GE(queue.IncompleteBytes(1), received);
    EXPECT_LE(queue.IncompleteBytes(1), 2 * received);
  }
  // Another client's message is its own; a new first packet of client 1
  // frees the message it left unfinished.
  ASSERT_TRUE(queue.AddMessage(0x605, 2, 0, 0, packet.data(), 1000000, 100, false));
  const size_t of_two = queue.IncompleteBytes(2);
  EXPECT_LE(of_two, 200u);
  for (uint32_t code = 0x700; code < 0x740; ++code) {
    ASSERT_TRUE(queue.AddMessage(code, 1, 0, 0, packet.data(), 1000000, 100, false));
    EXPECT_LE(queue.IncompleteBytes(1), 200u);
  }
  EXPECT_FALSE(queue.AppendPacket(0x605, 1, 10, packet.data()));  // that one has gone
  EXPECT_EQ(queue.IncompleteBytes(), queue.IncompleteBytes(1) + of_two);
  queue.FreeIncomplete(1);
  EXPECT_EQ(queue.IncompleteBytes(1), 0u);
  EXPECT_EQ(queue.IncompleteBytes(), of_two);
  ASSERT_TRUE(queue.AppendPacket(0x605, 2, 100, packet.data()));  // client 2 goes on
  queue.FreeIncomplete(2);
  EXPECT_EQ(queue.IncompleteBytes(), 0u);
  EXPECT_TRUE(queue.IsEmpty());
}

// The retry timer belongs to the owner window: a wait that serves that
// window runs the retries; a served message goes back on the delayed list
// until its deadline.
void RunLockRetry(uint32_t start) {
  platform::TestClock clock(start);
  int notices = 0;
  platform::Window owner([&](const platform::Message& m) -> platform::LResult {
    notices += m.message == qbwmMessageWaiting;
    return 0;
  });
  TqbDataMessageQueue queue;
  queue.SetOwnerWindow(owner.id());
  const auto data = Bytes(16);
  ASSERT_TRUE(queue.AddMessage(0x806, 1, 10000, 0, data.data(), 16, 16, false));
  TqbMessageRec* m = queue.PeekFirst();
  EXPECT_EQ(m->tick_received, start);
  EXPECT_EQ(m->retry_deadline, start + 10000u);
  int serves = 0;
  for (;;) {
    ASSERT_LT(serves, 200);
    ++serves;
    const bool may_retry = m->retry_allowed != 0;
    m->requeue = 1;  // the handler met a lock
    queue.RemoveFirst();
    if (!may_retry) break;
    EXPECT_TRUE(queue.IsEmpty());
    // The wait on the owner window ends when the retry timer is due.
    ASSERT_TRUE(platform::WaitMessage({owner.id()}, 60000));
    platform::Message msg;
    while (platform::Peek(owner.id(), msg)) platform::Dispatch(msg);
    m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(clock.Now() - start), 100u * serves);
  }
  // Served at t + 10000 for the last time; it cannot be delayed again.
  EXPECT_EQ(static_cast<uint32_t>(clock.Now() - start), 10000u);
  EXPECT_EQ(serves, 101);
  EXPECT_EQ(notices, 100);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_FALSE(platform::WaitMessage({owner.id()}, 1000));  // the timer stopped
}

TEST(MessageQueue, LockRetryOnTheTestClock) {
  RunLockRetry(5000);
}

TEST(MessageQueue, LockRetryAcrossTheTickWrap) {
  RunLockRetry(0xFFFFFF00u);
}

TEST(MessageQueue, NewArrivalPutsDelayedMessagesBackAndAQueueWithoutOwnerPostsNothing) {
  platform::TestClock clock(1000);
  TqbDataMessageQueue queue;
  const auto data = Bytes(4);
  ASSERT_TRUE(queue.AddMessage(0x806, 1, 10000, 0, data.data(), 4, 4, false));
  queue.PeekFirst()->requeue = 1;
  queue.RemoveFirst();
  EXPECT_TRUE(queue.IsEmpty());
  ASSERT_TRUE(queue.AddMessage(0x807, 1, 10000, 0, data.data(), 4, 4, false));
  ASSERT_EQ(queue.ReadyCount(), 2);
  EXPECT_EQ(queue.PeekFirst()->code, 0x806u);  // the delayed one first
  queue.PeekFirst();
  queue.RemoveFirst();
  queue.PeekFirst()->requeue = 1;
  queue.RemoveFirst();
  clock.Advance(100);
  EXPECT_EQ(platform::ProcessMessages(), 1);  // the unbound retry timer
  EXPECT_EQ(queue.ReadyCount(), 1);
  EXPECT_EQ(platform::ProcessMessages(), 0);  // and no notice anywhere
}

// The ready count is read without the padlock, from a count kept beside
// the list: every change of the list must keep it, and another thread must
// see what one thread queued.
TEST(MessageQueue, TheReadyCountFollowsEveryChangeAndIsSeenFromAnotherThread) {
  platform::TestClock clock(1000);
  TqbDataMessageQueue queue;
  const auto data = Bytes(4);
  const auto big = Bytes(3000);
  Feed(queue, qbcmCompoundReply, 1, Compound({{0xA01, 0, 4}, {0xA02, 0, 0}, {0xA03, 0, 2}}));
  EXPECT_EQ(queue.ReadyCount(), 1);
  ASSERT_TRUE(queue.AddMessage(0x801, 1, 10000, 0, data.data(), 4, 4, false));
  EXPECT_EQ(queue.ReadyCount(), 2);
  ASSERT_TRUE(queue.AddMessage(0x802, 2, 0, 0, big.data(), 3000, 2024, false));
  EXPECT_EQ(queue.ReadyCount(), 2);  // being assembled
  ASSERT_TRUE(queue.AppendPacket(0x802, 2, 976, big.data() + 2024));
  EXPECT_EQ(queue.ReadyCount(), 3);
  ASSERT_NE(queue.PeekFirst(), nullptr);  // the compound becomes its three parts
  EXPECT_EQ(queue.ReadyCount(), 5);
  for (int i = 0; i < 3; ++i) {
    queue.PeekFirst();
    queue.RemoveFirst();
  }
  EXPECT_EQ(queue.ReadyCount(), 2);
  queue.PeekFirst()->requeue = 1;  // 0x801 may retry: delayed
  queue.RemoveFirst();
  EXPECT_EQ(queue.ReadyCount(), 1);
  queue.RequeueDelayed();
  EXPECT_EQ(queue.ReadyCount(), 2);
  queue.PeekFirst();
  queue.RemoveFirst();
  queue.PeekFirst()->requeue = 1;
  queue.RemoveFirst();
  EXPECT_TRUE(queue.IsEmpty());
  ASSERT_TRUE(queue.AddMessage(0x803, 1, 0, 0, data.data(), 4, 4, false));  // puts 0x801 back
  EXPECT_EQ(queue.ReadyCount(), 2);
  queue.FreeIncomplete();
  EXPECT_EQ(queue.ReadyCount(), 2);
  queue.PeekFirst();
  queue.RemoveFirst();
  queue.PeekFirst();
  queue.RemoveFirst();
  EXPECT_TRUE(queue.IsEmpty());

  // Another thread queues; this one sees each message once it is there and
  // takes it whole.
  constexpr int kMessages = 200;
  std::thread filler([&] {
    for (int i = 0; i < kMessages; ++i) {
      const auto bytes = Bytes(16, static_cast<uint8_t>(i));
      queue.AddMessage(0x900, 3, 0, 0, bytes.data(), 16, 16, false);
    }
  });
  int taken = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (taken < kMessages && std::chrono::steady_clock::now() < give_up) {
    if (queue.IsEmpty()) {
      std::this_thread::yield();
      continue;
    }
    TqbMessageRec* m = queue.PeekFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(DataOf(*m), Bytes(16, static_cast<uint8_t>(taken)));
    queue.RemoveFirst();
    ++taken;
  }
  filler.join();
  EXPECT_EQ(taken, kMessages);
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(MessageQueue, PackSubReplyTable) {
  {
    SCOPED_TRACE("data copied behind the head");
    std::vector<uint8_t> area(64, 0xEE);
    const auto body = Bytes(5, 0x30);
    uint8_t* next = qbPackSubReply(area.data(), 0x801, 0x2202, 1, body.data(), 5);
    EXPECT_EQ(next, area.data() + 17);
    EXPECT_EQ(platform::LoadU32LE(area.data()), 0x801u);
    EXPECT_EQ(platform::LoadU32LE(area.data() + 4), 17u);
    EXPECT_EQ(platform::LoadU16LE(area.data() + 8), 0x2202);
    EXPECT_EQ(area[10], 1);
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 12, area.begin() + 17), body);
    EXPECT_EQ(area[17], 0xEE);
  }
  {
    SCOPED_TRACE("data in place: the head only");
    std::vector<uint8_t> area(64, 0xEE);
    for (int i = 12; i < 20; ++i) area[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> before(area.begin() + 12, area.end());
    uint8_t* next = qbPackSubReply(area.data(), 0x802, 0, 0, area.data() + 12, 8);
    EXPECT_EQ(next, area.data() + 20);
    EXPECT_EQ(platform::LoadU32LE(area.data() + 4), 20u);
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 12, area.end()), before);
  }
  {
    SCOPED_TRACE("no data pointer: zeros");
    std::vector<uint8_t> area(64, 0xEE);
    uint8_t* next = qbPackSubReply(area.data(), 0x803, 0, 0, nullptr, 8);
    EXPECT_EQ(next, area.data() + 20);
    EXPECT_EQ(std::vector<uint8_t>(area.begin() + 12, area.begin() + 20), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(area[20], 0xEE);
  }
  {
    SCOPED_TRACE("no data at all");
    std::vector<uint8_t> area(16, 0xEE);
    EXPECT_EQ(qbPackSubReply(area.data(), 0x804, 0, 0, nullptr, 0), area.data() + 12);
    EXPECT_EQ(platform::LoadU32LE(area.data() + 4), 12u);
    EXPECT_EQ(area[12], 0xEE);
  }
}

}  // namespace
