// The main window's logic.
#include "utility/main_form.h"

#include <exception>

#include "platform/ui_port.h"
#include "utility/conversion_run.h"
#include "utility/table_path.h"

namespace {

// The words that choose a message's kind, in the order they are searched.
struct KindWord {
  const char* word;
  platform::MessageKind kind;
};
constexpr KindWord kKindWords[] = {
    {"Error", platform::MessageKind::kError},
    {"Info", platform::MessageKind::kInformation},
    {"Warning", platform::MessageKind::kWarning},
    {"Confirm", platform::MessageKind::kConfirmation},
};

}  // namespace

// The caption is not passed to the box; it only picks the kind. The search is case-sensitive and
// stops at the first word found in table order, so a caption with both "Error" and "Info" gives
// kError, as does one with none of the words.
void ShowKindMessage(std::string_view caption, std::string_view text) {
  platform::MessageBoxRequest box;
  box.text = std::string(text);
  box.kind = platform::MessageKind::kError;
  for (const KindWord& kind : kKindWords) {
    if (caption.find(kind.word) != std::string_view::npos) {
      box.kind = kind.kind;
      break;
    }
  }
  box.buttons = platform::MessageButtons::kOk;
  platform::Ui().ShowMessageBox(box);
}

TForm1::TForm1(TForm1View& view, TTable& table, TqbSafetyCopyFiles& copy_files)
    : view_(view), table_(table), copy_files_(copy_files) {
  view_.SetStartEnabled(false);
  SetInputsEnabled(true);
  view_.SetMeterPercent(0);
  view_.SetMeterVisible(false);
}

void TForm1::SetInputsEnabled(bool enabled) {
  view_.SetEditEnabled(enabled);
  view_.SetBrowseEnabled(enabled);
}

void TForm1::Edit1Change() {
  if (running_) return;
  view_.SetStartEnabled(qbIsTableFileName(view_.EditText()));
}

void TForm1::btnBrowseClick() {
  if (running_) return;
  platform::OpenDialogRequest dialog;
  dialog.filters.push_back({kqbFilterDescription, kqbFilterPattern});
  dialog.file_name = kqbFilterPattern;
  std::string chosen;
  if (!platform::Ui().ShowOpenDialog(dialog, chosen)) return;
  view_.SetEditText(chosen);
  Edit1Change();
}

void TForm1::btnStartClick() {
  if (running_) return;
  // Set before the run, whose message processing can deliver another click; the guard above then
  // turns it away.
  running_ = true;
  view_.SetStartEnabled(false);
  SetInputsEnabled(false);
  view_.SetMeterPercent(0);
  view_.SetMeterVisible(true);

  TqbConversionCallbacks callbacks;
  callbacks.progress = [this](int percent) { view_.SetMeterPercent(percent); };
  callbacks.process_messages = [this] { view_.ProcessMessages(); };
  bool completed = false;
  std::string failure;
  try {
    qbConvertTable(table_, qbSplitTablePath(view_.EditText()), callbacks, copy_files_);
    completed = true;
  } catch (...) {
    // Taken inside the handler, as current_exception is null outside it; a failure of
    // qbSplitTablePath is caught here too.
    failure = qbFailureText(std::current_exception());
  }

  if (completed) {
    // The meter stays visible behind this box and running_ is still true, so a close asked for now
    // waits until the box is answered.
    ShowKindMessage("Info", kqbCompletionMessage);
    view_.SetMeterVisible(false);
  } else {
    view_.SetMeterVisible(false);
    ShowKindMessage("Error", failure);
  }
  // Cleared before Edit1Change, which returns at once during a run and would leave Start disabled.
  running_ = false;
  SetInputsEnabled(true);
  Edit1Change();
  if (close_requested_) {
    close_requested_ = false;
    view_.Close();
  }
}

bool TForm1::CloseQuery() {
  if (!running_) return true;
  // Remembers the request; btnStartClick closes the window after its message box.
  close_requested_ = true;
  return false;
}
