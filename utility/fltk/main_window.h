// The main window drawn with FLTK: the view of TForm1 (main_form.h).
//
// A fixed 427 x 233 window, centred on the screen, silver, with the caption
// "Cardwise Version 4, Database Preparation Utility" and, at the form's
// pixel positions: the explanatory memo (four lines, read-only, no tab
// stop), Label1 (bold) over Edit1, the Browse button beside it, the Start
// button (disabled at the start) with Label3 beside it, and the progress
// meter along the bottom (hidden at the start). Tab order: Edit1, Browse,
// Start; Edit1 has the focus when the window opens.
//
// The text font is a sans font chosen when the window is made: the first of
// a few candidates (Liberation Sans, then DejaVu Sans Condensed, each from
// 11 px down) at which every text fits its control, measured with fl_width.
//
// Events go to the bound form: Edit1's changes, the two buttons, and the
// close box and Escape (which close the window when the form's CloseQuery
// allows). ProcessMessages, which a run calls at every record, is the
// message loop's ProcessPending at most once per kqbPumpInterval of the
// platform tick (FltkMessageLoop::ProcessPendingEvery): the window and the
// engine's messages are served some dozens of times a second, and a record
// costs no event look, redraw or flush. The meter asks for a repaint only
// when its Percent changes, so a run repaints it at most 101 times; what a
// run shows last (100 %) is drawn by the completion box's own loop.
#ifndef QB_UTILITY_FLTK_MAIN_WINDOW_H_
#define QB_UTILITY_FLTK_MAIN_WINDOW_H_

#include <FL/Enumerations.H>
#include <FL/Fl_Widget.H>

#include <cstdint>
#include <memory>
#include <string>

#include "utility/main_form.h"

class Fl_Box;
class Fl_Button;
class Fl_Double_Window;
class Fl_Image;
class Fl_Input;
class Fl_Multiline_Output;
class Fl_Pixmap;

namespace platform {
class FltkMessageLoop;
}

// The window's pixel places (left, top, width, height).
struct TqbPlace {
  int x;
  int y;
  int w;
  int h;
};
// The least time between two full message processings of a run, ms.
inline constexpr uint32_t kqbPumpInterval = 25;

inline constexpr int kqbMainWidth = 427;
inline constexpr int kqbMainHeight = 233;
inline constexpr TqbPlace kqbLabel1Place = {12, 112, 205, 13};
inline constexpr TqbPlace kqbLabel3Place = {94, 178, 274, 13};
inline constexpr TqbPlace kqbMeterPlace = {0, 212, 427, 21};
inline constexpr TqbPlace kqbMemo1Place = {12, 10, 401, 67};
inline constexpr TqbPlace kqbEdit1Place = {12, 126, 321, 21};
inline constexpr TqbPlace kqbBrowsePlace = {338, 124, 75, 25};
inline constexpr TqbPlace kqbStartPlace = {12, 172, 75, 25};

// The meter's colours: navy over grey, the text yellow; the window silver.
inline constexpr Fl_Color kqbMeterUsedColor = 0x00008000;    // RGB 0, 0, 128
inline constexpr Fl_Color kqbMeterUnusedColor = 0x80808000;  // RGB 128, 128, 128
inline constexpr Fl_Color kqbMeterTextColor = 0xFFFF0000;    // RGB 255, 255, 0
inline constexpr Fl_Color kqbSilverColor = 0xC0C0C000;       // RGB 192, 192, 192

// The progress meter: Percent (0..100) as the share of its inner width in
// navy from the left, the rest grey, "<Percent>%" centred in yellow, inside
// a single dark border.
class TqbMeter : public Fl_Widget {
 public:
  TqbMeter(int x, int y, int w, int h);
  // Kept within 0..100; asks for a repaint only when that changes Percent.
  void SetPercent(int percent);
  int Percent() const { return percent_; }
  // The width in pixels of the navy part for |percent| of |inner_width|.
  static int UsedWidth(int inner_width, int percent);

 protected:
  void draw() override;

 private:
  int percent_ = 0;
};

class TqbFltkMainView : public TForm1View {
 public:
  explicit TqbFltkMainView(platform::FltkMessageLoop& loop);
  ~TqbFltkMainView() override;
  TqbFltkMainView(const TqbFltkMainView&) = delete;
  TqbFltkMainView& operator=(const TqbFltkMainView&) = delete;

  // Sends the window's events to |form| from now on.
  void Bind(TForm1& form) { form_ = &form; }
  // Shows the window and gives Edit1 the focus.
  void Show();
  bool Shown() const;

  std::string EditText() const override;
  void SetEditText(const std::string& text) override;
  void SetStartEnabled(bool enabled) override;
  void SetBrowseEnabled(bool enabled) override;
  void SetEditEnabled(bool enabled) override;
  void SetMeterVisible(bool visible) override;
  void SetMeterPercent(int percent) override;
  void ProcessMessages() override;
  void Close() override;

  // The widgets, for tests.
  Fl_Double_Window& Window() const { return *window_; }
  Fl_Multiline_Output& Memo1() const { return *memo1_; }
  Fl_Box& Label1() const { return *label1_; }
  Fl_Box& Label3() const { return *label3_; }
  Fl_Input& Edit1() const { return *edit1_; }
  Fl_Button& Browse() const { return *browse_; }
  Fl_Button& Start() const { return *start_; }
  TqbMeter& Meter() const { return *meter_; }
  // The chosen text font and size (the bold font is Label1's).
  Fl_Font TextFont() const { return font_; }
  Fl_Fontsize TextSize() const { return size_; }

 private:
  static void OnEdit(Fl_Widget*, void* self);
  static void OnBrowse(Fl_Widget*, void* self);
  static void OnStart(Fl_Widget*, void* self);
  static void OnClose(Fl_Widget*, void* self);
  void ChooseFont();

  platform::FltkMessageLoop& loop_;
  TForm1* form_ = nullptr;
  Fl_Font font_ = FL_HELVETICA;
  Fl_Font bold_font_ = FL_HELVETICA_BOLD;
  Fl_Fontsize size_ = 11;
  std::string memo_text_;
  std::unique_ptr<Fl_Pixmap> browse_glyph_;
  std::unique_ptr<Fl_Image> browse_glyph_disabled_;
  std::unique_ptr<Fl_Pixmap> start_glyph_;
  std::unique_ptr<Fl_Image> start_glyph_disabled_;
  std::unique_ptr<Fl_Double_Window> window_;
  Fl_Multiline_Output* memo1_ = nullptr;
  Fl_Box* label1_ = nullptr;
  Fl_Box* label3_ = nullptr;
  Fl_Input* edit1_ = nullptr;
  Fl_Button* browse_ = nullptr;
  Fl_Button* start_ = nullptr;
  TqbMeter* meter_ = nullptr;
};

#endif  // QB_UTILITY_FLTK_MAIN_WINDOW_H_
