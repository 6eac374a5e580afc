// The session requests' bodies and rows.
#include "comms/session_requests.h"

#include <cstdint>

#include "comms/request_codes.h"

namespace {

// Serves four session requests, each by one engine call made through rq.Call and one reply, and
// lists them in a table of rows. The client id comes from rq.EngineClientId() and not from the
// request's data, so a request can name a session but not another client. Where the reply holds a
// session id, an error sends 0 in its place.
void HandleSessionAdd(TqbRequest& rq) {
  uint32_t session = 0;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.SessionAdd(rq.EngineClientId(), session); });
  if (r == kqbResSuccess) rq.Trace("  Session  %d", {session});
  rq.ReplyU32(r, r == kqbResSuccess ? session : 0);
}

void HandleSessionClose(TqbRequest& rq) {
  const uint32_t session = rq.Reader().Id(kqbSessionId);
  // Traced before the call, so the id the client asked for is logged even when the engine refuses
  // it.
  rq.Trace("  Session  %d", {session});
  rq.ReplyError(
      rq.Call([&](TqbHandlerEngine& e) { return e.SessionClose(rq.EngineClientId(), session); }));
}

void HandleSessionGetCurrent(TqbRequest& rq) {
  uint32_t session = 0;
  const TqbResult r = rq.Call(
      [&](TqbHandlerEngine& e) { return e.SessionGetCurrent(rq.EngineClientId(), session); });
  if (r == kqbResSuccess) rq.Trace("  Session  %d", {session});
  rq.ReplyU32(r, r == kqbResSuccess ? session : 0);
}

void HandleSessionSetCurrent(TqbRequest& rq) {
  const uint32_t session = rq.Reader().Id(kqbSessionId);
  rq.Trace("  Session  %d", {session});
  rq.ReplyError(rq.Call(
      [&](TqbHandlerEngine& e) { return e.SessionSetCurrent(rq.EngineClientId(), session); }));
}

constexpr TqbRequestRow kRows[] = {
    // code, log name, rights, retry code, minimum size, body, id fields
    {qbrqSessionAdd, "SessionAdd", 0, 0, 0, HandleSessionAdd},
    {qbrqSessionClose, "SessionClose", 0, 0, kqbSessionIdSize, HandleSessionClose,
     qbIdsAt(kqbSessionId)},
    {qbrqSessionGetCurrent, "SessionGetCurrent", 0, 0, 0, HandleSessionGetCurrent},
    {qbrqSessionSetCurrent, "SessionSetCurrent", 0, 0, kqbSessionIdSize, HandleSessionSetCurrent,
     qbIdsAt(kqbSessionId)},
};

}  // namespace

std::span<const TqbRequestRow> qbSessionRequestRows() {
  // The span refers to an array with static storage, so callers may keep it.
  return kRows;
}
