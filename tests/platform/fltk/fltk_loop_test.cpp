// The general loop inside FLTK's event loop: posted messages and timers are
// served while FLTK waits, also inside a modal box's loop.
#include "platform/fltk/fltk_loop.h"

#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/fltk/fltk_ui.h"
#include "platform/ticks.h"
#include "platform/window_messages.h"
#include "tests/platform/fltk/gui_support.h"

namespace {

constexpr uint32_t kPing = 0x0400;

TEST(FltkMessageLoop, APostFromAnotherThreadWakesFltksWait) {
  if (!OpenTestDisplay()) return;
  platform::FltkMessageLoop loop;
  int delivered = 0;
  platform::Window window([&](const platform::Message& m) -> platform::LResult {
    if (m.message == kPing) ++delivered;
    return 0;
  });
  std::thread poster([id = window.id()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::Post(id, kPing, 0, 0);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Fl::wait without a time-out returns only because the post wakes it.
  while (delivered == 0 && std::chrono::steady_clock::now() < deadline) Fl::wait(5.0);
  poster.join();
  EXPECT_EQ(delivered, 1);
}

TEST(FltkMessageLoop, TimersFireWhileFltkWaitsAndRunEndsWhenAsked) {
  if (!OpenTestDisplay()) return;
  platform::FltkMessageLoop loop;
  int fired = 0;
  platform::Timer timer;
  timer.SetInterval(20);
  timer.SetEvent([&] { ++fired; });
  timer.SetEnabled(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  loop.Run([&] { return fired >= 3 || std::chrono::steady_clock::now() > deadline; });
  EXPECT_GE(fired, 3);
}

TEST(FltkMessageLoop, MessagesAreServedInsideAModalBox) {
  if (!OpenTestDisplay()) return;
  platform::FltkMessageLoop loop;
  platform::FltkUi ui("Quillbase Test");
  int delivered = 0;
  platform::Window window([&](const platform::Message& m) -> platform::LResult {
    if (m.message == kPing) ++delivered;
    return 0;
  });
  // Once the box shows, a ping is posted; the box is closed once the ping
  // has been delivered, or after ten seconds. On a loaded machine the
  // wake-up and a timer can fall due in one turn of the loop, so the check
  // waits for the delivery rather than for a fixed delay.
  int seen_in_box = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::function<void()> close_when_delivered = [&] {
    if (delivered == 0 && std::chrono::steady_clock::now() < deadline) {
      Fl::add_timeout(
          0.02, [](void* f) { (*static_cast<std::function<void()>*>(f))(); },
          &close_when_delivered);
      return;
    }
    seen_in_box = delivered;
    FindLabel(Fl::modal(), "OK")->do_callback();
  };
  ScriptedSteps steps({[&] {
    platform::Post(window.id(), kPing, 0, 0);
    close_when_delivered();
  }});
  platform::MessageBoxRequest box;
  box.text = "waiting";
  ui.ShowMessageBox(box);
  EXPECT_EQ(seen_in_box, 1);
}

// A long task's pump: the first call processes at once, later ones only
// once the interval of the tick has passed since the last processing; what
// was posted meanwhile waits for it and is then delivered.
TEST(FltkMessageLoop, ProcessPendingEveryServesOncePerInterval) {
  if (!OpenTestDisplay()) return;
  platform::TestClock clock;
  platform::FltkMessageLoop loop;
  int delivered = 0;
  platform::Window window([&](const platform::Message& m) -> platform::LResult {
    if (m.message == kPing) ++delivered;
    return 0;
  });
  platform::Post(window.id(), kPing, 0, 0);
  EXPECT_TRUE(loop.ProcessPendingEvery(25));
  EXPECT_EQ(delivered, 1);

  platform::Post(window.id(), kPing, 0, 0);
  int ran = 0;
  for (int step = 0; step < 1000; ++step) ran += loop.ProcessPendingEvery(25) ? 1 : 0;
  clock.Advance(24);
  ran += loop.ProcessPendingEvery(25) ? 1 : 0;
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(delivered, 1);
  clock.Advance(1);
  EXPECT_TRUE(loop.ProcessPendingEvery(25));
  EXPECT_EQ(delivered, 2);

  // A full processing in between restarts the interval.
  clock.Advance(20);
  loop.ProcessPending();
  clock.Advance(20);
  EXPECT_FALSE(loop.ProcessPendingEvery(25));
  clock.Advance(5);
  EXPECT_TRUE(loop.ProcessPendingEvery(25));
}

}  // namespace
