// The rebuild requests' bodies and rows.
#include "comms/rebuild_requests.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "comms/request_codes.h"
#include "comms/request_dictionary.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "server/storage/table_file.h"

namespace {

// Starts a reindex and answers with its rebuild id, not with the finished work. The pack and
// restructure bodies share this shape: read the fields, trace them, call the engine through
// rq.Call, which fills |rebuild| by reference, then reply. The client passes that id to
// HandleGetRebuildStatus to follow the progress.
void HandleReindexTable(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbRebuildDatabase);
  const std::string table = in.ShortStr(kqbRebuildTableName, kqbNameMax);
  const std::string index = in.ShortStr(kqbReindexIndexName, kqbNameMax);
  const int32_t number = in.Int(kqbReindexIndexNumber);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  TblName  [%s]", {table});
  rq.Trace("  InxName  [%s]", {index});
  rq.Trace("  InxNum   %d", {number});
  TqbRebuildID rebuild = 0;
  const TqbResult r = rq.Call(
      [&](TqbHandlerEngine& e) { return e.ReindexTable(database, table, index, number, rebuild); });
  if (r == kqbResSuccess) rq.Trace("  RbldID   %d", {static_cast<int32_t>(rebuild)});
  // The id goes out only with success; any error sends 0, whatever the engine left in |rebuild|.
  rq.ReplyU32(r, r == kqbResSuccess ? rebuild : 0);
}

// Takes the same path as HandleReindexTable with the first two fields only, so it reads them at
// the same offsets, 0 and 4.
void HandlePackTable(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbRebuildDatabase);
  const std::string table = in.ShortStr(kqbRebuildTableName, kqbNameMax);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  TblName  [%s]", {table});
  TqbRebuildID rebuild = 0;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.PackTable(database, table, rebuild); });
  if (r == kqbResSuccess) rq.Trace("  RbldID   %d", {static_cast<int32_t>(rebuild)});
  rq.ReplyU32(r, r == kqbResSuccess ? rebuild : 0);
}

// The field map behind the dictionary, from the reader's position: none
// when its first length byte is 0 (a map always has a line). Data that ends
// before the closing 0 marks the request malformed.
std::optional<std::vector<std::string>> ReadFieldMap(TqbRequestReader& in) {
  std::vector<std::string> lines;
  // Each turn takes at least one byte, so the data bounds the loop.
  while (!in.Malformed()) {
    // For the bytes 3, 'A', '=', 'B', 0 the first turn reads length 3 and keeps "A=B", and the
    // second reads 0 and stops.
    const uint8_t length = in.NextByte();
    // The malformed test comes first because a length read past the end of the data is no closing
    // 0.
    if (in.Malformed() || length == 0) break;
    const std::span<const uint8_t> line = in.NextPart(length);
    // A line cut short is dropped, but lines read before it are still returned. The reader's
    // malformed mark tells the failure, not the return value.
    if (!in.Malformed()) lines.emplace_back(line.begin(), line.end());
  }
  if (lines.empty()) return std::nullopt;
  return lines;
}

void HandleRestructureTable(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t database = in.Id(kqbRebuildDatabase);
  const std::string table = in.ShortStr(kqbRebuildTableName, kqbNameMax);
  TqbServerDataDict dictionary(4096);
  // The dictionary must be read before the field map: it has no fixed end, and ReadFieldMap goes
  // on from where this call leaves the reader.
  const std::span<const uint8_t> form =
      qbReadRequestDictionary(in, kqbRestructureDictionary, dictionary);
  const std::optional<std::vector<std::string>> field_map = ReadFieldMap(in);
  rq.Trace("  DBase ID %d", {database});
  rq.Trace("  TblName  [%s]", {table});
  rq.TraceBlock("  Dictionary", form);
  if (!field_map) {
    rq.Trace("  FieldMap nil");
  } else {
    for (size_t i = 0; i < field_map->size(); ++i) {
      rq.Trace(i == 0 ? "  FieldMap [%s]" : "           [%s]", {(*field_map)[i]});
    }
  }
  TqbRebuildID rebuild = 0;
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    // A null pointer tells the engine that there is no map. Otherwise it points into |field_map|,
    // which outlives the call.
    return e.RestructureTable(database, table, dictionary, field_map ? &*field_map : nullptr,
                              rebuild);
  });
  if (r == kqbResSuccess) rq.Trace("  ReBldID %d", {static_cast<int32_t>(rebuild)});
  rq.ReplyU32(r, r == kqbResSuccess ? rebuild : 0);
}

void HandleGetRebuildStatus(TqbRequest& rq) {
  const TqbRebuildID rebuild = rq.Reader().Id(kqbRebuildStatusId);
  rq.Trace("  RebldID  %d", {static_cast<int32_t>(rebuild)});
  bool found = false;
  TqbRebuildStatusRec status;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.GetRebuildStatus(rebuild, found, status); });
  // Starts as 33 zero bytes, so an error or an unknown id needs no filling of its own.
  std::array<uint8_t, kqbRebuildStatusReplySize> reply{};
  // An id without a status is still a success: the reply then has error 0 and is-there 0.
  if (r == kqbResSuccess && found) {
    const auto bytes = qbRebuildStatusBytes(status);
    // Fills bytes 0..31 only; the is-there byte at 32 lies behind the record and is set
    // separately.
    std::copy(bytes.begin(), bytes.end(), reply.begin());
    reply[kqbRebuildStatusIsThere] = 1;
  }
  if (r == kqbResSuccess) rq.Trace("  IsThere  %d", {reply[kqbRebuildStatusIsThere]});
  rq.ReplyValue(r, reply);
}

// The rights are sums of the bits that record_requests.cpp names: 24 is 8 + 16, and 30 is 2 + 4 +
// 8 + 16. The restructure row's minimum covers just its 36 fixed bytes; what follows is checked
// while it is read.
constexpr TqbRequestRow kRows[] = {
    // code, log name, rights, retry code, minimum size, body, id fields
    {qbrqReindexTable, "ReindexTable", 8, 0, kqbReindexSize, HandleReindexTable,
     qbIdsAt(kqbRebuildDatabase)},
    {qbrqPackTable, "PackTable", 24, 0, kqbPackSize, HandlePackTable, qbIdsAt(kqbRebuildDatabase)},
    {qbrqRestructureTable, "RestructureTable", 30, 0, kqbRestructureFixedSize,
     HandleRestructureTable, qbIdsAt(kqbRebuildDatabase)},
    {qbrqGetRebuildStatus, "GetRebuildStatus", 2, 0, kqbRebuildStatusSize, HandleGetRebuildStatus,
     qbIdsAt(kqbRebuildStatusId)},
};

}  // namespace

// The span refers to a static array, so it stays valid for the whole run.
std::span<const TqbRequestRow> qbRebuildRequestRows() {
  return kRows;
}

// ---- The progress record --------------------------------------------------------------

std::array<uint8_t, kqbRebuildStatusRecSize> qbRebuildStatusBytes(const TqbRebuildStatusRec& rec) {
  // Each field is stored at its own offset, so the wire form depends neither on the struct's
  // padding nor on the host's byte order.
  std::array<uint8_t, kqbRebuildStatusRecSize> out{};
  uint8_t* b = out.data();
  platform::StoreU32LE(b + kqbRebuildStatusStartTick, rec.start_tick);
  platform::StoreU32LE(b + kqbRebuildStatusUpdateTick, rec.update_tick);
  // The cast keeps the bits of a signed count: -1 goes out as four bytes FF.
  platform::StoreU32LE(b + kqbRebuildStatusTotalRecords, static_cast<uint32_t>(rec.total_records));
  platform::StoreU32LE(b + kqbRebuildStatusRecordsRead, static_cast<uint32_t>(rec.records_read));
  platform::StoreU32LE(b + kqbRebuildStatusRecordsWritten,
                       static_cast<uint32_t>(rec.records_written));
  platform::StoreU32LE(b + kqbRebuildStatusPercentDone, static_cast<uint32_t>(rec.percent_done));
  platform::StoreU32LE(b + kqbRebuildStatusResult, static_cast<uint32_t>(rec.result));
  b[kqbRebuildStatusFinished] = rec.finished ? 1 : 0;
  b[29] = b[30] = b[31] = 0;
  return out;
}
