// The main window drawn with FLTK.
#include "utility/fltk/main_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Multiline_Output.H>
#include <FL/Fl_Pixmap.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/fltk/fltk_loop.h"

namespace {

// The glyphs of the two buttons (16 x 16): an opened folder and a green
// arrow, each with a greyed copy for the disabled button.
const char* const kBrowseGlyph[] = {
    "16 16 4 1",
    "  c None",
    ". c #000000",
    "y c #FFFF00",
    "o c #C0C000",
    "                ",
    "                ",
    " ....           ",
    ".yyyy.          ",
    ".yyyyy.......   ",
    ".yyyyyyyyyyyy.  ",
    ".yyy..........  ",
    ".yy.oooooooooo. ",
    ".y.oooooooooo.  ",
    ".y.oooooooooo.  ",
    "..oooooooooo.   ",
    "..oooooooooo.   ",
    ".oooooooooo.    ",
    "............    ",
    "                ",
    "                ",
};

const char* const kStartGlyph[] = {
    "16 16 3 1",
    "  c None",
    ". c #004000",
    "g c #00C000",
    "                ",
    "                ",
    "   ..           ",
    "   .g..         ",
    "   .ggg..       ",
    "   .ggggg..     ",
    "   .ggggggg..   ",
    "   .ggggggggg.  ",
    "   .ggggggggg.  ",
    "   .ggggggg..   ",
    "   .ggggg..     ",
    "   .ggg..       ",
    "   .g..         ",
    "   ..           ",
    "                ",
    "                ",
};

constexpr int kGlyphWidth = 16;
// Pixels between a button's glyph and its text, and inside a text box.
constexpr int kGlyphGap = 2;
constexpr int kTextInset = 3;

// The candidate text fonts, in the order they are tried: the families (FLTK
// names: a blank for the plain face, 'B' for the bold one) and the sizes.
struct FontCandidate {
  const char* plain;
  const char* bold;
};
// Order is preference: ChooseFont tries every size of one family before the next, so the first
// family at 9 px wins over the second at 11 px.
constexpr FontCandidate kFontCandidates[] = {
    {" Liberation Sans", "BLiberation Sans"},
    {" DejaVu Sans Condensed", "BDejaVu Sans Condensed"},
};
constexpr Fl_Fontsize kFontSizes[] = {11, 10, 9};
constexpr Fl_Font kPlainSlot = FL_FREE_FONT;
constexpr Fl_Font kBoldSlot = FL_FREE_FONT + 1;

// The width of |label| as FLTK draws it (an '&' marks the shortcut).
double LabelWidth(const char* label) {
  std::string text;
  for (const char* p = label; *p != '\0'; ++p) {
    // Steps over the marker and takes the character after it: "&Open" measures as "Open", "&&" as
    // one '&', and a '&' that ends the label counts as itself.
    if (*p == '&' && p[1] != '\0') ++p;
    text += *p;
  }
  return fl_width(text.c_str());
}

// True when every text of the window fits its control in |plain| and |bold|
// at |size|.
bool TextsFit(Fl_Font plain, Fl_Font bold, Fl_Fontsize size) {
  // fl_width and fl_height measure in the current font, so this must come before the measurements
  // below.
  fl_font(plain, size);
  const int height = fl_height();
  // With a frame of 4 pixels across, 401 - 4 - 6 leaves 391 for the longest line.
  const int memo_inner = kqbMemo1Place.w - Fl::box_dw(FL_DOWN_BOX) - 2 * kTextInset;
  for (const char* line : kqbMemoLines) {
    if (fl_width(line) > memo_inner) return false;
  }
  // The 4 is the memo's line count: in a frame of 4 pixels, 63 remain of the 67, so a line may be
  // at most 15 high.
  if (4 * height > kqbMemo1Place.h - Fl::box_dh(FL_DOWN_BOX)) return false;
  if (fl_width(kqbLabel3Caption) > kqbLabel3Place.w || height > kqbLabel3Place.h) return false;
  if (height > kqbEdit1Place.h - Fl::box_dh(FL_DOWN_BOX)) return false;
  // One width serves both buttons because their places are equally wide: 75 less a 4-pixel frame,
  // 16 of glyph and 2 of gap leaves 53.
  const int button_inner = kqbBrowsePlace.w - Fl::box_dw(FL_UP_BOX) - kGlyphWidth - kGlyphGap;
  if (LabelWidth(kqbBrowseCaption) > button_inner) return false;
  if (LabelWidth(kqbStartCaption) > button_inner) return false;
  if (fl_width("100%") > kqbMeterPlace.w - 2) return false;
  fl_font(bold, size);
  return fl_width(kqbLabel1Caption) <= kqbLabel1Place.w && fl_height() <= kqbLabel1Place.h;
}

template <class W>
W* Make(const TqbPlace& place) {
  // FLTK adds a new widget to the group being built, so a widget made between the window's
  // constructor and its end() becomes the window's child and is deleted with it; the view's plain
  // pointers own nothing.
  return new W(place.x, place.y, place.w, place.h);
}

}  // namespace

// ---- The meter -------------------------------------------------------------------------

TqbMeter::TqbMeter(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {
  box(FL_BORDER_BOX);
  color(kqbMeterUnusedColor);
  labelcolor(kqbMeterTextColor);
}

void TqbMeter::SetPercent(int percent) {
  const int kept = std::clamp(percent, 0, 100);
  // Compared after the clamp, so 150 following 100 asks for no repaint.
  if (kept == percent_) return;
  percent_ = kept;
  redraw();
}

int TqbMeter::UsedWidth(int inner_width, int percent) {
  // The product is formed in 64 bits so that it cannot overflow, and the division rounds down: 425
  // pixels at 50 % give 21250 / 100 = 212.
  const int64_t share = static_cast<int64_t>(std::max(inner_width, 0)) * std::clamp(percent, 0, 100);
  return static_cast<int>(share / 100);
}

void TqbMeter::draw() {
  const int inner_x = x() + 1;
  const int inner_y = y() + 1;
  const int inner_w = w() - 2;
  const int inner_h = h() - 2;
  fl_color(FL_DARK3);
  fl_rect(x(), y(), w(), h());
  const int used = UsedWidth(inner_w, percent_);
  fl_color(kqbMeterUsedColor);
  fl_rectf(inner_x, inner_y, used, inner_h);
  fl_color(kqbMeterUnusedColor);
  // Starts where the navy part ends and takes the rest, so the two fill the inner width without
  // gap or overlap: 212 and 213 of 425 at 50 %.
  fl_rectf(inner_x + used, inner_y, inner_w - used, inner_h);
  const std::string text = std::to_string(percent_) + "%";
  fl_font(labelfont(), labelsize());
  fl_color(kqbMeterTextColor);
  fl_draw(text.c_str(), inner_x, inner_y, inner_w, inner_h, FL_ALIGN_CENTER);
}

// ---- The window ---------------------------------------------------------------------------

TqbFltkMainView::TqbFltkMainView(platform::FltkMessageLoop& loop) : loop_(loop) {
  // ChooseFont measures text before any window exists, and measuring needs an open display.
  fl_open_display();
  ChooseFont();
  for (const char* line : kqbMemoLines) {
    if (!memo_text_.empty()) memo_text_ += '\n';
    memo_text_ += line;
  }
  browse_glyph_ = std::make_unique<Fl_Pixmap>(kBrowseGlyph);
  // inactive() greys the image it is called on, so it works on a copy and the enabled glyph keeps
  // its colours.
  browse_glyph_disabled_.reset(browse_glyph_->copy());
  browse_glyph_disabled_->inactive();
  start_glyph_ = std::make_unique<Fl_Pixmap>(kStartGlyph);
  start_glyph_disabled_.reset(start_glyph_->copy());
  start_glyph_disabled_->inactive();

  window_ = std::make_unique<Fl_Double_Window>(kqbMainWidth, kqbMainHeight, kqbMainCaption);
  window_->color(kqbSilverColor);
  // Replaces FLTK's default callback, which would hide the window without asking the form.
  window_->callback(&TqbFltkMainView::OnClose, this);

  // Made in the tab order: Edit1, Browse, Start; then the rest.
  edit1_ = Make<Fl_Input>(kqbEdit1Place);
  edit1_->textfont(font_);
  edit1_->textsize(size_);
  // Calls back at each change of the text, so Start follows the typing rather than waiting for
  // Edit1 to lose the focus.
  edit1_->when(FL_WHEN_CHANGED);
  edit1_->callback(&TqbFltkMainView::OnEdit, this);

  browse_ = Make<Fl_Button>(kqbBrowsePlace);
  browse_->label(kqbBrowseCaption);
  browse_->image(browse_glyph_.get());
  browse_->deimage(browse_glyph_disabled_.get());
  browse_->align(FL_ALIGN_IMAGE_NEXT_TO_TEXT | FL_ALIGN_CENTER);
  browse_->labelfont(font_);
  browse_->labelsize(size_);
  browse_->callback(&TqbFltkMainView::OnBrowse, this);

  start_ = Make<Fl_Button>(kqbStartPlace);
  start_->label(kqbStartCaption);
  start_->image(start_glyph_.get());
  start_->deimage(start_glyph_disabled_.get());
  start_->align(FL_ALIGN_IMAGE_NEXT_TO_TEXT | FL_ALIGN_CENTER);
  start_->labelfont(font_);
  start_->labelsize(size_);
  start_->callback(&TqbFltkMainView::OnStart, this);
  start_->deactivate();

  memo1_ = Make<Fl_Multiline_Output>(kqbMemo1Place);
  memo1_->textfont(font_);
  memo1_->textsize(size_);
  memo1_->value(memo_text_.c_str());
  memo1_->clear_visible_focus();

  label1_ = Make<Fl_Box>(kqbLabel1Place);
  label1_->label(kqbLabel1Caption);
  label1_->labelfont(bold_font_);
  label1_->labelsize(size_);
  label1_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);

  label3_ = Make<Fl_Box>(kqbLabel3Place);
  label3_->label(kqbLabel3Caption);
  label3_->labelfont(font_);
  label3_->labelsize(size_);
  label3_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);

  meter_ = Make<TqbMeter>(kqbMeterPlace);
  meter_->labelfont(font_);
  meter_->labelsize(size_);
  meter_->hide();

  window_->end();
  // Equal least and greatest sizes keep the user from resizing the window, whose places are fixed
  // pixels.
  window_->size_range(kqbMainWidth, kqbMainHeight, kqbMainWidth, kqbMainHeight);
  int sx = 0, sy = 0, sw = 0, sh = 0;
  // Gives the screen under the mouse pointer; on one of 1920 x 1080 at 0, 0 the window goes to
  // 746, 423.
  Fl::screen_xywh(sx, sy, sw, sh);
  window_->position(sx + (sw - kqbMainWidth) / 2, sy + (sh - kqbMainHeight) / 2);
}

// Defined here, where the FLTK classes that the header only declares are complete, as unique_ptr
// needs to delete them. Members go in reverse order: the window with its child widgets first, then
// the glyphs they point to.
TqbFltkMainView::~TqbFltkMainView() = default;

void TqbFltkMainView::ChooseFont() {
  for (const FontCandidate& candidate : kFontCandidates) {
    Fl::set_font(kPlainSlot, candidate.plain);
    Fl::set_font(kBoldSlot, candidate.bold);
    for (const Fl_Fontsize size : kFontSizes) {
      if (TextsFit(kPlainSlot, kBoldSlot, size)) {
        font_ = kPlainSlot;
        bold_font_ = kBoldSlot;
        size_ = size;
        return;
      }
    }
  }
  // None fits (no such font on this machine): FLTK's own sans face, small.
  font_ = FL_HELVETICA;
  bold_font_ = FL_HELVETICA_BOLD;
  // The last size, 9, taken without measuring.
  size_ = kFontSizes[std::size(kFontSizes) - 1];
}

void TqbFltkMainView::Show() {
  window_->show();
  edit1_->take_focus();
}

bool TqbFltkMainView::Shown() const {
  // shown() stays set for a minimised window and is cleared by hide(), so minimising does not end
  // the program's loop, which runs until this is false.
  return window_->shown() != 0;
}

std::string TqbFltkMainView::EditText() const {
  return edit1_->value();
}

void TqbFltkMainView::SetEditText(const std::string& text) {
  // Setting the value from code does not run OnEdit, so the caller has to tell the form of the
  // change itself, as btnBrowseClick does.
  edit1_->value(text.c_str());
}

namespace {

void Enable(Fl_Widget* widget, bool enabled) {
  if (enabled) {
    widget->activate();
  } else {
    widget->deactivate();
  }
}

}  // namespace

void TqbFltkMainView::SetStartEnabled(bool enabled) {
  Enable(start_, enabled);
}

void TqbFltkMainView::SetBrowseEnabled(bool enabled) {
  Enable(browse_, enabled);
}

void TqbFltkMainView::SetEditEnabled(bool enabled) {
  Enable(edit1_, enabled);
}

void TqbFltkMainView::SetMeterVisible(bool visible) {
  if (visible) {
    meter_->show();
  } else {
    meter_->hide();
  }
}

void TqbFltkMainView::SetMeterPercent(int percent) {
  meter_->SetPercent(percent);
}

void TqbFltkMainView::ProcessMessages() {
  loop_.ProcessPendingEvery(kqbPumpInterval);
}

void TqbFltkMainView::Close() {
  // Does not ask CloseQuery: the form calls this once a run has ended, and hiding makes Shown
  // false, which ends the program's loop.
  window_->hide();
}

void TqbFltkMainView::OnEdit(Fl_Widget*, void* self) {
  auto* view = static_cast<TqbFltkMainView*>(self);
  // Null until Bind; events are dropped before then.
  if (view->form_ != nullptr) view->form_->Edit1Change();
}

void TqbFltkMainView::OnBrowse(Fl_Widget*, void* self) {
  auto* view = static_cast<TqbFltkMainView*>(self);
  if (view->form_ != nullptr) view->form_->btnBrowseClick();
}

void TqbFltkMainView::OnStart(Fl_Widget*, void* self) {
  auto* view = static_cast<TqbFltkMainView*>(self);
  if (view->form_ != nullptr) view->form_->btnStartClick();
}

void TqbFltkMainView::OnClose(Fl_Widget*, void* self) {
  auto* view = static_cast<TqbFltkMainView*>(self);
  // Without a form the window closes at once. When CloseQuery refuses during a run, the window
  // stays and the form calls Close after the run.
  if (view->form_ == nullptr || view->form_->CloseQuery()) view->window_->hide();
}
