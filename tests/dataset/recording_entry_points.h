// A recording wrapper around the client's entry points (client/dbi.h): every
// call the dataset layer makes is written down as one line, in the form the
// fake engine uses (tests/dataset/fake/fake_entry_points.h), with the answer
// the client gave it, and then passed unchanged to the client's own entry
// point (DbiInit over the live ClientServerTest's surroundings:
// fixture_entry_points.h).
//   "DbiOpenTable(cards.qbd,PARADOX,rw,shared)", "DbiGetField(1)", ...
// So a test sees exactly which calls reached the real engine, in order.
#ifndef QB_TESTS_DATASET_RECORDING_ENTRY_POINTS_H_
#define QB_TESTS_DATASET_RECORDING_ENTRY_POINTS_H_

#include <string>
#include <vector>

#include "client/bde_types.h"
#include "dataset/entry_points.h"

namespace qbtest {

struct RecordedCall {
  std::string line;
  DBIResult answer;
};

// The calls recorded since the last ClearRecordedCalls, oldest first.
const std::vector<RecordedCall>& RecordedCalls();
// Only their lines.
std::vector<std::string> RecordedLines();
void ClearRecordedCalls();

// The table that records and forwards every entry point.
const TqbEntryPoints& RecordingEntryPoints();

}  // namespace qbtest

#endif  // QB_TESTS_DATASET_RECORDING_ENTRY_POINTS_H_
