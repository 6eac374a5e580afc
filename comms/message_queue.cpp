// The data message queue and compound replies.
#include "comms/message_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "comms/packets.h"
#include "foundation/lock_guard.h"
#include "foundation/memory_pools.h"
#include "foundation/result_codes.h"
#include "platform/byte_order.h"
#include "platform/ticks.h"

// ---- TqbMessageRec --------------------------------------------------------------

TqbMessageRec::PooledBuffer::~PooledBuffer() {
  if (data_ != nullptr) qbPoolFree(data_, capacity_);
}

void TqbMessageRec::PooledBuffer::Reserve(size_t need, size_t limit, size_t keep) {
  if (need <= capacity_) return;
  // capacity_ < need, so the block never exceeds twice what it must hold.
  const size_t size = std::max(need, std::min(limit, capacity_ * 2));
  auto* grown = static_cast<uint8_t*>(qbPoolAlloc(size));
  if (keep > 0) std::memcpy(grown, data_, keep);
  if (data_ != nullptr) qbPoolFree(data_, capacity_);
  data_ = grown;
  capacity_ = size;
}

void TqbMessageRec::PooledBuffer::Release() {
  if (data_ != nullptr) qbPoolFree(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

void TqbMessageRec::Reset() {
  // A block of a usual size stays for the next message (see Recycle).
  if (buffer_.capacity() > TqbDataMessageQueue::kKeptBlock) buffer_.Release();
  stream_.reset();
  bytes_received_ = 0;
  code = 0;
  client_id = 0;
  tick_received = 0;
  retry_deadline = 0;
  error = 0;
  total_size = 0;
  is_stream = 0;
  retry_allowed = 0;
  requeue = 0;
  taken = 0;
}

std::span<uint8_t> TqbMessageRec::Bytes() const {
  if (total_size <= 0) return {};
  if (stream_) return {stream_->Memory(), stream_->Size()};
  return {buffer_.data(), static_cast<size_t>(total_size)};
}

void TqbMessageRec::Store(size_t offset, const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  if (stream_) {
    stream_->SetPosition(offset);
    stream_->Write(bytes, count);
    return;
  }
  // The block follows the data that arrives, never the declared total.
  buffer_.Reserve(offset + count, static_cast<size_t>(total_size), offset);
  std::memcpy(buffer_.data() + offset, bytes, count);
}

size_t TqbMessageRec::HeldBytes() const {
  return stream_ ? stream_->Size() : buffer_.capacity();
}

// ---- TqbDataMessageQueue ------------------------------------------------------------

TqbDataMessageQueue::Node TqbDataMessageQueue::NewMessage(uint32_t code, uint32_t client_id,
                                                         int32_t error, int32_t total_size,
                                                         bool is_stream) {
  Node message;
  if (!spare_.empty()) {
    message = std::move(spare_.back());
    spare_.pop_back();
  } else {
    message = std::make_unique<TqbMessageRec>();
  }
  message->code = code;
  message->client_id = client_id;
  message->error = error;
  message->total_size = total_size;
  message->is_stream = is_stream ? 1 : 0;
  return message;
}

void TqbDataMessageQueue::Recycle(Node message) noexcept {
  if (!message) return;
  message->Reset();
  // The reserved capacity takes the push without allocating.
  if (spare_.size() < kSpareMessages) spare_.push_back(std::move(message));
}

TqbDataMessageQueue::TqbDataMessageQueue(bool split_compounds)
    : split_compounds_(split_compounds) {
  spare_.reserve(kSpareMessages);
  retry_timer_ = std::make_unique<platform::Timer>();
  retry_timer_->SetInterval(kqbRetryTimerInterval);
  retry_timer_->SetEvent([this] { RetryTick(); });
}

TqbDataMessageQueue::~TqbDataMessageQueue() {
  retry_timer_.reset();
  TqbLockGuard guard(padlock_);
  for (Node& node : delayed_) ready_.push_back(std::move(node));
  delayed_.clear();
  ready_.clear();
  incomplete_.clear();
}

void TqbDataMessageQueue::SetOwnerWindow(platform::WindowId window) {
  TqbLockGuard guard(padlock_);
  owner_window_ = window;
  retry_timer_->SetWindow(window);
}

bool TqbDataMessageQueue::AddMessage(uint32_t message_id, uint32_t client_id,
                                     uint16_t retry_period, int32_t error, const uint8_t* data,
                                     int32_t total_size, size_t packet_length, bool is_stream,
                                     std::optional<uint32_t> received_at) {
  if (total_size < 0 || packet_length > static_cast<size_t>(total_size)) return false;
  TqbLockGuard guard(padlock_);
  if (!delayed_.empty() || retry_timer_on_) RequeueDelayedLocked();
  Node message = NewMessage(message_id, client_id, error, total_size, is_stream);
  message->tick_received = received_at ? *received_at : platform::GetTickCount();
  message->retry_deadline = message->tick_received + retry_period;
  message->retry_allowed = retry_period != 0 ? 1 : 0;
  if (is_stream && total_size > 0) {
    message->stream_ = std::make_unique<platform::MemoryStream>();
    message->buffer_.Release();  // the stream holds the data
  } else if (packet_length != static_cast<size_t>(total_size) &&
             message->buffer_.capacity() > 2 * packet_length) {
    // A message still being assembled holds at most twice what has come of
    // it: a block kept from an earlier message that is larger goes.
    message->buffer_.Release();
  }
  message->Store(0, data, packet_length);
  message->bytes_received_ = static_cast<int32_t>(packet_length);
  if (message->bytes_received_ == total_size) {
    ready_.push_back(std::move(message));
    CountReady();
  } else {
    // The client has moved on: its unfinished message can never complete.
    std::erase_if(incomplete_, [&](const Node& m) { return m->client_id == client_id; });
    incomplete_.push_front(std::move(message));
  }
  return true;
}

bool TqbDataMessageQueue::AppendPacket(uint32_t message_id, uint32_t client_id,
                                       size_t packet_length, const uint8_t* data) {
  TqbLockGuard guard(padlock_);
  auto it = std::find_if(incomplete_.begin(), incomplete_.end(), [&](const Node& m) {
    return m->code == message_id && m->client_id == client_id;
  });
  if (it == incomplete_.end()) return false;
  TqbMessageRec& message = **it;
  const auto missing = static_cast<size_t>(message.total_size - message.bytes_received_);
  const size_t count = std::min(packet_length, missing);
  message.Store(static_cast<size_t>(message.bytes_received_), data, count);
  message.bytes_received_ += static_cast<int32_t>(count);
  if (message.bytes_received_ == message.total_size) {
    ready_.push_back(std::move(*it));
    CountReady();
    incomplete_.erase(it);
  }
  return true;
}

TqbMessageRec* TqbDataMessageQueue::PeekFirst() {
  // Nothing ready: no lock (a consumer that finds the queue empty ends its
  // loop here once per notice; a message that comes meanwhile brings its own).
  if (ReadyCount() == 0) return nullptr;
  TqbLockGuard guard(padlock_);
  if (ready_.empty() || ready_.front()->taken != 0) return nullptr;
  // A compound with an error has no parts (see the file comment): it goes
  // on whole, so that its error answers the request that waits for it.
  if (split_compounds_ && ready_.front()->code == qbcmCompoundReply &&
      ready_.front()->error == 0) {
    UnpackCompound();
  }
  TqbMessageRec* first = ready_.front().get();
  first->taken = 1;
  return first;
}

bool TqbDataMessageQueue::IsEmpty() const { return ReadyCount() == 0; }

int32_t TqbDataMessageQueue::ReadyCount() const {
  return ready_count_.load(std::memory_order_acquire);
}

void TqbDataMessageQueue::CountReady() {
  ready_count_.store(static_cast<int32_t>(ready_.size()), std::memory_order_release);
}

void TqbDataMessageQueue::RemoveFirst() {
  TqbLockGuard guard(padlock_);
  if (ready_.empty()) return;
  Node first = std::move(ready_.front());
  ready_.pop_front();
  CountReady();
  first->taken = 0;
  if (first->retry_allowed != 0 && first->requeue != 0) {
    delayed_.push_back(std::move(first));
    retry_timer_->SetEnabled(true);
    retry_timer_on_ = true;
    return;
  }
  Recycle(std::move(first));
}

void TqbDataMessageQueue::RequeueDelayed() {
  TqbLockGuard guard(padlock_);
  RequeueDelayedLocked();
}

void TqbDataMessageQueue::RequeueDelayedLocked() {
  // The timer runs only while messages wait in the delayed list; with none
  // there is nothing to move or stop (and no clock or timer to touch: every
  // AddMessage comes here).
  if (delayed_.empty() && !retry_timer_on_) return;
  retry_timer_->SetEnabled(false);
  retry_timer_on_ = false;
  const uint32_t now = platform::GetTickCount();
  for (Node& message : delayed_) {
    message->requeue = 0;
    message->retry_allowed = static_cast<int32_t>(message->retry_deadline - now) > 0 ? 1 : 0;
    ready_.push_back(std::move(message));
  }
  delayed_.clear();
  CountReady();
}

void TqbDataMessageQueue::RetryTick() {
  RequeueDelayed();
  const platform::WindowId owner = OwnerWindow();
  if (owner != platform::kNoWindow) platform::Post(owner, qbwmMessageWaiting, 0, 0);
}

void TqbDataMessageQueue::FreeIncomplete() {
  TqbLockGuard guard(padlock_);
  incomplete_.clear();
}

void TqbDataMessageQueue::FreeIncomplete(uint32_t client_id) {
  TqbLockGuard guard(padlock_);
  std::erase_if(incomplete_, [&](const Node& m) { return m->client_id == client_id; });
}

size_t TqbDataMessageQueue::IncompleteBytes() const {
  TqbLockGuard guard(padlock_);
  size_t held = 0;
  for (const Node& m : incomplete_) held += m->HeldBytes();
  return held;
}

size_t TqbDataMessageQueue::IncompleteBytes(uint32_t client_id) const {
  TqbLockGuard guard(padlock_);
  size_t held = 0;
  for (const Node& m : incomplete_) {
    if (m->client_id == client_id) held += m->HeldBytes();
  }
  return held;
}

namespace {

// The length of the entry chain of a compound reply that can be walked: the
// bytes up to the end of the last entry to keep. 0 when the chain does not
// fit its data or holds no entry.
size_t WalkableChain(std::span<const uint8_t> data) {
  size_t offset = 0;
  while (offset < data.size()) {
    if (data.size() - offset < kqbSubReplyHeadSize) return 0;
    const uint64_t length = platform::LoadU32LE(data.data() + offset + kqbSubLength);
    if (length < kqbSubReplyHeadSize || length > data.size() - offset) return 0;
    const bool first_failed =
        offset == 0 && platform::LoadU16LE(data.data() + kqbSubError) != 0;
    offset += static_cast<size_t>(length);
    if (first_failed) return offset;
  }
  return offset;
}

}  // namespace

void TqbDataMessageQueue::UnpackCompound() {
  // The parts are built before the compound leaves the list, so that a
  // failure (out of memory) leaves the queue as it was.
  const TqbMessageRec& compound = *ready_.front();
  const std::span<const uint8_t> data = compound.Bytes();
  const size_t end = WalkableChain(data);
  std::vector<Node>& parts = parts_;  // its capacity stays for the next compound
  parts.clear();
  auto add_part = [&](uint32_t code, int32_t error, int32_t size, bool is_stream) -> TqbMessageRec& {
    Node part = NewMessage(code, compound.client_id, error, size, is_stream);
    part->tick_received = compound.tick_received;
    part->retry_deadline = compound.retry_deadline;
    part->retry_allowed = 1;
    parts.push_back(std::move(part));
    return *parts.back();
  };
  if (end == 0) add_part(compound.code, kqbResInvalidParameter, 0, false);
  for (size_t offset = 0; offset < end;) {
    const uint8_t* entry = data.data() + offset;
    const uint32_t length = platform::LoadU32LE(entry + kqbSubLength);
    const auto size = static_cast<int32_t>(length - kqbSubReplyHeadSize);
    const bool is_stream = entry[kqbSubIsStream] != 0;
    TqbMessageRec& part = add_part(platform::LoadU32LE(entry + kqbSubCode),
                                   platform::LoadU16LE(entry + kqbSubError), size, is_stream);
    if (size > 0) {
      if (is_stream) part.stream_ = std::make_unique<platform::MemoryStream>();
      part.Store(0, entry + kqbSubReplyHeadSize, static_cast<size_t>(size));
    }
    part.bytes_received_ = size;
    offset += length;
  }
  Node compound_node = std::move(ready_.front());
  ready_.pop_front();
  Recycle(std::move(compound_node));
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) ready_.push_front(std::move(*it));
  CountReady();
  parts.clear();
}

uint8_t* qbPackSubReply(uint8_t* position, uint32_t code, uint16_t error, uint8_t is_stream,
                        const void* data, uint32_t length) {
  platform::StoreU32LE(position + kqbSubCode, code);
  platform::StoreU32LE(position + kqbSubLength, length + static_cast<uint32_t>(kqbSubReplyHeadSize));
  platform::StoreU16LE(position + kqbSubError, error);
  position[kqbSubIsStream] = is_stream;
  position[kqbSubIsStream + 1] = 0;
  uint8_t* body = position + kqbSubReplyHeadSize;
  if (data != body && length > 0) {
    if (data != nullptr) {
      std::memmove(body, data, length);
    } else {
      std::memset(body, 0, length);
    }
  }
  return body + length;
}
