// The UI port drawn with FLTK 1.3: the message boxes, the beep, the open
// dialog and the busy cursor of a program that has windows.
//
// Message boxes are modal windows of our own: the kind's icon, the text
// (wrapped), and the buttons of the request (OK; OK and Cancel; Yes and No),
// the first one the default (Enter). The title is the request's caption, else
// the kind's default title (ui_port.h), else, for a plain box, the
// application's name. Escape and the close box answer Cancel, No, or OK for a
// box that has only OK. The open dialog is FLTK's file chooser with the
// request's file types (FLTK matches a pattern without case); a name that
// still holds a wildcard when the user confirms it picks no file, and the
// dialog stays open. The busy cursor is set on every window that is shown.
//
// The login dialog ("Quillbase Server Login", client area 427 x 125,
// centred) and the server selection dialog ("Quillbase Server Selection",
// 432 x 73, centred) are forms of fixed measures (the kLogin... and kPick...
// constants below). The login form's password field is masked; its OK closes
// it only when both fields hold text, else the empty field takes the focus
// and the beep sounds; Cancel, Escape and the close box cancel it. The
// selection form has no cancel: Escape and the close box do nothing.
//
// Texts are ANSI bytes (Windows-1252) and are converted to UTF-8 for FLTK;
// paths go both ways unchanged. A modal call runs FLTK's event loop (and with
// it the FltkMessageLoop, fltk_loop.h) until it ends. FLTK belongs to the
// application's thread.
#ifndef QB_PLATFORM_FLTK_FLTK_UI_H_
#define QB_PLATFORM_FLTK_FLTK_UI_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/ui_port.h"

namespace platform {

class FltkUi : public UiPort {
 public:
  // |application_name|: the title of a plain box without a caption (ANSI).
  explicit FltkUi(std::string application_name);

  MessageAnswer ShowMessageBox(const MessageBoxRequest& box) override;
  void Beep() override;
  bool ShowOpenDialog(const OpenDialogRequest& dialog, std::string& chosen) override;
  bool SetBusyCursor(bool busy) override;
  bool ShowLoginDialog(const LoginDialogRequest& dialog, std::string& user_name,
                       std::string& password) override;
  bool ShowPickServerDialog(const std::vector<std::string>& names, std::string& chosen) override;

 private:
  std::string application_name_;
  bool busy_ = false;
};

// A control's place and size, in pixels of the form's client area.
struct FormRect {
  int x, y, w, h;
};

// The login form's measures.
inline constexpr int kLoginWidth = 427;
inline constexpr int kLoginHeight = 125;
inline constexpr FormRect kLoginBevel = {8, 8, 321, 105};
inline constexpr FormRect kLoginServerLabel = {24, 24, 80, 16};    // "Server Name: "
inline constexpr FormRect kLoginUserLabel = {24, 52, 80, 16};      // "User Name: "
inline constexpr FormRect kLoginPasswordLabel = {24, 80, 80, 16};  // "Password: "
inline constexpr FormRect kLoginServerName = {104, 24, 209, 16};
inline constexpr FormRect kLoginUserName = {104, 48, 209, 21};
inline constexpr FormRect kLoginPassword = {104, 80, 209, 21};
inline constexpr FormRect kLoginOk = {344, 8, 75, 25};
inline constexpr FormRect kLoginCancel = {344, 40, 75, 25};
// The server selection form's measures.
inline constexpr int kPickWidth = 432;
inline constexpr int kPickHeight = 73;
inline constexpr FormRect kPickBevel = {8, 8, 321, 57};
inline constexpr FormRect kPickLabel = {16, 32, 48, 16};  // "Login to:"
inline constexpr FormRect kPickNames = {64, 24, 249, 21};
inline constexpr FormRect kPickOk = {344, 8, 75, 25};
// The forms' text size.
inline constexpr int kFormTextSize = 10;

// The title of a message box as FltkUi shows it (ANSI): the caption, else
// the kind's default title, else |application_name|.
std::string MessageBoxTitle(const MessageBoxRequest& box, std::string_view application_name);

// The labels of |buttons|, first (default) first.
std::vector<std::string> MessageBoxButtonLabels(MessageButtons buttons);

// The file-type text of FLTK's chooser for |filters|: one entry per filter,
// separated by tabs, each the description, followed by " (pattern)" when the
// description does not already hold "(pattern)" (FLTK takes the pattern from
// the parentheses).
std::string ChooserFilterText(const std::vector<FileFilter>& filters);

}  // namespace platform

#endif  // QB_PLATFORM_FLTK_FLTK_UI_H_
