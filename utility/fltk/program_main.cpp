// The program.
#include "utility/fltk/program_main.h"

#include "dataset/session.h"
#include "dataset/table.h"
#include "platform/fltk/fltk_loop.h"
#include "platform/fltk/fltk_ui.h"
#include "platform/ui_port.h"
#include "server/storage/server_log.h"
#include "utility/fltk/main_window.h"
#include "utility/main_form.h"
#include "utility/program_settings.h"

int ProgramMain(int /*argc*/, char** /*argv*/) {
  qbLogStartOnce(qbUtilityClientEnv().engine_settings.data_folder);
  platform::FltkUi ui(kqbMainCaption);
  platform::ScopedUi installed(ui);
  platform::FltkMessageLoop loop;
  TSession session(qbUtilityEntryPoints());
  {
    TTable table(session);
    TqbFltkMainView view(loop);
    TForm1 form(view, table);
    view.Bind(form);
    view.Show();
    loop.Run([&view] { return !view.Shown(); });
    try {
      table.Close();
    } catch (...) {  // the program ends: nothing is left to report to
    }
  }
  try {
    session.Close();
  } catch (...) {  // the program ends: nothing is left to report to
  }
  return 0;
}
