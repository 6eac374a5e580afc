// The program's surroundings of the client.
#include "client/client_env.h"

#include "client/client_list_tables.h"

TqbClientEnv qbProgramClientEnv() {
  TqbClientEnv env;
  env.cursor_makers = qbClientTableMakers();
  return env;
}
