// The entry points that the program installs for the dataset layer.
//
// The program's table names the client's entry points (client/dbi.h) when
// the build links them (CMake option QB_LINK_CLIENT_ENTRY_POINTS, on once
// the client defines them); otherwise it is the dataset layer's unlinked
// table, whose every call answers 0x2A06 "Engine not initialized.", which the
// window then shows in its error box.
#ifndef QB_UTILITY_PROGRAM_ENTRY_POINTS_H_
#define QB_UTILITY_PROGRAM_ENTRY_POINTS_H_

#include "dataset/entry_points.h"

const TqbEntryPoints& qbProgramEntryPoints();

#endif  // QB_UTILITY_PROGRAM_ENTRY_POINTS_H_
