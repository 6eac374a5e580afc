// The transaction requests' bodies and rows.
#include "comms/transaction_requests.h"

#include <cstdint>

#include "comms/request_codes.h"

namespace {

// Begins and ends transactions on the engine for a client. The start body replies with the id that
// the engine sets, or with 0 when it fails; the client names that id in the end request, whose
// flag picks commit or rollback. The bodies keep no state, so this id is all that links the two
// requests.
void HandleStartTransaction(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbStartTransactionDatabase);
  const uint8_t fail_safe = in.Byte(kqbStartTransactionFailSafe);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  FailSafe %d", {fail_safe});
  uint32_t transaction = 0;
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    return e.StartTransaction(database, fail_safe != 0, transaction);
  });
  if (r == kqbResSuccess) rq.Trace("  TransID  %d", {transaction});
  rq.ReplyU32(r, r == kqbResSuccess ? transaction : 0);
}

void HandleEndTransaction(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t transaction = in.Id(kqbEndTransactionId);
  const uint8_t commit = in.Byte(kqbEndTransactionCommit);
  rq.Trace("  Trans ID %d", {transaction});
  rq.Trace("  Commit?  %d", {commit});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) {
    return commit != 0 ? e.TransactionCommit(transaction) : e.TransactionRollback(transaction);
  }));
}

// Only the start row has a retry code, kqbResTransactionActive; an end request gets its first
// result back at once.
constexpr TqbRequestRow kRows[] = {
    // code, log name, rights, retry code, minimum size, body, id fields
    {qbrqStartTransaction, "StartTransaction", 0, kqbResTransactionActive, kqbStartTransactionSize,
     HandleStartTransaction, qbIdsAt(kqbStartTransactionDatabase)},
    {qbrqEndTransaction, "EndTransaction", 0, 0, kqbEndTransactionSize, HandleEndTransaction,
     qbIdsAt(kqbEndTransactionId)},
};

}  // namespace

std::span<const TqbRequestRow> qbTransactionRequestRows() {
  return kRows;
}
