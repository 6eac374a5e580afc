// The data message queue: packets back into whole messages, held until they
// are served; and compound replies.
//
// The server comms engine keeps one queue for incoming requests, which the
// command handler serves in arrival order; the client comms engine keeps one
// for incoming replies. A queue has three lists:
//   incomplete  messages still being assembled (new ones at the front)
//   ready       complete messages, first in first out
//   delayed     messages put aside for a lock retry
//
// Assembly: AddMessage stores a message's first packet, AppendPacket each
// later one (found by message id and client id, newest first). A message is
// ready when its bytes received equal its total. Input is untrusted: a first
// packet with more data than its total, or a negative total, is refused and
// the caller told (the engines hang the connection up); a later packet
// without its message is dropped and carries at most the bytes still
// missing. Memory follows the bytes that arrive, never a declared total: a
// message's buffer grows with its data (to at most twice the bytes received),
// and a client has at most one message being assembled: its senders send
// one message whole before the next, so the first packet of a new message
// frees the one it left unfinished. What a client's unfinished message holds
// can be freed when its connection goes (FreeIncomplete(client id)), since
// it can never complete.
//
// Serving: PeekFirst hands out the first ready message and marks it taken;
// while it is taken PeekFirst answers null, so a consumer that is entered
// again (from the waits of a handler) never serves one message twice.
// RemoveFirst drops it, or, when the handler set requeue on a message that
// may still retry, moves it to the delayed list and starts the retry timer.
//
// Lock retry: the retry timer (100 ms) is bound to the owner window (the
// server comms engine's notify window), so a wait that serves that window
// also runs the retries. Each tick puts the delayed messages back at the end
// of the ready list, with retry-allowed := 1 only while the message's
// deadline (arrival + the request's retry period) has not come, compared
// wrap-safe; then it posts qbwmMessageWaiting to the owner window. A queue
// without an owner posts nothing. Every AddMessage also puts the delayed
// messages back first.
//
// Compound replies (message id 0xFF, error 0), on a queue made to split
// them (a client's reply queue; the server's request queue is not, since
// only a server sends compounds): the first time PeekFirst meets one at the
// front, it is replaced by its parts, in order, ahead of what waited behind
// it. A compound with an error is handed on whole: a reply with an error
// carries no data, so it has no parts, and splitting it would leave nothing
// to answer the request that waits for it; whole, its error answers it.
// The data is a chain of entries without gaps:
//    0  u32  code of the request the part answers
//    4  u32  entry length: data length + 12
//    8  u16  error of the part
//   10  u8   stream flag of the part's data
//   11  u8   reserved
//   12       data
// When the first part carries an error, only that part is kept. A compound
// reply whose chain does not fit (an entry shorter than 12 bytes or running
// past the end, or no entry at all) becomes one reply with error 9986 and no
// data instead of being walked.
//
// Data of a message: a pooled buffer (qbPoolAlloc), or a
// platform::MemoryStream when the sender's data was a stream. A message
// that is served goes to a short list of spares with its block when the
// block is at most kKeptBlock bytes, so that the next message of about that
// size is stored without a trip to the pool; a message being assembled
// takes such a block only while it is at most twice the bytes received.
//
// Locking: the padlock guards the lists; every public operation takes it and
// releases it on every path, except the answers read from the ready count
// (IsEmpty, ReadyCount, and PeekFirst on an empty queue). A consumer that
// holds the padlock itself (Lock/Unlock, re-entrant) makes the operations
// inside its hold cost no further lock.
#ifndef QB_COMMS_MESSAGE_QUEUE_H_
#define QB_COMMS_MESSAGE_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "foundation/keyed_list.h"
#include "foundation/padlock.h"
#include "platform/memory_stream.h"
#include "platform/window_messages.h"

// The notice that a queue has messages to serve (wParam 0, lParam 0).
inline constexpr uint32_t qbwmMessageWaiting = 0x13F1;

inline constexpr uint32_t kqbRetryTimerInterval = 100;  // ms
// Head of a compound-reply entry.
inline constexpr size_t kqbSubReplyHeadSize = 12;
inline constexpr size_t kqbSubCode = 0;
inline constexpr size_t kqbSubLength = 4;
inline constexpr size_t kqbSubError = 8;
inline constexpr size_t kqbSubIsStream = 10;

// A queued message as its consumer sees it.
class TqbMessageRec {
 public:
  uint32_t code = 0;            // message id: a request code, 0xFF, or 4
  uint32_t client_id = 0;       // the connection it came on
  uint32_t tick_received = 0;   // tick of its first packet
  uint32_t retry_deadline = 0;  // tick_received + the header's retry period
  int32_t error = 0;            // the header's error word (0 in requests)
  int32_t total_size = 0;       // bytes of data
  uint8_t is_stream = 0;
  uint8_t retry_allowed = 0;    // 1 while it may still be delayed for a retry
  uint8_t requeue = 0;          // set by a handler: serve again later
  uint8_t taken = 0;            // handed out by PeekFirst, not yet removed

  // The message's bytes (total_size of them; empty when there is no data).
  std::span<uint8_t> Bytes() const;
  // The stream of a stream message; null otherwise.
  platform::MemoryStream* Stream() const { return stream_.get(); }

 private:
  friend class TqbDataMessageQueue;

  // A pooled block that follows the bytes stored into it.
  class PooledBuffer {
   public:
    PooledBuffer() = default;
    ~PooledBuffer();
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;
    // Grows the block to at least |need| bytes: to twice its size when
    // that is more, but never beyond |limit| (at least |need|); keeps the
    // first |keep| bytes.
    void Reserve(size_t need, size_t limit, size_t keep);
    // Gives the block back; the buffer is empty again.
    void Release();
    uint8_t* data() const { return data_; }
    size_t capacity() const { return capacity_; }

   private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
  };

  // Stores |count| bytes at |offset| of the data.
  void Store(size_t offset, const uint8_t* bytes, size_t count);
  // Back to a new message's state: every field 0, no data; a block of at
  // most TqbDataMessageQueue::kKeptBlock bytes is kept for the next message.
  void Reset();
  // The bytes its data store holds now.
  size_t HeldBytes() const;

  PooledBuffer buffer_;
  std::unique_ptr<platform::MemoryStream> stream_;
  int32_t bytes_received_ = 0;
};

class TqbDataMessageQueue : public TqbObject {
 public:
  // Empty lists; retry timer disabled, 100 ms, no owner window. A queue
  // made with |split_compounds| false hands a message of code 0xFF on as it
  // came (the server's request queue: a client's compound is refused by the
  // command handler like any code without a request).
  explicit TqbDataMessageQueue(bool split_compounds = true);
  // Puts the delayed messages back, then frees every message of every list.
  ~TqbDataMessageQueue() override;

  // The window the retry timer belongs to and notifies (0: none).
  void SetOwnerWindow(platform::WindowId window);
  platform::WindowId OwnerWindow() const { return owner_window_; }

  // Stores the first packet of a message: |packet_length| data bytes at
  // |data| of a message of |total_size| bytes. Puts the delayed messages
  // back first. Ready at once when the packet holds all the data (or there
  // is none), else the message goes to the front of the incomplete list,
  // and a message of |client_id| still being assembled is freed.
  // False (nothing stored) when |total_size| is negative or smaller than the
  // packet's data. retry-allowed := 1 when |retry_period| is not 0. The
  // message's tick of receipt is |received_at|, or the clock's when none is
  // given.
  bool AddMessage(uint32_t message_id, uint32_t client_id, uint16_t retry_period, int32_t error,
                  const uint8_t* data, int32_t total_size, size_t packet_length, bool is_stream,
                  std::optional<uint32_t> received_at = std::nullopt);
  // Stores a later packet into the newest incomplete message with that id
  // and client id: at most the bytes still missing; the message becomes
  // ready when complete. False (dropped) when no such message is being
  // assembled.
  bool AppendPacket(uint32_t message_id, uint32_t client_id, size_t packet_length,
                    const uint8_t* data);

  // The first ready message, marked taken (a compound reply is first split);
  // null when there is none or it is taken already. Valid until RemoveFirst
  // or the queue's destruction. An empty queue answers without the padlock
  // (from the ready count), as a snapshot like IsEmpty.
  TqbMessageRec* PeekFirst();
  // The number of ready messages, read without the padlock (a count kept
  // beside the list as every change of it ends): a snapshot, as any answer
  // of a queue that other threads may fill.
  bool IsEmpty() const;
  int32_t ReadyCount() const;
  // Drops the first ready message: delayed when its retry-allowed and requeue
  // are both 1 (the retry timer starts), else freed. Nothing when none.
  void RemoveFirst();
  // Moves every delayed message, oldest first, to the end of the ready list
  // (requeue := 0, retry-allowed := 1 only while its deadline has not come)
  // and stops the retry timer.
  void RequeueDelayed();
  // The retry timer's event: RequeueDelayed, then qbwmMessageWaiting to the
  // owner window when there is one.
  void RetryTick();
  // Frees every message still being assembled.
  void FreeIncomplete();
  // Frees the messages of |client_id| still being assembled.
  void FreeIncomplete(uint32_t client_id);
  // The bytes that the messages being assembled hold: all of them, or those
  // of |client_id|.
  size_t IncompleteBytes() const;
  size_t IncompleteBytes(uint32_t client_id) const;

  // The largest block a spare message keeps (a request or reply of a
  // record or a memo of a few kilobytes fits).
  static constexpr size_t kKeptBlock = 16384;

  void Lock() const { padlock_.Lock(); }
  void Unlock() const { padlock_.Unlock(); }

 private:
  using Node = std::unique_ptr<TqbMessageRec>;

  // Replaces the first ready message (a compound reply) by its parts. Caller
  // holds the padlock.
  void UnpackCompound();
  // RequeueDelayed's work; the caller holds the padlock.
  void RequeueDelayedLocked();
  // ready_count_ := the ready list's size. Caller holds the padlock and
  // calls it after every change of the list.
  void CountReady();
  // A message with the fields every new message shares: a spare one when
  // there is one, else a new one. Caller holds the padlock.
  Node NewMessage(uint32_t code, uint32_t client_id, int32_t error, int32_t total_size,
                  bool is_stream);
  // Resets |message| and keeps it as a spare, with a block of at most
  // kKeptBlock bytes (at most kSpareMessages of them; the rest are freed).
  // Caller holds the padlock.
  void Recycle(Node message) noexcept;

  // Spare messages kept for reuse: every request and reply passes a queue,
  // and a freed message serves the next one without a trip to the heap.
  static constexpr size_t kSpareMessages = 8;

  mutable TqbPadLock padlock_;
  bool split_compounds_;
  platform::WindowId owner_window_ = platform::kNoWindow;
  std::deque<Node> ready_;
  std::atomic<int32_t> ready_count_{0};
  std::deque<Node> incomplete_;
  std::deque<Node> delayed_;
  std::vector<Node> spare_;  // capacity kSpareMessages, reserved at the start
  std::vector<Node> parts_;  // UnpackCompound's parts under construction
  std::unique_ptr<platform::Timer> retry_timer_;
  // The retry timer is enabled (RemoveFirst delayed a message since the last
  // RequeueDelayed).
  bool retry_timer_on_ = false;
};

// Writes one compound-reply entry at |position| and returns the position of
// the next (position + length + 12). The head is code, length + 12, error,
// stream flag and a zero reserved byte. When |data| is position + 12 (built in
// place) nothing is copied; otherwise |length| bytes are copied from |data|,
// or, when |data| is null, |length| zero bytes are written. The caller
// provides room for the whole entry.
uint8_t* qbPackSubReply(uint8_t* position, uint32_t code, uint16_t error, uint8_t is_stream,
                        const void* data, uint32_t length);

#endif  // QB_COMMS_MESSAGE_QUEUE_H_
