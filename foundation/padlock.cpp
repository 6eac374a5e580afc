// Padlocks are inline (foundation/padlock.h): they sit on every list and
// page access.
#include "foundation/padlock.h"
