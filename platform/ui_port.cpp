// The installed UI port and its headless default.
#include "platform/ui_port.h"

#include "platform/headless_ui.h"

namespace platform {

namespace {

// Routes UI calls through one process-wide pointer that Ui() reads afresh each time, null
// selecting the headless port; nested guards must end in reverse order of construction.
UiPort* installed = nullptr;

HeadlessUi& HeadlessDefault() {
  static HeadlessUi* ui = new HeadlessUi();  // never destroyed: usable until exit
  return *ui;
}

}  // namespace

std::string DefaultTitle(MessageKind kind) {
  switch (kind) {
    case MessageKind::kInformation: return "Information";
    case MessageKind::kWarning: return "Warning";
    case MessageKind::kError: return "Error";
    case MessageKind::kConfirmation: return "Confirm";
    case MessageKind::kPlain: break;
  }
  return "";
}

MessageAnswer DefaultAnswer(MessageButtons buttons) {
  return buttons == MessageButtons::kYesNo ? MessageAnswer::kYes : MessageAnswer::kOk;
}

UiPort& Ui() {
  return installed != nullptr ? *installed : HeadlessDefault();
}

void SetUi(UiPort* port) {
  installed = port;
}

// Saved before the body overwrites it; a saved null brings the headless default back.
ScopedUi::ScopedUi(UiPort& port) : previous_(installed) {
  installed = &port;
}

ScopedUi::~ScopedUi() {
  installed = previous_;
}

// A nested guard saves true, so its end leaves the cursor busy for the outer one.
ScopedBusyCursor::ScopedBusyCursor() : previous_(Ui().SetBusyCursor(true)) {}

// Looks the port up again, so the one used at construction must be installed here.
ScopedBusyCursor::~ScopedBusyCursor() {
  Ui().SetBusyCursor(previous_);
}

}  // namespace platform
