// The settings store that stands in for the registry.
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/random_source.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

// Points the store at a file in a scratch folder through QB_SETTINGS_FILE, so that the tests do
// not touch the user's own settings.
class SettingsStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The folder "sub" is not made here: a test that opens a key with create also checks that the
    // store makes the missing folder.
    file_ = (dir_ / "sub" / "Quillbase.ini").string();
    ::setenv("QB_SETTINGS_FILE", file_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QB_SETTINGS_FILE"); }
  // Reads the file past the store, so a test sees the exact bytes on disk. A file that cannot be
  // opened gives an empty string.
  std::string FileText() const {
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The stream is a temporary, so the text is flushed and the file closed before the store looks
  // at it.
  void WriteFile(const std::string& text) const {
    fs::create_directories(fs::path(file_).parent_path());
    std::ofstream(file_) << text;
  }

  // Must stay declared before dir_, which is initialised from its path; members are built in the
  // order of declaration.
  qbtest::ScratchFolder scratch_{"qb_settings"};
  const fs::path dir_ = scratch_.path();
  std::string file_;
};

constexpr const char* kClientKey = "\\Software\\Brackwater\\Quillbase\\Client Configuration";

TEST_F(SettingsStoreTest, TheFileComesFromTheEnvironment) {
  // The path is worked out anew on each call: QB_SETTINGS_FILE comes first, then XDG_CONFIG_HOME,
  // then .config under HOME.
  EXPECT_EQ(platform::SettingsFilePath(), file_);
  ::unsetenv("QB_SETTINGS_FILE");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(platform::SettingsFilePath(), "/cfg/Brackwater/Quillbase.ini");
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(platform::SettingsFilePath(), std::string(home) + "/.config/Brackwater/Quillbase.ini");
  }
}

TEST_F(SettingsStoreTest, OpeningWithCreateMakesTheFileAndTheKey) {
  platform::SettingsKey missing;
  // Without create, a missing key is only reported and no file appears.
  EXPECT_FALSE(missing.Open(kClientKey, false));
  EXPECT_FALSE(fs::exists(file_));

  platform::SettingsKey key;
  ASSERT_TRUE(key.Open(kClientKey, true));
  // The leading backslash of kClientKey is dropped, both in Path() and in the section header on
  // disk.
  EXPECT_EQ(key.Path(), "Software\\Brackwater\\Quillbase\\Client Configuration");
  EXPECT_EQ(FileText(), "[Software\\Brackwater\\Quillbase\\Client Configuration]\n");
  EXPECT_FALSE(key.ReadString("ServerName").has_value());

  // The parent keys exist through their child; a second open creates nothing new.
  platform::SettingsKey parent;
  // Only the section of the child is in the file, yet its parent opens. The slash here separates
  // like the backslash.
  EXPECT_TRUE(parent.Open("Software/Brackwater", false));
  ASSERT_TRUE(key.Open(kClientKey, true));
  EXPECT_EQ(FileText(), "[Software\\Brackwater\\Quillbase\\Client Configuration]\n");
}

TEST_F(SettingsStoreTest, ValuesAreWrittenReadAndReplacedWithoutCase) {
  platform::SettingsKey key;
  ASSERT_TRUE(key.Open(kClientKey, true));
  ASSERT_TRUE(key.WriteString("ServerName", "Main Server"));
  ASSERT_TRUE(key.WriteString("Protocol", "TCP/IP"));
  // Same name in another case: it replaces the first line in place and brings its own spelling
  // along. The line becomes "SERVERNAME=a=b", so reading must split at the first '=' to give back
  // "a=b".
  ASSERT_TRUE(key.WriteString("SERVERNAME", "a=b"));

  platform::SettingsKey again;
  ASSERT_TRUE(again.Open("software\\BRACKWATER\\quillbase\\client configuration", false));
  EXPECT_EQ(again.ReadString("servername"), "a=b");
  EXPECT_EQ(again.ReadString("Protocol"), "TCP/IP");
  EXPECT_EQ(FileText(),
            "[Software\\Brackwater\\Quillbase\\Client Configuration]\n"
            "SERVERNAME=a=b\nProtocol=TCP/IP\n");
}

TEST_F(SettingsStoreTest, RefusedNamesAndValuesLeaveTheFileAlone) {
  platform::SettingsKey key;
  ASSERT_TRUE(key.Open(kClientKey, true));
  const std::string before = FileText();
  // Each pair would break the format of one "name=value" per line: an empty name, one holding '=',
  // one that starts like a section or a comment, or a value with a line break or a NUL. The
  // explicit length 5 keeps the NUL inside the last value.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"", "x"}, {"a=b", "x"}, {"[x", "x"}, {";c", "x"}, {"n", "two\nlines"},
           {"n", "cr\r"}, {"n", std::string("nul\0x", 5)}}) {
    EXPECT_FALSE(key.WriteString(name, value)) << name;
  }
  EXPECT_EQ(FileText(), before);
  // A key that was never opened refuses writes and reads as empty.
  platform::SettingsKey closed;
  EXPECT_FALSE(closed.WriteString("n", "v"));
  EXPECT_FALSE(closed.ReadString("n").has_value());
}

TEST_F(SettingsStoreTest, SubkeysAreListedOnceInFileOrderAndCommentsSurvive) {
  // "Deep" has no section of its own and exists only through "Deep\Below". "CARDS\Sub" names the
  // child "Cards" again in another case, and "Other" lies outside Aliases.
  WriteFile(
      "; kept\n"
      "[Software\\Brackwater\\Quillbase\\Aliases\\Cards]\n"
      "PhysicalName=/data/cards\n"
      "# also kept\n"
      "[Software\\Brackwater\\Quillbase\\Aliases\\Deep\\Below]\n"
      "[Software\\Brackwater\\Quillbase\\Aliases\\CARDS\\Sub]\n"
      "[Software\\Brackwater\\Quillbase\\Other]\r\n");
  platform::SettingsKey aliases;
  ASSERT_TRUE(aliases.Open("\\Software\\Brackwater\\Quillbase\\Aliases", false));
  // The spelling met first is the one listed, hence "Cards" and not "CARDS".
  EXPECT_EQ(aliases.SubkeyNames(), (std::vector<std::string>{"Cards", "Deep"}));

  platform::SettingsKey cards;
  ASSERT_TRUE(cards.Open("\\Software\\Brackwater\\Quillbase\\Aliases\\cards", false));
  EXPECT_EQ(cards.ReadString("PhysicalName"), "/data/cards");
  ASSERT_TRUE(cards.WriteString("Description", "Card files"));
  const std::string text = FileText();
  EXPECT_NE(text.find("; kept\n"), std::string::npos);
  // The new value goes to the end of its section, after the comment and before the next header,
  // and the lines above it keep their order.
  EXPECT_NE(text.find("PhysicalName=/data/cards\n# also kept\nDescription=Card files\n"),
            std::string::npos);

  platform::SettingsKey missing;
  EXPECT_FALSE(missing.Open("\\Software\\Brackwater\\Quillbase\\Aliases\\Gone", false));
  EXPECT_TRUE(missing.SubkeyNames().empty());
}

TEST_F(SettingsStoreTest, AnUnwritableStoreCreatesNothingAndReadsEmpty) {
  // A file whose folder is a regular file cannot be written.
  std::ofstream(dir_ / "blocker") << "x";
  // A folder cannot be made below a regular file, so this fails even for a root user, whom
  // permission bits would not stop.
  const std::string file = (dir_ / "blocker" / "Quillbase.ini").string();
  ::setenv("QB_SETTINGS_FILE", file.c_str(), 1);
  platform::SettingsKey key;
  EXPECT_FALSE(key.Open(kClientKey, true));
  EXPECT_FALSE(key.ReadString("ServerName").has_value());
}

// Each draw of this source fills its buffer with one byte: 0, 1, 2, ...
uint8_t g_next_draw = 0;
// The counter goes up after each fill, so the first draw is all zero bytes and the second all
// ones. A test must set it to 0 before it relies on a name.
bool CountingSource(void* buffer, size_t count) {
  std::memset(buffer, g_next_draw++, count);
  return true;
}

// Nothing planted beside the store receives its text: a link to a file
// outside under the old predictable temporary name "<file>.tmp<pid>", and
// one under the very name that the first draw of the random source gives,
// stay as they are, and so does the file they point at; the write takes
// the next name drawn, and leaves no temporary file.
TEST_F(SettingsStoreTest, AWriteNeverGoesThroughALinkBesideTheStore) {
  const qbtest::ScratchFolder outside("qb_settings_outside");
  const fs::path victim = outside / "victim";
  std::ofstream(victim) << "outside bytes\n";
  const fs::path folder = fs::path(file_).parent_path();
  fs::create_directories(folder);
  const fs::path pid_name = file_ + ".tmp" + std::to_string(::getpid());
  // Sixteen zero digits are the eight zero bytes of the first draw in hexadecimal, so the first
  // temporary name tried is already taken by a link.
  const fs::path first_draw = file_ + ".0000000000000000.tmp";
  fs::create_symlink(victim, pid_name);
  fs::create_symlink(victim, first_draw);
  g_next_draw = 0;
  platform::SetRandomSource(&CountingSource);
  platform::SettingsKey key;
  // The results are kept in variables and checked later. An ASSERT here would leave the test at
  // once, with the counting source still installed for the tests after it.
  const bool opened = key.Open(kClientKey, true);
  const bool written = opened && key.WriteString("ServerName", "Main");
  platform::SetRandomSource(nullptr);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(written);
  EXPECT_EQ(FileText(), "[Software\\Brackwater\\Quillbase\\Client Configuration]\nServerName=Main\n");
  // symlink_status does not follow links, so this tells a real file from a link to one.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
  EXPECT_EQ(fs::read_symlink(pid_name), victim);
  EXPECT_EQ(fs::read_symlink(first_draw), victim);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside bytes\n");
  // The three entries are the settings file and the two planted links; a temporary file left
  // behind would be a fourth.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

// A settings file that is a symbolic link is read through but never
// written: writes answer false, the link stays a link and what it points at
// keeps its bytes; a dangling one makes nothing where it points.
TEST_F(SettingsStoreTest, ASettingsFileThatIsALinkIsReadButNeverWritten) {
  const qbtest::ScratchFolder outside("qb_settings_outside");
  const fs::path target = outside / "Quillbase.ini";
  const std::string text =
      "[Software\\Brackwater\\Quillbase\\Client Configuration]\nServerName=Elsewhere\n";
  std::ofstream(target) << text;
  const fs::path folder = fs::path(file_).parent_path();
  fs::create_directories(folder);
  fs::create_symlink(target, file_);

  platform::SettingsKey key;
  ASSERT_TRUE(key.Open(kClientKey, false));
  EXPECT_EQ(key.ReadString("ServerName"), "Elsewhere");
  EXPECT_FALSE(key.WriteString("ServerName", "Here"));
  platform::SettingsKey other;
  // Making a new key has to write its section, so opening with create fails where opening the
  // existing key worked.
  EXPECT_FALSE(other.Open("Software\\Other", true));
  EXPECT_EQ(fs::read_symlink(file_), target);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);

  fs::remove(target);
  EXPECT_FALSE(other.Open("Software\\Other", true));
  // Following the dangling link with an ordinary creating open would have made this file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_EQ(fs::read_symlink(file_), target);
  // The link is the only entry, so the refused writes left no temporary file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
