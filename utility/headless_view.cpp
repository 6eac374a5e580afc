// The main window without a window system.
#include "utility/headless_view.h"

// Repeats only raise a count: 0, 0, 10 is kept as {0, 2}, {10, 1}, and Percents spreads it out
// again.
void TqbHeadlessMainView::SetMeterPercent(int percent) {
  meter_percent = percent;
  if (!percent_runs_.empty() && percent_runs_.back().percent == percent) {
    ++percent_runs_.back().count;
  } else {
    percent_runs_.push_back({percent, 1});
  }
}

std::vector<int> TqbHeadlessMainView::Percents() const {
  std::vector<int> all;
  for (const PercentRun& run : percent_runs_) all.insert(all.end(), run.count, run.percent);
  return all;
}

void TqbHeadlessMainView::ProcessMessages() {
  // Counted first, so the hook sees its own call in process_count.
  ++process_count;
  if (on_process_messages) on_process_messages();
}
