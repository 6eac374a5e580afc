// The main window's logic: the form TForm1 with its event handlers, over a
// small view interface that a window system (or a test) implements.
//
// The window: an edit box (Edit1) for the path of a table file, a Browse
// button that fills it from the open dialog, a Start button that is enabled
// only while the path names an existing ".qbd" file, and a progress meter
// that shows during a run. Start runs the conversion (conversion_run.h)
// through the form's TTable and then shows one message: the completion
// message after a run that reached the end of the table, closed it and
// deleted its safety copy, or, after a failure, the error box with the
// failure's text only (the engine's, then that the table was put back; or
// the safety copy's), the meter hidden first, the table closed and put back
// as it was. The form adds nothing to the run: the window's run is
// qbConvertTable, the road of every run.
//
// During a run Start, Browse and Edit1 are disabled, the handlers ignore
// their events, and the window does not close: a close asked for during a
// run (its close box, Escape) closes the window once the run has ended and
// its message has been shown. The form keeps no other state.
//
// Messages go through the UI port (platform/ui_port.h); the form belongs to
// the application's thread.
#ifndef QB_UTILITY_MAIN_FORM_H_
#define QB_UTILITY_MAIN_FORM_H_

#include <string>
#include <string_view>

#include "dataset/table.h"
#include "utility/safety_copy.h"

// The window's texts.
inline constexpr const char* kqbMainCaption = "Cardwise Version 4, Database Preparation Utility";
inline constexpr const char* kqbMemoLines[4] = {
    "This utility prepares Cardwise Version 3 Database Files for conversion to Cardwise",
    "Version 4.  It does NOT perform the actual conversion.  It simply prepares the",
    "database file by \"transliterating\" extended ASCII charcters so that they are",
    "converted correctly by Cardwise Version 4.",
};
inline constexpr const char* kqbLabel1Caption = "Cardwise Version 3 Database File";
inline constexpr const char* kqbLabel3Caption =
    "Click on Start to begin the Database Modification process.";
inline constexpr const char* kqbBrowseCaption = "&Browse";
inline constexpr const char* kqbStartCaption = "Start";
inline constexpr const char* kqbCompletionMessage =
    "The modification process is complete.  You may now open this database with Cardwise "
    "Version 4 to convert it to the new format.";
// The open dialog's file type and its first name.
inline constexpr const char* kqbFilterDescription = "Cardwise v3 (*.qbd)";
inline constexpr const char* kqbFilterPattern = "*.qbd";

// What the form needs of its window.
class TForm1View {
 public:
  virtual ~TForm1View() = default;

  // Edit1's text, as typed (bytes of the file system's names).
  virtual std::string EditText() const = 0;
  // Sets Edit1's text; the form runs Edit1Change itself.
  virtual void SetEditText(const std::string& text) = 0;
  virtual void SetStartEnabled(bool enabled) = 0;
  virtual void SetBrowseEnabled(bool enabled) = 0;
  virtual void SetEditEnabled(bool enabled) = 0;
  virtual void SetMeterVisible(bool visible) = 0;
  // The meter's Percent, 0..100.
  virtual void SetMeterPercent(int percent) = 0;
  // Lets the application process its pending messages (window events, the
  // engine's window messages and timers), then returns.
  virtual void ProcessMessages() = 0;
  // Closes the window.
  virtual void Close() = 0;
};

class TForm1 {
 public:
  // The window as it opens: Start disabled, Browse and Edit1 enabled, the
  // meter hidden at 0 %. Its runs convert through |table| and make their
  // safety copies through |copy_files| (both not owned; they outlive the
  // form).
  TForm1(TForm1View& view, TTable& table,
         TqbSafetyCopyFiles& copy_files = qbPlatformSafetyCopyFiles());
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Edit1's OnChange: Start enabled exactly when qbIsTableFileName(Edit1's
  // text) (table_path.h). Nothing during a run.
  void Edit1Change();
  // Browse's OnClick: the open dialog ("Cardwise v3 (*.qbd)", the pattern
  // matched without case, first name "*.qbd"); a chosen file becomes Edit1's
  // text and Edit1Change runs; a cancel changes nothing. Nothing during a
  // run.
  void btnBrowseClick();
  // Start's OnClick: one run (see above). Nothing during a run.
  void btnStartClick();
  // The window asks to close: true when it may close now; during a run
  // false, and the form closes the window when the run has ended.
  bool CloseQuery();

  bool Running() const { return running_; }

 private:
  void SetInputsEnabled(bool enabled);

  TForm1View& view_;
  TTable& table_;
  TqbSafetyCopyFiles& copy_files_;
  bool running_ = false;
  bool close_requested_ = false;
};

// Shows |text| in a message box with one OK button. The kind comes from the
// first of the words "Error", "Info", "Warning", "Confirm" that |caption|
// holds (in that order of search); error when it holds none. The title is the
// kind's default title.
void ShowKindMessage(std::string_view caption, std::string_view text);

#endif  // QB_UTILITY_MAIN_FORM_H_
