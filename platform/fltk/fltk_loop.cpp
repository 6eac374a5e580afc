// The general loop inside FLTK's event loop.
#include "platform/fltk/fltk_loop.h"

#include <FL/Fl.H>

#include "platform/ticks.h"
#include "platform/window_messages.h"

namespace platform {

// Hooks the thread's wake-up descriptor and one FLTK timeout to Serve, so an FLTK wait also runs
// messages and timers. A negative descriptor gets no watch, which leaves the timeout and the
// explicit Serve calls.
FltkMessageLoop::FltkMessageLoop() : descriptor_(WakeDescriptor()) {
  if (descriptor_ >= 0) Fl::add_fd(descriptor_, FL_READ, &FltkMessageLoop::OnWake, this);
  ArmTimer();
}

FltkMessageLoop::~FltkMessageLoop() {
  if (descriptor_ >= 0) Fl::remove_fd(descriptor_);
  Fl::remove_timeout(&FltkMessageLoop::OnTimer, this);
}

void FltkMessageLoop::OnWake(int, void* self) {
  static_cast<FltkMessageLoop*>(self)->Serve();
}

void FltkMessageLoop::OnTimer(void* self) {
  static_cast<FltkMessageLoop*>(self)->Serve();
}

void FltkMessageLoop::ArmTimer() {
  // FLTK adds a timeout beside an equal one, so the old one goes first to keep at most one
  // pending.
  Fl::remove_timeout(&FltkMessageLoop::OnTimer, this);
  const int32_t ms = MillisecondsToNextTimer();
  if (ms != kWaitForever) Fl::add_timeout(ms / 1000.0, &FltkMessageLoop::OnTimer, this);
}

void FltkMessageLoop::Serve() {
  // The descriptor is read empty here, so FLTK's watch does not fire again
  // for a signal already served.
  ProcessMessages();
  ArmTimer();
}

void FltkMessageLoop::ProcessPending() {
  // Stamped before the events run, so a nested ProcessPendingEvery measures from this pass.
  last_pending_ = GetTickCount();
  Fl::check();
  Serve();
}

bool FltkMessageLoop::ProcessPendingEvery(uint32_t interval_ms) {
  // With an interval of 50 and a last tick of 1000, tick 1049 is refused and 1050 runs.
  if (last_pending_ && GetTickCount() - *last_pending_ < interval_ms) return false;
  ProcessPending();
  return true;
}

void FltkMessageLoop::Run(const std::function<bool()>& done) {
  Serve();
  while (!done()) {
    Fl::wait();
    Serve();
  }
}

}  // namespace platform
