#include "platform/headless_ui.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ui_port.h"

namespace {

platform::MessageBoxRequest Box(const std::string& text, platform::MessageButtons buttons) {
  platform::MessageBoxRequest box;
  box.text = text;
  box.buttons = buttons;
  return box;
}

TEST(HeadlessUi, RecordsInOrderAndAnswersByScriptThenByDefault) {
  using platform::MessageAnswer;
  using platform::MessageButtons;
  platform::HeadlessUi ui;
  int shown = 0;
  ui.Script(MessageAnswer::kCancel, [&] { ++shown; });
  ui.Script(MessageAnswer::kNo);
  EXPECT_EQ(ui.ShowMessageBox(Box("one", MessageButtons::kOkCancel)), MessageAnswer::kCancel);
  EXPECT_EQ(shown, 1);
  ui.Beep();
  EXPECT_EQ(ui.ShowMessageBox(Box("two", MessageButtons::kYesNo)), MessageAnswer::kNo);
  EXPECT_EQ(ui.ShowMessageBox(Box("three", MessageButtons::kYesNo)), MessageAnswer::kYes);
  EXPECT_EQ(ui.ShowMessageBox(Box("four", MessageButtons::kOkCancel)), MessageAnswer::kOk);
  EXPECT_EQ(ui.ScriptLeft(), 0u);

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
  platform::HeadlessUi outer;
  platform::HeadlessUi inner;
  platform::UiPort& fallback = platform::Ui();
  {
    platform::ScopedUi a(outer);
    {
      platform::ScopedUi b(inner);
      platform::Ui().Beep();
    }
    platform::Ui().Beep();
    platform::Ui().Beep();
  }
  EXPECT_EQ(&platform::Ui(), &fallback);
  EXPECT_EQ(inner.BeepCount(), 1u);
  EXPECT_EQ(outer.BeepCount(), 2u);
  // The default port never blocks: it answers the default button.
  EXPECT_EQ(platform::Ui().ShowMessageBox(Box("x", platform::MessageButtons::kYesNo)),
            platform::MessageAnswer::kYes);
}

}  // namespace
