// The utility's main window under Xvfb: its geometry and fonts, the meter's
// pixels, Start's rules through the real widgets, the controls during a run,
// a run over a real table through the whole stack, and screenshots kept in
// the build folder.
#include "utility/fltk/main_window.h"

// The test framework comes before FLTK's image surface, which brings in
// Xlib's macros.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Image_Surface.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Multiline_Output.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dataset/entry_points.h"
#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/code_pages.h"
#include "platform/fltk/fltk_loop.h"
#include "platform/headless_ui.h"
#include "platform/ticks.h"
#include "platform/window_messages.h"
#include "tests/client/client_server_fixture.h"
#include "tests/dataset/fake/fake_entry_points.h"
#include "tests/dataset/fixture_entry_points.h"
#include "tests/platform/fltk/gui_support.h"
#include "tests/support/cards_table.h"
#include "tests/support/scratch_folder.h"
#include "tests/utility/table_files.h"
#include "utility/conversion_run.h"
#include "utility/main_form.h"
#include "utility/safety_copy.h"

namespace {

namespace fs = std::filesystem;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// A picture of |widget| (w x h pixels) drawn off the screen. A window is
// drawn as its ground and its visible children (FLTK 1.3 leaks a clip region
// when it draws a whole top-level window into an image).
class Picture {
 public:
  explicit Picture(Fl_Widget& widget) : w_(widget.w()), h_(widget.h()) {
    Fl_Image_Surface surface(w_, h_);
    surface.set_current();
    Fl_Window* window = widget.as_window();
    fl_color(window != nullptr ? window->color() : FL_WHITE);
    fl_rectf(0, 0, w_, h_);
    if (window == nullptr) {
      surface.draw(&widget, 0, 0);
    } else {
      for (int i = 0; i < window->children(); ++i) {
        Fl_Widget* child = window->child(i);
        if (child->visible()) surface.draw(child, child->x(), child->y());
      }
    }
    std::unique_ptr<Fl_RGB_Image> image(surface.image());
    Fl_Display_Device::display_device()->set_current();
    depth_ = image->d();
    const auto* data = reinterpret_cast<const unsigned char*>(image->data()[0]);
    const int line = image->ld() != 0 ? image->ld() : w_ * depth_;
    pixels_.resize(static_cast<size_t>(w_) * h_ * 3);
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        const unsigned char* p = data + y * line + x * depth_;
        unsigned char* q = &pixels_[(static_cast<size_t>(y) * w_ + x) * 3];
        q[0] = p[0];
        q[1] = depth_ >= 3 ? p[1] : p[0];
        q[2] = depth_ >= 3 ? p[2] : p[0];
      }
    }
  }

  int w() const { return w_; }
  int h() const { return h_; }
  Rgb At(int x, int y) const {
    const unsigned char* q = &pixels_[(static_cast<size_t>(y) * w_ + x) * 3];
    return Rgb{q[0], q[1], q[2]};
  }
  // Pixels of |colour| in the rectangle [x0, x1) x [y0, y1).
  int Count(Rgb colour, int x0, int y0, int x1, int y1) const {
    return CountIf([colour](Rgb p) { return p == colour; }, x0, y0, x1, y1);
  }
  template <class P>
  int CountIf(P pred, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += pred(At(x, y)) ? 1 : 0;
    }
    return n;
  }
  // Writes the picture as an 8-bit RGB PNG.
  bool WritePng(const std::string& path) const {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      std::fclose(file);
      return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, w_, h_, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h_; ++y) {
      png_write_row(png, const_cast<png_bytep>(&pixels_[static_cast<size_t>(y) * w_ * 3]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
  }

 private:
  int w_;
  int h_;
  int depth_ = 3;
  std::vector<unsigned char> pixels_;
};

constexpr Rgb kNavy{0, 0, 128};
constexpr Rgb kGrey{128, 128, 128};

// A pixel of the yellow text: the glyphs are drawn smoothed, so their
// pixels lie between yellow and the ground.
bool Yellowish(Rgb p) {
  return p.r >= 160 && p.g >= 160 && p.b <= 90;
}

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!OpenTestDisplay()) GTEST_SKIP() << "no display";
    FakeEngine::Instance().Reset();
    platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
    path_ = dir_ + "/cards.qbd";
    qbtest::PutFile(path_, qbtest::TableFileBytes(1, 1));  // a table file to copy
    loop_ = std::make_unique<platform::FltkMessageLoop>();
    view_ = std::make_unique<TqbFltkMainView>(*loop_);
    form_ = std::make_unique<TForm1>(*view_, table_);
    view_->Bind(*form_);
    view_->Show();
    Fl::flush();
  }
  void TearDown() override {
    form_.reset();
    view_.reset();
    loop_.reset();
    platform::SetOemCodePageForTesting(std::nullopt);
  }

  // Types |text| into Edit1 as a user would (its change event).
  void Type(const std::string& text) {
    view_->Edit1().value(text.c_str());
    view_->Edit1().do_callback();
  }

  platform::HeadlessUi ui_;
  platform::ScopedUi ui_installed_{ui_};
  TSession session_{FakeEntryPoints()};
  TTable table_{session_};
  std::unique_ptr<platform::FltkMessageLoop> loop_;
  std::unique_ptr<TqbFltkMainView> view_;
  std::unique_ptr<TForm1> form_;
  qbtest::ScratchFolder scratch_{"qb_main_window"};
  const std::string dir_ = scratch_.string();
  std::string path_;
};

void ExpectPlace(const Fl_Widget& widget, const TqbPlace& place, const char* name) {
  EXPECT_EQ(widget.x(), place.x) << name;
  EXPECT_EQ(widget.y(), place.y) << name;
  EXPECT_EQ(widget.w(), place.w) << name;
  EXPECT_EQ(widget.h(), place.h) << name;
}

TEST_F(MainWindowTest, ControlsStandAtTheirPlacesInAFixedCentredWindow) {
  Fl_Double_Window& window = view_->Window();
  EXPECT_EQ(window.w(), 427);
  EXPECT_EQ(window.h(), 233);
  EXPECT_STREQ(window.label(), "Cardwise Version 4, Database Preparation Utility");
  EXPECT_EQ(window.resizable(), nullptr);
  int sx = 0, sy = 0, sw = 0, sh = 0;
  Fl::screen_xywh(sx, sy, sw, sh);
  EXPECT_NEAR(window.x(), sx + (sw - 427) / 2, 1);
  EXPECT_NEAR(window.y(), sy + (sh - 233) / 2, 1);
  EXPECT_EQ(window.color(), kqbSilverColor);

  ExpectPlace(view_->Memo1(), kqbMemo1Place, "Memo1");
  ExpectPlace(view_->Label1(), kqbLabel1Place, "Label1");
  ExpectPlace(view_->Label3(), kqbLabel3Place, "Label3");
  ExpectPlace(view_->Edit1(), kqbEdit1Place, "Edit1");
  ExpectPlace(view_->Browse(), kqbBrowsePlace, "btnBrowse");
  ExpectPlace(view_->Start(), kqbStartPlace, "btnStart");
  ExpectPlace(view_->Meter(), kqbMeterPlace, "StatusBar");

  EXPECT_STREQ(view_->Label1().label(), "Cardwise Version 3 Database File");
  EXPECT_STREQ(view_->Label3().label(),
               "Click on Start to begin the Database Modification process.");
  EXPECT_STREQ(view_->Browse().label(), "&Browse");
  EXPECT_STREQ(view_->Start().label(), "Start");
  EXPECT_EQ(std::string(view_->Memo1().value()),
            std::string(kqbMemoLines[0]) + "\n" + kqbMemoLines[1] + "\n" + kqbMemoLines[2] +
                "\n" + kqbMemoLines[3]);
  int attributes = 0;
  Fl::get_font_name(view_->Label1().labelfont(), &attributes);
  EXPECT_NE(attributes & FL_BOLD, 0);  // Label1 is bold
  Fl::get_font_name(view_->TextFont(), &attributes);
  EXPECT_EQ(attributes & FL_BOLD, 0);

  // As the window opens: Start disabled, the meter hidden, Edit1 focused.
  EXPECT_FALSE(view_->Start().active());
  EXPECT_TRUE(view_->Browse().active());
  EXPECT_TRUE(view_->Edit1().active());
  EXPECT_FALSE(view_->Meter().visible());
  EXPECT_EQ(Fl::focus(), &view_->Edit1());
  EXPECT_FALSE(view_->Memo1().visible_focus());
}

TEST_F(MainWindowTest, EveryTextFitsItsControl) {
  // The memo's lines, in the memo's font, inside its frame and margins.
  fl_font(view_->Memo1().textfont(), view_->Memo1().textsize());
  const int memo_inner = kqbMemo1Place.w - Fl::box_dw(view_->Memo1().box()) - 6;
  for (const char* line : kqbMemoLines) EXPECT_LE(fl_width(line), memo_inner) << line;
  EXPECT_LE(4 * fl_height(), kqbMemo1Place.h - Fl::box_dh(view_->Memo1().box()));

  for (Fl_Box* label : {&view_->Label1(), &view_->Label3()}) {
    fl_font(label->labelfont(), label->labelsize());
    EXPECT_LE(fl_width(label->label()), label->w()) << label->label();
    EXPECT_LE(fl_height(), label->h()) << label->label();
  }
  for (Fl_Button* button : {&view_->Browse(), &view_->Start()}) {
    fl_font(button->labelfont(), button->labelsize());
    const std::string text = button == &view_->Browse() ? "Browse" : "Start";
    const int glyph = button->image() != nullptr ? button->image()->w() : 0;
    EXPECT_LE(fl_width(text.c_str()) + glyph + 2, button->w() - Fl::box_dw(button->box()))
        << text;
  }
  fl_font(view_->Edit1().textfont(), view_->Edit1().textsize());
  EXPECT_LE(fl_height(), view_->Edit1().h() - Fl::box_dh(view_->Edit1().box()));

  // DejaVu Sans at 11 px would not fit the memo's first line.
  Fl::set_font(FL_FREE_FONT + 5, " DejaVu Sans");
  fl_font(FL_FREE_FONT + 5, 11);
  EXPECT_GT(fl_width(kqbMemoLines[0]), memo_inner);
}

TEST_F(MainWindowTest, TheMeterShowsItsShareInNavyOverGreyWithTheTextInYellow) {
  TqbMeter& meter = view_->Meter();
  meter.show();
  const int inner = meter.w() - 2;
  const int mid_y = meter.h() / 2;
  for (const int percent : {0, 50, 100}) {
    SCOPED_TRACE(percent);
    view_->SetMeterPercent(percent);
    const Picture picture(meter);
    const int used = TqbMeter::UsedWidth(inner, percent);
    EXPECT_EQ(used, inner * percent / 100);
    // Away from the centred text: navy left of the share, grey right of it.
    if (used > 4) {
      EXPECT_EQ(picture.At(3, mid_y), kNavy);
      EXPECT_EQ(picture.At(used - 2, 3), kNavy);
    }
    if (used < inner - 4) {
      EXPECT_EQ(picture.At(used + 3, 3), kGrey);
      EXPECT_EQ(picture.At(meter.w() - 4, mid_y), kGrey);
    }
    // No navy right of the share, no grey left of it, along the top row.
    EXPECT_EQ(picture.Count(kNavy, 1 + used, 1, meter.w() - 1, 2), 0);
    EXPECT_EQ(picture.Count(kGrey, 1, 1, 1 + used, 2), 0);
    // "n%" in yellow, in the middle third only; the single dark border.
    EXPECT_GT(picture.CountIf(Yellowish, meter.w() / 3, 1, 2 * meter.w() / 3, meter.h() - 1), 10);
    EXPECT_EQ(picture.CountIf(Yellowish, 0, 0, meter.w() / 3, meter.h()), 0);
    EXPECT_EQ(picture.CountIf(Yellowish, 2 * meter.w() / 3, 0, meter.w(), meter.h()), 0);
    EXPECT_NE(picture.At(0, mid_y), kNavy);
    EXPECT_NE(picture.At(0, mid_y), kGrey);
  }
}

TEST_F(MainWindowTest, StartFollowsWhatIsTypedIntoEdit1) {
  std::ofstream(dir_ + "/NOTES.TXT") << "x";
  const struct {
    std::string text;
    bool enabled;
  } cases[] = {
      {path_, true},
      {dir_ + "/CARDS.QBD", true},
      {dir_ + "/missing.qbd", false},
      {dir_ + "/NOTES.TXT", false},
      {dir_, false},
      {"", false},
  };
  for (const auto& c : cases) {
    Type(c.text);
    EXPECT_EQ(view_->Start().active() != 0, c.enabled) << c.text;
  }
}

TEST_F(MainWindowTest, DuringARunTheControlsAreDisabledAndTheWindowWaitsForItsEnd) {
  FakeEngine::Instance().AddRecord("Caf\x82", "memo");
  FakeEngine::Instance().AddRecord("b\x82", std::nullopt);  // each record changes: two posts
  Type(path_);
  ASSERT_TRUE(view_->Start().active());
  int checked = 0;
  FakeEngine::Instance().on_call = [&](const std::string& call) {
    if (call != "DbiModifyRecord(free)") return;
    ++checked;
    EXPECT_FALSE(view_->Start().active());
    EXPECT_FALSE(view_->Browse().active());
    EXPECT_FALSE(view_->Edit1().active());
    EXPECT_TRUE(view_->Meter().visible());
    view_->Start().do_callback();   // no second run
    view_->Window().do_callback();  // close box or Escape: waits for the end
    EXPECT_TRUE(view_->Shown());
  };
  bool shown_at_box = false;
  ui_.Script(platform::MessageAnswer::kOk, [&] { shown_at_box = view_->Shown(); });
  view_->Start().do_callback();
  EXPECT_EQ(checked, 2);
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].kind, platform::MessageKind::kInformation);
  EXPECT_TRUE(shown_at_box);
  EXPECT_FALSE(view_->Shown());  // closed once the run had ended
  EXPECT_FALSE(view_->Meter().visible());
  EXPECT_TRUE(view_->Start().active());
  EXPECT_EQ(FakeEngine::Instance().Text(0), "Caf\xE9");
}

// A run of 1000 records: the meter asks for a repaint only when its share
// changes (the records take it from the copy's share to 100: once per
// percent, not once per record) and shows 100 % at the completion
// box; the window's messages are processed on the tick's budget, so a
// message posted mid-run waits until the interval has passed and is then
// served while the run goes on.
TEST_F(MainWindowTest, ARunRepaintsTheMeterPerShareAndPumpsOnABudget) {
  platform::TestClock clock;
  constexpr uint32_t kPing = 0x0400;
  // Each record changes (a byte above 127), so each is posted once.
  for (int i = 0; i < 1000; ++i) FakeEngine::Instance().AddRecord("a\x82", std::nullopt);
  Type(path_);
  int record = 0;
  std::vector<int> delivered_at;
  platform::Window window([&](const platform::Message& m) -> platform::LResult {
    if (m.message == kPing) delivered_at.push_back(record);
    return 0;
  });
  int repaints = 0;
  auto count_repaint = [&] {
    if (view_->Meter().damage() == 0) return;
    ++repaints;
    view_->Meter().clear_damage();
  };
  FakeEngine::Instance().on_call = [&](const std::string& call) {
    if (call != "DbiModifyRecord(free)") return;
    ++record;
    count_repaint();
    if (record == 300) platform::Post(window.id(), kPing, 0, 0);
    // Away from a change of share, whose repaint the pump would draw.
    if (record == 605) clock.Advance(kqbPumpInterval);
  };
  int percent_at_box = -1;
  ui_.Script(platform::MessageAnswer::kOk, [&] {
    count_repaint();
    percent_at_box = view_->Meter().Percent();
  });
  view_->Start().do_callback();
  EXPECT_EQ(record, 1000);
  EXPECT_EQ(repaints, 100 - kqbCopyMeterShare);
  EXPECT_EQ(percent_at_box, 100);
  EXPECT_EQ(delivered_at, (std::vector<int>{605}));
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].kind, platform::MessageKind::kInformation);
}

// The platform's file operations for the safety copy, with |on_piece| run
// after each piece of a copy (after the run's own work between pieces).
class WatchedCopyFiles : public TqbSafetyCopyFiles {
 public:
  int CopyFileBytes(platform::FileHandle source, platform::FileHandle target,
                    const platform::PieceDone& between) override {
    return TqbSafetyCopyFiles::CopyFileBytes(source, target, [&](int64_t copied) {
      if (between) between(copied);
      if (on_piece) on_piece();
    });
  }
  std::function<void()> on_piece;
};

// A table file of three pieces: while it is copied, the window's messages
// are served on the tick's budget, Start and the close box change nothing
// (the close waits for the run's end), and the meter moves through the
// copy's share before the records take it to 100.
TEST_F(MainWindowTest, WhileTheSafetyCopyIsMadeTheWindowAnswersAndTheMeterMoves) {
  platform::TestClock clock;
  constexpr uint32_t kPing = 0x0400;
  qbtest::PutFile(path_, qbtest::TableFileBytes(2600, 1));  // over 10 MB
  FakeEngine::Instance().AddRecord("Caf\x82", std::nullopt);
  WatchedCopyFiles files;
  TForm1 form(*view_, table_, files);
  view_->Bind(form);
  Type(path_);
  int pieces = 0;
  std::vector<int> delivered_at;
  platform::Window window([&](const platform::Message& m) -> platform::LResult {
    if (m.message == kPing) delivered_at.push_back(pieces);
    return 0;
  });
  std::vector<int> percents;
  files.on_piece = [&] {
    ++pieces;
    percents.push_back(view_->Meter().Percent());
    EXPECT_FALSE(view_->Start().active());
    EXPECT_FALSE(view_->Browse().active());
    EXPECT_FALSE(view_->Edit1().active());
    EXPECT_TRUE(view_->Meter().visible());
    if (pieces == 1) {
      view_->Start().do_callback();   // no second run
      view_->Window().do_callback();  // waits for the end
      platform::Post(window.id(), kPing, 0, 0);
      clock.Advance(kqbPumpInterval);  // served at the next piece
    }
    if (pieces == 2) {
      const Picture picture(view_->Window());
      EXPECT_EQ(picture.At(4, 222), kNavy);
      EXPECT_EQ(picture.At(420, 222), kGrey);
      const std::string shot = std::string(QB_SCREENSHOT_DIR) + "/qbprepare_copying.png";
      EXPECT_TRUE(picture.WritePng(shot)) << shot;
    }
  };
  int percent_at_box = -1;
  ui_.Script(platform::MessageAnswer::kOk, [&] { percent_at_box = view_->Meter().Percent(); });
  view_->Start().do_callback();

  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(delivered_at, (std::vector<int>{1}));
  ASSERT_FALSE(percents.empty());
  EXPECT_GT(percents.front(), 0);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), kqbCopyMeterShare);
  EXPECT_EQ(percent_at_box, 100);
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].kind, platform::MessageKind::kInformation);
  EXPECT_EQ(FakeEngine::Instance().Text(0), "Caf\xE9");
  EXPECT_FALSE(view_->Shown());  // closed once the run had ended
  view_->Bind(*form_);
}

TEST_F(MainWindowTest, ScreenshotOfTheWindowMidRun) {
  Type(path_);
  view_->SetMeterVisible(true);
  view_->SetMeterPercent(50);
  Fl::flush();
  const Picture picture(view_->Window());
  ASSERT_EQ(picture.w(), 427);
  ASSERT_EQ(picture.h(), 233);
  // The window is silver, the memo white, the meter navy and grey.
  EXPECT_EQ(picture.At(5, 95), (Rgb{192, 192, 192}));
  EXPECT_EQ(picture.At(kqbMemo1Place.x + kqbMemo1Place.w - 6, kqbMemo1Place.y + 60),
            (Rgb{255, 255, 255}));
  EXPECT_EQ(picture.At(4, 222), kNavy);
  EXPECT_EQ(picture.At(420, 222), kGrey);
  const std::string path = std::string(QB_SCREENSHOT_DIR) + "/qbprepare_window.png";
  ASSERT_TRUE(picture.WritePng(path)) << path;
  EXPECT_GT(fs::file_size(path), 1000u);
}

// The real window over a table the server engine built, through the dataset
// layer, the client's entry points and the embedded server (no fake).
class RealTableWindowTest : public qbtest::ClientServerTest {
 protected:
  void SetUp() override {
    if (!OpenTestDisplay()) GTEST_SKIP() << "no display";
    platform::SetOemCodePageForTesting(platform::OemCodePage::k437);
  }
  void TearDown() override { platform::SetOemCodePageForTesting(std::nullopt); }
};

TEST_F(RealTableWindowTest, StartRunsOverARealTableToTheCompletionMessage) {
  qbtest::BuildCardsTable(qbtest::CardsShape::kFull, folder_.path(), "cards",
                          qbtest::FullCardContent());
  const std::string path = (folder_.path() / "cards.qbd").string();
  {
    TSession session(qbtest::FixtureEntryPoints());
    TTable table(session);
    platform::FltkMessageLoop loop;
    TqbFltkMainView view(loop);
    TForm1 form(view, table);
    view.Bind(form);
    view.Show();
    view.Edit1().value(path.c_str());
    view.Edit1().do_callback();
    ASSERT_TRUE(view.Start().active());
    Fl::flush();

    bool meter_at_box = false;
    bool start_at_box = true;
    std::unique_ptr<Picture> at_box;
    ui_.Script(platform::MessageAnswer::kOk, [&] {
      meter_at_box = view.Meter().visible() != 0;
      start_at_box = view.Start().active() != 0;
      at_box = std::make_unique<Picture>(view.Window());
    });
    view.Start().do_callback();

    ASSERT_EQ(ui_.Boxes().size(), 1u);
    EXPECT_EQ(ui_.Boxes()[0].kind, platform::MessageKind::kInformation);
    EXPECT_EQ(ui_.Boxes()[0].text, kqbCompletionMessage);
    EXPECT_TRUE(meter_at_box);
    EXPECT_FALSE(start_at_box);
    EXPECT_FALSE(view.Meter().visible());
    EXPECT_TRUE(view.Start().active());
    EXPECT_TRUE(view.Shown());

    // At the message the meter stood full: navy to its right end, "100%".
    ASSERT_NE(at_box, nullptr);
    EXPECT_EQ(at_box->At(4, 222), kNavy);
    EXPECT_EQ(at_box->At(420, 222), kNavy);
    EXPECT_EQ(at_box->Count(kGrey, 1, 213, 426, 214), 0);
    EXPECT_GT(at_box->CountIf(Yellowish, 142, 213, 285, 232), 10);
    const std::string shot = std::string(QB_SCREENSHOT_DIR) + "/qbprepare_real_run.png";
    ASSERT_TRUE(at_box->WritePng(shot)) << shot;
    EXPECT_GT(fs::file_size(shot), 1000u);
    session.Close();
  }
  // The table holds the ANSI forms (OEM 437 0x82 is e acute, 0xE9).
  const qbtest::StoredTable stored = qbtest::ReadStoredTable(folder_.path(), "cards");
  ASSERT_EQ(stored.records.size(), qbtest::FullCardContent().size());
  const std::string text(reinterpret_cast<const char*>(stored.records[6].data()));
  EXPECT_EQ(text, "Caf\xE9");
}

}  // namespace
