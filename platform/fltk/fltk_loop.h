// The general loop (window_messages.h) inside FLTK's event loop.
//
// A FltkMessageLoop makes every FLTK wait of its thread also serve the
// thread's window messages and timers: it watches the thread's wake-up
// descriptor (a post or a timer change wakes FLTK) and keeps one FLTK timeout
// at the next timer's due time; either runs Serve, which is ProcessMessages
// followed by a new timeout. So messages and timers are served in the main
// loop and in the loops of modal boxes and dialogs alike.
//
// A wait of the engine (WaitMessage) takes the descriptor's signal for the
// windows it serves; messages it leaves for other windows are served by the
// Serve that follows every FLTK wait in Run and ProcessPending.
//
// A long task that lets the application process its messages at every step
// calls ProcessPendingEvery: the full processing (FLTK's events, its
// redraws and the flush to the X server, then Serve) runs only once the
// given interval of the platform tick has passed since the last one, so a
// step costs a tick read and the window is still served dozens of times a
// second.
//
// One loop per thread, made and destroyed on the thread that runs FLTK.
#ifndef QB_PLATFORM_FLTK_FLTK_LOOP_H_
#define QB_PLATFORM_FLTK_FLTK_LOOP_H_

#include <cstdint>
#include <functional>
#include <optional>

namespace platform {

class FltkMessageLoop {
 public:
  FltkMessageLoop();
  // Stops the watch and the timeout.
  ~FltkMessageLoop();
  FltkMessageLoop(const FltkMessageLoop&) = delete;
  FltkMessageLoop& operator=(const FltkMessageLoop&) = delete;

  // ProcessMessages, then the timeout for the next timer.
  void Serve();
  // The application's message processing: FLTK's pending events (without
  // waiting), then Serve.
  void ProcessPending();
  // ProcessPending when none has run yet or |interval_ms| milliseconds of
  // the platform tick have passed since the last one; true when it ran.
  bool ProcessPendingEvery(uint32_t interval_ms);
  // Waits for FLTK's events and serves them and the window messages, until
  // |done| answers true (asked before each wait).
  void Run(const std::function<bool()>& done);

 private:
  static void OnWake(int descriptor, void* self);
  static void OnTimer(void* self);
  void ArmTimer();

  int descriptor_;
  // The tick of the last ProcessPending.
  std::optional<uint32_t> last_pending_;
};

}  // namespace platform

#endif  // QB_PLATFORM_FLTK_FLTK_LOOP_H_
