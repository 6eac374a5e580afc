// The UI port drawn with FLTK.
#include "platform/fltk/fltk_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/code_pages.h"
#include "platform/file_names.h"

namespace platform {

namespace {

// The message box's measures, in pixels.
constexpr int kMargin = 12;
constexpr int kIconSize = 36;
constexpr int kTextWidthMax = 420;
constexpr int kButtonWidth = 80;
constexpr int kButtonHeight = 25;
constexpr int kButtonGap = 8;
constexpr Fl_Fontsize kTextSize = 13;
// FLTK draws a left-aligned label this far inside its box, on each side.
constexpr int kLabelInset = 3;

// How a message box's icon is drawn. A null symbol means no icon, and the layout then reserves no
// room for one.
struct IconLook {
  const char* symbol;
  Fl_Color face;
  Fl_Color ink;
};

IconLook IconOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::kError: return {"X", FL_RED, FL_WHITE};
    case MessageKind::kWarning: return {"!", FL_YELLOW, FL_BLACK};
    case MessageKind::kInformation: return {"i", FL_BLUE, FL_WHITE};
    case MessageKind::kConfirmation: return {"?", FL_BLUE, FL_WHITE};
    case MessageKind::kPlain: break;
  }
  return {nullptr, FL_BACKGROUND_COLOR, FL_FOREGROUND_COLOR};
}

// The answer of each button of |buttons|, first first.
std::vector<MessageAnswer> AnswersOf(MessageButtons buttons) {
  // The order must match MessageBoxButtonLabels, because OnButton pairs a button with its answer
  // by index. The last entry also serves as the answer when the box is closed without a button.
  switch (buttons) {
    case MessageButtons::kOkCancel: return {MessageAnswer::kOk, MessageAnswer::kCancel};
    case MessageButtons::kYesNo: return {MessageAnswer::kYes, MessageAnswer::kNo};
    case MessageButtons::kOk: break;
  }
  return {MessageAnswer::kOk};
}

// One modal message box; Run shows it and waits for its answer.
class MessageWindow {
 public:
  MessageWindow(const MessageBoxRequest& box, const std::string& title);
  MessageAnswer Run();

 private:
  static void OnButton(Fl_Widget* button, void* self);
  static void OnClose(Fl_Widget* window, void* self);

  // The window and the text box keep pointers into title_ and text_ instead of copies, so both
  // strings must stay unchanged while window_ exists. They are declared before it and so are
  // destroyed after it.
  std::string title_;
  std::string text_;
  std::vector<std::string> labels_;
  std::vector<MessageAnswer> answers_;
  MessageAnswer answer_;
  std::unique_ptr<Fl_Double_Window> window_;
  // Borrowed pointers: the buttons are children of window_, which deletes them. Index i here
  // corresponds to labels_[i] and answers_[i].
  std::vector<Fl_Button*> buttons_;
};

// Measures the text first and sizes the window around it, then creates the icon, text and buttons.
// The initialisers rely on the order of the fields: answer_ reads answers_, which must already be
// filled.
MessageWindow::MessageWindow(const MessageBoxRequest& box, const std::string& title)
    : title_(AnsiToUtf8(title)),
      text_(AnsiToUtf8(box.text)),
      labels_(MessageBoxButtonLabels(box.buttons)),
      answers_(AnswersOf(box.buttons)),
      answer_(answers_.back()) {
  const IconLook icon = IconOf(box.kind);
  const int icon_width = icon.symbol != nullptr ? kIconSize + kMargin : 0;

  // fl_measure uses the current font, so this must be the same font and size that the text box
  // gets below, or the window would not fit its text.
  fl_font(FL_HELVETICA, kTextSize);
  // Goes in as the width to wrap at and comes back as the width the wrapped text really takes.
  int text_w = kTextWidthMax;
  int text_h = 0;
  fl_measure(text_.c_str(), text_w, text_h, 0);
  // The insets are added back because the label is drawn inside them; without them the text could
  // wrap once more than measured. A measured width of 200 gives a box of 206.
  text_w = std::max(text_w, 1) + 2 * kLabelInset;
  text_h = std::max(text_h, fl_height());

  // Each button brings a gap and the last gap is taken off: two buttons take 2 * 88 - 8 = 168.
  // With an icon and a text box of 206, the width is the larger of 12 + 48 + 206 + 12 = 278 and 12
  // + 168 + 12 = 192, so 278.
  const int buttons_w = static_cast<int>(labels_.size()) * (kButtonWidth + kButtonGap) - kButtonGap;
  const int width = std::max(kMargin + icon_width + text_w + kMargin, kMargin + buttons_w + kMargin);
  // The icon sets a minimum height: a one-line text beside it still gets 36, which makes the
  // window 12 + 36 + 12 + 25 + 12 = 97 high.
  const int body_h = std::max(text_h, icon.symbol != nullptr ? kIconSize : 0);
  const int height = kMargin + body_h + kMargin + kButtonHeight + kMargin;

  // Constructing the window makes it FLTK's current group, so the widgets created from here to
  // end() become its children and are deleted with it.
  window_ = std::make_unique<Fl_Double_Window>(width, height, title_.c_str());
  if (icon.symbol != nullptr) {
    auto* face = new Fl_Box(FL_OVAL_BOX, kMargin, kMargin, kIconSize, kIconSize, icon.symbol);
    face->color(icon.face);
    face->labelcolor(icon.ink);
    face->labelfont(FL_HELVETICA_BOLD);
    face->labelsize(22);
  }
  auto* text = new Fl_Box(kMargin + icon_width, kMargin, text_w, body_h, text_.c_str());
  text->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  text->labelfont(FL_HELVETICA);
  text->labelsize(kTextSize);

  // The row of buttons ends at the right margin. In a window 278 wide with two buttons, x starts
  // at 98, the buttons cover 98 to 178 and 186 to 266, and 12 remain.
  int x = width - kMargin - buttons_w;
  const int y = height - kMargin - kButtonHeight;
  for (size_t i = 0; i < labels_.size(); ++i) {
    // The first button is the default one, which Enter presses.
    Fl_Button* button = i == 0 ? new Fl_Return_Button(x, y, kButtonWidth, kButtonHeight)
                               : new Fl_Button(x, y, kButtonWidth, kButtonHeight);
    button->copy_label(labels_[i].c_str());
    button->callback(&MessageWindow::OnButton, this);
    buttons_.push_back(button);
    x += kButtonWidth + kButtonGap;
  }
  window_->end();
  // Modality has to be set before the window is shown to take effect.
  window_->set_modal();
  window_->callback(&MessageWindow::OnClose, this);
  int sx = 0, sy = 0, sw = 0, sh = 0;
  Fl::screen_xywh(sx, sy, sw, sh);
  window_->position(sx + (sw - width) / 2, sy + (sh - height) / 2);
}

void MessageWindow::OnButton(Fl_Widget* button, void* self) {
  auto* box = static_cast<MessageWindow*>(self);
  // The button is found by its pointer, and its index selects the answer.
  for (size_t i = 0; i < box->buttons_.size(); ++i) {
    if (box->buttons_[i] == button) box->answer_ = box->answers_[i];
  }
  // Hiding ends the wait in Run; the window itself lives until the MessageWindow is destroyed.
  box->window_->hide();
}

void MessageWindow::OnClose(Fl_Widget*, void* self) {
  // Escape or the close box: the last button's answer (Cancel, No, or OK).
  auto* box = static_cast<MessageWindow*>(self);
  box->answer_ = box->answers_.back();
  box->window_->hide();
}

// Runs a nested FLTK loop until a callback hides the window. The callbacks store the answer before
// they hide it, so answer_ is settled when the loop ends.
MessageAnswer MessageWindow::Run() {
  window_->show();
  buttons_.front()->take_focus();
  while (window_->shown()) Fl::wait();
  return answer_;
}

// Places |window| in the middle of the screen.
void CentreOnScreen(Fl_Window& window) {
  // Without a position, FLTK reports the screen under the mouse pointer. Its origin need not be 0,
  // 0 with several monitors, hence the added sx and sy.
  int sx = 0, sy = 0, sw = 0, sh = 0;
  Fl::screen_xywh(sx, sy, sw, sh);
  window.position(sx + (sw - window.w()) / 2, sy + (sh - window.h()) / 2);
}

// A left-aligned text of the forms at |r|.
Fl_Box* FormLabel(const FormRect& r, const char* text) {
  auto* label = new Fl_Box(r.x, r.y, r.w, r.h);
  // The label is copied, so the caller may pass a text that does not outlive the call. The box
  // joins FLTK's current group, so the form helpers must run between a window's construction and
  // its end().
  label->copy_label(text);
  label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  label->labelfont(FL_HELVETICA);
  label->labelsize(kFormTextSize);
  return label;
}

// The engraved frame the forms group their fields in.
void FormBevel(const FormRect& r) {
  new Fl_Box(FL_ENGRAVED_FRAME, r.x, r.y, r.w, r.h, nullptr);
}

// Leaves the callback to the caller, which sets it on the returned button. The button belongs to
// the window under construction.
Fl_Button* FormButton(const FormRect& r, const char* text, bool is_default) {
  Fl_Button* button = is_default ? new Fl_Return_Button(r.x, r.y, r.w, r.h)
                                 : new Fl_Button(r.x, r.y, r.w, r.h);
  button->copy_label(text);
  button->labelsize(kFormTextSize);
  return button;
}

// The login dialog; Run shows it and waits until it closes.
class LoginWindow {
 public:
  explicit LoginWindow(const LoginDialogRequest& dialog);
  // True, with the fields' texts (ANSI), when OK closed it.
  bool Run(std::string& user_name, std::string& password);

 private:
  static void OnOk(Fl_Widget*, void* self);
  static void OnCancel(Fl_Widget*, void* self);

  std::string server_name_;
  std::unique_ptr<Fl_Double_Window> window_;
  Fl_Input* user_name_ = nullptr;
  Fl_Secret_Input* password_ = nullptr;
  // Stays false unless OnOk accepts the fields, so a window hidden in another way counts as
  // cancelled.
  bool ok_ = false;
};

LoginWindow::LoginWindow(const LoginDialogRequest& dialog)
    : server_name_(AnsiToUtf8(dialog.server_name)) {
  window_ = std::make_unique<Fl_Double_Window>(kLoginWidth, kLoginHeight, "Quillbase Server Login");
  FormBevel(kLoginBevel);
  FormLabel(kLoginServerLabel, "Server Name: ");
  FormLabel(kLoginUserLabel, "User Name: ");
  FormLabel(kLoginPasswordLabel, "Password: ");
  FormLabel(kLoginServerName, server_name_.c_str());
  // Tab order: user name, password, OK, Cancel (the order of the children).
  user_name_ = new Fl_Input(kLoginUserName.x, kLoginUserName.y, kLoginUserName.w,
                            kLoginUserName.h);
  user_name_->textsize(kFormTextSize);
  // The input copies the text, so the converted temporary string may go at the end of the
  // statement.
  user_name_->value(AnsiToUtf8(dialog.user_name).c_str());
  password_ = new Fl_Secret_Input(kLoginPassword.x, kLoginPassword.y, kLoginPassword.w,
                                  kLoginPassword.h);
  password_->textsize(kFormTextSize);
  password_->value(AnsiToUtf8(dialog.password).c_str());
  FormButton(kLoginOk, "OK", true)->callback(&LoginWindow::OnOk, this);
  FormButton(kLoginCancel, "Cancel", false)->callback(&LoginWindow::OnCancel, this);
  window_->end();
  window_->set_modal();
  window_->callback(&LoginWindow::OnCancel, this);  // Escape and the close box
  CentreOnScreen(*window_);
}

// Closes the dialog once both fields hold text. The first empty one, user name before password,
// gets the focus and a beep, and the dialog stays open.
void LoginWindow::OnOk(Fl_Widget*, void* self) {
  auto* dialog = static_cast<LoginWindow*>(self);
  for (Fl_Input_* field : {static_cast<Fl_Input_*>(dialog->user_name_),
                           static_cast<Fl_Input_*>(dialog->password_)}) {
    if (field->size() == 0) {
      field->take_focus();
      fl_beep(FL_BEEP_DEFAULT);
      return;
    }
  }
  dialog->ok_ = true;
  dialog->window_->hide();
}

void LoginWindow::OnCancel(Fl_Widget*, void* self) {
  auto* dialog = static_cast<LoginWindow*>(self);
  dialog->ok_ = false;
  dialog->window_->hide();
}

// Leaves both outputs untouched on a cancel. The fields can still be read after the loop because
// hiding the window does not destroy its widgets.
bool LoginWindow::Run(std::string& user_name, std::string& password) {
  window_->show();
  user_name_->take_focus();
  while (window_->shown()) Fl::wait();
  if (!ok_) return false;
  user_name = Utf8ToAnsi(user_name_->value());
  password = Utf8ToAnsi(password_->value());
  return true;
}

// |name| (ANSI) as a menu entry's text: UTF-8, '@' and '&' doubled so that
// the label drawing shows them instead of reading a symbol or a shortcut
// ("name@address").
std::string MenuText(const std::string& name) {
  // For example, "a&b@c" becomes "a&&b@@c". Working byte by byte cannot split a character, since
  // the bytes of a multi-byte UTF-8 character are all 0x80 or above.
  std::string text;
  for (const char c : AnsiToUtf8(name)) {
    if (c == '@' || c == '&') text.push_back(c);
    text.push_back(c);
  }
  return text;
}

// The server selection dialog; Run shows it and waits for its OK.
class PickServerWindow {
 public:
  explicit PickServerWindow(const std::vector<std::string>& names);
  // The name selected when OK closed it; false when the window went
  // otherwise.
  bool Run(std::string& chosen);

 private:
  static void OnOk(Fl_Widget*, void* self);
  static void OnClose(Fl_Widget*, void*) {}  // no border icons: nothing closes it

  // The names as they were given. Run returns one of these by index, so the caller gets neither
  // the UTF-8 form nor the doubled marks of the menu text.
  std::vector<std::string> names_;
  std::unique_ptr<Fl_Double_Window> window_;
  Fl_Choice* choice_ = nullptr;
  bool ok_ = false;
};

PickServerWindow::PickServerWindow(const std::vector<std::string>& names) : names_(names) {
  window_ = std::make_unique<Fl_Double_Window>(kPickWidth, kPickHeight,
                                               "Quillbase Server Selection");
  FormBevel(kPickBevel);
  FormLabel(kPickLabel, "Login to:");
  choice_ = new Fl_Choice(kPickNames.x, kPickNames.y, kPickNames.w, kPickNames.h);
  choice_->textsize(kFormTextSize);
  for (size_t i = 0; i < names_.size(); ++i) {
    // add() reads '/', '\' and a leading '_' in a text as menu structure:
    // each entry is added under a plain placeholder and then given its text.
    const int at = choice_->add(std::to_string(i).c_str());
    // The placeholders "0", "1" and so on are distinct, while add() would overwrite an entry of
    // equal text. Two equal names therefore keep separate entries, and menu index i stays index i
    // of names_.
    choice_->replace(at, MenuText(names_[i]).c_str());
  }
  if (!names_.empty()) choice_->value(0);
  FormButton(kPickOk, "OK", true)->callback(&PickServerWindow::OnOk, this);
  window_->end();
  window_->set_modal();
  window_->callback(&PickServerWindow::OnClose, this);
  CentreOnScreen(*window_);
}

void PickServerWindow::OnOk(Fl_Widget*, void* self) {
  auto* dialog = static_cast<PickServerWindow*>(self);
  dialog->ok_ = true;
  dialog->window_->hide();
}

// The flat menu makes the choice's index an index into names_. With an empty list nothing is
// selected, so the range check answers false even after OK, and |chosen| keeps its value.
bool PickServerWindow::Run(std::string& chosen) {
  window_->show();
  choice_->take_focus();
  while (window_->shown()) Fl::wait();
  const int at = choice_->value();
  if (!ok_ || at < 0 || static_cast<size_t>(at) >= names_.size()) return false;
  chosen = names_[static_cast<size_t>(at)];
  return true;
}

}  // namespace

// The request's own caption comes first, then the default title of its kind, and the application
// name when that is empty.
std::string MessageBoxTitle(const MessageBoxRequest& box, std::string_view application_name) {
  if (!box.caption.empty()) return box.caption;
  std::string title = DefaultTitle(box.kind);
  return title.empty() ? std::string(application_name) : title;
}

// Must list the buttons in the order of AnswersOf. An '&' marks the next letter as the button's
// shortcut and is not drawn as itself.
std::vector<std::string> MessageBoxButtonLabels(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::kOkCancel: return {"OK", "Cancel"};
    case MessageButtons::kYesNo: return {"&Yes", "&No"};
    case MessageButtons::kOk: break;
  }
  return {"OK"};
}

// Builds the chooser's tab-separated list of "description (pattern)" entries. "Tables" with "*.db"
// becomes "Tables (*.db)", while a description that already contains "(*.db)" is taken as it is,
// so the pattern does not appear twice.
std::string ChooserFilterText(const std::vector<FileFilter>& filters) {
  std::string text;
  for (const FileFilter& filter : filters) {
    if (!text.empty()) text += '\t';
    text += filter.description;
    if (filter.description.find("(" + filter.pattern + ")") == std::string::npos) {
      text += " (" + filter.pattern + ")";
    }
  }
  return text;
}

FltkUi::FltkUi(std::string application_name) : application_name_(std::move(application_name)) {}

MessageAnswer FltkUi::ShowMessageBox(const MessageBoxRequest& box) {
  MessageWindow window(box, MessageBoxTitle(box, application_name_));
  return window.Run();
}

void FltkUi::Beep() {
  fl_beep(FL_BEEP_DEFAULT);
}

bool FltkUi::ShowOpenDialog(const OpenDialogRequest& dialog, std::string& chosen) {
  const std::string folder = dialog.folder.empty() ? std::string(".") : dialog.folder;
  const std::string filter = AnsiToUtf8(ChooserFilterText(dialog.filters));
  const std::string title = AnsiToUtf8(dialog.title.empty() ? "Open" : dialog.title);
  Fl_File_Chooser chooser(folder.c_str(), filter.c_str(), Fl_File_Chooser::SINGLE, title.c_str());
  if (!dialog.file_name.empty()) {
    // A name that starts with a separator, or has no folder to go with, is used as given;
    // otherwise it is joined to the folder, so "/data" and "a.db" preselect "/data/a.db".
    const std::string first = dialog.folder.empty() || IsPathSeparator(dialog.file_name.front())
                                  ? dialog.file_name
                                  : dialog.folder + "/" + dialog.file_name;
    chooser.value(first.c_str());
  }
  for (;;) {
    chooser.show();
    while (chooser.shown()) Fl::wait();
    // A cancelled chooser has no selection; |chosen| then keeps its value.
    if (chooser.count() == 0 || chooser.value() == nullptr) return false;
    const std::string value = chooser.value();
    const size_t name = value.find_last_of("/\\");
    if (!HasWildcard(name == std::string::npos ? value : value.substr(name + 1))) {
      chosen = value;
      return true;
    }
    // A pattern names no file: the dialog stays until a file or a cancel.
  }
}

bool FltkUi::ShowLoginDialog(const LoginDialogRequest& dialog, std::string& user_name,
                             std::string& password) {
  LoginWindow window(dialog);
  return window.Run(user_name, password);
}

bool FltkUi::ShowPickServerDialog(const std::vector<std::string>& names, std::string& chosen) {
  PickServerWindow window(names);
  return window.Run(chosen);
}

// Returns the previous state so that nested callers can restore it: an inner call that got true
// passes true back, and the wait cursor stays until the outer caller restores false.
bool FltkUi::SetBusyCursor(bool busy) {
  const bool before = busy_;
  busy_ = busy;
  // FLTK lists the windows that are shown at this moment; one shown later does not get the cursor
  // from this call.
  for (Fl_Window* window = Fl::first_window(); window != nullptr;
       window = Fl::next_window(window)) {
    window->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
  }
  // Sends the change to the display now, since a busy caller may not return to the event loop for
  // a while.
  Fl::flush();
  return before;
}

}  // namespace platform
