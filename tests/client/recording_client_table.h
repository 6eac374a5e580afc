// The client cursor with its requests recorded, for the tests of the client
// cursor against the embedded server.
//
// RecordingClientTable is a TQBClientTable whose Request notes the code and
// the data of every request it hands on (whether or not the comms engine
// then answers it from its reply queue), and which can be put into any
// position state.
#ifndef QB_TESTS_CLIENT_RECORDING_CLIENT_TABLE_H_
#define QB_TESTS_CLIENT_RECORDING_CLIENT_TABLE_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "client/client_table.h"

namespace qbtest {

// One request as the cursor handed it on.
struct SentRequest {
  uint32_t code = 0;
  std::vector<uint8_t> data;
};

class RecordingClientTable : public TQBClientTable {
 public:
  using TQBClientTable::TQBClientTable;

  TqbResult Request(TqbExchange& exchange) override;

  // The requests since the start or the last Forget.
  const std::vector<SentRequest>& Sent() const { return sent_; }
  // Their codes, in order.
  std::vector<uint32_t> SentCodes() const;
  void Forget() { sent_.clear(); }
  void ForceState(TqbPositionState state) { SetPositionState(state); }
  // When set, runs on each exchange once its reply has come (a test spoils
  // replies with it).
  std::function<void(TqbExchange&)> after_reply;

  // Makers that make recording cursors for every table the database opens.
  static TqbClientCursorMakers Makers();

 private:
  std::vector<SentRequest> sent_;
};

}  // namespace qbtest

#endif  // QB_TESTS_CLIENT_RECORDING_CLIENT_TABLE_H_
