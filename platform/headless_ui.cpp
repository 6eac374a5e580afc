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
  Call call;
  call.type = Call::Type::kMessageBox;
  call.box = box;
  call.answer = answer;
  calls_.push_back(std::move(call));
  if (while_shown) while_shown();
  return answer;
}

void HeadlessUi::Beep() {
  Call call;
  call.type = Call::Type::kBeep;
  calls_.push_back(std::move(call));
}

bool HeadlessUi::ShowOpenDialog(const OpenDialogRequest& dialog, std::string& chosen) {
  std::optional<std::string> answer;
  std::function<void()> while_shown;
  if (!dialog_script_.empty()) {
    answer = std::move(dialog_script_.front().chosen);
    while_shown = std::move(dialog_script_.front().while_shown);
    dialog_script_.pop_front();
  }
  Call call;
  call.type = Call::Type::kOpenDialog;
  call.dialog = dialog;
  call.chosen = answer;
  calls_.push_back(std::move(call));
  if (while_shown) while_shown();
  if (!answer) return false;
  chosen = *answer;
  return true;
}

bool HeadlessUi::SetBusyCursor(bool busy) {
  Call call;
  call.type = Call::Type::kBusyCursor;
  call.busy = busy;
  calls_.push_back(std::move(call));
  const bool before = busy_;
  busy_ = busy;
  return before;
}

void HeadlessUi::Script(MessageAnswer answer, std::function<void()> while_shown) {
  script_.push_back(Scripted{answer, std::move(while_shown)});
}

void HeadlessUi::ScriptOpenDialog(std::optional<std::string> chosen,
                                  std::function<void()> while_shown) {
  dialog_script_.push_back(ScriptedDialog{std::move(chosen), std::move(while_shown)});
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

std::vector<OpenDialogRequest> HeadlessUi::Dialogs() const {
  std::vector<OpenDialogRequest> dialogs;
  for (const Call& call : calls_) {
    if (call.type == Call::Type::kOpenDialog) dialogs.push_back(call.dialog);
  }
  return dialogs;
}

void HeadlessUi::Clear() {
  calls_.clear();
  script_.clear();
  dialog_script_.clear();
}

}  // namespace platform
