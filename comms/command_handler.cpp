// The command handler's table and frame, and the request that bodies see.
#include "comms/command_handler.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "comms/packets.h"
#include "foundation/client_configuration.h"
#include "foundation/lock_guard.h"
#include "foundation/memory_pools.h"
#include "platform/byte_order.h"
#include "server/engine/result_codes.h"
#include "server/storage/server_log.h"

// ---- TqbRequest ------------------------------------------------------------------------

TqbRequest::TqbRequest(TqbServerCommandHandler& handler, const TqbRequestRow& row,
                       TqbMessageRec& message, bool tracing)
    : handler_(handler),
      row_(row),
      message_(message),
      reader_(message.Bytes()),
      tracing_(tracing) {}

// Runs on the normal path and when an exception unwinds Dispatch, so the area blocks go back
// either way. Spans from Area and UnfilledArea end here, which is why Finish must send the reply
// while the request still lives.
TqbRequest::~TqbRequest() {
  for (size_t i = 0; i < first_area_count_; ++i) {
    handler_.GiveBackAreaBlock(first_areas_[i].data, first_areas_[i].size);
  }
  for (PooledArea& area : more_areas_) handler_.GiveBackAreaBlock(area.data, area.size);
}

TqbServerCommsEngine& TqbRequest::Comms() {
  return handler_.Comms();
}

TqbHandlerEngine& TqbRequest::Engine() {
  return handler_.Engine();
}

void TqbRequest::WriteTraceLine(std::string_view format,
                                std::initializer_list<TqbFormatArg> args) {
  qbLogWriteLine(Format(format, args));
}

void TqbRequest::TraceBlock(std::string_view title, std::span<const uint8_t> bytes) {
  if (!tracing_ || bytes.empty()) return;
  // The log shows at most the first 1 KB of a block; the size line tells
  // the rest.
  const auto size = static_cast<int32_t>(std::min<size_t>(bytes.size(), 0x7FFFFFFF));
  qbLogWriteBlock(title, bytes.data(), size);
}

// The engine is asked at most once per request and the answer is kept, so a body may call this and
// Admit repeatedly. A row whose rights are 0 passes without asking.
TqbResult TqbRequest::CheckRights() {
  if (!rights_checked_) {
    rights_checked_ = true;
    rights_result_ = row_.rights == 0 ? kqbResSuccess
                                      : Engine().CheckClientRights(EngineClientId(), row_.rights);
  }
  return rights_result_;
}

// A malformed request is refused before the rights are looked up. UnfilledArea also marks the
// reader malformed when asked for too much, so an Admit after it refuses that case too.
TqbResult TqbRequest::Admit() {
  TqbResult refused = kqbResSuccess;
  if (reader_.Malformed()) {
    refused = kqbResInvalidParameter;
  } else {
    refused = CheckRights();
  }
  if (refused != kqbResSuccess) refused_ = true;
  return refused;
}

// The cursor is looked up last: a client without the rights gets the rights error, whether or not
// the cursor exists.
TqbResult TqbRequest::AdmitForCursor(uint32_t cursor_id) {
  if (const TqbResult refused = Admit(); refused != kqbResSuccess) return refused;
  if (Engine().CursorExists(cursor_id)) return kqbResSuccess;
  refused_ = true;
  return kqbResInvalidHandle;
}

// Three things must hold: the row names a retry code, the result equals it, and the message still
// allows a retry. Then the message is flagged to stay queued and Finish sends no reply, so the
// client keeps waiting. With false, nothing has changed and the body must answer as usual.
bool TqbRequest::Retry(TqbResult result) {
  if (row_.retry_code == 0 || result != row_.retry_code || message_.retry_allowed == 0) {
    return false;
  }
  message_.requeue = 1;
  retrying_ = true;
  result_ = result;
  return true;
}

std::span<uint8_t> TqbRequest::Area(size_t size) {
  const std::span<uint8_t> area = UnfilledArea(size);
  // The block may be one that served an earlier request and still hold its bytes; clearing it
  // keeps them out of this reply.
  std::fill(area.begin(), area.end(), uint8_t{0});
  return area;
}

// The bytes are left as they were, so the body must write each one it sends. A size of 0 or above
// the ceiling gives an empty span, so check before writing.
std::span<uint8_t> TqbRequest::UnfilledArea(size_t size) {
  if (size == 0) return {};
  if (size > static_cast<size_t>(kqbReplyCeiling)) {
    reader_.MarkMalformed();
    return {};
  }
  const bool in_place = first_area_count_ < kInlineAreas;
  if (!in_place) more_areas_.reserve(more_areas_.size() + 1);  // so that the push cannot fail
  size_t held = 0;
  // |held| can exceed |size|: a kept block of 4096 bytes serves a request for 100 whole. The full
  // size is recorded because the block is later freed or kept by it, while the caller sees just
  // the 100 bytes.
  uint8_t* data = handler_.TakeAreaBlock(size, held);
  if (in_place) {
    first_areas_[first_area_count_++] = PooledArea{data, held};
  } else {
    more_areas_.push_back(PooledArea{data, held});
  }
  handler_.area_bytes_reserved_ += size;
  return {data, size};
}

platform::MemoryStream& TqbRequest::Stream() {
  if (!stream_) stream_ = std::make_unique<platform::MemoryStream>();
  return *stream_;
}

void TqbRequest::ReplyError(TqbResult error) {
  reply_kind_ = ReplyKind::kError;
  result_ = error;
  reply_data_ = {};
}

// The bytes are copied into the request's own buffer, so callers may pass locals, as ReplyU32
// does. A value that is too long throws, which Dispatch turns into an error reply.
void TqbRequest::ReplyValue(TqbResult error, std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxValue) throw std::length_error("reply value longer than its buffer");
  std::copy(bytes.begin(), bytes.end(), value_.begin());
  ReplyData(error, std::span<const uint8_t>(value_.data(), bytes.size()));
}

void TqbRequest::ReplyU32(TqbResult error, uint32_t value) {
  uint8_t bytes[4];
  // Low byte first: 0x12345678 is sent as 78 56 34 12, and -1 from ReplyI32 as four bytes FF.
  platform::StoreU32LE(bytes, value);
  ReplyValue(error, bytes);
}

void TqbRequest::ReplyI32(TqbResult error, int32_t value) {
  ReplyU32(error, static_cast<uint32_t>(value));
}

void TqbRequest::ReplyByte(TqbResult error, uint8_t value) {
  const uint8_t bytes[1] = {value};
  ReplyValue(error, bytes);
}

// Just the span is kept, and the bytes are read when Finish sends them after the body has
// returned. They must therefore lie in one of the request's areas or another place that lives as
// long, not in a local of the body.
void TqbRequest::ReplyData(TqbResult error, std::span<const uint8_t> data) {
  reply_kind_ = ReplyKind::kData;
  result_ = error;
  reply_data_ = data;
}

void TqbRequest::ReplyStream(TqbResult error) {
  // Makes the stream if the body never touched it, since Finish dereferences it; the reply then
  // carries an empty stream.
  Stream();
  reply_kind_ = ReplyKind::kStream;
  result_ = error;
  reply_data_ = {};
}

void TqbRequest::ReplyCompound(const TqbCompoundArea& compound) {
  reply_kind_ = ReplyKind::kCompound;
  result_ = kqbResSuccess;
  reply_data_ = compound.Entries();
}

// ---- TqbCompoundArea ------------------------------------------------------------------

std::span<uint8_t> TqbCompoundArea::Next(size_t length) {
  // The room for the head is tested first, because the sizes are unsigned: with fewer bytes left
  // than a head needs, the subtraction in the second test would wrap to a huge number and let the
  // entry through.
  if (area_.size() - used_ < kqbSubReplyHeadSize ||
      length > area_.size() - used_ - kqbSubReplyHeadSize) {
    throw std::out_of_range("compound reply entry beyond its area");
  }
  // The position does not move yet. The order is Next, fill the span, Close; a second Next before
  // Close hands out the same place again.
  pending_ = length;
  if (length == 0) return {};
  return area_.subspan(used_ + kqbSubReplyHeadSize, length);
}

// Writes the head in front of the data already filled in, then moves past both. Since |pending_|
// returns to 0, a Close without a Next adds an entry with no data, and so the room is tested again
// here.
void TqbCompoundArea::Close(uint32_t code, TqbResult error) {
  if (area_.size() - used_ < kqbSubReplyHeadSize ||
      pending_ > area_.size() - used_ - kqbSubReplyHeadSize) {
    throw std::out_of_range("compound reply entry beyond its area");
  }
  uint8_t* entry = area_.data() + used_;
  qbPackSubReply(entry, code, error, 0, entry + kqbSubReplyHeadSize,
                 static_cast<uint32_t>(pending_));
  used_ += kqbSubReplyHeadSize + pending_;
  pending_ = 0;
}

// ---- TqbServerCommandHandler ----------------------------------------------------------

namespace {

[[noreturn]] void RefuseRow(const TqbRequestRow& row, std::string_view why) {
  throw std::invalid_argument(Format("Request 0x%.4x: %s", {row.code, why}));
}

}  // namespace

TqbServerCommandHandler::~TqbServerCommandHandler() {
  if (kept_area_ != nullptr) {
    void* block = kept_area_;
    qbPoolFree(block, kept_area_size_);
  }
}

// Hands the kept block over whole when it is large enough, and empties the slot, so a second area
// of the same request cannot receive the same memory. The caller owns the block until
// GiveBackAreaBlock.
uint8_t* TqbServerCommandHandler::TakeAreaBlock(size_t size, size_t& held) {
  if (kept_area_ != nullptr && size <= kept_area_size_) {
    uint8_t* data = kept_area_;
    held = kept_area_size_;
    kept_area_ = nullptr;
    kept_area_size_ = 0;
    return data;
  }
  held = size;
  return static_cast<uint8_t*>(qbPoolAlloc(size));
}

void TqbServerCommandHandler::GiveBackAreaBlock(uint8_t* data, size_t held) noexcept {
  if (data == nullptr) return;
  // The larger block stays, as long as it is within kKeptArea. With 1000 bytes kept and 3000
  // coming back within that limit, the swap keeps the 3000 and frees the 1000; with an empty slot
  // nothing is left to free.
  if (held <= kKeptArea && held > kept_area_size_) {
    std::swap(data, kept_area_);
    std::swap(held, kept_area_size_);
    if (data == nullptr) return;
  }
  void* block = data;
  qbPoolFree(block, held);
}

TqbServerCommandHandler::TqbServerCommandHandler(TqbHandlerEngine& engine,
                                                 TqbServerCommsEngine& comms,
                                                 const Families& families)
    : engine_(engine), comms_(comms) {
  for (std::span<const TqbRequestRow> family : families) {
    rows_.insert(rows_.end(), family.begin(), family.end());
  }
  // Sorting puts equal codes side by side, so the check below finds a duplicate by looking at the
  // previous row.
  std::sort(rows_.begin(), rows_.end(),
            [](const TqbRequestRow& a, const TqbRequestRow& b) { return a.code < b.code; });
  for (size_t i = 0; i < rows_.size(); ++i) {
    const TqbRequestRow& row = rows_[i];
    if (i > 0 && rows_[i - 1].code == row.code) RefuseRow(row, "code given twice");
    if (row.body == nullptr) RefuseRow(row, "no body");
    if (row.log_name.empty()) RefuseRow(row, "no log name");
    for (uint16_t at : row.owned_ids) {
      // An id takes 4 bytes, so one at offset 8 needs a minimum size of at least 12. Gate tests
      // the request's size before it reads the ids and depends on this.
      if (at != kqbNoIdField && uint32_t{at} + 4 > row.min_size) {
        RefuseRow(row, "id field beyond the minimum size");
      }
    }
  }
  if (rows_.size() >= 0xFFFF) RefuseRow(rows_.back(), "more rows than the code index holds");
  row_of_code_.assign(0x10000, 0);
  for (size_t i = 0; i < rows_.size(); ++i) {
    // Slots hold the row's index plus one, leaving 0 for a code without a row: the first row is
    // stored as 1, and FindRow subtracts the one again.
    row_of_code_[rows_[i].code] = static_cast<uint16_t>(i + 1);
  }
}

const TqbRequestRow* TqbServerCommandHandler::FindRow(uint32_t code) const {
  const uint16_t slot = row_of_code_[code & 0xFFFF];
  return slot == 0 ? nullptr : &rows_[slot - 1u];
}

void TqbServerCommandHandler::Dispatch(TqbMessageRec& message) noexcept {
  const bool tracing = qbServerDebugLog.load() != 0;
  const TqbRequestRow* row = FindRow(message.code);
  // A message that comes back for a retry still carries the flag from last time; without this
  // reset it would stay queued after being answered.
  message.requeue = 0;
  try {
    if (row == nullptr) {
      comms_.SendReply(message.code, message.client_id, kqbResInvalidParameter, {});
      return;
    }
    TqbRequest request(*this, *row, message, tracing);
    if (tracing) qbLogWriteLine(row->log_name);  // a name, not a format
    if ((row->flags & kqbRowOwnClientLine) == 0) {
      request.Trace("  ClientID %d", {message.client_id});
    }
    {
      // One hold of the engine from the gates to the end of the body: the
      // checks and the operations are one use of the engine. The reply goes
      // out after it, as a transport may run the client's receive code at
      // once on this thread.
      TqbLockGuard hold(engine_);
      if (const TqbResult gate = Gate(request); gate != kqbResSuccess) {
        request.ReplyError(gate);
      } else {
        row->body(request);
      }
    }
    Finish(request);
  } catch (...) {
    // The request's areas and stream are gone with it; the message is never
    // kept for a retry, so the queue drops it.
    message.requeue = 0;
    const TqbResult code = qbExceptionToResult(std::current_exception());
    if (tracing) {
      try {
        qbLogWriteLine(Format("  *ERROR*  %x", {code}));
      } catch (...) {  // the trace loses the line; the answer goes out
      }
    }
    if (row == nullptr || (row->flags & kqbRowNoReply) == 0) {
      SendErrorQuietly(message.code, message.client_id, code);
    }
  }
}

// The message stays at the head of the queue while Dispatch works on it, and is removed
// afterwards. Dispatch must have settled |requeue| by then. As it lets no exception out, one
// failing request does not stop those behind it.
void TqbServerCommandHandler::ServeRequests() noexcept {
  TqbDataMessageQueue& queue = comms_.RequestQueue();
  for (;;) {
    TqbMessageRec* message = nullptr;
    try {
      message = queue.PeekFirst();
    } catch (...) {
      return;  // out of memory while splitting a message: try at the next notice
    }
    if (message == nullptr) return;
    Dispatch(*message);
    queue.RemoveFirst();
  }
}

// Called with the engine held. The order matters: attachment first, then the size, which makes
// reading the id fields possible, then ownership.
TqbResult TqbServerCommandHandler::Gate(TqbRequest& request) {
  const TqbRequestRow& row = request.Row();
  if ((row.flags & kqbRowUnattached) == 0 && !engine_.IsAttached(request.EngineClientId())) {
    return kqbResInvalidHandle;
  }
  if (request.Reader().Size() < row.min_size) return kqbResInvalidParameter;
  for (uint16_t at : row.owned_ids) {
    if (at == kqbNoIdField) continue;
    const std::optional<int32_t> owner = engine_.ClientOfObject(request.Reader().Id(at));
    // An id that belongs to no client passes, and the body must deal with it; one owned by another
    // client is refused as an invalid handle.
    if (owner.has_value() && *owner != request.EngineClientId()) return kqbResInvalidHandle;
  }
  return kqbResSuccess;
}

void TqbServerCommandHandler::Finish(TqbRequest& request) {
  using Kind = TqbRequest::ReplyKind;
  const TqbRequestRow& row = request.Row();
  const bool plain = request.reply_kind_ != Kind::kNone && request.reply_kind_ != Kind::kCompound;
  // Plain replies get their retry here, so a body can simply report its result. A compound or
  // missing reply is not tried, and a body that already called Retry skips this.
  if (!request.retrying_ && plain) request.Retry(request.result_);
  if (request.retrying_) {
    request.Trace("  *ERROR*  %x -- retrying until %d",
                  {request.result_, static_cast<int32_t>(request.Message().retry_deadline)});
    return;
  }
  // Tested after the retry, so a row that sends no reply can still be retried.
  if ((row.flags & kqbRowNoReply) != 0) {
    request.Trace("  *ERROR*  %x", {request.result_});
    return;
  }
  const uint32_t code = request.Code();
  const uint32_t client = request.ClientId();
  TqbResult error = request.result_;
  switch (request.reply_kind_) {
    case Kind::kNone:
      // A body that set no reply: never a silent success.
      error = kqbResSrUnexpectedException;
      comms_.SendReply(code, client, error, {});
      break;
    case Kind::kError:
    case Kind::kData:
      comms_.SendReply(code, client, error, request.reply_data_);
      break;
    case Kind::kStream:
      comms_.SendReply(code, client, error, *request.stream_);
      break;
    case Kind::kCompound:
      comms_.SendReply(qbcmCompoundReply, client, kqbResSuccess, request.reply_data_);
      // Each entry carries its own error word, so no single result is traced for a compound.
      return;
  }
  request.Trace("  *ERROR*  %x", {error});
}

void TqbServerCommandHandler::SendErrorQuietly(uint32_t code, uint32_t client_id,
                                               TqbResult error) noexcept {
  try {
    comms_.SendReply(code, client_id, error, {});
  } catch (...) {
    // The transport failed as well: the client waits out its time-out.
  }
}
