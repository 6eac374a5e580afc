// The FLTK login and server selection dialogs under Xvfb: their measures,
// texts that fit, the masked password, and OK only with both fields. Every
// scripted step closes the dialog it looked at, also after a failed check.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Secret_Input.H>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fltk/fltk_ui.h"
#include "tests/platform/fltk/gui_support.h"

// FLTK's drawing header brings in Xlib's macros, which clash with the test
// framework's names: it comes last, and the one that bites is undone.
#include <FL/fl_draw.H>
#undef None

namespace {

using platform::FormRect;

void ExpectAt(const Fl_Widget* widget, const FormRect& r, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->x(), r.x);
  EXPECT_EQ(widget->y(), r.y);
  EXPECT_EQ(widget->w(), r.w);
  EXPECT_EQ(widget->h(), r.h);
}

// True when |widget|'s label, in its own font, fits inside it.
testing::AssertionResult LabelFits(const Fl_Widget* widget) {
  fl_font(widget->labelfont(), widget->labelsize());
  int w = 0;
  int h = 0;
  fl_measure(widget->label(), w, h, 0);
  if (w <= widget->w() && h <= widget->h()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << widget->label() << "\" needs " << w << " x " << h
                                     << ", has " << widget->w() << " x " << widget->h();
}

// The input that is exactly of class Fl_Input (the secret one derives from it).
Fl_Input* PlainInput(Fl_Window* window) {
  for (Fl_Input* input : FindAll<Fl_Input>(window)) {
    if (dynamic_cast<Fl_Secret_Input*>(input) == nullptr) return input;
  }
  return nullptr;
}

TEST(FltkLoginDialog, FormMeasuresAndTextsThatFit) {
  if (!OpenTestDisplay()) return;
  platform::FltkUi ui("Quillbase Test");
  bool looked = false;
  ScriptedSteps steps({[&] {
    Fl_Window* window = Fl::modal();
    if (window == nullptr) return;
    looked = true;
    EXPECT_STREQ(window->label(), "Quillbase Server Login");
    EXPECT_EQ(window->w(), platform::kLoginWidth);
    EXPECT_EQ(window->h(), platform::kLoginHeight);
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_xywh(sx, sy, sw, sh);
    EXPECT_NEAR(window->x(), sx + (sw - window->w()) / 2, 1);  // centred
    EXPECT_NEAR(window->y(), sy + (sh - window->h()) / 2, 1);
    ExpectAt(FindLabel(window, "Server Name: "), platform::kLoginServerLabel, "server label");
    ExpectAt(FindLabel(window, "User Name: "), platform::kLoginUserLabel, "user label");
    ExpectAt(FindLabel(window, "Password: "), platform::kLoginPasswordLabel, "password label");
    ExpectAt(FindLabel(window, "SingleEXE"), platform::kLoginServerName, "server name");
    ExpectAt(FindLabel(window, "OK"), platform::kLoginOk, "OK");
    ExpectAt(FindLabel(window, "Cancel"), platform::kLoginCancel, "Cancel");
    ExpectAt(PlainInput(window), platform::kLoginUserName, "user name field");
    const auto secret = FindAll<Fl_Secret_Input>(window);
    EXPECT_EQ(secret.size(), 1u);
    if (!secret.empty()) {
      ExpectAt(secret[0], platform::kLoginPassword, "password field");
      EXPECT_EQ(secret[0]->input_type(), FL_SECRET_INPUT);  // masked
    }
    for (const char* text : {"Server Name: ", "User Name: ", "Password: ", "OK", "Cancel"}) {
      EXPECT_TRUE(LabelFits(FindLabel(window, text)));
    }
    // The fields come first in the tab order, the user name with the focus.
    EXPECT_EQ(Fl::focus(), PlainInput(window));
    FindLabel(window, "Cancel")->do_callback();
  }});
  platform::LoginDialogRequest dialog;
  dialog.server_name = "SingleEXE";
  std::string user = "kept";
  std::string password = "kept";
  EXPECT_FALSE(ui.ShowLoginDialog(dialog, user, password));
  EXPECT_TRUE(looked);
  EXPECT_EQ(user, "kept");
  EXPECT_EQ(password, "kept");
}

TEST(FltkLoginDialog, OkClosesOnlyWithBothFieldsAndEscapeCancels) {
  if (!OpenTestDisplay()) return;
  platform::FltkUi ui("Quillbase Test");
  std::vector<bool> open_after_ok;
  std::vector<const Fl_Widget*> focus_after_ok;
  Fl_Input* user_field = nullptr;
  Fl_Input* password_field = nullptr;
  const auto press_ok = [&] {
    Fl_Window* window = Fl::modal();
    if (window == nullptr) return;
    user_field = PlainInput(window);
    password_field = FindAll<Fl_Secret_Input>(window).front();
    FindLabel(window, "OK")->do_callback();
    open_after_ok.push_back(window->shown());
    focus_after_ok.push_back(Fl::focus());
  };
  ScriptedSteps steps({press_ok,  // both empty: the user name gets the focus
                       [&] {
                         user_field->value("ADMIN");
                         press_ok();  // the password is empty: it gets the focus
                       },
                       [&] {
                         password_field->value(
                             "s\xC3\xA9"
                             "cret");  // typed as UTF-8
                         press_ok();
                       }});
  platform::LoginDialogRequest dialog;
  std::string user;
  std::string password;
  EXPECT_TRUE(ui.ShowLoginDialog(dialog, user, password));
  EXPECT_EQ(user, "ADMIN");
  EXPECT_EQ(password,
            "s\xE9"
            "cret");  // handed back as ANSI
  ASSERT_EQ(open_after_ok.size(), 3u);
  EXPECT_TRUE(open_after_ok[0]);
  EXPECT_TRUE(open_after_ok[1]);
  EXPECT_FALSE(open_after_ok[2]);
  EXPECT_EQ(focus_after_ok[0], user_field);
  EXPECT_EQ(focus_after_ok[1], password_field);

  // The texts given come back in the fields; Escape (the window's own
  // callback) cancels.
  std::string shown_user;
  ScriptedSteps cancel({[&] {
    Fl_Window* window = Fl::modal();
    if (window == nullptr) return;
    shown_user = PlainInput(window)->value();
    window->do_callback();
  }});
  dialog.user_name = "ADMIN";
  EXPECT_FALSE(ui.ShowLoginDialog(dialog, user, password));
  EXPECT_EQ(shown_user, "ADMIN");
}

TEST(FltkPickServerDialog, MeasuresAndTheChoiceTaken) {
  if (!OpenTestDisplay()) return;
  platform::FltkUi ui("Quillbase Test");
  std::vector<std::string> shown;
  bool open_after_close_box = false;
  ScriptedSteps steps({[&] {
    Fl_Window* window = Fl::modal();
    if (window == nullptr) return;
    EXPECT_STREQ(window->label(), "Quillbase Server Selection");
    EXPECT_EQ(window->w(), platform::kPickWidth);
    EXPECT_EQ(window->h(), platform::kPickHeight);
    ExpectAt(FindLabel(window, "Login to:"), platform::kPickLabel, "label");
    EXPECT_TRUE(LabelFits(FindLabel(window, "Login to:")));
    ExpectAt(FindLabel(window, "OK"), platform::kPickOk, "OK");
    const auto choices = FindAll<Fl_Choice>(window);
    EXPECT_EQ(choices.size(), 1u);
    if (choices.empty()) return FindLabel(window, "OK")->do_callback();
    ExpectAt(choices[0], platform::kPickNames, "names");
    EXPECT_EQ(choices[0]->value(), 0);  // the first one selected
    for (int i = 0; i < choices[0]->size() - 1; ++i) shown.push_back(choices[0]->text(i));
    // No border icons: the close box and Escape do nothing.
    window->do_callback();
    open_after_close_box = window->shown();
    choices[0]->value(1);
    FindLabel(window, "OK")->do_callback();
  }});
  std::string chosen;
  EXPECT_TRUE(ui.ShowPickServerDialog({"alpha@1", "b&eta/2"}, chosen));
  EXPECT_EQ(chosen, "b&eta/2");
  EXPECT_TRUE(open_after_close_box);
  // Each name is one entry, its '&' doubled for the label drawing.
  EXPECT_EQ(shown, (std::vector<std::string>{"alpha@@1", "b&&eta/2"}));
}

}  // namespace
