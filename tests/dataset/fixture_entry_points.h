// The client's entry points for a dataset session inside a ClientServerTest:
// the client's own (dataset/entry_points.h: qbClientEntryPoints), but DbiInit
// starts the engine over the live fixture's surroundings (no settings file
// for the server unless the test names one), as the fixture's sessions are.
#ifndef QB_TESTS_DATASET_FIXTURE_ENTRY_POINTS_H_
#define QB_TESTS_DATASET_FIXTURE_ENTRY_POINTS_H_

#include "dataset/entry_points.h"
#include "tests/client/client_server_fixture.h"

namespace qbtest {

inline const TqbEntryPoints& FixtureEntryPoints() {
  static const TqbEntryPoints table = [] {
    TqbEntryPoints t = qbClientEntryPoints();
    t.DbiInit = &ClientServerTest::DbiInitOverFixture;
    return t;
  }();
  return table;
}

}  // namespace qbtest

#endif  // QB_TESTS_DATASET_FIXTURE_ENTRY_POINTS_H_
