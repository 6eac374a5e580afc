#include "platform/window_messages.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ticks.h"
#include "tests/platform/no_wake_descriptor.h"

namespace {

using platform::Message;
using platform::Window;
using platform::WindowId;

constexpr uint32_t kPing = 0x1400;

// A window that records what its procedure receives.
struct RecordingWindow {
  std::vector<Message> seen;
  Window window{[this](const Message& m) {
    seen.push_back(m);
    return static_cast<platform::LResult>(m.wparam + 1);
  }};
  WindowId id() const { return window.id(); }
};

// Every case runs on a fresh test clock at 1000.
struct Case {
  const char* name;
  std::function<void(platform::TestClock&)> body;
};

const Case kCases[] = {
    {"a send nested in a send returns through both procedures",
     [](platform::TestClock&) {
       RecordingWindow inner;
       int depth = 0;
       Window outer([&](const Message& m) -> platform::LResult {
         ++depth;
         const platform::LResult r =
             m.wparam < 3 ? platform::Send(m.window, kPing, m.wparam + 1, 0) + 10 : 100;
         platform::Send(inner.id(), kPing, m.wparam, 0);
         return r;
       });
       EXPECT_EQ(platform::Send(outer.id(), kPing, 0, 0), 130);  // 100 + 3 levels of 10
       EXPECT_EQ(depth, 4);
       ASSERT_EQ(inner.seen.size(), 4u);
       EXPECT_EQ(inner.seen[0].wparam, 3u);  // innermost first
       EXPECT_EQ(inner.seen[3].wparam, 0u);
     }},
    {"posts from two threads keep each thread's order and wake the wait",
     [](platform::TestClock&) {
       RecordingWindow w;
       std::thread other([&] {
         for (uintptr_t i = 0; i < 200; ++i) EXPECT_TRUE(platform::Post(w.id(), kPing, i, 2));
       });
       for (uintptr_t i = 0; i < 200; ++i) platform::Post(w.id(), kPing, i, 1);
       other.join();
       int got = 0;
       uintptr_t next[3] = {0, 0, 0};
       Message m;
       while (platform::WaitMessage({w.id()}, 0) && platform::Peek(w.id(), m)) {
         EXPECT_EQ(m.wparam, next[m.lparam]++);
         ++got;
       }
       EXPECT_EQ(got, 400);
       // A post from another thread ends a wait without a time-out.
       std::thread late([&] { platform::Post(w.id(), kPing, 7, 0); });
       EXPECT_TRUE(platform::WaitMessage({w.id()}, platform::kWaitForever));
       late.join();
       ASSERT_TRUE(platform::Peek(w.id(), m));
       EXPECT_EQ(m.wparam, 7u);
     }},
    {"a peek of one window leaves other windows' messages and unbound timers",
     [](platform::TestClock& clock) {
       RecordingWindow a, b;
       int unbound_fired = 0;
       platform::Timer unbound;
       unbound.SetInterval(10);
       unbound.SetEvent([&] { ++unbound_fired; });
       unbound.SetEnabled(true);
       platform::Post(b.id(), kPing, 1, 0);
       platform::Post(a.id(), kPing, 2, 0);
       clock.Advance(50);
       Message m;
       ASSERT_TRUE(platform::Peek(a.id(), m));
       EXPECT_EQ(m.window, a.id());
       EXPECT_EQ(m.wparam, 2u);
       EXPECT_FALSE(platform::Peek(a.id(), m));
       EXPECT_FALSE(platform::WaitMessage({a.id()}, 0));
       EXPECT_EQ(unbound_fired, 0);
       ASSERT_TRUE(platform::Peek(b.id(), m));
       EXPECT_EQ(m.wparam, 1u);
       // The general loop fires the unbound timer.
       EXPECT_EQ(platform::ProcessMessages(), 1);
       EXPECT_EQ(unbound_fired, 1);
     }},
    {"a bound timer is delivered by a peek of its window",
     [](platform::TestClock& clock) {
       RecordingWindow a;
       int fired = 0;
       platform::Timer timer(a.id());
       timer.SetInterval(100);
       timer.SetEvent([&] { ++fired; });
       timer.SetEnabled(true);
       Message m;
       clock.Advance(99);
       EXPECT_FALSE(platform::Peek(a.id(), m));
       clock.Advance(1);
       ASSERT_TRUE(platform::Peek(a.id(), m));
       EXPECT_EQ(m.message, platform::kTimerMessage);
       EXPECT_EQ(m.wparam, timer.id());
       EXPECT_EQ(platform::Dispatch(m), 0);
       EXPECT_EQ(fired, 1);
       EXPECT_TRUE(a.seen.empty());  // the event ran, not the procedure
       EXPECT_FALSE(platform::Peek(a.id(), m));
       timer.SetEnabled(false);
       clock.Advance(1000);
       EXPECT_FALSE(platform::Peek(a.id(), m));
     }},
    {"a timer bound, moved, disabled and enabled in any order is delivered by its window's peek",
     [](platform::TestClock& clock) {
       // Peek looks at timers only while some enabled timer is bound to a
       // window: every change of binding or enabling must keep that count.
       RecordingWindow a;
       RecordingWindow b;
       Message m;
       auto due_at = [&](WindowId window, const platform::Timer& timer) {
         clock.Advance(100);
         const bool got = platform::Peek(window, m);
         return got && m.message == platform::kTimerMessage && m.wparam == timer.id();
       };
       platform::Timer timer;  // made unbound, enabled, then bound
       timer.SetInterval(100);
       timer.SetEnabled(true);
       timer.SetWindow(a.id());
       EXPECT_TRUE(due_at(a.id(), timer));
       timer.SetEnabled(false);
       EXPECT_FALSE(due_at(a.id(), timer));
       timer.SetEnabled(true);
       EXPECT_TRUE(due_at(a.id(), timer));
       timer.SetWindow(b.id());  // moved while enabled
       EXPECT_FALSE(platform::Peek(a.id(), m));
       EXPECT_TRUE(due_at(b.id(), timer));
       {
         platform::Timer other(a.id());  // enabled and bound, then destroyed
         other.SetInterval(50);
         other.SetEnabled(true);
         other.SetEnabled(true);
       }
       EXPECT_TRUE(due_at(b.id(), timer));
       timer.SetWindow(platform::kNoWindow);  // unbound: no peek delivers it
       EXPECT_FALSE(due_at(b.id(), timer));
       timer.SetWindow(a.id());
       EXPECT_TRUE(due_at(a.id(), timer));
       EXPECT_TRUE(a.seen.empty() && b.seen.empty());
     }},
    {"an overdue timer fires once, then at now + interval, never inside its event",
     [](platform::TestClock& clock) {
       int fired = 0;
       platform::Timer timer;
       timer.SetInterval(100);
       timer.SetEvent([&] {
         ++fired;
         clock.Advance(500);
         EXPECT_EQ(platform::ProcessMessages(), 0);  // not again inside its own event
       });
       timer.SetEnabled(true);
       clock.Advance(1000);
       EXPECT_EQ(platform::ProcessMessages(), 1);
       EXPECT_EQ(fired, 1);
       // Taken at 2000 (before the event moved the clock): due at 2100.
       clock.Set(2099);
       EXPECT_EQ(platform::ProcessMessages(), 0);
       timer.SetEvent([&] { ++fired; });
       clock.Set(2100);
       EXPECT_EQ(platform::ProcessMessages(), 1);
       EXPECT_EQ(fired, 2);
       EXPECT_EQ(platform::MillisecondsToNextTimer(), 100);
     }},
    {"a destroyed window is gone: IsWindow false, Send 0, posts dropped",
     [](platform::TestClock&) {
       int calls = 0;
       Window w([&](const Message&) -> platform::LResult { return ++calls; });
       const WindowId id = w.id();
       ASSERT_NE(id, platform::kNoWindow);
       EXPECT_TRUE(platform::IsWindow(id));
       EXPECT_EQ(platform::Send(id, kPing, 0, 0), 1);
       EXPECT_TRUE(platform::Post(id, kPing, 0, 0));
       w.Destroy();
       EXPECT_FALSE(platform::IsWindow(id));
       EXPECT_EQ(platform::Send(id, kPing, 0, 0), 0);
       EXPECT_FALSE(platform::Post(id, kPing, 0, 0));
       Message m;
       EXPECT_FALSE(platform::Peek(id, m));
       EXPECT_EQ(platform::ProcessMessages(), 0);  // the queued post went with it
       EXPECT_EQ(calls, 1);
       Window next([](const Message&) -> platform::LResult { return 0; });
       EXPECT_GT(next.id(), id);  // ids are never reused
     }},
    {"a window of another thread is refused by Send and Peek",
     [](platform::TestClock&) {
       std::atomic<WindowId> id{0};
       std::atomic<bool> done{false};
       std::atomic<int> calls{0};
       std::thread owner([&] {
         Window w([&](const Message&) -> platform::LResult { return ++calls; });
         id = w.id();
         while (!done) std::this_thread::yield();
       });
       while (id == 0) std::this_thread::yield();
       EXPECT_TRUE(platform::IsWindow(id));
       EXPECT_EQ(platform::Send(id, kPing, 0, 0), 0);
       EXPECT_TRUE(platform::Post(id, kPing, 0, 0));
       Message m;
       EXPECT_FALSE(platform::Peek(id, m));
       done = true;
       owner.join();
       EXPECT_EQ(calls, 0);
       EXPECT_FALSE(platform::IsWindow(id));  // the thread's end took its window
     }},
    {"enumeration lists windows in creation order, skipping those gone",
     [](platform::TestClock&) {
       auto make = [] { return new Window([](const Message&) -> platform::LResult { return 0; }); };
       std::unique_ptr<Window> a(make()), b(make()), c(make());
       b->Destroy();
       std::unique_ptr<Window> d(make());
       std::vector<WindowId> seen;
       platform::EnumWindows([&](WindowId w) {
         if (w >= a->id()) seen.push_back(w);
         return true;
       });
       EXPECT_EQ(seen, (std::vector<WindowId>{a->id(), c->id(), d->id()}));
       int visited = 0;
       platform::EnumWindows([&](WindowId) { return ++visited < 2; });
       EXPECT_EQ(visited, 2);  // the walk stops when told
     }},
    {"WaitMessage on the test clock returns at the due time without sleeping",
     [](platform::TestClock& clock) {
       RecordingWindow a, other;
       platform::Timer timer(a.id());
       timer.SetInterval(5000);
       timer.SetEnabled(true);
       platform::Timer elsewhere(other.id());  // a timer of a window not waited on
       elsewhere.SetInterval(10);
       elsewhere.SetEnabled(true);
       const auto real_start = std::chrono::steady_clock::now();
       EXPECT_TRUE(platform::WaitMessage({a.id()}, 60000));
       EXPECT_EQ(clock.Now(), 6000u);
       // Nothing due: the wait runs out at exactly the time-out.
       Message m;
       ASSERT_TRUE(platform::Peek(a.id(), m));
       EXPECT_FALSE(platform::WaitMessage({a.id()}, 1234));
       EXPECT_EQ(clock.Now(), 7234u);
       EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
     }},
    {"timers are wrap-safe across the tick counter's wrap",
     [](platform::TestClock& clock) {
       RecordingWindow a;
       clock.Set(0xFFFFFF00u);
       platform::Timer timer(a.id());
       timer.SetInterval(0x200);
       timer.SetEnabled(true);
       Message m;
       clock.Set(0xFFFFFFFFu);
       EXPECT_FALSE(platform::Peek(a.id(), m));
       EXPECT_TRUE(platform::WaitMessage({a.id()}, 1000));
       EXPECT_EQ(clock.Now(), 0x100u);
       EXPECT_TRUE(platform::Peek(a.id(), m));
     }},
    {"sends answer from the window they name while windows come and go",
     [](platform::TestClock&) {
       // More windows than a thread's sends are remembered for, sent to in
       // turn: each send reaches its own window, and one that has gone
       // answers 0 without a call, also right after it was sent to.
       std::vector<std::unique_ptr<RecordingWindow>> windows;
       for (int i = 0; i < 6; ++i) windows.push_back(std::make_unique<RecordingWindow>());
       for (uintptr_t round = 0; round < 3; ++round) {
         for (size_t i = 0; i < windows.size(); ++i) {
           EXPECT_EQ(platform::Send(windows[i]->id(), kPing, round * 10 + i, 0),
                     static_cast<platform::LResult>(round * 10 + i + 1));
         }
       }
       for (const auto& w : windows) ASSERT_EQ(w->seen.size(), 3u);
       const WindowId gone = windows[1]->id();
       EXPECT_EQ(platform::Send(gone, kPing, 5, 0), 6);
       windows[1]->window.Destroy();
       RecordingWindow newer;  // made after the one that went: a new id
       EXPECT_NE(newer.id(), gone);
       EXPECT_EQ(platform::Send(gone, kPing, 5, 0), 0);
       EXPECT_EQ(windows[1]->seen.size(), 4u);
       EXPECT_EQ(platform::Send(newer.id(), kPing, 8, 0), 9);
       EXPECT_EQ(platform::Send(windows[0]->id(), kPing, 8, 0), 9);
       EXPECT_EQ(platform::Send(gone, kPing, 5, 0), 0);
       EXPECT_FALSE(platform::IsWindow(gone));
       ASSERT_EQ(newer.seen.size(), 1u);
       EXPECT_EQ(newer.seen[0].window, newer.id());
     }},
    {"a procedure that destroys its own window finishes, and the window then answers 0",
     [](platform::TestClock&) {
       auto token = std::make_shared<int>(7);
       std::weak_ptr<int> watch = token;
       int calls = 0;
       auto w = std::make_unique<Window>(nullptr);
       Window* self = nullptr;
       w = std::make_unique<Window>([&, token](const Message&) -> platform::LResult {
         ++calls;
         self->Destroy();
         return *token;  // the procedure's captures are still there
       });
       self = w.get();
       const WindowId id = w->id();
       token.reset();
       EXPECT_EQ(platform::Send(id, kPing, 0, 0), 7);
       EXPECT_EQ(platform::Send(id, kPing, 0, 0), 0);
       EXPECT_EQ(calls, 1);
       // The procedure of a window that has gone is not kept by the sends
       // of its thread.
       RecordingWindow other;
       platform::Send(other.id(), kPing, 0, 0);
       EXPECT_TRUE(watch.expired());
     }},
    {"a send from another thread is refused, also to a window its owner sends to",
     [](platform::TestClock&) {
       RecordingWindow w;
       EXPECT_EQ(platform::Send(w.id(), kPing, 1, 0), 2);
       EXPECT_EQ(platform::Send(w.id(), kPing, 2, 0), 3);
       platform::LResult from_other = -1;
       std::thread([&] { from_other = platform::Send(w.id(), kPing, 3, 0); }).join();
       EXPECT_EQ(from_other, 0);
       EXPECT_EQ(w.seen.size(), 2u);
       EXPECT_EQ(platform::Send(w.id(), kPing, 4, 0), 5);
       // A window another thread made and destroyed is refused here as well.
       WindowId theirs = platform::kNoWindow;
       std::thread([&] {
         RecordingWindow t;
         theirs = t.id();
         platform::Send(theirs, kPing, 0, 0);
       }).join();
       EXPECT_EQ(platform::Send(theirs, kPing, 0, 0), 0);
     }},
    {"a peek finds a window's messages however the others' were taken, dropped or posted",
     [](platform::TestClock&) {
       RecordingWindow a, b, c;
       Message m;
       auto take = [&m](WindowId window) -> uintptr_t {
         return platform::Peek(window, m) ? m.wparam : 0;
       };
       platform::Post(a.id(), kPing, 1, 0);
       platform::Post(b.id(), kPing, 2, 0);
       platform::Post(a.id(), kPing, 3, 0);
       platform::Post(b.id(), kPing, 4, 0);
       EXPECT_EQ(take(c.id()), 0u);  // a walk past every message
       EXPECT_EQ(take(b.id()), 2u);  // from behind another window's
       EXPECT_EQ(take(a.id()), 1u);  // from the front, others behind it
       EXPECT_EQ(take(b.id()), 4u);
       EXPECT_EQ(take(a.id()), 3u);
       EXPECT_EQ(take(a.id()), 0u);
       EXPECT_EQ(take(b.id()), 0u);
       // Windows whose ids share a's low bits: a message of one is not a's.
       std::vector<std::unique_ptr<RecordingWindow>> more;
       while (more.size() < 130) more.push_back(std::make_unique<RecordingWindow>());
       std::vector<WindowId> twins;
       for (const auto& w : more) {
         if (w->id() % 64 == a.id() % 64) twins.push_back(w->id());
       }
       ASSERT_GE(twins.size(), 2u);
       platform::Post(twins[0], kPing, 5, 0);
       EXPECT_EQ(take(a.id()), 0u);
       platform::Post(a.id(), kPing, 6, 0);
       platform::Post(twins[1], kPing, 7, 0);
       EXPECT_EQ(take(twins[1]), 7u);
       EXPECT_EQ(take(a.id()), 6u);
       EXPECT_EQ(take(twins[0]), 5u);
       // A post from another thread after a peek found nothing.
       EXPECT_EQ(take(c.id()), 0u);
       std::thread([&] { platform::Post(c.id(), kPing, 8, 0); }).join();
       EXPECT_EQ(take(c.id()), 8u);
       // A destroyed window's messages go; the others' stay.
       platform::Post(b.id(), kPing, 9, 0);
       platform::Post(c.id(), kPing, 10, 0);
       b.window.Destroy();
       EXPECT_EQ(take(b.id()), 0u);
       EXPECT_EQ(take(c.id()), 10u);
       EXPECT_TRUE(b.seen.empty());
     }},
};

TEST(WindowMessages, TableOfCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::TestClock clock(1000);
    c.body(clock);
    while (platform::ProcessMessages() != 0) {
    }
  }
}

// A thread that cannot open its wake-up descriptor makes no window.
TEST(WindowMessages, NoWindowWithoutADescriptor) {
  WindowId id = 1;
  qbtest::RunWithoutWakeDescriptor([&] {
    Window w([](const Message&) -> platform::LResult { return 0; });
    id = w.id();
  });
  EXPECT_EQ(id, platform::kNoWindow);
}

// The wake-up descriptor is written once until it is drained: a hundred
// posts in a row cost one write (its counter holds 1), and after the thread's
// ProcessMessages drained it the next post makes it readable again.
TEST(WindowMessages, TheWakeDescriptorIsWrittenOncePerDrain) {
  static std::atomic<int> opened{-1};
  platform::SetWakeDescriptorOpener([] {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    opened = ::dup(fd);  // a second look at the same counter
    return fd;
  });
  uint64_t after_posts = 0;
  bool readable_after_drain = true;
  bool readable_after_next_post = false;
  int delivered = 0;
  std::thread([&] {
    Window w([&](const Message&) -> platform::LResult {
      ++delivered;
      return 0;
    });
    for (int i = 0; i < 100; ++i) platform::Post(w.id(), 0x0400, 0, 0);
    pollfd fd{opened.load(), POLLIN, 0};
    if (::read(opened.load(), &after_posts, sizeof after_posts) != sizeof after_posts) {
      after_posts = 0;
    }
    // The counter is read (by this test, not by the module): the module
    // still counts it written, and its drain below must clear that.
    platform::ProcessMessages();
    readable_after_drain = ::poll(&fd, 1, 0) == 1;
    platform::Post(w.id(), 0x0400, 0, 0);
    readable_after_next_post = ::poll(&fd, 1, 0) == 1;
    platform::ProcessMessages();
  }).join();
  platform::SetWakeDescriptorOpener(nullptr);
  ::close(opened.load());
  EXPECT_EQ(after_posts, 1u);
  EXPECT_FALSE(readable_after_drain);
  EXPECT_TRUE(readable_after_next_post);
  EXPECT_EQ(delivered, 101);
}

}  // namespace
