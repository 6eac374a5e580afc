// The program's surroundings of the client.
#include "client/client_env.h"

#include "client/client_list_tables.h"
#include "platform/program_arguments.h"

// Gathers the engine settings, program argument 1 and the client cursor makers into one
// environment, returned by value for its receiver to keep.
TqbClientEnv qbProgramClientEnv(const TqbEngineSettings& engine_settings) {
  TqbClientEnv env;
  env.engine_settings = engine_settings;
  env.server_settings_file = platform::ProgramArgument(1);
  env.cursor_makers = qbClientTableMakers();
  return env;
}
