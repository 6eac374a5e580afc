// The main window without a window system.
#include "utility/headless_view.h"

void TqbHeadlessMainView::SetMeterPercent(int percent) {
  meter_percent = percent;
  percents.push_back(percent);
}

void TqbHeadlessMainView::ProcessMessages() {
  ++process_count;
  if (on_process_messages) on_process_messages();
}
