// What the client takes from the program around it, handed in rather than
// looked up.
//
// The engine object (virt_engine.h) is made with a TqbClientEnv and hands it
// to every session it starts (client_session.h); a session keeps its own
// copy, takes the engine settings and the settings file from it when it
// starts the embedded server, and its databases make their cursors with its
// makers (client_database.h). DbiInit makes the engine object with the
// program's (qbProgramClientEnv); a test or a benchmark makes the engine
// object (qbDbiInitOver, dbi.h) or a session with one of its own (a data
// folder of its own, no settings file or a file of its own, cursors of its
// own), and nothing it does reaches another engine or session.
#ifndef QB_CLIENT_CLIENT_ENV_H_
#define QB_CLIENT_CLIENT_ENV_H_

#include <optional>
#include <string>

#include "client/client_database.h"
#include "foundation/engine_settings.h"

struct TqbClientEnv {
  // The settings the embedded server's engine starts with when a session
  // starts it (a running server keeps its own).
  TqbEngineSettings engine_settings;
  // The settings file that the embedded server reads when a session starts
  // it; none: the server reads none.
  std::optional<std::string> server_settings_file;
  // The makers of the client's cursors; a maker that is not there makes
  // nothing (the operation answers 0x2706).
  TqbClientCursorMakers cursor_makers;
};

// The program's: |engine_settings| (by default read from the environment
// now: qbEngineSettingsFromEnvironment), its first argument
// (platform/program_arguments.h) as the settings file, none when it has
// none; the client cursors' makers (qbClientTableMakers,
// client_list_tables.h).
TqbClientEnv qbProgramClientEnv(
    const TqbEngineSettings& engine_settings = qbEngineSettingsFromEnvironment());

#endif  // QB_CLIENT_CLIENT_ENV_H_
