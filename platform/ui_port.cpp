// The installed UI port and its headless default.
#include "platform/ui_port.h"

#include "platform/headless_ui.h"

namespace platform {

namespace {

UiPort* installed = nullptr;

HeadlessUi& HeadlessDefault() {
  static HeadlessUi* ui = new HeadlessUi();  // never destroyed: usable until exit
  return *ui;
}

}  // namespace

MessageAnswer DefaultAnswer(MessageButtons buttons) {
  return buttons == MessageButtons::kYesNo ? MessageAnswer::kYes : MessageAnswer::kOk;
}

UiPort& Ui() {
  return installed != nullptr ? *installed : HeadlessDefault();
}

void SetUi(UiPort* port) {
  installed = port;
}

ScopedUi::ScopedUi(UiPort& port) : previous_(installed) {
  installed = &port;
}

ScopedUi::~ScopedUi() {
  installed = previous_;
}

}  // namespace platform
