// The UI port drawn with FLTK.
#include "platform/fltk/fltk_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <memory>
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

  std::string title_;
  std::string text_;
  std::vector<std::string> labels_;
  std::vector<MessageAnswer> answers_;
  MessageAnswer answer_;
  std::unique_ptr<Fl_Double_Window> window_;
  std::vector<Fl_Button*> buttons_;
};

MessageWindow::MessageWindow(const MessageBoxRequest& box, const std::string& title)
    : title_(AnsiToUtf8(title)),
      text_(AnsiToUtf8(box.text)),
      labels_(MessageBoxButtonLabels(box.buttons)),
      answers_(AnswersOf(box.buttons)),
      answer_(answers_.back()) {
  const IconLook icon = IconOf(box.kind);
  const int icon_width = icon.symbol != nullptr ? kIconSize + kMargin : 0;

  fl_font(FL_HELVETICA, kTextSize);
  int text_w = kTextWidthMax;
  int text_h = 0;
  fl_measure(text_.c_str(), text_w, text_h, 0);
  text_w = std::max(text_w, 1) + 2 * kLabelInset;
  text_h = std::max(text_h, fl_height());

  const int buttons_w = static_cast<int>(labels_.size()) * (kButtonWidth + kButtonGap) - kButtonGap;
  const int width = std::max(kMargin + icon_width + text_w + kMargin, kMargin + buttons_w + kMargin);
  const int body_h = std::max(text_h, icon.symbol != nullptr ? kIconSize : 0);
  const int height = kMargin + body_h + kMargin + kButtonHeight + kMargin;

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

  int x = width - kMargin - buttons_w;
  const int y = height - kMargin - kButtonHeight;
  for (size_t i = 0; i < labels_.size(); ++i) {
    Fl_Button* button = i == 0 ? new Fl_Return_Button(x, y, kButtonWidth, kButtonHeight)
                               : new Fl_Button(x, y, kButtonWidth, kButtonHeight);
    button->copy_label(labels_[i].c_str());
    button->callback(&MessageWindow::OnButton, this);
    buttons_.push_back(button);
    x += kButtonWidth + kButtonGap;
  }
  window_->end();
  window_->set_modal();
  window_->callback(&MessageWindow::OnClose, this);
  int sx = 0, sy = 0, sw = 0, sh = 0;
  Fl::screen_xywh(sx, sy, sw, sh);
  window_->position(sx + (sw - width) / 2, sy + (sh - height) / 2);
}

void MessageWindow::OnButton(Fl_Widget* button, void* self) {
  auto* box = static_cast<MessageWindow*>(self);
  for (size_t i = 0; i < box->buttons_.size(); ++i) {
    if (box->buttons_[i] == button) box->answer_ = box->answers_[i];
  }
  box->window_->hide();
}

void MessageWindow::OnClose(Fl_Widget*, void* self) {
  // Escape or the close box: the last button's answer (Cancel, No, or OK).
  auto* box = static_cast<MessageWindow*>(self);
  box->answer_ = box->answers_.back();
  box->window_->hide();
}

MessageAnswer MessageWindow::Run() {
  window_->show();
  buttons_.front()->take_focus();
  while (window_->shown()) Fl::wait();
  return answer_;
}

}  // namespace

std::string MessageBoxTitle(const MessageBoxRequest& box, std::string_view application_name) {
  if (!box.caption.empty()) return box.caption;
  std::string title = DefaultTitle(box.kind);
  return title.empty() ? std::string(application_name) : title;
}

std::vector<std::string> MessageBoxButtonLabels(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::kOkCancel: return {"OK", "Cancel"};
    case MessageButtons::kYesNo: return {"&Yes", "&No"};
    case MessageButtons::kOk: break;
  }
  return {"OK"};
}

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
    const std::string first = dialog.folder.empty() || IsPathSeparator(dialog.file_name.front())
                                  ? dialog.file_name
                                  : dialog.folder + "/" + dialog.file_name;
    chooser.value(first.c_str());
  }
  for (;;) {
    chooser.show();
    while (chooser.shown()) Fl::wait();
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

bool FltkUi::SetBusyCursor(bool busy) {
  const bool before = busy_;
  busy_ = busy;
  for (Fl_Window* window = Fl::first_window(); window != nullptr;
       window = Fl::next_window(window)) {
    window->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
  }
  Fl::flush();
  return before;
}

}  // namespace platform
