// The program's entry points while the client's are not linked: every call
// answers "Engine not initialized.".
#include "utility/program_entry_points.h"

const TqbEntryPoints& qbProgramEntryPoints() {
  return qbUnlinkedEntryPoints();
}
