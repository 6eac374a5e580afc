// The headless UI: recorded calls and scripted answers.
#include "platform/headless_ui.h"

#include <utility>

namespace platform {

MessageAnswer HeadlessUi::ShowMessageBox(const MessageBoxRequest& box) {
  MessageAnswer answer = DefaultAnswer(box.buttons);
  std::function<void()> while_shown;
  if (!script_.empty()) {
    answer = script_.front().answer;
    while_shown = std::move(script_.front().while_shown);
    script_.pop_front();
  }
  calls_.push_back(Call{Call::Type::kMessageBox, box, answer});
  if (while_shown) while_shown();
  return answer;
}

void HeadlessUi::Beep() {
  calls_.push_back(Call{Call::Type::kBeep, {}, MessageAnswer::kOk});
}

void HeadlessUi::Script(MessageAnswer answer, std::function<void()> while_shown) {
  script_.push_back(Scripted{answer, std::move(while_shown)});
}

std::vector<MessageBoxRequest> HeadlessUi::Boxes() const {
  std::vector<MessageBoxRequest> boxes;
  for (const Call& call : calls_) {
    if (call.type == Call::Type::kMessageBox) boxes.push_back(call.box);
  }
  return boxes;
}

size_t HeadlessUi::BeepCount() const {
  size_t beeps = 0;
  for (const Call& call : calls_) beeps += call.type == Call::Type::kBeep ? 1 : 0;
  return beeps;
}

void HeadlessUi::Clear() {
  calls_.clear();
  script_.clear();
}

}  // namespace platform
