// The general loop inside FLTK's event loop: posted messages and timers are
// served while FLTK waits, also inside a modal box's loop.
#include "platform/fltk/fltk_loop.h"

#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fltk/fltk_ui.h"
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
  int seen_in_box = -1;
  ScriptedSteps steps({[&] { platform::Post(window.id(), kPing, 0, 0); },
                       [&] {
                         seen_in_box = delivered;
                         FindLabel(Fl::modal(), "OK")->do_callback();
                       }});
  platform::MessageBoxRequest box;
  box.text = "waiting";
  ui.ShowMessageBox(box);
  EXPECT_EQ(seen_in_box, 1);
}

}  // namespace
