// The recording client cursor.
#include "tests/client/recording_client_table.h"

#include "client/bde_descriptors.h"
#include "client/client_list_tables.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"

namespace qbtest {

TqbResult RecordingClientTable::Request(TqbExchange& exchange) {
  SentRequest sent;
  sent.code = exchange.code;
  sent.data.assign(exchange.request.begin(), exchange.request.end());
  sent_.push_back(std::move(sent));
  const TqbResult result = TQBClientTable::Request(exchange);
  if (after_reply) after_reply(exchange);
  return result;
}

std::vector<uint32_t> RecordingClientTable::SentCodes() const {
  std::vector<uint32_t> codes;
  for (const SentRequest& sent : sent_) codes.push_back(sent.code);
  return codes;
}

TqbResult RecordingClientTable::Fetch(uint32_t code, DBILockType lock, uint8_t* record) {
  const uint32_t length = record == nullptr ? 0 : RecordLength();
  TqbRequestWriter request(kqbFetchRequestSize);
  request.Id(kqbFetchCursor, ServerCursorId())
      .Int(kqbFetchRecordLength, static_cast<int32_t>(length))
      .Int(kqbFetchBmSize, record == nullptr ? 0 : static_cast<int32_t>(GetBookmarkSize()))
      .Byte(kqbFetchLockType, qbBdeLockTypeToEngine(lock));
  return Done(Exchange(code, request.Data(), std::span<uint8_t>(record, length)));
}

TqbResult RecordingClientTable::FetchNext() {
  return Fetch(qbrqRecordGetNext, dbiNOLOCK, GetRecordBuffer());
}

TqbResult RecordingClientTable::FetchPrior() {
  return Fetch(qbrqRecordGetPrev, dbiNOLOCK, GetRecordBuffer());
}

TqbResult RecordingClientTable::GetRecord(DBILockType lock, uint8_t* record, RECProps* props) {
  if (PositionState() != kqbPosOnRecord && PositionState() != kqbPosAfterDelete) {
    return TQBClientTable::GetRecord(lock, record, props);
  }
  SetRecordBuffer(record);
  return Fetch(qbrqRecordGet, lock, record);
}

TqbClientCursorMakers RecordingClientTable::Makers() {
  TqbClientCursorMakers makers = qbClientTableMakers();
  makers.table = [](TQBClientDatabase& database, DBIOpenMode open_mode, DBIShareMode share_mode,
                    uint16_t index_id, const char* table_name) -> TqbClientCursor* {
    return qbCreate<RecordingClientTable>(database, open_mode, share_mode, index_id, table_name,
                                          &database.Cursors());
  };
  return makers;
}

}  // namespace qbtest
