// The main window without a window system: a TForm1View that keeps the
// window's state for a test (or a tool) to read.
//
// ProcessMessages counts its calls and runs the hook a test installs, which
// stands in for the events a real window would deliver during a run (a click
// on Start, a close, ...). Close only notes that the window closed.
#ifndef QB_UTILITY_HEADLESS_VIEW_H_
#define QB_UTILITY_HEADLESS_VIEW_H_

#include <functional>
#include <string>
#include <vector>

#include "utility/main_form.h"

class TqbHeadlessMainView : public TForm1View {
 public:
  std::string EditText() const override { return edit_text; }
  void SetEditText(const std::string& text) override { edit_text = text; }
  void SetStartEnabled(bool enabled) override { start_enabled = enabled; }
  void SetBrowseEnabled(bool enabled) override { browse_enabled = enabled; }
  void SetEditEnabled(bool enabled) override { edit_enabled = enabled; }
  void SetMeterVisible(bool visible) override { meter_visible = visible; }
  void SetMeterPercent(int percent) override;
  void ProcessMessages() override;
  void Close() override { closed = true; }

  std::string edit_text;
  bool start_enabled = true;
  bool browse_enabled = false;
  bool edit_enabled = false;
  bool meter_visible = true;
  int meter_percent = -1;
  bool closed = false;
  // Every percent the meter was given, in order.
  std::vector<int> Percents() const;
  void ClearPercents() { percent_runs_.clear(); }
  // The runs of equal percents kept: the record grows with the changes of
  // the meter, not with its calls (one a record in a run).
  size_t PercentRunCount() const { return percent_runs_.size(); }
  int process_count = 0;
  // Runs inside each ProcessMessages.
  std::function<void()> on_process_messages;

 private:
  struct PercentRun {
    int percent;
    size_t count;
  };
  std::vector<PercentRun> percent_runs_;
};

#endif  // QB_UTILITY_HEADLESS_VIEW_H_
