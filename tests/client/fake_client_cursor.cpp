// The stand-in client table cursor.
#include "tests/client/fake_client_cursor.h"

#include <exception>

#include "client/bde_descriptors.h"
#include "client/table_names.h"
#include "comms/cursor_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"
#include "comms/table_requests.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"

namespace qbtest {

// The live count goes up in the body, after the base and the members are built, so a constructor
// that throws earlier leaves the count unchanged.
FakeClientCursor::FakeClientCursor(TqbCreateKey key, TQBClientDatabase& database,
                                   DBIOpenMode open_mode, DBIShareMode share_mode,
                                   uint16_t index_id, const char* table_name)
    : TqbClientCursor(key, &database, &database.Cursors(), table_name, open_mode, share_mode),
      database_(database),
      index_id_(index_id) {
  ++live;
}

FakeClientCursor::~FakeClientCursor() {
  --live;
}

// The live count is left out on purpose of the count itself: it follows existing objects, and
// zeroing it would drive it negative as they are destroyed.
void FakeClientCursor::ResetKnobs() {
  fail_field = 0;
  switch_result = kqbResSuccess;
  switched_to.clear();
  close_results.clear();
}

TqbClientCursorMakers FakeClientCursor::Makers() {
  TqbClientCursorMakers makers;
  makers.table = [](TQBClientDatabase& database, DBIOpenMode open_mode, DBIShareMode share_mode,
                    uint16_t index_id, const char* table_name) -> TqbClientCursor* {
    return qbCreate<FakeClientCursor>(database, open_mode, share_mode, index_id, table_name);
  };
  return makers;
}

TqbResult FakeClientCursor::Open() {
  TqbRequestWriter request(kqbOpenTableSize);
  request.Id(kqbOpenTableDatabase, database_.ServerId())
      .ShortStr(kqbOpenTableName, kqbNameMax, qbSplitTableFileName(GetTableName()).base)
      .ShortStr(kqbOpenTableIndexName, kqbNameMax, "")
      .Int(kqbOpenTableIndexNumber, index_id_)
      .Byte(kqbOpenTableMode, qbBdeOpenModeToEngine(OpenMode()))
      .Byte(kqbOpenTableShare, qbBdeShareModeToEngine(ShareMode()));
  platform::MemoryStream reply;
  TqbExchange exchange;
  exchange.code = qbrqOpenTable;
  exchange.request = request.Data();
  exchange.reply_stream = &reply;
  const TqbResult result = database_.Request(exchange);
  // A refused open leaves server_id_ as it was, so after a first failed Open there is no cursor
  // for Close or Teardown to send.
  if (result != kqbResSuccess) return Done(result);
  // The exchange has filled the stream, so reading starts again at 0. The parts must be read in
  // reply order: 4-byte cursor id, dictionary, 4-byte index id, of which the low 16 bits replace
  // the index asked for.
  reply.SetPosition(0);
  uint8_t id[4];
  reply.ReadBuffer(id, 4);
  server_id_ = platform::LoadU32LE(id);
  dictionary_.ReadDictStream(reply);
  reply.ReadBuffer(id, 4);
  index_id_ = static_cast<uint16_t>(platform::LoadU32LE(id));
  SetFullName(GetTableName().c_str());
  SetPositionState(kqbPosOpen);
  return Done(kqbResSuccess);
}

TqbResult FakeClientCursor::Close() {
  if (server_id_ == kqbNoServerId) return Done(kqbResInvalidHandle);
  TqbRequestWriter request(kqbCursorRequestSize);
  request.Id(kqbCursorRequestCursor, server_id_);
  TqbExchange exchange;
  exchange.code = qbrqCursorClose;
  exchange.request = request.Data();
  const TqbResult result = database_.Request(exchange);
  close_results.push_back(result);
  // The id is dropped even when the server refuses the close, so Teardown does not send a second
  // one and a repeated Close answers invalid handle.
  server_id_ = kqbNoServerId;
  SetPositionState(kqbPosClosed);
  return Done(result);
}

TqbResult FakeClientCursor::GetNativeDesc(uint16_t number, uint16_t& engine_length,
                                          uint16_t& engine_type, FLDDesc& desc) {
  // Fields count from 1 while FieldRec counts from 0. The default fail_field of 0 matches only a
  // number that is refused anyway.
  if (number == 0 || number > dictionary_.FieldCount() || number == fail_field) {
    return Done(kqbResInvalidParameter);
  }
  const TqbFieldDescRec& field = dictionary_.FieldRec(number - 1);
  qbFieldDescToFLDDesc(field, desc);
  engine_length = static_cast<uint16_t>(field.length);
  engine_type = field.type;
  return Done(kqbResSuccess);
}

TqbResult FakeClientCursor::SwitchToIndex(const char* index_name, const char*, uint16_t, bool) {
  // The name is noted before the answer, so refused switches are recorded too; null is noted as an
  // empty string.
  switched_to.emplace_back(index_name == nullptr ? "" : index_name);
  return Done(switch_result);
}

void FakeClientCursor::Teardown() noexcept {
  try {
    // Close needs the server id and the database, so it runs before the base teardown. A standard
    // exception from it stops here, because this method is noexcept and the base part must still
    // run.
    if (server_id_ != kqbNoServerId) Close();
  } catch (const std::exception&) {
    // A test fake: the cursor goes all the same.
  }
  TqbClientCursor::Teardown();
}

}  // namespace qbtest
