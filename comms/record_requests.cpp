// The record requests' bodies and rows, with the two compound reply shapes.
#include "comms/record_requests.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "comms/message_queue.h"
#include "comms/request_codes.h"
#include "platform/byte_order.h"
#include "server/engine/server_tables.h"

namespace {

// ---- The compound replies ---------------------------------------------------------------

// Closes a compound reply with the cursor's bookmark in an entry of
// |bm_size| bytes (10021 without asking the engine when the size is 0),
// traced, and sets the reply.
void ReplyWithBookmark(TqbRequest& rq, TqbCompoundArea& compound, uint32_t cursor,
                       int32_t bm_size) {
  rq.Trace("CursorGetBookmark (multipart)");
  // The entry is opened even for size 0, so that the reply keeps its shape and Close has an entry
  // to put the result in.
  const std::span<uint8_t> bookmark = compound.Next(static_cast<size_t>(bm_size));
  TqbResult b = kqbResBookmarkMismatch;
  if (bm_size > 0) {
    b = rq.Call([&](TqbHandlerEngine& e) { return e.CursorGetBookmark(cursor, bookmark); });
  }
  if (b == kqbResSuccess) rq.TraceBlock("  Bookmark", bookmark);
  rq.Trace("  *ERROR*  %x", {b});
  // A failed bookmark is reported in this entry alone; the results of the entries closed before it
  // stay as they are.
  compound.Close(qbrqGetBookmark, b);
  rq.ReplyCompound(compound);
}

// ---- 0x0800, 0x0801, 0x0802: the compound fetch -----------------------------------------

using FetchOp = TqbResult (TqbHandlerEngine::*)(uint32_t cursor_id, uint8_t lock_type,
                                                std::span<uint8_t> record);

// {the request's code, fetch result, the record}, {0x0703, bookmark result,
// the bookmark}.
void Fetch(TqbRequest& rq, FetchOp op) {
  // The three fetches differ only in |op|, the engine method to call, and in the request's code,
  // which heads the first entry.
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbFetchCursor);
  // A size out of range only marks the request as malformed. The body reads and traces on, and
  // rq.Admit below turns the mark into the refusal.
  const int32_t record_length = in.Size(kqbFetchRecordLength, kqbRequestMaxRecord);
  const int32_t bm_size = in.Size(kqbFetchBmSize, kqbRequestMaxBookmark);
  const uint8_t lock_type = in.Choice(kqbFetchLockType, kqbLastLockType);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  LockType %d", {lock_type});
  rq.Trace("  RecLen   %d", {record_length});
  rq.Trace("  BMSize   %d", {bm_size});
  // A refusal (malformed, rights) comes before any reply area is reserved.
  if (const TqbResult refused = rq.Admit(); refused != kqbResSuccess) {
    return rq.ReplyError(refused);
  }
  // One area holds both entries: for a record of 100 bytes and a bookmark of 20 it is 120 bytes
  // plus two entry heads. The sizes are widened before they are added, so the sum is not made in
  // 32-bit signed arithmetic.
  TqbCompoundArea compound(rq.Area(static_cast<size_t>(record_length) +
                                   static_cast<size_t>(bm_size) + 2 * kqbSubReplyHeadSize));
  // Length 0: no record place; the engine reads into the cursor's buffer.
  const std::span<uint8_t> record = compound.Next(static_cast<size_t>(record_length));
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return (e.*op)(cursor, lock_type, record); });
  // The order matters here. A refusal must leave as a plain reply, and a retry must leave without
  // any reply, so both are settled before an entry is closed.
  if (rq.Refused()) return rq.ReplyError(r);
  if (rq.Retry(r)) return;
  if (r == kqbResSuccess) rq.TraceBlock("  Record", record);
  rq.Trace("  *ERROR*  %x", {r});
  // A failed fetch does not end the reply: its code goes into the first entry, and the bookmark is
  // still asked for.
  compound.Close(rq.Code(), r);
  ReplyWithBookmark(rq, compound, cursor, bm_size);
}

// The only fetch whose row names a retry code, kqbResRecordLocked, so a locked record can send
// Fetch out through rq.Retry. The rows of the next and previous fetches have 0 there.
void HandleRecordGet(TqbRequest& rq) {
  Fetch(rq, &TqbHandlerEngine::RecordGet);
}

void HandleRecordGetNext(TqbRequest& rq) {
  Fetch(rq, &TqbHandlerEngine::RecordGetNext);
}

void HandleRecordGetPrev(TqbRequest& rq) {
  Fetch(rq, &TqbHandlerEngine::RecordGetPrev);
}

// ---- 0x0805, 0x0806: the compound change ------------------------------------------------

struct ChangeRequest {
  uint32_t cursor = 0;
  // Serves twice: as the length of the image in the request, and as the room for the re-read
  // record in the reply.
  int32_t record_length = 0;
  int32_t bm_size = 0;
  uint8_t option = 0;  // insert: the lock type; modify: the release-lock flag
  // A read-only view, not a copy. HandleRecordInsert must therefore copy it before the engine may
  // write into it.
  std::span<const uint8_t> record;
};

// Reads and traces a change request; |insert| chooses the meaning of its
// byte at 12.
ChangeRequest ReadChange(TqbRequest& rq, bool insert) {
  TqbRequestReader& in = rq.Reader();
  ChangeRequest c;
  c.cursor = in.Id(kqbChangeCursor);
  c.record_length = in.Size(kqbChangeRecordLength, kqbRequestMaxRecord);
  c.bm_size = in.Size(kqbChangeBmSize, kqbRequestMaxBookmark);
  // Both offsets are 12. An insert's byte is held to the known lock types, while a modify's byte
  // is a flag of which any nonzero value counts as set.
  c.option = insert ? in.Choice(kqbChangeLockType, kqbLastLockType) : in.Byte(kqbChangeReleaseLock);
  // The whole image must lie in the request: with length 100 the request needs 13 + 100 = 113
  // bytes, else it is malformed.
  c.record = in.Part(kqbChangeRecord, c.record_length);
  rq.Trace("  CursorID %d", {c.cursor});
  rq.Trace("  RecLen   %d", {c.record_length});
  rq.Trace("  BMSize   %d", {c.bm_size});
  rq.Trace(insert ? "  LockType %d" : "  RelLock  %d", {c.option});
  return c;
}

// {the request's code, |r|, no data}, {0x0800, the re-read of the cursor's
// record}, {0x0703, its bookmark}; or the plain refusal, or the retry.
void AnswerChange(TqbRequest& rq, const ChangeRequest& c, TqbResult r) {
  // The same order as in Fetch: refusal, then retry, then the compound reply. The re-read below
  // must not run for a change that is still to be run again.
  if (rq.Refused()) return rq.ReplyError(r);
  if (rq.Retry(r)) return;
  rq.Trace("  *ERROR*  %x", {r});
  // Reserved only now, after the change has run, with room for the record, the bookmark and three
  // entry heads. The entries must be filled in this order, since each Next takes the place behind
  // the one before.
  TqbCompoundArea compound(rq.Area(static_cast<size_t>(c.record_length) +
                                   static_cast<size_t>(c.bm_size) + 3 * kqbSubReplyHeadSize));
  // The change itself returns no data, but its entry is needed to carry |r|.
  compound.Next(0);
  compound.Close(rq.Code(), r);
  rq.Trace("RecordGet (multipart)");
  const std::span<uint8_t> record = compound.Next(static_cast<size_t>(c.record_length));
  // Runs whether or not the change succeeded, so |g| says nothing about |r|; each has its own
  // entry. No lock is asked for, so the re-read adds none to what the change did.
  const TqbResult g =
      rq.Call([&](TqbHandlerEngine& e) { return e.RecordGet(c.cursor, kqbLockNone, record); });
  if (g == kqbResSuccess) rq.TraceBlock("  Record", record);
  rq.Trace("  *ERROR*  %x", {g});
  compound.Close(qbrqRecordGet, g);
  ReplyWithBookmark(rq, compound, c.cursor, c.bm_size);
}

// The copy is made inside the engine call, so a malformed request or one without the rights
// reserves no image. The stored record reaches the client through the re-read in AnswerChange, not
// through this image.
void HandleRecordInsert(TqbRequest& rq) {
  const ChangeRequest c = ReadChange(rq, true);
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    // The engine writes the stored record (its automatic value) back into
    // the image: it gets a copy of its own.
    const std::span<uint8_t> image = rq.Area(c.record.size());
    std::copy(c.record.begin(), c.record.end(), image.begin());
    return e.RecordInsert(c.cursor, c.option, image);
  });
  AnswerChange(rq, c, r);
}

// Unlike the insert, this hands the engine the request's own bytes, as a read-only view. The
// option byte is here the release-lock flag.
void HandleRecordModify(TqbRequest& rq) {
  const ChangeRequest c = ReadChange(rq, false);
  const TqbResult r = rq.Call(
      [&](TqbHandlerEngine& e) { return e.RecordModify(c.cursor, c.record, c.option != 0); });
  AnswerChange(rq, c, r);
}

// ---- 0x0803, 0x0804: lock release and delete --------------------------------------------

void HandleRecordRelLock(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbRelLockCursor);
  const uint8_t all = in.Byte(kqbRelLockAllLocks);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  AllLocks %d", {all});
  // The engine's result is the whole answer; this reply has no data.
  rq.ReplyError(rq.Call([&](TqbHandlerEngine& e) { return e.RecordRelLock(cursor, all != 0); }));
}

void HandleRecordDelete(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbDeleteCursor);
  const int32_t record_length = in.Size(kqbDeleteRecordLength, kqbRequestMaxRecord);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  RecLen   %d", {record_length});
  // Must come before rq.Area: the length is the client's choice, and a refused request should cost
  // no memory.
  if (const TqbResult refused = rq.Admit(); refused != kqbResSuccess) {
    return rq.ReplyError(refused);
  }
  // Length 0: the deleted record is not wanted.
  const std::span<uint8_t> record = rq.Area(static_cast<size_t>(record_length));
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) { return e.RecordDelete(cursor, record); });
  if (r == kqbResSuccess) rq.TraceBlock("  Record", record);
  // The reply is as long as the client asked, not as long as the table's record.
  rq.ReplyData(r, record);
}

// ---- 0x0807, 0x0808: keys ---------------------------------------------------------------

void HandleRecordExtractKey(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbExtractKeyCursor);
  const int32_t key_length = in.Size(kqbExtractKeyLength, kqbRequestMaxKey);
  const uint8_t for_current = in.Byte(kqbExtractKeyForCurrent);
  // The image is read only for flag 0, and must then be there: an empty
  // one would ask the engine for the current record's key instead.
  std::span<const uint8_t> image;
  if (for_current == 0) {
    // The image has no length field of its own, so it takes everything from offset 9 on. With a
    // nonzero flag it stays empty, which asks the engine for the current record's key.
    image = in.Rest(kqbExtractKeyRecord);
    // The mark must be set before rq.Admit below, which is what turns it into a refusal.
    if (image.empty()) in.MarkMalformed();
  }
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  KeyLen   %d", {key_length});
  rq.Trace("  ForCurrRec %d", {for_current});
  if (const TqbResult refused = rq.Admit(); refused != kqbResSuccess) {
    return rq.ReplyError(refused);
  }
  // The client's key length fixes the size of the reply.
  const std::span<uint8_t> key = rq.Area(static_cast<size_t>(key_length));
  const TqbResult r =
      rq.Call([&](TqbHandlerEngine& e) { return e.RecordExtractKey(cursor, image, key); });
  if (r == kqbResSuccess) rq.TraceBlock("  Key", key);
  rq.ReplyData(r, key);
}

// Moves the cursor to a key and returns the record found. |direct_key| says whether |data| is a
// key image or a record image, and both forms go to the engine through the same call.
void HandleRecordGetForKey(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbGetForKeyCursor);
  const uint8_t direct_key = in.Byte(kqbGetForKeyDirectKey);
  const int32_t field_count = in.Int(kqbGetForKeyFieldCount);
  const int32_t partial_length = in.Int(kqbGetForKeyPartialLength);
  const int32_t record_length = in.Size(kqbGetForKeyRecordLength, kqbRequestMaxRecord);
  const int32_t data_length = in.Size(kqbGetForKeyDataLength, kqbRequestMaxRecord);
  const int32_t bm_size = in.Int(kqbGetForKeyBmSize);
  // A data length of 10 needs a request of 25 + 10 = 35 bytes; a shorter one is malformed and
  // never reaches the engine.
  const std::span<const uint8_t> data = in.Part(kqbGetForKeyData, data_length);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  DrctKey  %d", {direct_key});
  rq.Trace("  FldCount %d", {field_count});
  rq.Trace("  PartLen  %d", {partial_length});
  rq.Trace("  RecLen   %d", {record_length});
  rq.Trace("  DataLen  %d", {data_length});
  rq.Trace("  BMSize   %d", {bm_size});
  rq.TraceBlock("  Data", data);
  if (const TqbResult refused = rq.Admit(); refused != kqbResSuccess) {
    return rq.ReplyError(refused);
  }
  // Length 0: the cursor moves, nothing is read for the reply.
  const std::span<uint8_t> record = rq.Area(static_cast<size_t>(record_length));
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    return e.RecordGetForKey(cursor, direct_key != 0, field_count, partial_length, data, record);
  });
  if (r == kqbResSuccess) rq.TraceBlock("  Record", record);
  rq.ReplyData(r, record);
}

// ---- 0x0809, 0x080A: batches ------------------------------------------------------------

void HandleRecordGetBatch(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbGetBatchCursor);
  const int32_t record_length = in.Size(kqbGetBatchRecordLength, kqbRequestMaxRecord);
  // The limit is lowered by the 4 bytes of the count field, so that the count and the records
  // together stay within the reply ceiling.
  const int32_t count =
      in.Count(kqbGetBatchCount, record_length, kqbReplyCeiling - kqbGetBatchReplyRecords);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  RecLen   %d", {record_length});
  rq.Trace("  RecCount %d", {count});
  // The area may be large (up to the reply ceiling): it is reserved only
  // for a cursor that exists.
  if (const TqbResult refused = rq.AdmitForCursor(cursor); refused != kqbResSuccess) {
    return rq.ReplyError(refused);
  }
  // For 50 records of 100 bytes this is 4 + 5000 = 5004 bytes. Both factors are widened first, so
  // the product is not made in 32-bit signed arithmetic.
  const std::span<uint8_t> area = rq.Area(
      kqbGetBatchReplyRecords + static_cast<size_t>(count) * static_cast<size_t>(record_length));
  // Taking a subspan from offset 4 of a shorter area would be undefined, so an area without room
  // for the count gives an empty record part.
  const std::span<uint8_t> records = area.size() >= kqbGetBatchReplyRecords
                                         ? area.subspan(kqbGetBatchReplyRecords)
                                         : std::span<uint8_t>();
  int32_t read = 0;
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    // |record_length| is also the step from one record to the next, and |read| comes back with the
    // number of records found.
    return e.RecordGetBatch(cursor, count, records, record_length, read);
  });
  // Written only on success; otherwise the field keeps its zeros. The length does not shrink with
  // |read|: if 12 of 50 records of 100 bytes were found, the last 3800 bytes are still sent.
  if (r == kqbResSuccess) platform::StoreI32LE(area.data() + kqbGetBatchReplyCount, read);
  rq.ReplyData(r, area);
}

void HandleRecordInsertBatch(TqbRequest& rq) {
  TqbRequestReader& in = rq.Reader();
  const uint32_t cursor = in.Id(kqbInsertBatchCursor);
  const int32_t record_length = in.Size(kqbInsertBatchRecordLength, kqbRequestMaxRecord);
  // Bounds both the records and the result area.
  const int32_t count =
      in.Count(kqbInsertBatchCount, std::max<int64_t>(record_length, kqbInsertBatchResultSize),
               kqbReplyCeiling);
  // The product is made in 64 bits, so it cannot overflow before Part compares it with the data at
  // hand.
  const std::span<const uint8_t> records =
      in.Part(kqbInsertBatchRecords, int64_t{count} * record_length);
  rq.Trace("  CursorID %d", {cursor});
  rq.Trace("  RecCount %d", {count});
  rq.Trace("  RecLen   %d", {record_length});
  if (const TqbResult refused = rq.Admit(); refused != kqbResSuccess) {
    return rq.ReplyError(refused);
  }
  // Reserved outside the call because the reply needs it afterwards. The images below serve only
  // the engine and are reserved inside it.
  const std::span<uint8_t> results = rq.Area(static_cast<size_t>(count) * kqbInsertBatchResultSize);
  const TqbResult r = rq.Call([&](TqbHandlerEngine& e) {
    // The engine may write into the images (automatic values): a copy.
    const std::span<uint8_t> images = rq.Area(records.size());
    std::copy(records.begin(), records.end(), images.begin());
    // One code per record in the host's byte order, starting at 0; they are turned into wire bytes
    // below.
    std::vector<int32_t> codes(static_cast<size_t>(count), 0);
    const TqbResult inserted = e.RecordInsertBatch(cursor, count, images, record_length, codes);
    // Runs for a failed batch too, so the codes of the single records are stored beside the
    // overall error. The code of record i lies at 4 x i: record 2 at offset 8.
    for (size_t i = 0; i < codes.size(); ++i) {
      platform::StoreI32LE(results.data() + i * kqbInsertBatchResultSize, codes[i]);
    }
    return inserted;
  });
  rq.ReplyData(r, results);
}

// ---- Rows -------------------------------------------------------------------------------

constexpr uint8_t kRead = 2;
// Each right is a bit of its own, so a row can join several: kRead | kAdd is 6, kRead | kChange is
// 10.
constexpr uint8_t kAdd = 4;
constexpr uint8_t kChange = 8;
constexpr uint8_t kDelete = 16;

// The insert and modify rows ask for kRead as well, and their replies carry a re-read record; the
// batch insert returns only codes and asks for kAdd alone. A retry code of 0 means that no result
// is retried. The minimum sizes cover the fixed fields, so a body must still check its variable
// part through the reader.
constexpr TqbRequestRow kRows[] = {
    // code, log name, rights, retry code, minimum size, body, id fields
    {qbrqRecordGet, "RecordGet", kRead, kqbResRecordLocked, kqbFetchRequestSize, HandleRecordGet,
     qbIdsAt(kqbFetchCursor)},
    {qbrqRecordGetNext, "RecordGetNext", kRead, 0, kqbFetchRequestSize, HandleRecordGetNext,
     qbIdsAt(kqbFetchCursor)},
    {qbrqRecordGetPrev, "RecordGetPrev", kRead, 0, kqbFetchRequestSize, HandleRecordGetPrev,
     qbIdsAt(kqbFetchCursor)},
    {qbrqRecordRelLock, "RecordRelLock", 0, 0, kqbRelLockRequestSize, HandleRecordRelLock,
     qbIdsAt(kqbRelLockCursor)},
    {qbrqRecordDelete, "RecordDelete", kDelete, kqbResTransactionActive, kqbDeleteRequestSize,
     HandleRecordDelete, qbIdsAt(kqbDeleteCursor)},
    {qbrqRecordInsert, "RecordInsert", kRead | kAdd, kqbResTransactionActive, kqbChangeRequestSize,
     HandleRecordInsert, qbIdsAt(kqbChangeCursor)},
    {qbrqRecordModify, "RecordModify", kRead | kChange, kqbResTransactionActive,
     kqbChangeRequestSize, HandleRecordModify, qbIdsAt(kqbChangeCursor)},
    {qbrqRecordExtractKey, "RecordExtractKey", kRead, 0, kqbExtractKeyRequestSize,
     HandleRecordExtractKey, qbIdsAt(kqbExtractKeyCursor)},
    {qbrqRecordGetForKey, "RecordGetForKey", kRead, 0, kqbGetForKeyRequestSize,
     HandleRecordGetForKey, qbIdsAt(kqbGetForKeyCursor)},
    {qbrqRecordGetBatch, "RecordGetBatch", kRead, 0, kqbGetBatchRequestSize, HandleRecordGetBatch,
     qbIdsAt(kqbGetBatchCursor)},
    {qbrqRecordInsertBatch, "RecordInsertBatch", kAdd, kqbResTransactionActive,
     kqbInsertBatchRequestSize, HandleRecordInsertBatch, qbIdsAt(kqbInsertBatchCursor)},
};

}  // namespace

// Refers to a static table, so the caller may keep the span.
std::span<const TqbRequestRow> qbRecordRequestRows() {
  return kRows;
}
