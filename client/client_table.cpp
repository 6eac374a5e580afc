// The client cursor: the object, its open, close and clone, its properties
// and descriptors, record counts, and the added index with its rebuild.
#include "client/client_table.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "client/bde_descriptors.h"
#include "client/bde_support.h"
#include "client/client_session.h"
#include "client/client_strings.h"
#include "client/table_names.h"
#include "comms/cursor_requests.h"
#include "comms/rebuild_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"
#include "comms/table_requests.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "platform/ticks.h"
#include "platform/ui_port.h"

namespace {

// True when field |i| of |dictionary| is required or carries validity
// checks: the fields that validity descriptors describe.
bool FieldHasChecks(const TqbDataDictionary& dictionary, int32_t i) {
  return dictionary.FieldIsRequired(i) || dictionary.ValidityOfField(i) != nullptr;
}

// |result|, except that a request answered 0 whose reply carried more data
// than |exchange|'s buffer holds answers 0x2C07: the reply is not the one
// asked for (a record, key or bookmark longer than the cursor's), and the
// part of it that was copied is not to be read.
TqbResult ReplyWithinBuffer(TqbResult result, const TqbExchange& exchange) {
  if (result == kqbResSuccess && !exchange.reply.empty() &&
      exchange.reply_length > exchange.reply.size()) {
    return kqbResNetworkError;
  }
  return result;
}

int32_t FieldsWithChecks(const TqbDataDictionary& dictionary) {
  int32_t count = 0;
  for (int32_t i = 0; i < dictionary.FieldCount(); ++i) {
    if (FieldHasChecks(dictionary, i)) ++count;
  }
  return count;
}

}  // namespace

// ---- Life and the request road ----------------------------------------------------------

TQBClientTable::TQBClientTable(TqbCreateKey key, TQBClientDatabase& database, DBIOpenMode open_mode,
                               DBIShareMode share_mode, uint16_t index_id, const char* table_name,
                               TGraniteCollection* collection)
    : TqbClientCursor(key, &database, collection, table_name, open_mode, share_mode),
      database_(database),
      index_id_(index_id) {}

void TQBClientTable::Teardown() noexcept {
  try {
    if (server_id_ != kqbNoServerId) Close();
  } catch (...) {
    // The cursor goes all the same; the server forgets it with its client.
  }
  TqbClientCursor::Teardown();
}

TqbResult TQBClientTable::Request(TqbExchange& exchange) {
  return database_.Request(exchange);
}

TqbResult TQBClientTable::Exchange(uint32_t code, std::span<const uint8_t> request,
                                   std::span<uint8_t> reply) {
  TqbExchange exchange;
  exchange.code = code;
  exchange.request = request;
  exchange.reply = reply;
  return ReplyWithinBuffer(Request(exchange), exchange);
}

// A short fixed reply is refused rather than copied as far as it goes: the
// rest of the caller's bookmark or key would keep stale bytes, and a
// position taken from them would name another record.
TqbResult TQBClientTable::ExchangeFixed(uint32_t code, std::span<const uint8_t> request,
                                        std::span<uint8_t> reply) {
  TqbExchange exchange;
  exchange.code = code;
  exchange.request = request;
  exchange.reply = reply;
  return qbFixedReplyResult(ReplyWithinBuffer(Request(exchange), exchange), exchange);
}

uint32_t TQBClientTable::RecordLength() const {
  return static_cast<uint32_t>(dictionary_.RecordByteCount());
}

uint32_t TQBClientTable::CurrentKeyLength() const {
  if (index_id_ >= dictionary_.IndexCount()) return 0;
  return static_cast<uint32_t>(dictionary_.KeyLengthOfIndex(index_id_));
}

TQBClientTable* qbAsClientTable(TBaseTable* cursor) {
  return dynamic_cast<TQBClientTable*>(cursor);
}

// ---- Open, close, clone -------------------------------------------------------------------

TqbResult TQBClientTable::Open() {
  server_id_ = kqbNoServerId;
  std::string base;
  if (const TqbResult refused = qbTableBaseName(GetTableName(), database_.OpenPath(), base);
      refused != kqbResSuccess) {
    return Done(refused);
  }
  SetError(kqbResNoMemory);
  TqbRequestWriter request(kqbOpenTableSize);
  request.Id(kqbOpenTableDatabase, database_.ServerId())
      .ShortStr(kqbOpenTableName, kqbNameMax, base)
      .ShortStr(kqbOpenTableIndexName, kqbNameMax, "")
      .Int(kqbOpenTableIndexNumber, index_id_)
      .Byte(kqbOpenTableMode, qbBdeOpenModeToEngine(OpenMode()))
      .Byte(kqbOpenTableShare, qbBdeShareModeToEngine(ShareMode()));
  platform::MemoryStream reply;
  TqbExchange exchange;
  exchange.code = qbrqOpenTable;
  exchange.request = request.Data();
  exchange.reply_stream = &reply;
  const TqbResult result = Request(exchange);
  if (result != kqbResSuccess) return Done(result);

  uint32_t cursor_id = kqbNoServerId;
  if (!ReadOpenReply(reply, cursor_id)) {
    // The server's cursor is of no use without its dictionary.
    if (cursor_id != kqbNoServerId) {
      TqbRequestWriter close(kqbCursorRequestSize);
      close.Id(kqbCursorRequestCursor, cursor_id);
      Exchange(qbrqCursorClose, close.Data());
    }
    return Done(kqbResNetworkError);
  }
  server_id_ = cursor_id;
  SetRecordSize(RecordLength());
  SetFullName(GetTableName().c_str());
  SetPositionState(kqbPosOpen);
  return Done(kqbResSuccess);
}

bool TQBClientTable::ReadOpenReply(platform::MemoryStream& reply, uint32_t& cursor_id) {
  cursor_id = kqbNoServerId;
  reply.SetPosition(0);
  uint8_t word[4];
  if (reply.Read(word, sizeof word) != sizeof word) return false;
  cursor_id = platform::LoadU32LE(word);
  if (qbReadServerDictionary(reply, dictionary_) != kqbResSuccess) return false;
  if (reply.Read(word, sizeof word) != sizeof word) return false;
  const int32_t index = platform::LoadI32LE(word);
  if (index < 0 || index >= dictionary_.IndexCount()) return false;
  index_id_ = static_cast<uint16_t>(index);
  return true;
}

TqbResult TQBClientTable::Close() {
  if (server_id_ == kqbNoServerId) return Done(kqbResInvalidHandle);
  TqbRequestWriter request(kqbCursorRequestSize);
  request.Id(kqbCursorRequestCursor, server_id_);
  const TqbResult result = Exchange(qbrqCursorClose, request.Data());
  if (result == kqbResSuccess) {
    SetPositionState(kqbPosClosed);
    server_id_ = kqbNoServerId;
  }
  return Done(result);
}

// The new cursor is made before the request, so that nothing can fail after
// the server has opened its cursor; it goes again when the server refuses.
TqbResult TQBClientTable::Clone(bool read_only, TBaseTable*& clone) {
  clone = nullptr;
  // The clone records the mode the server opened it with, not its source's:
  // the clones of a clone take their rights from it, so a read-only clone
  // that recorded read-write would hand write rights to its own clones (and
  // report rights it has not). Likewise a read-only source never gets a
  // read-write clone.
  const DBIOpenMode mode = read_only || OpenMode() != dbiREADWRITE ? dbiREADONLY : dbiREADWRITE;
  TGraniteOwned<TQBClientTable> made(qbCreate<TQBClientTable>(
      database_, mode, ShareMode(), uint16_t{0}, GetTableName().c_str(), OwningCollection()));
  TqbRequestWriter request(kqbCursorCloneRequestSize);
  request.Id(kqbCursorCloneCursor, server_id_)
      .Byte(kqbCursorCloneOpenMode, qbBdeOpenModeToEngine(mode));
  uint8_t reply[4] = {};
  const TqbResult result = ExchangeFixed(qbrqCursorClone, request.Data(), reply);
  if (result != kqbResSuccess) return Done(result);
  made->index_id_ = index_id_;
  made->dictionary_.Assign(&dictionary_);
  made->server_id_ = platform::LoadU32LE(reply);
  made->SetRecordSize(RecordLength());
  made->SetFullName(GetFullName().c_str());
  made->SetPositionState(PositionState());
  clone = made.release();
  return Done(kqbResSuccess);
}

// ---- Properties and descriptors ---------------------------------------------------------

uint32_t TQBClientTable::GetBookmarkSize() const {
  return CurrentKeyLength() + kqbBookmarkHeadSize;
}

uint16_t TQBClientTable::GetCurrentIndexNumber() const {
  return index_id_;
}

TqbResult TQBClientTable::CheckRecordInRange(const uint8_t*) {
  return Done(kqbResSuccess);
}

TqbResult TQBClientTable::GetNativeDesc(uint16_t number, uint16_t& engine_length,
                                        uint16_t& engine_type, FLDDesc& desc) {
  if (number == 0 || number > dictionary_.FieldCount()) return Done(kqbResOutOfRange);
  const TqbFieldDescRec& field = dictionary_.FieldRec(number - 1);
  qbFieldDescToFLDDesc(field, desc);
  engine_length = static_cast<uint16_t>(field.length);
  engine_type = field.type;
  return Done(kqbResSuccess);
}

TqbResult TQBClientTable::GetCursorProps(CURProps& props) {
  std::memset(&props, 0, sizeof props);
  qbPutText(props.szName, GetTableName());
  props.iFNameSize = static_cast<uint16_t>(kqbShortStrMax);
  qbPutText(props.szTableType, "QB");
  props.iFields = static_cast<uint16_t>(dictionary_.FieldCount());
  props.iRecSize = static_cast<uint16_t>(dictionary_.NullBitmapOffset());
  props.iRecBufSize = static_cast<uint16_t>(RecordLength());
  props.iKeySize = static_cast<uint16_t>(CurrentKeyLength());
  props.iIndexes = static_cast<uint16_t>(dictionary_.IndexCount());
  props.iValChecks = static_cast<uint16_t>(FieldsWithChecks(dictionary_));
  props.iRefIntChecks = 0;
  props.iBookMarkSize = static_cast<uint16_t>(GetBookmarkSize());
  props.bBookMarkStable = 1;
  props.eOpenMode = OpenMode();
  props.eShareMode = ShareMode();
  props.bIndexed = 1;
  props.iSeqNums = -1;
  props.exltMode = xltFIELD;
  props.eprvRights = 255;
  props.iFilters = static_cast<uint16_t>(FilterList().Count());
  return Done(kqbResSuccess);
}

TqbResult TQBClientTable::GetIndexDesc(uint16_t sequence, IDXDesc& desc) {
  std::memset(&desc, 0, sizeof desc);
  const int32_t number =
      sequence == 0 && !ListingIndexes() ? int32_t{index_id_} : int32_t{sequence} - 1;
  if (number < 0 || number >= dictionary_.IndexCount()) return Done(kqbResEndOfTable);
  qbIndexDescToIDXDesc(dictionary_.IndexRec(number), desc);
  return Done(kqbResSuccess);
}

TqbResult TQBClientTable::GetVchkDesc(uint16_t sequence, VCHKDesc& desc) {
  SetError(kqbResObjectNotFound);
  std::memset(&desc, 0, sizeof desc);
  int32_t seen = 0;
  for (int32_t i = 0; i < dictionary_.FieldCount(); ++i) {
    if (!FieldHasChecks(dictionary_, i) || ++seen != sequence) continue;
    qbValidityToVCHKDesc(dictionary_.ValidityOfField(i), desc);
    desc.iFldNum = static_cast<uint16_t>(i + 1);
    desc.bRequired = dictionary_.FieldIsRequired(i) ? 1 : 0;
    return Done(kqbResSuccess);
  }
  return Done(kqbResObjectNotFound);
}

TqbResult TQBClientTable::InitRecord(uint8_t* record) {
  SetInitRecordBuffer(record);
  if (record == nullptr) return Done(kqbResInvalidParameter);
  dictionary_.BlankRecord(record);
  return Done(kqbResSuccess);
}

// ---- Counting -----------------------------------------------------------------------------

TqbResult TQBClientTable::CountRecords(uint32_t& count) {
  count = 0;
  TqbRequestWriter request(kqbRecCountSize);
  request.Id(kqbRecCountCursor, server_id_);
  uint8_t reply[4] = {};
  const TqbResult result = ExchangeFixed(qbrqGetTableRecCount, request.Data(), reply);
  if (result == kqbResSuccess) count = platform::LoadU32LE(reply);
  return Done(result);
}

TqbResult TQBClientTable::GetRecordCount(uint32_t& count) {
  if (!FiltersActive()) return CountRecords(count);
  return CountByWalking(count);
}

// ---- Index changes --------------------------------------------------------------------------

TqbResult TQBClientTable::AddIndex(const IDXDesc& desc) {
  platform::ScopedBusyCursor busy;
  // aiKeyFld holds 16 field numbers: more would be read past it; an index of
  // no key field keys nothing.
  if (desc.iFldsInKey < 1 || desc.iFldsInKey > DBIMAXFLDSINKEY) {
    return Done(kqbResInvalidIndexDesc);
  }
  TqbIndexDescRec rec;
  rec.name = std::string(qbTextWithin(desc.szName, sizeof desc.szName).substr(0, kqbNameMax));
  rec.field_count = desc.iFldsInKey;
  for (uint16_t k = 0; k < desc.iFldsInKey; ++k) {
    rec.field_numbers[k] = static_cast<int32_t>(desc.aiKeyFld[k]) - 1;
  }
  rec.allows_duplicates = desc.bUnique == 0;
  rec.ascending = desc.bDescending == 0;
  rec.case_insensitive = desc.bCaseInsensitive != 0;

  uint32_t rebuild_id = kqbNoServerId;
  TqbResult result = qbAddIndexRequest(this, rec, rebuild_id);
  if (result != kqbResSuccess) return Done(result);
  TBaseSession* session = database_.Session();
  for (;;) {
    bool finished = false;
    TqbRebuildStatusBytes status{};
    result = qbGetRebuildStatus(session, rebuild_id, finished, status);
    if (result != kqbResSuccess) break;
    if (finished) {
      result = static_cast<TqbResult>(platform::LoadI32LE(&status[kqbRebuildStatusResult]));
      break;
    }
    platform::SleepMilliseconds(kqbRebuildPollInterval);
  }
  RefreshDictionary();
  return Done(result);
}

TqbResult TQBClientTable::RefreshDictionary() {
  platform::MemoryStream stream;
  const TqbResult result = database_.GetDictionary(GetTableName().c_str(), stream, true);
  if (result != kqbResSuccess) return result;
  // Read into a dictionary of its own first: a stream that does not read
  // leaves the cursor's as it was.
  TqbDataDictionary fresh(kqbClientDictBlockSize);
  stream.SetPosition(0);
  if (const TqbResult read = qbReadServerDictionary(stream, fresh); read != kqbResSuccess) {
    return read;
  }
  dictionary_.Assign(&fresh);
  return kqbResSuccess;
}

TqbResult qbAddIndexRequest(TBaseTable* cursor, const TqbIndexDescRec& desc, uint32_t& rebuild_id) {
  TQBClientTable* table = qbAsClientTable(cursor);
  if (table == nullptr) {
    if (cursor != nullptr) cursor->SetError(kqbResInvalidHandle);
    return kqbResInvalidHandle;
  }
  TqbRequestWriter request(kqbAddIndexSize);
  request.Id(kqbAddIndexDatabase, table->Database().ServerId())
      .Id(kqbAddIndexCursor, table->ServerCursorId())
      .ShortStr(kqbAddIndexTableName, kqbNameMax, "");
  uint8_t bytes[kqbIndexDescBytes] = {};
  qbIndexDescToBytes(desc, bytes);
  request.Bytes(kqbAddIndexDesc, bytes);
  uint8_t reply[4] = {};
  TqbExchange exchange;
  exchange.code = qbrqAddIndex;
  exchange.request = request.Data();
  exchange.reply = reply;
  const TqbResult result = qbFixedReplyResult(table->Request(exchange), exchange);
  if (result == kqbResSuccess) rebuild_id = platform::LoadU32LE(reply);
  table->SetError(result);
  return result;
}

TqbResult qbGetRebuildStatus(TBaseSession* session, uint32_t rebuild_id, bool& finished,
                             TqbRebuildStatusBytes& status) {
  if (session == nullptr) return kqbResInvalidHandle;
  auto* client = dynamic_cast<TQBClientSession*>(session);
  if (client == nullptr) {
    qbRaiseById<EqbClientException>(qbClientStringTable(), kqbTxtQuillbaseOnly);
  }
  status.fill(0);
  finished = false;
  TqbResult result = kqbResSuccess;
  uint8_t reply[kqbRebuildStatusReplySize] = {};
  if (rebuild_id != kqbNoServerId) {
    TqbRequestWriter request(kqbRebuildStatusSize);
    request.Id(kqbRebuildStatusId, rebuild_id);
    TqbExchange exchange;
    exchange.code = qbrqGetRebuildStatus;
    exchange.request = request.Data();
    exchange.reply = reply;
    result = qbFixedReplyResult(client->Request(exchange), exchange);
    if (result != kqbResSuccess) return result;
  }
  if (reply[kqbRebuildStatusIsThere] != 0) {
    std::memcpy(status.data(), reply, status.size());
    finished = status[kqbRebuildStatusFinished] != 0;
  } else {
    finished = true;
    status[kqbRebuildStatusFinished] = 1;
  }
  return result;
}
