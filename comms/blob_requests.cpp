// The BLOB requests' bodies and rows.
#include "comms/blob_requests.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "comms/request_codes.h"
#include "platform/byte_order.h"

namespace {

// ---- 0x0600 and 0x0607: new BLOBs ---------------------------------------------------------

void HandleCreateBLOB(TqbRequest& rq) {
  // This body sets the pattern for the family: read the fields at their offsets, trace them, run
  // one engine operation through rq.Call, then answer with its result. The lambda captures by
  // reference, so the engine's output lands in the local that the reply is built from.
  const uint32_t cursor = rq.Reader().Id(kqbBlobCursor);
  // Request fields are traced before the call and results after it, only on success. A trace with
  // no BLOBNr line behind the CursorID therefore belongs to a create that failed.
  rq.Trace("  CursorID %d", {cursor});
  uint32_t blob = 0;
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) { return e.CreateBLOB(cursor, blob); });
  if (r == kqbResSuccess) rq.Trace("  BLOBNr   %d", {blob});
  // A failed create answers number 0, whatever the engine may have left in blob.
  rq.ReplyU32(r, r == kqbResSuccess ? blob : 0);
}

void HandleAddFileBLOB(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbBlobCursor);
  // The name field fills bytes 4 to 259 of the 260-byte request: 256 bytes, one more than the 255
  // characters the name may have.
  const std::string file_name = in.ShortStr(kqbAddFileBlobName, kqbAddFileBlobNameWidth);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  FileName %s", {file_name});
  uint32_t blob = 0;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.AddFileBLOB(cursor, file_name, blob); });
  if (r == kqbResSuccess) rq.Trace("  BLOBNr   %d", {blob});
  rq.ReplyU32(r, r == kqbResSuccess ? blob : 0);
}

// ---- 0x0601, 0x0603 and 0x0606: a BLOB by number ---------------------------------------------

void HandleDeleteBLOB(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbBlobCursor);
  const uint32_t blob = in.U32(kqbBlobNumber);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  BLOBNr   %d", {blob});
  // A delete has no output besides its result, so success and failure take the same path and no
  // data follows.
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.DeleteBLOB(cursor, blob); }));
}

void HandleGetBLOBLength(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbBlobCursor);
  const uint32_t blob = in.U32(kqbBlobNumber);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  BLOBNr   %d", {blob});
  int32_t length = 0;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.GetBLOBLength(cursor, blob, length); });
  if (r == kqbResSuccess) rq.Trace("  BLOBLen  %d", {length});
  // A failure also carries length 0, so only the result code tells it from a BLOB that is empty.
  rq.ReplyI32(r, r == kqbResSuccess ? length : 0);
}

void HandleFreeBLOB(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbBlobCursor);
  const uint32_t blob = in.U32(kqbBlobNumber);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  BLOBNr %d", {blob});
  // The result goes out unchanged: 13058 must reach the client as it is, not be turned into
  // success here.
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.FreeBLOB(cursor, blob); }));
}

// ---- 0x0602, 0x0604 and 0x0605: contents ------------------------------------------------------

void HandleReadBLOB(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbBlobCursor);
  const uint32_t blob = in.U32(kqbBlobNumber);
  const int32_t offset = in.Int(kqbReadBlobOffset);
  const int32_t length = in.Int(kqbReadBlobLength);
  // Marking does not leave the body: the trace lines below still run, so the log shows the
  // negative length too.
  if (length < 0) in.MarkMalformed();
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  BLOBNr %d", {blob});
  rq.Trace("  Offset %d", {offset});
  rq.Trace("  Len %d", {length});
  // The area may be large (up to the reply ceiling): it is reserved only
  // for an admitted request on a cursor that exists.
  if (const TqbResult refused = rq.AdmitForCursor(cursor); refused != kqbResSuccess) {
    return rq.ReplyError(refused);
  }
  // The count and the data, the data cut to what a reply may hold.
  const int64_t wanted = kqbReadBlobReplyData + int64_t{std::max(length, 0)};
  // Only the count and the bytes read are sent: the area needs no zero fill.
  const std::span<uint8_t> area =
      rq.UnfilledArea(static_cast<size_t>(std::min(wanted, kqbReplyCeiling)));
  // Bytes 0 to 3 are kept for the count and the engine fills the rest. A wanted length of 100
  // gives an area of 104 bytes and a place of 100. The sum is made in 64 bits because a length
  // near 2^31 - 1 plus 4 would overflow 32. An empty area is passed on as it is, since subspan
  // past a span's end is undefined.
  const std::span<uint8_t> place = area.empty() ? area : area.subspan(kqbReadBlobReplyData);
  int32_t read = 0;
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.ReadBLOB(cursor, blob, offset, place, read); });
  if (r != kqbResSuccess) return rq.ReplyError(r);
  // Must come before read is used as a size: first() with a count beyond the span is undefined. A
  // read that exactly fills the place is allowed.
  if (read < 0 || static_cast<size_t>(read) > place.size()) {
    throw std::logic_error("ReadBLOB: more bytes read than its buffer holds");
  }
  // The count can be stored only now, when the engine has told how much it read.
  platform::StoreI32LE(area.data() + kqbReadBlobReplyCount, read);
  rq.Trace("  BytesRead %d", {read});
  rq.TraceBlock("  BLOB", place.first(static_cast<size_t>(read)));
  // The reply is cut to what was written: with 100 bytes wanted and 30 read it is 34 bytes long.
  // Sending the whole area would put its unfilled bytes on the wire.
  rq.ReplyData(r, area.first(kqbReadBlobReplyData + static_cast<size_t>(read)));
}

void HandleTruncateBLOB(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbBlobCursor);
  const uint32_t blob = in.U32(kqbBlobNumber);
  // The new length goes to the engine as it was read; this body does not judge its range.
  const int32_t length = in.Int(kqbTruncateBlobLength);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  BLOBNr   %d", {blob});
  rq.Trace("  BLOBLen  %d", {length});
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.TruncateBLOB(cursor, blob, length); }));
}

void HandleWriteBLOB(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbBlobCursor);
  const uint32_t blob = in.U32(kqbBlobNumber);
  const int32_t offset = in.Int(kqbWriteBlobOffset);
  const int32_t length = in.Int(kqbWriteBlobLength);
  // The data must cover the length; a negative length reads as malformed.
  const std::span<const uint8_t> data = in.Part(kqbWriteBlobData, length);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  BLOBNr %d", {blob});
  rq.Trace("  Offset %d", {offset});
  rq.Trace("  Len %d", {length});
  // The data is traced before the write, so the log holds it even when the engine refuses the
  // write.
  rq.TraceBlock("  BLOB", data);
  // The engine gets no separate length: the size of data carries it.
  rq.ReplyError(
      rq.Call([&](TqbHandlerEngine& e) { return e.WriteBLOB(cursor, blob, offset, data); }));
}

// ---- Rows ----------------------------------------------------------------------------------

constexpr TqbResult kBusy = kqbResTransactionActive;  // 10256, retried

// The two reading requests have retry code 0, while the six that change something have kBusy. The
// minimum size of WriteBLOB covers only its fixed 16 bytes; its body checks the variable data
// behind them. A new BLOB request needs a row here, and its id fields must match the offsets its
// body reads.
constexpr TqbRequestRow kRows[] = {
    // code, log name, rights, retry code, minimum size, body, id fields
    {qbrqCreateBLOB, "CreateBLOB", 4, kBusy, kqbBlobCursorSize, HandleCreateBLOB,
     qbIdsAt(kqbBlobCursor)},
    {qbrqDeleteBLOB, "DeleteBLOB", 16, kBusy, kqbBlobNumberSize, HandleDeleteBLOB,
     qbIdsAt(kqbBlobCursor)},
    {qbrqReadBLOB, "ReadBLOB", 2, 0, kqbReadBlobSize, HandleReadBLOB, qbIdsAt(kqbBlobCursor)},
    {qbrqGetBLOBLength, "GetBLOBLength", 2, 0, kqbBlobNumberSize, HandleGetBLOBLength,
     qbIdsAt(kqbBlobCursor)},
    {qbrqTruncateBLOB, "TruncateBLOB", 8, kBusy, kqbTruncateBlobSize, HandleTruncateBLOB,
     qbIdsAt(kqbBlobCursor)},
    {qbrqWriteBLOB, "WriteBLOB", 8, kBusy, kqbWriteBlobFixedSize, HandleWriteBLOB,
     qbIdsAt(kqbBlobCursor)},
    {qbrqFreeBLOB, "FreeBLOB", 16, kBusy, kqbBlobNumberSize, HandleFreeBLOB,
     qbIdsAt(kqbBlobCursor)},
    {qbrqAddFileBLOB, "AddFileBLOB", 4, kBusy, kqbAddFileBlobSize, HandleAddFileBLOB,
     qbIdsAt(kqbBlobCursor)},
};

}  // namespace

// The span refers to a constant array of static storage, so it stays valid for the whole run and
// the caller frees nothing.
std::span<const TqbRequestRow> qbBlobRequestRows() {
  return kRows;
}
