// The UI port: everything the engine shows to a person goes through it.
//
// The engine's few interactions with the user (message boxes, the beep, the
// open dialog, the busy cursor, and the server login's two dialogs) are
// calls on one UiPort, the one installed for the process. A program
// installs a windowing implementation; with none installed the port is a
// HeadlessUi (headless_ui.h) that records each call and answers without
// blocking, so tests and tools never wait for a person.
//
// A call may run the windowing system's event loop while it is open (a modal
// box does): the caller must not rely on any object that an event handler
// could free, and uses nothing of such an object after the call returns.
//
// Texts are ANSI (Windows-1252) bytes, as the engine's string tables give
// them; an implementation converts them for its display. The port is used
// from the application's thread only; installing one is not synchronised.
#ifndef QB_PLATFORM_UI_PORT_H_
#define QB_PLATFORM_UI_PORT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The kind of a message box: its icon and, when the caption is empty, its
// title.
enum class MessageKind : uint8_t {
  kPlain,         // no icon
  kInformation,
  kWarning,
  kError,
  kConfirmation,
};

// The title of a box of |kind| whose caption is empty: "Information",
// "Warning", "Error", "Confirm"; empty for kPlain, whose box shows the
// application's name.
std::string DefaultTitle(MessageKind kind);

// The buttons of a message box; the first one is the default.
enum class MessageButtons : uint8_t {
  kOk,
  kOkCancel,
  kYesNo,
};

// The button that closed a message box.
enum class MessageAnswer : uint8_t {
  kOk,
  kCancel,
  kYes,
  kNo,
};

// One message box.
struct MessageBoxRequest {
  std::string text;
  std::string caption;  // empty: the kind's default title
  MessageKind kind = MessageKind::kPlain;
  MessageButtons buttons = MessageButtons::kOk;
  // Modal for the whole application (the task), not only for a window.
  bool task_modal = false;
};

// The answer of a box's default button (the first of its buttons).
MessageAnswer DefaultAnswer(MessageButtons buttons);

// One entry of an open dialog's list of file types.
struct FileFilter {
  std::string description;  // shown to the user: "Cardwise v3 (*.qbd)"
  std::string pattern;      // a wildcard, matched without ASCII case: "*.qbd"
};

// One open dialog: the user picks an existing file.
struct OpenDialogRequest {
  std::string title;                 // empty: the implementation's "Open"
  std::vector<FileFilter> filters;   // the first one is in use at the start
  std::string file_name;             // the name shown at the start ("*.qbd")
  std::string folder;                // empty: the working folder
};

// One round of the server login dialog ("Quillbase Server Login"): it shows
// the server's name and asks for a user name and a password (masked). Its OK
// closes it only when both fields hold text; OK with an empty field puts the
// focus there and beeps, and the dialog stays open.
struct LoginDialogRequest {
  std::string server_name;  // shown
  std::string user_name;    // the fields' texts at the start
  std::string password;
};

class UiPort {
 public:
  virtual ~UiPort() = default;

  // Shows |box| modally and returns the button the user chose.
  virtual MessageAnswer ShowMessageBox(const MessageBoxRequest& box) = 0;
  // Sounds the system's default beep.
  virtual void Beep() = 0;
  // Shows |dialog| modally. True with the chosen file's path (as the file
  // system spells it, bytes unchanged) in |chosen|; false, |chosen|
  // untouched, when the user cancelled.
  virtual bool ShowOpenDialog(const OpenDialogRequest& dialog, std::string& chosen) = 0;
  // Shows the busy cursor over the application's windows (true) or the
  // normal one (false); returns the state before the call.
  virtual bool SetBusyCursor(bool busy) = 0;
  // Shows |dialog| modally. True when it closed with OK, with the fields'
  // texts (both not empty) in |user_name| and |password|; false, both
  // untouched, when it was cancelled.
  virtual bool ShowLoginDialog(const LoginDialogRequest& dialog, std::string& user_name,
                               std::string& password) = 0;
  // Shows the server selection dialog ("Quillbase Server Selection") over
  // |names| (a drop-down list, the first one selected; not empty) modally.
  // The dialog has only an OK button and no close box: true with the
  // selected name in |chosen|; false, |chosen| untouched, only when a window
  // system closed it otherwise.
  virtual bool ShowPickServerDialog(const std::vector<std::string>& names, std::string& chosen) = 0;
};

// The installed port; a process-wide HeadlessUi while none is installed.
UiPort& Ui();

// Installs |port| (not owned; it must outlive its installation); nullptr
// puts the headless default back.
void SetUi(UiPort* port);

// Installs a port for the guard's lifetime and puts the previous one back.
class ScopedUi {
 public:
  explicit ScopedUi(UiPort& port);
  ~ScopedUi();
  ScopedUi(const ScopedUi&) = delete;
  ScopedUi& operator=(const ScopedUi&) = delete;

 private:
  UiPort* previous_;
};

// Shows the busy cursor of Ui() for the guard's lifetime and then puts the
// state before it back (also when an exception passes).
class ScopedBusyCursor {
 public:
  ScopedBusyCursor();
  ~ScopedBusyCursor();
  ScopedBusyCursor(const ScopedBusyCursor&) = delete;
  ScopedBusyCursor& operator=(const ScopedBusyCursor&) = delete;

 private:
  bool previous_;
};

}  // namespace platform

#endif  // QB_PLATFORM_UI_PORT_H_
