// The headless UI: recorded calls and scripted answers.
#include "platform/headless_ui.h"

#include <utility>

namespace platform {

// Plays user dialogs from queues: the Script methods append entries at the back, and the Show
// methods take them from the front, one queue per kind of dialog. Shown dialogs, beeps and cursor
// changes all land in the single list calls_, so their relative order is kept across kinds. The
// query methods filter that list by type and return copies, which outlive a later Clear.
MessageAnswer HeadlessUi::ShowMessageBox(const MessageBoxRequest& box) {
  MessageAnswer answer = DefaultAnswer(box.buttons);
  std::function<void()> while_shown;
  if (!script_.empty()) {
    answer = script_.front().answer;
    // Moved out and popped before it runs, so a box opened inside the action takes the next entry
    // instead of this one again.
    while_shown = std::move(script_.front().while_shown);
    script_.pop_front();
  }
  Call call;
  call.type = Call::Type::kMessageBox;
  call.box = box;
  call.answer = answer;
  // Recorded before the action runs: the action can already see this box, and whatever it triggers
  // is listed after it.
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
  // A scripted cancel and a used-up script both end here, with the caller's string untouched.
  if (!answer) return false;
  chosen = *answer;
  return true;
}

bool HeadlessUi::SetBusyCursor(bool busy) {
  Call call;
  call.type = Call::Type::kBusyCursor;
  call.busy = busy;
  calls_.push_back(std::move(call));
  // Read before the overwrite, so the caller gets the earlier state and can restore it.
  const bool before = busy_;
  busy_ = busy;
  return before;
}

bool HeadlessUi::ShowLoginDialog(const LoginDialogRequest& dialog, std::string& user_name,
                                 std::string& password) {
  // An index, not a reference, because Beep() below appends to calls_ and may reallocate it. With
  // an empty list, a press lacking a password followed by "ann" and "pw" leaves the dialog at 0
  // and a beep at 1, and the name goes into entry 0.
  const size_t index = calls_.size();
  Call call;
  call.type = Call::Type::kLoginDialog;
  call.login = dialog;
  calls_.push_back(std::move(call));
  while (!login_script_.empty()) {
    LoginPress press = std::move(login_script_.front());
    login_script_.pop_front();
    // Presses queued behind a Cancel stay for the next login dialog.
    if (!press.ok) return false;
    // The form's OK: an empty field gets the focus and a beep.
    if (press.user_name.empty() || press.password.empty()) {
      Beep();
      continue;
    }
    // Copied before the next line moves the name away; the password is not recorded.
    calls_[index].answered = press.user_name;
    user_name = std::move(press.user_name);
    password = std::move(press.password);
    return true;
  }
  return false;
}

bool HeadlessUi::ShowPickServerDialog(const std::vector<std::string>& names, std::string& chosen) {
  std::optional<std::string> answer;
  if (!pick_script_.empty()) {
    // A scripted std::nullopt stays empty and gives false; the first name is used only when the
    // script has no entry. A scripted name is not checked against the names offered.
    answer = std::move(pick_script_.front());
    pick_script_.pop_front();
  } else if (!names.empty()) {
    answer = names.front();
  }
  Call call;
  call.type = Call::Type::kPickServerDialog;
  call.servers = names;
  call.answered = answer;
  calls_.push_back(std::move(call));
  if (!answer) return false;
  chosen = *answer;
  return true;
}

void HeadlessUi::ScriptLoginOk(std::string user_name, std::string password) {
  login_script_.push_back(LoginPress{true, std::move(user_name), std::move(password)});
}

void HeadlessUi::ScriptLoginCancel() {
  login_script_.push_back(LoginPress{false, {}, {}});
}

void HeadlessUi::ScriptPickServer(std::optional<std::string> chosen) {
  pick_script_.push_back(std::move(chosen));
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
  // Includes the beeps ShowLoginDialog makes for incomplete presses.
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

std::vector<LoginDialogRequest> HeadlessUi::LoginDialogs() const {
  std::vector<LoginDialogRequest> dialogs;
  for (const Call& call : calls_) {
    if (call.type == Call::Type::kLoginDialog) dialogs.push_back(call.login);
  }
  return dialogs;
}

std::vector<std::vector<std::string>> HeadlessUi::PickServerDialogs() const {
  std::vector<std::vector<std::string>> dialogs;
  for (const Call& call : calls_) {
    if (call.type == Call::Type::kPickServerDialog) dialogs.push_back(call.servers);
  }
  return dialogs;
}

void HeadlessUi::Clear() {
  calls_.clear();
  script_.clear();
  dialog_script_.clear();
  login_script_.clear();
  pick_script_.clear();
}

}  // namespace platform
