// The recording client cursor.
#include "tests/client/recording_client_table.h"

#include "client/client_list_tables.h"

namespace qbtest {

TqbResult RecordingClientTable::Request(TqbExchange& exchange) {
  SentRequest sent;
  // The code and the bytes are copied before the base call, so the record shows the request as it
  // was handed on, and a request that then fails is recorded too.
  sent.code = exchange.code;
  sent.data.assign(exchange.request.begin(), exchange.request.end());
  sent_.push_back(std::move(sent));
  const TqbResult result = TQBClientTable::Request(exchange);
  // The result is taken before the hook runs: the hook can alter the exchange the caller sees, but
  // not the result returned.
  if (after_reply) after_reply(exchange);
  return result;
}

std::vector<uint32_t> RecordingClientTable::SentCodes() const {
  std::vector<uint32_t> codes;
  for (const SentRequest& sent : sent_) codes.push_back(sent.code);
  return codes;
}

TqbClientCursorMakers RecordingClientTable::Makers() {
  TqbClientCursorMakers makers = qbClientTableMakers();
  // Only the table maker is replaced; the rest stays as qbClientTableMakers set it.
  makers.table = [](TQBClientDatabase& database, DBIOpenMode open_mode, DBIShareMode share_mode,
                    uint16_t index_id, const char* table_name) -> TqbClientCursor* {
    return qbCreate<RecordingClientTable>(database, open_mode, share_mode, index_id, table_name,
                                          &database.Cursors());
  };
  return makers;
}

}  // namespace qbtest
