// The server's command handler: one table of requests over one frame.
//
// TqbServerCommandHandler serves the server's request queue
// (TqbServerCommsEngine::RequestQueue): each complete request becomes a call
// of the engine's operations (through the narrow face of
// comms/handler_engine.h) and at most one reply through
// TqbServerCommsEngine::SendReply.
//
// The table. Every request is one TqbRequestRow: code, log name, rights mask,
// retry code, minimum size, body, the offsets of the engine ids it names, and
// flags. The low 16 bits of a message's code choose the row. Each family of
// requests lives in a file of its own that exports its rows (for example
// comms/connection_requests.h); qbRequestFamilies lists the families. The
// handler's constructor sorts the rows and refuses a table that gives a code
// twice or whose rows do not hold together.
//
// The frame (Dispatch), the same for every request:
//   1. A code without a row is answered 9986 under its own code (the client
//      would otherwise wait out its time-out).
//   2. Trace head: the log name, then "  ClientID %d" (unless the row's body
//      writes its own client line).
//   3. Gates, each answered at once without calling the body: 9990 for a
//      connection that has not attached (rows marked kqbRowUnattached
//      excepted); 9986 for data shorter than the row's minimum size; 9990
//      when an id field of the row names a session, database, cursor,
//      transaction or rebuild of another client.
//   4. The body: reads its fields through the request's TqbRequestReader
//      (any failure marks the request malformed), traces them, runs its
//      operation with TqbRequest::Call (a malformed request gets 9986 and a
//      refused rights check its code, and the operation is not called), and
//      sets its reply.
//   5. Retry or reply: when the row's retry code is the result and the
//      message may still be retried, the message is marked for requeue, the
//      retry line is traced and nothing is sent; otherwise the reply goes out
//      (never for a row marked kqbRowNoReply), and "  *ERROR*  %x" ends the
//      trace (a compound body writes its own).
//   6. Every reply area and stream of the request is released on every path.
// Steps 3 and 4 run under one hold of the engine (TqbHandlerEngine::Lock,
// the engine lock for the real engine): the gate checks and the body's
// operations are one use of the engine, and nothing under the hold waits
// for another thread. The hold ends before step 5, on every path: a
// transport may run the client's receive code within the send.
// Dispatch is the one exception boundary of the server's requests: an
// exception that leaves the hold's Lock, a body (or the reply) is converted by
// qbExceptionToResult and answered with that code; the message is never
// marked for requeue then, so the queue drops it.
//
// Replies. A body sets one reply: an error only, a fixed value (copied), data
// in a reply area of the request (Area: pooled, zero-filled, sent in place),
// the request's stream, or a compound reply built in one area (entries of
// qbPackSubReply written in place, TqbCompoundArea). A body that sets none
// answers 15521, so a forgotten reply never reads as success.
//
// Trace: only while qbServerDebugLog is on (read once per request), through
// qbLogWriteLine and qbLogWriteBlock.
//
// The handler keeps no state between requests and takes no lock but the
// engine's hold; it runs on the thread that drains the queue, one request at
// a time.
#ifndef QB_COMMS_COMMAND_HANDLER_H_
#define QB_COMMS_COMMAND_HANDLER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "comms/handler_engine.h"
#include "comms/message_queue.h"
#include "comms/request_reader.h"
#include "comms/server_comms_engine.h"
#include "foundation/format.h"
#include "foundation/keyed_list.h"
#include "foundation/result_codes.h"
#include "platform/memory_stream.h"

class TqbCompoundArea;
class TqbRequest;
class TqbServerCommandHandler;

// ---- Rows -------------------------------------------------------------------------

// The body of a request: reads, traces, calls, sets the reply.
using TqbRequestBody = void (*)(TqbRequest& request);

// Offsets of the (at most two) engine-id fields of a request that must name
// objects of the requesting client. Unused places hold kqbNoIdField.
using TqbIdFields = std::array<uint16_t, 2>;
inline constexpr uint16_t kqbNoIdField = 0xFFFF;
inline constexpr TqbIdFields kqbNoIds = {kqbNoIdField, kqbNoIdField};
constexpr TqbIdFields qbIdsAt(uint16_t first, uint16_t second = kqbNoIdField) {
  return {first, second};
}

// Row flags.
inline constexpr uint8_t kqbRowUnattached = 1;     // served before the client attaches
inline constexpr uint8_t kqbRowNoReply = 2;        // never replies
inline constexpr uint8_t kqbRowOwnClientLine = 4;  // the body traces the client id line

struct TqbRequestRow {
  uint16_t code;
  std::string_view log_name;  // the trace's first line
  uint8_t rights;             // every bit needed; 0: not checked
  TqbResult retry_code;       // the result that is retried; 0: never retried
  uint32_t min_size;          // bytes of the request's fixed layout
  TqbRequestBody body;
  TqbIdFields owned_ids = kqbNoIds;
  uint8_t flags = 0;
};

// The families of the system, in the order of their codes (defined in
// comms/request_families.cpp).
std::vector<std::span<const TqbRequestRow>> qbRequestFamilies();

// ---- The request as a body sees it ----------------------------------------------------

class TqbRequest {
 public:
  // Made by Dispatch for one message and its row.
  TqbRequest(TqbServerCommandHandler& handler, const TqbRequestRow& row, TqbMessageRec& message,
             bool tracing);
  // Frees every area and the stream.
  ~TqbRequest();
  TqbRequest(const TqbRequest&) = delete;
  TqbRequest& operator=(const TqbRequest&) = delete;

  const TqbRequestRow& Row() const { return row_; }
  // The message's whole code (a reply carries it unchanged).
  uint32_t Code() const { return message_.code; }
  // The sender: the server's connection id of the client.
  uint32_t ClientId() const { return message_.client_id; }
  // The same as the engine names clients.
  int32_t EngineClientId() const { return static_cast<int32_t>(message_.client_id); }
  const TqbMessageRec& Message() const { return message_; }
  TqbRequestReader& Reader() { return reader_; }
  TqbServerCommsEngine& Comms();

  // ---- Trace (nothing while the trace is off) ----
  bool Tracing() const { return tracing_; }
  // One line: |format| formatted with |args| (foundation/format.h). The
  // check is inline: a body traces every field, and the trace is mostly
  // off.
  void Trace(std::string_view format, std::initializer_list<TqbFormatArg> args = {}) {
    if (tracing_) WriteTraceLine(format, args);
  }
  // A titled hexadecimal block of |bytes|; nothing for no bytes.
  void TraceBlock(std::string_view title, std::span<const uint8_t> bytes);

  // ---- Operations ----
  // The request's operation: 9986 when the request is malformed, else the
  // rights check's code when the row needs rights and the check refuses,
  // else op(engine). In the first two cases op is not called and Refused()
  // becomes true. Later calls (the further operations of a compound) skip
  // the rights check but not the malformed check.
  template <typename Op>
  TqbResult Call(Op&& op);
  // The checks that Call makes before its operation, made now, so that a
  // body can make them before it reserves a reply area: 9986 when the
  // request is malformed, else the rights check's code (made once). A
  // non-zero answer makes Refused() true.
  TqbResult Admit();
  // Admit, then 9990 when |cursor_id| names no live cursor: for a body
  // whose reply area the request sizes, so that an area is reserved only
  // for a cursor that can fill it.
  TqbResult AdmitForCursor(uint32_t cursor_id);
  // True when a Call or an Admit refused the request (malformed, rights, or
  // no such cursor).
  bool Refused() const { return refused_; }
  // True (and the message is marked for requeue: no reply; |result| is the
  // request's result that the retry line traces) when |result| is the row's
  // retry code and the message may still be retried.
  bool Retry(TqbResult result);

  // ---- Reply areas (owned by the request, released at its end) ----
  // |size| zero bytes from the pooled allocator; empty for size 0. A size
  // above kqbReplyCeiling marks the request malformed and gives an empty
  // span. The handler counts the bytes reserved (AreaBytesReserved).
  std::span<uint8_t> Area(size_t size);
  // Area without the zero fill, for a body that sends only bytes written
  // into it (a reply cut to the count the engine read): the reply never
  // carries a byte of an earlier request.
  std::span<uint8_t> UnfilledArea(size_t size);
  // The request's stream (made empty at the first call).
  platform::MemoryStream& Stream();

  // ---- The reply (the last one set counts) ----
  // Each sets the request's one result: the code that the reply carries and
  // the trace's "  *ERROR*  %x" shows (a row marked kqbRowNoReply sets it
  // with ReplyError, and nothing is sent).
  void ReplyError(TqbResult error);
  // |bytes| (at most kMaxValue) copied into the request.
  void ReplyValue(TqbResult error, std::span<const uint8_t> bytes);
  void ReplyU32(TqbResult error, uint32_t value);
  void ReplyI32(TqbResult error, int32_t value);
  void ReplyByte(TqbResult error, uint8_t value);
  // |data| sent where it lies: an Area of this request (or a part of one).
  void ReplyData(TqbResult error, std::span<const uint8_t> data);
  // Stream() sent as a stream.
  void ReplyStream(TqbResult error);
  // A compound reply (code 0xFF, error 0) of the entries built in
  // |compound| (over an Area of this request); the body has traced each
  // entry's "  *ERROR*  %x".
  void ReplyCompound(const TqbCompoundArea& compound);

  static constexpr size_t kMaxValue = 64;

 private:
  friend class TqbServerCommandHandler;

  enum class ReplyKind { kNone, kError, kData, kStream, kCompound };

  // A pooled block, released with the request.
  struct PooledArea {
    uint8_t* data = nullptr;
    size_t size = 0;
  };

  // The rights check of the row, once.
  TqbResult CheckRights();
  // Trace's line, written.
  void WriteTraceLine(std::string_view format, std::initializer_list<TqbFormatArg> args);
  TqbHandlerEngine& Engine();

  TqbServerCommandHandler& handler_;
  const TqbRequestRow& row_;
  TqbMessageRec& message_;
  TqbRequestReader reader_;
  bool tracing_;
  bool rights_checked_ = false;
  TqbResult rights_result_ = kqbResSuccess;
  bool refused_ = false;
  bool retrying_ = false;
  // The request's areas: the first few in place (a body reserves one or
  // two), any further ones in the vector.
  static constexpr size_t kInlineAreas = 4;
  std::array<PooledArea, kInlineAreas> first_areas_;  // the first |first_area_count_| used
  size_t first_area_count_ = 0;
  std::vector<PooledArea> more_areas_;
  std::unique_ptr<platform::MemoryStream> stream_;
  ReplyKind reply_kind_ = ReplyKind::kNone;
  TqbResult result_ = kqbResSuccess;
  std::span<const uint8_t> reply_data_;
  std::array<uint8_t, kMaxValue> value_;  // written by ReplyValue before it is sent
};

template <typename Op>
TqbResult TqbRequest::Call(Op&& op) {
  if (const TqbResult refused = Admit(); refused != kqbResSuccess) return refused;
  return op(Engine());
}

// ---- Compound replies -------------------------------------------------------------------

// Builds the entries of a compound reply in one area, in place: Next gives
// the data place of the next entry, where the engine writes it; Close writes
// that entry's 12-byte head (qbPackSubReply, nothing copied) and moves on.
class TqbCompoundArea {
 public:
  // Over |area| (from TqbRequest::Area, zero-filled).
  explicit TqbCompoundArea(std::span<uint8_t> area) : area_(area) {}

  // The data place of the next entry: |length| bytes behind its head (empty
  // for 0). An entry that does not fit the area is a fault of the body that
  // sized it: std::out_of_range.
  std::span<uint8_t> Next(size_t length);
  // Writes the head of the entry that Next began, with |code| and |error|,
  // and moves behind its data.
  void Close(uint32_t code, TqbResult error);
  // The entries written so far.
  std::span<const uint8_t> Entries() const { return area_.first(used_); }

 private:
  std::span<uint8_t> area_;
  size_t used_ = 0;
  size_t pending_ = 0;  // data length of the entry Next began
};

// ---- The handler ----------------------------------------------------------------------

class TqbServerCommandHandler : public TqbObject {
  friend class TqbRequest;  // counts the reply areas it reserves

 public:
  using Families = std::vector<std::span<const TqbRequestRow>>;

  // Keeps |engine| and |comms| (neither owned; both outlive the handler) and
  // takes the rows of |families| into one table sorted by code. Throws
  // std::invalid_argument when a code is given twice, a row has no body or
  // log name, or an id field does not lie within the row's minimum size.
  TqbServerCommandHandler(TqbHandlerEngine& engine, TqbServerCommsEngine& comms,
                          const Families& families = qbRequestFamilies());
  // Frees the kept area block.
  ~TqbServerCommandHandler() override;

  // Serves one message (the frame of the file comment). Never raises; the
  // caller removes the message from the queue afterwards (RemoveFirst keeps
  // it for a retry when the frame marked it so).
  void Dispatch(TqbMessageRec& message) noexcept;
  // The notify window's work: while the request queue gives a message
  // (PeekFirst), Dispatch it, then RemoveFirst. Never raises.
  void ServeRequests() noexcept;

  // The row of |code|'s low 16 bits, or null.
  const TqbRequestRow* FindRow(uint32_t code) const;
  std::span<const TqbRequestRow> Rows() const { return rows_; }

  TqbHandlerEngine& Engine() { return engine_; }
  TqbServerCommsEngine& Comms() { return comms_; }
  // Bytes of reply areas reserved by the requests served so far (a
  // statistic: what a request made the server set aside).
  uint64_t AreaBytesReserved() const { return area_bytes_reserved_; }

 private:
  // The gates of step 3: 0 when the request may run.
  TqbResult Gate(TqbRequest& request);
  // Step 5: retry, reply and the trace's end.
  void Finish(TqbRequest& request);
  // Sends a reply without data; swallows what the transport raises (the
  // frame's last resort).
  void SendErrorQuietly(uint32_t code, uint32_t client_id, TqbResult error) noexcept;

  // A block for a request's area: the kept one when it is large enough
  // (it is then no longer kept), else a new pooled one. |held| receives the
  // block's size.
  uint8_t* TakeAreaBlock(size_t size, size_t& held);
  // A request's area block back: kept for the next request when it is at
  // most kKeptArea bytes and larger than the one kept (which is freed
  // then), else freed.
  void GiveBackAreaBlock(uint8_t* data, size_t held) noexcept;

  // The largest area block kept between requests: most requests reserve one
  // area of a record or a memo, and the kept block spares the pool a trip.
  static constexpr size_t kKeptArea = 65536;

  TqbHandlerEngine& engine_;
  TqbServerCommsEngine& comms_;
  std::vector<TqbRequestRow> rows_;
  // Index + 1 in rows_ of each 16-bit code; 0: no row (FindRow without a
  // search).
  std::vector<uint16_t> row_of_code_;
  uint64_t area_bytes_reserved_ = 0;
  uint8_t* kept_area_ = nullptr;
  size_t kept_area_size_ = 0;
};

#endif  // QB_COMMS_COMMAND_HANDLER_H_
