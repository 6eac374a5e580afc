// The headless UI: a UiPort that records every call and answers by script.
//
// It is the port of a process that installs no window system (tests, tools)
// and the default of Ui(). Nothing it does blocks. Each message box is
// answered with the next scripted answer, or with the box's default button
// once the script is used up; a scripted answer may carry an action that runs
// while the box is "open", standing in for the event handlers that a real
// modal box lets run. Open dialogs have a script of their own (a file, or a
// cancel) and are cancelled once it is used up. The login dialog is played
// from a script of button presses (OK with the texts typed in, or Cancel),
// with the form's own rule: OK with an empty user name or password beeps
// (recorded) and the dialog stays open for the next press; a used-up script
// cancels it. The server selection dialog answers its scripted choice, else
// OK on the first name (it has no cancel). The busy cursor is a flag.
// Every box, beep, dialog and cursor change is kept, in order, for the test
// to read.
#ifndef QB_PLATFORM_HEADLESS_UI_H_
#define QB_PLATFORM_HEADLESS_UI_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui_port.h"

namespace platform {

class HeadlessUi : public UiPort {
 public:
  // One recorded call.
  struct Call {
    enum class Type { kMessageBox, kBeep, kOpenDialog, kBusyCursor, kLoginDialog,
                      kPickServerDialog };
    Type type = Type::kBeep;
    MessageBoxRequest box;       // kMessageBox: the box shown
    MessageAnswer answer = MessageAnswer::kOk;  // kMessageBox: the answer given
    OpenDialogRequest dialog;    // kOpenDialog: the dialog shown
    std::optional<std::string> chosen;  // kOpenDialog: the file, or none (cancelled)
    bool busy = false;           // kBusyCursor: the state set
    LoginDialogRequest login;    // kLoginDialog: the dialog shown
    // kLoginDialog: the user name it closed with, or none (cancelled).
    // kPickServerDialog: the name chosen, or none.
    std::optional<std::string> answered;
    std::vector<std::string> servers;  // kPickServerDialog: the names offered
  };

  HeadlessUi() = default;
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Records the box, runs the next scripted action (if any) and returns the
  // next scripted answer, else the box's default answer.
  MessageAnswer ShowMessageBox(const MessageBoxRequest& box) override;
  // Records a beep.
  void Beep() override;
  // Records the dialog, runs the next scripted dialog action (if any) and
  // answers the next scripted dialog answer; cancelled once the dialog script
  // is used up.
  bool ShowOpenDialog(const OpenDialogRequest& dialog, std::string& chosen) override;
  // Records the change; returns the flag before it.
  bool SetBusyCursor(bool busy) override;
  // Records the dialog, then plays scripted presses until one closes it (see
  // the file comment).
  bool ShowLoginDialog(const LoginDialogRequest& dialog, std::string& user_name,
                       std::string& password) override;
  // Records the dialog and answers the next scripted choice (none: false),
  // else the first name.
  bool ShowPickServerDialog(const std::vector<std::string>& names, std::string& chosen) override;

  // Appends |answer| to the script; |while_shown| (optional) runs inside the
  // box that takes the answer, before the answer is returned.
  void Script(MessageAnswer answer, std::function<void()> while_shown = {});
  // Appends an open dialog's answer: a file's path, or std::nullopt for a
  // cancel; |while_shown| as above.
  void ScriptOpenDialog(std::optional<std::string> chosen,
                        std::function<void()> while_shown = {});

  // Every call so far, oldest first.
  const std::vector<Call>& calls() const { return calls_; }
  // The message boxes so far, oldest first.
  std::vector<MessageBoxRequest> Boxes() const;
  // The number of beeps so far.
  size_t BeepCount() const;
  // The open dialogs so far, oldest first.
  std::vector<OpenDialogRequest> Dialogs() const;
  // The login dialogs so far, oldest first.
  std::vector<LoginDialogRequest> LoginDialogs() const;
  // The name lists of the server selection dialogs so far, oldest first.
  std::vector<std::vector<std::string>> PickServerDialogs() const;
  // The busy cursor's state.
  bool Busy() const { return busy_; }
  // Appends a press of the login dialog's OK with |user_name| and |password|
  // in its fields, or of its Cancel.
  void ScriptLoginOk(std::string user_name, std::string password);
  void ScriptLoginCancel();
  // Appends the server selection dialog's answer: the name chosen, or none.
  void ScriptPickServer(std::optional<std::string> chosen);

  // Scripted answers (boxes, dialogs, presses) not yet used.
  size_t ScriptLeft() const {
    return script_.size() + dialog_script_.size() + login_script_.size() + pick_script_.size();
  }
  // Forgets the calls and the scripts (the busy flag stays).
  void Clear();

 private:
  struct Scripted {
    MessageAnswer answer;
    std::function<void()> while_shown;
  };
  struct ScriptedDialog {
    std::optional<std::string> chosen;
    std::function<void()> while_shown;
  };

  struct LoginPress {
    bool ok;
    std::string user_name;
    std::string password;
  };

  std::vector<Call> calls_;
  std::deque<Scripted> script_;
  std::deque<ScriptedDialog> dialog_script_;
  std::deque<LoginPress> login_script_;
  std::deque<std::optional<std::string>> pick_script_;
  bool busy_ = false;
};

}  // namespace platform

#endif  // QB_PLATFORM_HEADLESS_UI_H_
