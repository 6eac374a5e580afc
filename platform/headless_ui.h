// The headless UI: a UiPort that records every call and answers by script.
//
// It is the port of a process that installs no window system (tests, tools)
// and the default of Ui(). Nothing it does blocks. Each message box is
// answered with the next scripted answer, or with the box's default button
// once the script is used up; a scripted answer may carry an action that runs
// while the box is "open", standing in for the event handlers that a real
// modal box lets run. Every box and beep is kept, in order, for the test to
// read.
#ifndef QB_PLATFORM_HEADLESS_UI_H_
#define QB_PLATFORM_HEADLESS_UI_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "platform/ui_port.h"

namespace platform {

class HeadlessUi : public UiPort {
 public:
  // One recorded call.
  struct Call {
    enum class Type { kMessageBox, kBeep };
    Type type;
    MessageBoxRequest box;  // kMessageBox: the box shown
    MessageAnswer answer;   // kMessageBox: the answer given
  };

  HeadlessUi() = default;
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Records the box, runs the next scripted action (if any) and returns the
  // next scripted answer, else the box's default answer.
  MessageAnswer ShowMessageBox(const MessageBoxRequest& box) override;
  // Records a beep.
  void Beep() override;

  // Appends |answer| to the script; |while_shown| (optional) runs inside the
  // box that takes the answer, before the answer is returned.
  void Script(MessageAnswer answer, std::function<void()> while_shown = {});

  // Every call so far, oldest first.
  const std::vector<Call>& calls() const { return calls_; }
  // The message boxes so far, oldest first.
  std::vector<MessageBoxRequest> Boxes() const;
  // The number of beeps so far.
  size_t BeepCount() const;
  // Scripted answers not yet used.
  size_t ScriptLeft() const { return script_.size(); }
  // Forgets the calls and the script.
  void Clear();

 private:
  struct Scripted {
    MessageAnswer answer;
    std::function<void()> while_shown;
  };

  std::vector<Call> calls_;
  std::deque<Scripted> script_;
};

}  // namespace platform

#endif  // QB_PLATFORM_HEADLESS_UI_H_
