/*
 * Checks the UI port that needs no display: answers are queued beforehand, each Show call takes
 * the next one of its own kind, and every call is recorded in order for later inspection. Once a
 * queue is empty, message boxes answer their default button, the open and login dialogs cancel,
 * and the server selection takes the first name. The tests also cover the scoped guards, which
 * install a port or set the busy cursor and put the earlier state back when they end.
 */
#include "platform/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui_port.h"

namespace {

platform::MessageBoxRequest Box(const std::string& text, platform::MessageButtons buttons) {
  platform::MessageBoxRequest box;
  box.text = text;
  box.buttons = buttons;
  return box;
}

// Two answers are queued for four boxes, so "three" and "four" fall back to the defaults, Yes and
// OK.
TEST(HeadlessUi, RecordsInOrderAndAnswersByScriptThenByDefault) {
  using platform::MessageAnswer;
  using platform::MessageButtons;
  platform::HeadlessUi ui;
  int shown = 0;
  // The callback runs while the box counts as shown, which lets a test act or look at that moment.
  ui.Script(MessageAnswer::kCancel, [&] { ++shown; });
  ui.Script(MessageAnswer::kNo);
  EXPECT_EQ(ui.ShowMessageBox(Box("one", MessageButtons::kOkCancel)), MessageAnswer::kCancel);
  EXPECT_EQ(shown, 1);
  ui.Beep();
  EXPECT_EQ(ui.ShowMessageBox(Box("two", MessageButtons::kYesNo)), MessageAnswer::kNo);
  EXPECT_EQ(ui.ShowMessageBox(Box("three", MessageButtons::kYesNo)), MessageAnswer::kYes);
  EXPECT_EQ(ui.ShowMessageBox(Box("four", MessageButtons::kOkCancel)), MessageAnswer::kOk);
  EXPECT_EQ(ui.ScriptLeft(), 0u);

  // Boxes and beeps share one record: "one", the beep, "two", "three", "four". The beep is
  // therefore at index 1 and "two" at index 2.
  ASSERT_EQ(ui.calls().size(), 5u);
  EXPECT_EQ(ui.calls()[1].type, platform::HeadlessUi::Call::Type::kBeep);
  EXPECT_EQ(ui.calls()[2].box.text, "two");
  EXPECT_EQ(ui.calls()[2].answer, MessageAnswer::kNo);
  EXPECT_EQ(ui.Boxes().size(), 4u);
  EXPECT_EQ(ui.BeepCount(), 1u);
  ui.Clear();
  EXPECT_TRUE(ui.calls().empty());
}

TEST(UiPort, ScopedInstallationRestoresThePreviousPort) {
  // Both ports are declared before the guards that install them, so they outlive the time they are
  // installed.
  platform::HeadlessUi outer;
  platform::HeadlessUi inner;
  platform::UiPort& fallback = platform::Ui();
  {
    platform::ScopedUi a(outer);
    {
      platform::ScopedUi b(inner);
      platform::Ui().Beep();
    }
    // The inner guard has ended, so these two beeps must reach the outer port; had it put back the
    // fallback instead, outer would count none.
    platform::Ui().Beep();
    platform::Ui().Beep();
  }
  // Addresses are compared, as the very same object must be back in place.
  EXPECT_EQ(&platform::Ui(), &fallback);
  EXPECT_EQ(inner.BeepCount(), 1u);
  EXPECT_EQ(outer.BeepCount(), 2u);
  // The default port never blocks: it answers the default button.
  EXPECT_EQ(platform::Ui().ShowMessageBox(Box("x", platform::MessageButtons::kYesNo)),
            platform::MessageAnswer::kYes);
}

TEST(HeadlessUi, OpenDialogsAnswerByTheirOwnScriptThenCancel) {
  platform::HeadlessUi ui;
  ui.Script(platform::MessageAnswer::kCancel);  // a box's answer is not a dialog's
  int shown = 0;
  ui.ScriptOpenDialog("/data/cards.qbd", [&] { ++shown; });
  // A nullopt scripts a cancel, which leaves the caller's string as it was.
  ui.ScriptOpenDialog(std::nullopt);
  platform::OpenDialogRequest dialog;
  dialog.filters.push_back({"Cardwise v3 (*.qbd)", "*.qbd"});
  dialog.file_name = "*.qbd";
  std::string chosen = "before";
  EXPECT_TRUE(ui.ShowOpenDialog(dialog, chosen));
  EXPECT_EQ(chosen, "/data/cards.qbd");
  EXPECT_EQ(shown, 1);
  chosen = "before";
  EXPECT_FALSE(ui.ShowOpenDialog(dialog, chosen));
  EXPECT_FALSE(ui.ShowOpenDialog(dialog, chosen));  // the script is used up: cancelled
  EXPECT_EQ(chosen, "before");
  // The one left is the box answer queued first: three open dialogs did not use it up.
  EXPECT_EQ(ui.ScriptLeft(), 1u);
  ASSERT_EQ(ui.Dialogs().size(), 3u);
  EXPECT_EQ(ui.Dialogs()[0].filters[0].pattern, "*.qbd");
  EXPECT_EQ(ui.calls()[0].chosen, std::optional<std::string>("/data/cards.qbd"));
  EXPECT_FALSE(ui.calls()[1].chosen.has_value());
}

TEST(HeadlessUi, LoginDialogClosesWithOkOnlyWhenBothFieldsHoldText) {
  using Type = platform::HeadlessUi::Call::Type;
  platform::HeadlessUi ui;
  // One dialog takes several entries: each refused OK beeps and moves on to the next, until both
  // fields hold text or a cancel comes.
  ui.ScriptLoginOk("", "secret");  // beep, stays open
  ui.ScriptLoginOk("ADMIN", "");   // beep, stays open
  ui.ScriptLoginOk("ADMIN", "secret");
  ui.ScriptLoginCancel();
  platform::LoginDialogRequest dialog;
  dialog.server_name = "SingleEXE";
  std::string user = "before";
  std::string password = "before";
  EXPECT_TRUE(ui.ShowLoginDialog(dialog, user, password));
  EXPECT_EQ(user, "ADMIN");
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(ui.BeepCount(), 2u);
  // Cancel leaves the texts alone; a used-up script cancels too.
  user = password = "kept";
  EXPECT_FALSE(ui.ShowLoginDialog(dialog, user, password));
  EXPECT_FALSE(ui.ShowLoginDialog(dialog, user, password));
  EXPECT_EQ(user, "kept");
  EXPECT_EQ(password, "kept");
  ASSERT_EQ(ui.LoginDialogs().size(), 3u);
  EXPECT_EQ(ui.LoginDialogs()[0].server_name, "SingleEXE");
  // Login, beep, beep, login, login. The dialog is recorded before its beeps, and its own entry at
  // index 0 still ends up with the accepted user name.
  ASSERT_EQ(ui.calls().size(), 5u);
  EXPECT_EQ(ui.calls()[0].type, Type::kLoginDialog);
  EXPECT_EQ(ui.calls()[0].answered, std::optional<std::string>("ADMIN"));
  EXPECT_EQ(ui.calls()[1].type, Type::kBeep);  // the beeps come while it is open
  EXPECT_FALSE(ui.calls()[3].answered.has_value());
}

TEST(HeadlessUi, PickServerDialogAnswersItsScriptThenTheFirstName) {
  platform::HeadlessUi ui;
  ui.ScriptPickServer("beta@2");
  ui.ScriptPickServer(std::nullopt);
  const std::vector<std::string> names = {"alpha@1", "beta@2"};
  std::string chosen;
  EXPECT_TRUE(ui.ShowPickServerDialog(names, chosen));
  EXPECT_EQ(chosen, "beta@2");
  chosen = "kept";
  EXPECT_FALSE(ui.ShowPickServerDialog(names, chosen));
  EXPECT_EQ(chosen, "kept");
  // Unlike the open and login dialogs, a used-up script does not cancel here: the first name is
  // taken and the call answers true.
  EXPECT_TRUE(ui.ShowPickServerDialog(names, chosen));
  EXPECT_EQ(chosen, "alpha@1");
  ASSERT_EQ(ui.PickServerDialogs().size(), 3u);
  EXPECT_EQ(ui.PickServerDialogs()[2], names);
  EXPECT_EQ(ui.ScriptLeft(), 0u);
}

TEST(HeadlessUi, BusyCursorGuardPutsTheStateBeforeItBack) {
  platform::HeadlessUi ui;
  // The cursor guards take no port, so this one has to be installed for their calls to reach it.
  platform::ScopedUi installed(ui);
  {
    platform::ScopedBusyCursor outer;
    EXPECT_TRUE(ui.Busy());
    {
      platform::ScopedBusyCursor inner;
      EXPECT_TRUE(ui.Busy());
    }
    EXPECT_TRUE(ui.Busy());  // the inner guard found it busy
  }
  EXPECT_FALSE(ui.Busy());
  // Each guard makes two calls, one when it starts and one when it ends, also where the state does
  // not change.
  EXPECT_EQ(ui.calls().size(), 4u);
  EXPECT_EQ(ui.calls()[0].type, platform::HeadlessUi::Call::Type::kBusyCursor);
}

TEST(UiPort, DefaultTitlesOfTheKinds) {
  using platform::MessageKind;
  EXPECT_EQ(platform::DefaultTitle(MessageKind::kError), "Error");
  EXPECT_EQ(platform::DefaultTitle(MessageKind::kInformation), "Information");
  EXPECT_EQ(platform::DefaultTitle(MessageKind::kWarning), "Warning");
  EXPECT_EQ(platform::DefaultTitle(MessageKind::kConfirmation), "Confirm");
  // A plain box has no title of its own kind, so the empty string leaves the choice to the port.
  EXPECT_EQ(platform::DefaultTitle(MessageKind::kPlain), "");
}

}  // namespace
