// The server-side test harness of the communications tests.
#include "tests/comms/comms_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "comms/message_queue.h"
#include "comms/request_codes.h"
#include "comms/scrambling.h"
#include "foundation/client_configuration.h"
#include "platform/byte_order.h"
#include "server/storage/server_log.h"
#include "tests/comms/message_pump.h"

namespace qbtest {

// ---- ScratchDataFolder --------------------------------------------------------------

ScratchDataFolder::ScratchDataFolder() {
  // Every scratch folder starts the server log inside itself, so a test reads only the log kept
  // under its own path.
  qbLogStart(path().string());
}

void ScratchDataFolder::RestartLog() {
  qbLogStart(path().string());
}

// Returns the log text with the start line dropped and the first 13 characters cut from each other
// line: a 20-character line yields its last 7. A line of 13 or fewer yields an empty string, so
// the result still has one entry per logged line.
std::vector<std::string> ScratchDataFolder::LogLines() const {
  std::ifstream in(path() / kqbServerLogName);
  std::vector<std::string> lines;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {
      first = false;  // the start line
      continue;
    }
    lines.push_back(line.size() > 13 ? line.substr(13) : std::string());
  }
  return lines;
}

// ---- RecordingProtocol ----------------------------------------------------------------

RecordingProtocol::RecordingProtocol(std::string_view name, bool is_server, bool needs_acks)
    : TqbBaseCommsProtocol(name, is_server) {
  SetNeedsAcks(needs_acks);
  SetLocalName("local-address");
}

// The loss is reported before RemoveConnection, so handlers of DoConnectionLost run before the
// connection is removed.
void RecordingProtocol::HangUp(uint32_t connection_id) {
  hung_up.push_back(connection_id);
  DoConnectionLost(connection_id);
  RemoveConnection(connection_id);
}

// The on_send hook runs first and so sees `sent` without this packet. The packet is recorded
// before any acknowledgement is delivered, which keeps `sent` in order if that delivery causes
// further sends.
void RecordingProtocol::SendData(uint32_t connection_id, const uint8_t* data, size_t length) {
  if (on_send) on_send();
  sent.push_back(Sent{connection_id, Bytes(data, data + length)});
  if (!client_acks || !NeedsAcks() || length < kqbPacketHeaderSize) return;
  // The connection may have been removed already, and a client that is gone acknowledges nothing.
  if (FindConnection(connection_id) == nullptr) return;
  const TqbPacketHeader header = qbLoadPacketHeader(data);
  // Only reply packets with more to follow are acknowledged: a reply of three packets draws two
  // acknowledgements, a reply of one packet none.
  if (header.reply_mark != kqbReplyMark || header.last_packet != 0) return;
  Bytes ack(kqbPacketHeaderSize);
  qbStorePacketHeader(ack.data(), qbAckPacketHeader(connection_id));
  // This re-enters the receive path from within SendData, so the acknowledgement has been handled
  // before the sender gets control back.
  Deliver(connection_id, std::move(ack));
}

void RecordingProtocol::SendDatagram(std::string_view name, const uint8_t* data, size_t length) {
  datagrams.push_back(Datagram{std::string(name), Bytes(data, data + length)});
}

// The connection is registered first because DoConnectionMade needs the id that AddConnection
// hands out.
uint32_t RecordingProtocol::Connect() {
  const uint32_t id = AddConnection(std::make_unique<TqbConnection>(*this, "client"));
  DoConnectionMade(id);
  return id;
}

// Uses the protocol's current key stream; the overload below lets a test scramble with a different
// one.
bool RecordingProtocol::Deliver(uint32_t connection_id, Bytes message) {
  return Deliver(connection_id, std::move(message), KeyStream());
}

// Takes the message in plain form and scrambles its own copy in place, so the caller's bytes stay
// as they were when passed as an lvalue. The result is that of DoReceive; Send stops delivering on
// false.
bool RecordingProtocol::Deliver(uint32_t connection_id, Bytes message, const TqbKeyStream& key) {
  qbScrambleMessage(key, message.data(), message.size());
  return DoReceive(connection_id, message.data(), message.size());
}

// ---- RequestBuilder -----------------------------------------------------------------------

void RequestBuilder::Grow(size_t end) {
  // Only ever lengthens the request, filling with zeros. Fields can therefore be set in any order,
  // and gaps read as zero: U32(8, v) on an empty builder gives 12 bytes, the first 8 of them zero.
  if (bytes_.size() < end) bytes_.resize(end, 0);
}

RequestBuilder& RequestBuilder::U32(size_t offset, uint32_t value) {
  Grow(offset + 4);
  platform::StoreU32LE(bytes_.data() + offset, value);
  return *this;
}

// Keeps the bit pattern of negative values, so -1 is stored as four FF bytes.
RequestBuilder& RequestBuilder::Int(size_t offset, int32_t value) {
  return U32(offset, static_cast<uint32_t>(value));
}

RequestBuilder& RequestBuilder::Byte(size_t offset, uint8_t value) {
  Grow(offset + 1);
  bytes_[offset] = value;
  return *this;
}

// The field takes width + 1 bytes: at offset 4 with width 10 it ends before offset 15, where the
// next field may start.
RequestBuilder& RequestBuilder::ShortStr(size_t offset, size_t width, std::string_view text) {
  Grow(offset + width + 1);
  qbStoreShortStrField(bytes_.data() + offset, text, width);
  return *this;
}

RequestBuilder& RequestBuilder::Data(size_t offset, std::span<const uint8_t> data) {
  Grow(offset + data.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  // Grow has still extended the request up to the offset.
  if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return *this;
}

std::vector<Bytes> RequestPackets(uint32_t code, uint32_t client_id, std::span<const uint8_t> data,
                                  bool is_stream) {
  TqbPacketHeader head;
  head.message_id = code;
  head.client_id = client_id;
  head.retry_period = kqbRequestRetryPeriod;
  head.is_stream = is_stream ? 1 : 0;
  std::vector<Bytes> packets;
  uint8_t buffer[qbPacketSize];
  qbWritePackets(head, data, buffer, [&](const TqbPacketOut& packet) {
    // The packet's bytes are copied out because the one local buffer serves the whole message and
    // ends with this function.
    packets.emplace_back(packet.bytes, packet.bytes + packet.packet_length);
    return true;
  });
  return packets;
}

// ---- Replies ---------------------------------------------------------------------------

std::vector<Reply> DecodeReplies(const std::vector<Bytes>& packets) {
  // `open` is the message being put together and `first` its opening header; `open` is empty
  // between messages. Mismatches are recorded as non-fatal failures, so decoding goes on and one
  // run can report several.
  std::vector<Reply> replies;
  std::optional<Reply> open;
  std::optional<TqbPacketHeader> first;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Bytes& packet = packets[i];
    if (packet.size() < kqbPacketHeaderSize) {
      ADD_FAILURE() << "packet " << i << " of " << packet.size() << " bytes";
      continue;
    }
    const TqbPacketHeader h = qbLoadPacketHeader(packet.data());
    EXPECT_EQ(h.packet_length, packet.size()) << "packet " << i;
    EXPECT_LE(packet.size(), qbPacketSize) << "packet " << i;
    // Whether a packet starts a message depends on `open`, not on its own flag, so a wrong
    // first_packet flag is reported without losing the data.
    if (!open) {
      EXPECT_EQ(h.first_packet, 1) << "packet " << i;
      open = Reply{h.message_id, h.client_id,  h.error, h.retry_period,
                   h.is_stream,  h.reply_mark, {},      {}};
      first = h;
    } else {
      EXPECT_EQ(h.first_packet, 0) << "packet " << i;
      EXPECT_EQ(h.message_id, first->message_id) << "packet " << i;
      EXPECT_EQ(h.total_length, first->total_length) << "packet " << i;
      EXPECT_EQ(h.client_id, first->client_id) << "packet " << i;
      EXPECT_EQ(h.error, first->error) << "packet " << i;
      EXPECT_EQ(h.retry_period, first->retry_period) << "packet " << i;
      EXPECT_EQ(h.is_stream, first->is_stream) << "packet " << i;
      EXPECT_EQ(h.reply_mark, first->reply_mark) << "packet " << i;
    }
    const size_t count = packet.size() - kqbPacketHeaderSize;
    open->data.insert(open->data.end(), packet.begin() + kqbPacketHeaderSize, packet.end());
    open->packet_sizes.push_back(count);
    // Checks the last-packet flag against the bytes outstanding before this packet. With a total
    // of qbPacketData + 10, the first packet sees more than fits and must not be last; the second
    // sees 10 and must be. An empty message is one packet marked last.
    const bool rest_fits = first->total_length - (open->data.size() - count) <= qbPacketData;
    EXPECT_EQ(h.last_packet, rest_fits ? 1 : 0) << "packet " << i;
    if (h.last_packet != 0) {
      EXPECT_EQ(open->data.size(), first->total_length) << "packet " << i;
      replies.push_back(std::move(*open));
      // Moving from the optional leaves it engaged; without the reset the next message would be
      // checked as a continuation of this one.
      open.reset();
    }
  }
  if (open) ADD_FAILURE() << "a message without its last packet (code " << open->code << ")";
  return replies;
}

// Walks entries laid end to end. A malformed entry records a failure and ends the walk, since the
// next entry can't be located; those already decoded are still returned.
std::vector<SubReply> DecodeCompound(std::span<const uint8_t> data) {
  std::vector<SubReply> entries;
  size_t offset = 0;
  while (offset < data.size()) {
    if (data.size() - offset < kqbSubReplyHeadSize) {
      ADD_FAILURE() << "a compound entry head cut at " << offset;
      break;
    }
    const uint8_t* head = data.data() + offset;
    const uint32_t length = platform::LoadU32LE(head + kqbSubLength);
    // An entry's length includes its head, so a smaller value is malformed, and zero would keep
    // the loop in place forever. Comparing with the remaining bytes avoids overflow in offset +
    // length.
    if (length < kqbSubReplyHeadSize || length > data.size() - offset) {
      ADD_FAILURE() << "a compound entry of length " << length << " at " << offset;
      break;
    }
    EXPECT_EQ(head[kqbSubIsStream + 1], 0) << "reserved byte at " << offset;
    SubReply entry;
    entry.code = platform::LoadU32LE(head + kqbSubCode);
    entry.error = platform::LoadU16LE(head + kqbSubError);
    entry.is_stream = head[kqbSubIsStream];
    entry.data.assign(head + kqbSubReplyHeadSize, head + length);
    entries.push_back(std::move(entry));
    offset += length;
  }
  return entries;
}

// ---- ServerHarness -------------------------------------------------------------------------

ServerHarness::ServerHarness(HarnessOptions options)
    : clock_(std::make_unique<platform::TestClock>(1000)),
      folder_(std::make_unique<ScratchDataFolder>()),
      saved_debug_log_(qbServerDebugLog.load()) {
  // The debug level is a global, saved in the initializer list and put back by the destructor, so
  // each harness starts untraced.
  qbServerDebugLog = 0;
  engine_ = std::make_unique<TqbServerEngine>(folder_->Settings());
  face_ = options.make_face ? options.make_face(*engine_)
                            : std::make_unique<TqbHandlerEngineImpl>(*engine_);
  const bool acks = options.acks;
  comms_ = std::make_unique<TqbServerCommsEngine>(
      "TestServer", [acks](std::string_view name, bool is_server) {
        return std::make_unique<RecordingProtocol>(name, is_server, acks);
      });
  // The cast holds because the factory just above creates nothing but RecordingProtocol. comms_
  // gives access to the object, so the pointer must not be used after comms_ is reset.
  protocol_ = &static_cast<RecordingProtocol&>(comms_->Protocol());
  // The callback reads handler_ when a message arrives, not now, which is why the window can be
  // created before the handler.
  notify_ = std::make_unique<platform::Window>([this](const platform::Message& message) {
    if (message.message == qbwmMessageWaiting) handler_->ServeRequests();
    return platform::LResult{0};
  });
  TqbServerCommandHandler::Families families = qbRequestFamilies();
  families.insert(families.end(), options.extra_rows.begin(), options.extra_rows.end());
  handler_ = std::make_unique<TqbServerCommandHandler>(*face_, *comms_, families);
  // The window is set before Start, so the engine has somewhere to post notifications from the
  // outset.
  comms_->SetNotifyWindow(notify_->id());
  comms_->Start();
}

// Tears down users before what they use: the handler refers to the face and comms, the face to the
// engine, and the engine was built from the folder's settings. The explicit resets keep this order
// whatever the order of the members.
ServerHarness::~ServerHarness() {
  handler_.reset();
  comms_.reset();
  notify_.reset();
  face_.reset();
  engine_.reset();
  qbServerDebugLog = saved_debug_log_;
  folder_.reset();
  clock_.reset();
}

// Turning tracing on also restarts the log; turning it off leaves the log alone, so its lines can
// still be read.
void ServerHarness::SetTrace(bool on) {
  qbServerDebugLog = on ? 1 : 0;
  if (on) folder_->RestartLog();
}

uint32_t ServerHarness::Connect() {
  return protocol_->Connect();
}

// A failed attach is recorded as a test failure, yet the connection id is returned all the same.
uint32_t ServerHarness::Attach(std::string_view client_name, std::string_view user) {
  const uint32_t client = Connect();
  Bytes request(kqbAttachRequestSize);
  qbStoreAttachRequest(request.data(),
                       TqbAttachRequest{std::string(client_name), std::string(user)});
  const Reply reply = Request(client, qbrqAttachServer2, request);
  EXPECT_EQ(reply.error, kqbResSuccess) << "attach of " << client_name;
  EXPECT_EQ(reply.data.size(), kqbAttachReplySize);
  return client;
}

void ServerHarness::Send(uint32_t client, uint32_t code, std::span<const uint8_t> data,
                         bool is_stream) {
  // Attach requests go out with client id 0; all others carry the connection id as their client
  // id.
  const bool attach = code == qbrqAttachServer || code == qbrqAttachServer2;
  for (Bytes& packet : RequestPackets(code, attach ? 0 : client, data, is_stream)) {
    if (!protocol_->Deliver(client, std::move(packet))) break;
  }
  // Pumps even when delivery stopped early, so waiting requests are served before Send returns.
  Pump();
}

// Expects exactly one untaken reply. Replies left over from an earlier Send count too, so take
// those first with TakeReplies. With several, the failure is recorded and the last is returned.
Reply ServerHarness::Request(uint32_t client, uint32_t code, std::span<const uint8_t> data,
                             bool is_stream) {
  Send(client, code, data, is_stream);
  std::vector<Reply> replies = TakeReplies(client);
  if (replies.size() != 1) {
    ADD_FAILURE() << replies.size() << " replies to request 0x" << std::hex << code;
    return replies.empty() ? Reply{} : replies.back();
  }
  return replies.front();
}

// taken_ holds how many of this client's packets earlier calls consumed. With 3 taken and 5 sent,
// the first three are skipped and the count rises to 5. This relies on `sent` only growing.
std::vector<Reply> ServerHarness::TakeReplies(uint32_t client) {
  std::vector<Bytes> packets;
  size_t& taken = taken_[client];
  size_t seen = 0;
  for (const RecordingProtocol::Sent& s : protocol_->sent) {
    if (s.connection_id != client) continue;
    if (seen++ < taken) continue;
    ++taken;
    // Plain acknowledgements are counted as taken but not decoded. One with a reply mark is kept,
    // as it belongs to a reply.
    const bool ack = s.bytes.size() >= kqbPacketHeaderSize &&
                     platform::LoadU32LE(s.bytes.data()) == qbcmPacketAck &&
                     s.bytes[kqbHdrReplyMark] == 0;
    if (!ack) packets.push_back(s.bytes);
  }
  return DecodeReplies(packets);
}

// Counts over everything sent to the client so far, whether or not TakeReplies has passed it.
int ServerHarness::AcksTo(uint32_t client) const {
  int acks = 0;
  for (const RecordingProtocol::Sent& s : protocol_->sent) {
    acks += s.connection_id == client && s.bytes.size() == kqbPacketHeaderSize &&
            platform::LoadU32LE(s.bytes.data()) == qbcmPacketAck;
  }
  return acks;
}

// Dispatching to the notify window is what makes the handler serve requests; nothing is served
// until messages are pumped.
void ServerHarness::Pump() {
  PumpMessages(notify_->id());
}

void ServerHarness::RunFor(uint32_t ms) {
  RunMessagesFor(notify_->id(), *clock_, ms);
}

}  // namespace qbtest
