// The FLTK UI port under Xvfb: message boxes, the open dialog, the busy
// cursor.
#include "platform/fltk/fltk_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_File_Browser.H>
#include <FL/Fl_File_Input.H>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/platform/fltk/gui_support.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::MessageAnswer;
using platform::MessageButtons;
using platform::MessageKind;

// An empty caption leaves the title to the port: the cases below expect "Error" for an error box
// without one, but "Own Caption" once it is given.
platform::MessageBoxRequest Box(MessageKind kind, MessageButtons buttons, std::string text,
                                std::string caption = "") {
  platform::MessageBoxRequest box;
  box.kind = kind;
  box.buttons = buttons;
  box.text = std::move(text);
  box.caption = std::move(caption);
  return box;
}

// What a test saw of a message box while it was open.
struct SeenBox {
  std::string title;
  // Kept in the order FindAll meets them, so comparing the vectors also checks the order of the
  // buttons; the labels are a set because only their presence is asked for.
  std::vector<std::string> buttons;
  std::set<std::string> labels;
};

// Copies the texts out while the window is open, since the checks run after ShowMessageBox has
// returned. A null label must not reach std::string, so an untitled window gives "" and a box
// without a label is passed over.
SeenBox Look(Fl_Window* window) {
  SeenBox seen;
  seen.title = window->label() != nullptr ? window->label() : "";
  for (Fl_Button* b : FindAll<Fl_Button>(window)) seen.buttons.push_back(b->label());
  for (Fl_Box* b : FindAll<Fl_Box>(window)) {
    if (b->label() != nullptr) seen.labels.insert(b->label());
  }
  return seen;
}

TEST(FltkUi, MessageBoxesShowTheKindsTitleTheirButtonsAndAnswerTheChosenOne) {
  if (!OpenTestDisplay()) return;
  platform::FltkUi ui("Quillbase Test");
  const struct {
    platform::MessageBoxRequest box;
    const char* press;  // a button's label, or null for Escape
    std::string title;
    std::vector<std::string> buttons;
    // Escape answers Cancel where the box has that button, and OK where OK is the only one.
    MessageAnswer answer;
  } cases[] = {
      {Box(MessageKind::kError, MessageButtons::kOk, "Table does not exist."), "OK", "Error",
       {"OK"}, MessageAnswer::kOk},
      {Box(MessageKind::kInformation, MessageButtons::kOk, "Caf\xE9"), nullptr, "Information",
       {"OK"}, MessageAnswer::kOk},
      {Box(MessageKind::kWarning, MessageButtons::kOkCancel, "w"), nullptr, "Warning",
       {"OK", "Cancel"}, MessageAnswer::kCancel},
      {Box(MessageKind::kConfirmation, MessageButtons::kYesNo, "c"), "&No", "Confirm",
       {"&Yes", "&No"}, MessageAnswer::kNo},
      {Box(MessageKind::kPlain, MessageButtons::kOk, "p"), "OK", "Quillbase Test", {"OK"},
       MessageAnswer::kOk},
      {Box(MessageKind::kError, MessageButtons::kOk, "e", "Own Caption"), "OK", "Own Caption",
       {"OK"}, MessageAnswer::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    SeenBox seen;
    bool modal = false;
    // Must be set up before ShowMessageBox, which blocks: the timer then runs the step from inside
    // the box's own loop.
    ScriptedSteps steps({[&] {
      Fl_Window* box = Fl::modal();
      // A failed ASSERT leaves only this lambda, not the test; the flag set after it shows that
      // the step got this far.
      ASSERT_NE(box, nullptr);
      modal = true;
      seen = Look(box);
      if (c.press == nullptr) {
        box->do_callback();  // Escape or the close box
      } else {
        // Labels are compared byte for byte, so the shortcut mark belongs to the name: "&No" is
        // found, "No" would not be.
        FindLabel(box, c.press)->do_callback();
      }
    }});
    EXPECT_EQ(ui.ShowMessageBox(c.box), c.answer);
    EXPECT_TRUE(modal);
    EXPECT_EQ(seen.title, c.title);
    EXPECT_EQ(seen.buttons, c.buttons);
    // The request carries the single byte E9 and the label must hold the pair C3 A9, so this case
    // is checked against the converted text and not its own.
    if (c.box.text == "Caf\xE9") {
      EXPECT_EQ(seen.labels.count("Caf\xC3\xA9"), 1u);  // shown as UTF-8
    } else {
      EXPECT_EQ(seen.labels.count(c.box.text), 1u);
    }
  }
}

class FltkOpenDialog : public testing::Test {
 protected:
  FltkOpenDialog() {
    // Each temporary stream creates an empty file and closes it at once. Three names match "*.qbd"
    // in differing case, and d.txt is there to be filtered out.
    for (const char* name : {"a.qbd", "B.QBD", "c.Qbd", "d.txt"}) std::ofstream(dir_ + "/" + name);
  }

  platform::OpenDialogRequest Request() const {
    platform::OpenDialogRequest dialog;
    dialog.filters.push_back({"Cardwise v3 (*.qbd)", "*.qbd"});
    // The name field starts out with the pattern itself, which the cancel test relies on when it
    // presses OK without typing.
    dialog.file_name = "*.qbd";
    dialog.folder = dir_;
    return dialog;
  }

  qbtest::ScratchFolder scratch_{"qb_fltk_dialog"};
  // Must stay below scratch_: members are initialised in the order of declaration, and the
  // constructor's body already needs this path.
  const std::string dir_ = scratch_.string();
};

TEST_F(FltkOpenDialog, ListsTheFilesOfThePatternInAnyCaseAndAnswersTheChosenOne) {
  if (!OpenTestDisplay()) return;
  platform::FltkUi ui("Quillbase Test");
  std::set<std::string> listed;
  std::string filter;
  std::string first_name;
  // The step always ends the dialog: a check that fails inside it must
  // report, not leave the modal loop waiting for ever.
  ScriptedSteps steps({[&] {
    Fl_Window* window = Fl::modal();
    const auto browsers = FindAll<Fl_File_Browser>(window);
    const auto choices = FindAll<Fl_Choice>(window);
    const auto inputs = FindAll<Fl_File_Input>(window);
    EXPECT_EQ(browsers.size(), 1u);
    EXPECT_FALSE(choices.empty());
    EXPECT_EQ(inputs.size(), 1u);
    // Guards the [0] accesses below, and presses Cancel first so that ShowOpenDialog can return.
    if (browsers.size() != 1 || choices.empty() || inputs.size() != 1) {
      FindLabel(window, "Cancel")->do_callback();
      return;
    }
    // Lines of an FLTK browser count from 1, so size() itself is the last valid index.
    for (int i = 1; i <= browsers[0]->size(); ++i) listed.insert(browsers[0]->text(i));
    filter = choices[0]->text(choices[0]->value());
    first_name = inputs[0]->value();
    // The choice is made by typing a full path into the field, not by selecting a line of the
    // browser.
    inputs[0]->value((dir_ + "/B.QBD").c_str());
    FindLabel(window, "OK")->do_callback();
  }});
  std::string chosen = "before";
  EXPECT_TRUE(ui.ShowOpenDialog(Request(), chosen));
  EXPECT_EQ(chosen, dir_ + "/B.QBD");
  EXPECT_EQ(filter, "Cardwise v3 (*.qbd)");
  EXPECT_EQ(listed.count("a.qbd"), 1u);
  EXPECT_EQ(listed.count("B.QBD"), 1u);
  EXPECT_EQ(listed.count("c.Qbd"), 1u);
  EXPECT_EQ(listed.count("d.txt"), 0u);
  // Searched for, not compared, so the field may also hold a folder in front of the pattern.
  EXPECT_NE(first_name.find("*.qbd"), std::string::npos);
}

TEST_F(FltkOpenDialog, APatternIsNoFileAndACancelAnswersNothing) {
  if (!OpenTestDisplay()) return;
  platform::FltkUi ui("Quillbase Test");
  int shown_again = 0;
  // If OK accepted the bare pattern, the dialog would close, the second step would find no modal
  // window to run in, and shown_again would stay 0.
  ScriptedSteps steps({[&] { FindLabel(Fl::modal(), "OK")->do_callback(); },  // "*.qbd" as is
                       [&] {
                         if (Fl::modal() != nullptr) ++shown_again;
                         FindLabel(Fl::modal(), "Cancel")->do_callback();
                       }});
  std::string chosen = "before";
  EXPECT_FALSE(ui.ShowOpenDialog(Request(), chosen));
  EXPECT_EQ(shown_again, 1);
  // A cancelled dialog must leave the caller's string untouched, which the preset "before" makes
  // visible.
  EXPECT_EQ(chosen, "before");
  EXPECT_TRUE(steps.Done());
}

// The state is a flag, not a count: after two calls with true, a single false ends it, and the
// second false already finds it off.
TEST(FltkUi, TheBusyCursorAnswersTheStateBeforeIt) {
  if (!OpenTestDisplay()) return;
  platform::FltkUi ui("Quillbase Test");
  Fl_Window window(100, 100);
  window.show();
  EXPECT_FALSE(ui.SetBusyCursor(true));
  EXPECT_TRUE(ui.SetBusyCursor(true));
  EXPECT_TRUE(ui.SetBusyCursor(false));
  EXPECT_FALSE(ui.SetBusyCursor(false));
  window.hide();
}

TEST(FltkUi, FilterTextNamesEachPatternOnce) {
  using platform::ChooserFilterText;
  // This description already contains its pattern, so nothing is added. "Tables" lacks it and
  // becomes "Tables (*.qbd)"; a tab separates the entries.
  EXPECT_EQ(ChooserFilterText({{"Cardwise v3 (*.qbd)", "*.qbd"}}), "Cardwise v3 (*.qbd)");
  EXPECT_EQ(ChooserFilterText({{"Tables", "*.qbd"}, {"All", "*"}}), "Tables (*.qbd)\tAll (*)");
}

}  // namespace
