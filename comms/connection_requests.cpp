// The connection requests' bodies and rows.
#include "comms/connection_requests.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "comms/packets.h"
#include "comms/request_codes.h"
#include "foundation/client_configuration.h"

namespace {

// ---- 0x0001 and 0x000B: attach --------------------------------------------------------

// The trace texts of an attach request; each version has its own spacing.
struct AttachTexts {
  // Attach traces this line twice: for the sender before the operation, and for the id in the
  // reply after it.
  std::string_view client_id;
  std::string_view name;
  std::string_view user_id;
  std::string_view version;
  std::string_view code;
  std::string_view secure;
};

constexpr AttachTexts kAttachTexts = {
    "  ClientID %d",      "  Name     [%s]", "  UserID   [%s]",
    "  VersionNumber %d", "  Code %d",       "  IsSecure %d",
};
constexpr AttachTexts kAttach2Texts = {
    "  ClientID      %d", "  Name         [%s]", "  UserID       [%s]",
    "  VersionNumber %d", "  Code          %d",  "  IsSecure      %d",
};

// Attaches the sender under its connection id and fills |reply| on success.
TqbResult Attach(TqbRequest& request, const AttachTexts& texts, TqbAttachReply& reply) {
  TqbRequestReader& in = request.Reader();
  const std::string name = in.ShortStr(kqbAttachClientName, kqbAttachNameWidth);
  const std::string user = in.ShortStr(kqbAttachUserName, kqbAttachNameWidth);
  // The attach rows carry kqbRowOwnClientLine, so the frame leaves this line to the body, which
  // can then use the spacing of its version.
  request.Trace(texts.client_id, {request.ClientId()});
  request.Trace(texts.name, {name});
  request.Trace(texts.user_id, {user});
  uint32_t password_hash = 0;
  bool secure = false;
  // Both engine calls run inside one Call, so a malformed request reaches neither. The secure flag
  // is read even when the attach fails, but it is then not used.
  const TqbResult result = request.Call([&](TqbHandlerEngine& engine) {
    const TqbResult attached =
        engine.AttachServer(request.EngineClientId(), name, user, password_hash);
    secure = engine.ServerIsSecure();
    return attached;
  });
  // On a refusal or a failure reply is not filled; both callers test the result before they store
  // it.
  if (result != kqbResSuccess) return result;
  reply.client_id = request.ClientId();
  reply.version = qbVersionNumber;
  reply.secure = secure ? 1 : 0;
  // The hash goes into the key only on a secure server. With seed 0x1234 and hash 0x00FF the key
  // code is 0x12CB when secure and stays 0x1234 otherwise.
  reply.key_code = request.Comms().KeySeed() ^ (secure ? password_hash : 0);
  reply.last_message_interval = qbClientConfig.last_message_interval;
  reply.keep_alive_interval = qbClientConfig.keep_alive_interval;
  reply.keep_alive_retries = qbClientConfig.keep_alive_retries;
  request.Trace(texts.client_id, {reply.client_id});
  request.Trace(texts.version, {reply.version});
  // The cast makes the trace show a key code with its top bit set as a negative number: 0xFFFFFFFF
  // appears as -1.
  request.Trace(texts.code, {static_cast<int32_t>(reply.key_code)});
  request.Trace(texts.secure, {reply.secure});
  return kqbResSuccess;
}

void HandleAttachServer(TqbRequest& request) {
  TqbAttachReply reply;
  const TqbResult result = Attach(request, kAttachTexts, reply);
  // Zeroed because the reply has its full size even on failure: the client then gets the error
  // code with zero bytes. ReplyValue copies the bytes, so a local array is enough as long as it
  // stays within kMaxValue.
  uint8_t bytes[kqbAttachReplyShortSize] = {};
  if (result == kqbResSuccess) qbStoreShortAttachReply(bytes, reply);
  request.ReplyValue(result, bytes);
}

void HandleAttachServer2(TqbRequest& request) {
  TqbAttachReply reply;
  const TqbResult result = Attach(request, kAttach2Texts, reply);
  uint8_t bytes[kqbAttachReplySize] = {};
  if (result == kqbResSuccess) {
    request.Trace("  LastMsgIntvl  %d", {reply.last_message_interval});
    request.Trace("  KAIntvl       %d", {reply.keep_alive_interval});
    request.Trace("  KARetries     %d", {reply.keep_alive_retries});
    qbStoreAttachReply(bytes, reply);
  }
  request.ReplyValue(result, bytes);
}

// ---- 0x0002 and 0x0004: detach ----------------------------------------------------------

TqbResult Detach(TqbRequest& request) {
  // The client is taken from the message's connection id and not from request data, so a client
  // can detach only itself.
  return request.Call(
      [&](TqbHandlerEngine& engine) { return engine.DetachServer(request.EngineClientId()); });
}

void HandleDetachServer(TqbRequest& request) {
  request.ReplyError(Detach(request));
}

// The row never replies: the result only ends the trace.
void HandleDetachServerJustInCase(TqbRequest& request) {
  // The result must still be set, since a body that sets none ends with 15521.
  request.ReplyError(Detach(request));
}

// ---- 0x0009: the check of the scrambled channel ----------------------------------------------

void HandleCheckSecureComms(TqbRequest& request) {
  // Success has to be set explicitly for the same reason. The row lacks kqbRowUnattached, so a
  // client that has not attached gets 9990 from the gate and never reaches this body.
  request.ReplyError(kqbResSuccess);
}

// ---- Rows ----------------------------------------------------------------------------------

constexpr uint8_t kAttachFlags = kqbRowUnattached | kqbRowOwnClientLine;

// No row here asks for rights, names a retry code or has id fields, so the gates that matter are
// attachment and minimum size.
constexpr TqbRequestRow kRows[] = {
    // code, log name, rights, retry code, minimum size, body, id fields, flags
    {qbrqAttachServer, "AttachServer", 0, 0, kqbAttachRequestSize, HandleAttachServer, kqbNoIds,
     kAttachFlags},
    {qbrqDetachServer, "DetachServer", 0, 0, 0, HandleDetachServer, kqbNoIds, kqbRowUnattached},
    {qbrqDetachServerJustInCase, "DetachServer - just in case", 0, 0, 0,
     HandleDetachServerJustInCase, kqbNoIds, kqbRowUnattached | kqbRowNoReply},
    {qbrqCheckSecureComms, "CheckSecureComms", 0, 0, 0, HandleCheckSecureComms},
    {qbrqAttachServer2, "AttachServer - 2nd version", 0, 0, kqbAttachRequestSize,
     HandleAttachServer2, kqbNoIds, kAttachFlags},
};

}  // namespace

std::span<const TqbRequestRow> qbConnectionRequestRows() {
  return kRows;
}
