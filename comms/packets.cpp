// Packet header, attach and server-answer codecs, and the split rule.
#include "comms/packets.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"

using platform::LoadU16LE;
using platform::LoadU32LE;
using platform::LoadI32LE;
using platform::StoreU16LE;
using platform::StoreU32LE;
using platform::StoreI32LE;

// ---- Packet header ------------------------------------------------------------

void qbStorePacketHeader(uint8_t* out, const TqbPacketHeader& header) {
  // The fields cover offsets 0 to 23 without a gap, so a reused packet buffer needs no clearing.
  // Storing them one by one keeps the layout independent of struct padding and host byte order.
  StoreU32LE(out + kqbHdrMessageId, header.message_id);
  StoreU32LE(out + kqbHdrPacketLength, header.packet_length);
  StoreU32LE(out + kqbHdrTotalLength, header.total_length);
  StoreU32LE(out + kqbHdrClientId, header.client_id);
  StoreU16LE(out + kqbHdrError, header.error);
  StoreU16LE(out + kqbHdrRetryPeriod, header.retry_period);
  out[kqbHdrFirstPacket] = header.first_packet;
  out[kqbHdrLastPacket] = header.last_packet;
  out[kqbHdrIsStream] = header.is_stream;
  out[kqbHdrReplyMark] = header.reply_mark;
}

// There is no size parameter and no check of the values: the caller must supply 24 readable bytes
// and judge packet_length and the flags itself.
TqbPacketHeader qbLoadPacketHeader(const uint8_t* in) {
  TqbPacketHeader header;
  header.message_id = LoadU32LE(in + kqbHdrMessageId);
  header.packet_length = LoadU32LE(in + kqbHdrPacketLength);
  header.total_length = LoadU32LE(in + kqbHdrTotalLength);
  header.client_id = LoadU32LE(in + kqbHdrClientId);
  header.error = LoadU16LE(in + kqbHdrError);
  header.retry_period = LoadU16LE(in + kqbHdrRetryPeriod);
  header.first_packet = in[kqbHdrFirstPacket];
  header.last_packet = in[kqbHdrLastPacket];
  header.is_stream = in[kqbHdrIsStream];
  header.reply_mark = in[kqbHdrReplyMark];
  return header;
}

TqbPacketHeader qbAckPacketHeader(uint32_t client_id) {
  TqbPacketHeader ack;
  ack.message_id = qbcmPacketAck;
  // The length counts the header itself, so a packet without data has 24 here, not 0.
  ack.packet_length = kqbPacketHeaderSize;
  ack.client_id = client_id;
  ack.first_packet = 1;
  ack.last_packet = 1;
  return ack;
}

// ---- The split rule -------------------------------------------------------------

void qbRaiseMessageTooLong() {
  qbRaiseFormatted<EqbCommsException>(qbGeneralStringTable(), 114, {"WritePackets", 2});
}

// ---- Short strings at a fixed width ------------------------------------------------

void qbStoreShortStrField(uint8_t* out, std::string_view s, size_t width) {
  // The length must fit both the field and its single length byte. With width 31, a 40-character
  // text is stored as length 31 and its first 31 characters.
  const size_t n = std::min(s.size(), std::min<size_t>(width, 255));
  // Clears the length byte and all character places, so bytes left in the buffer by earlier use
  // never travel behind a short text.
  std::memset(out, 0, width + 1);
  out[0] = static_cast<uint8_t>(n);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(out + 1, s.data(), n);
}

bool qbLoadShortStrField(const uint8_t* in, size_t width, std::string& out) {
  // The length byte comes from the sender, so it is checked before any character is read: in a
  // field of width 31, a length of 200 would reach far beyond its 32 bytes. The caller must
  // already have made sure that 1 + width bytes are readable.
  if (in[0] > width) return false;
  out.assign(reinterpret_cast<const char*>(in + 1), in[0]);
  return true;
}

// ---- Attach request and replies ---------------------------------------------------

void qbStoreAttachRequest(uint8_t* out, const TqbAttachRequest& request) {
  std::memset(out, 0, kqbAttachRequestSize);
  // Each field takes 1 + 31 = 32 bytes, so the two fill the 64-byte request exactly.
  qbStoreShortStrField(out + kqbAttachClientName, request.client_name, kqbAttachNameWidth);
  qbStoreShortStrField(out + kqbAttachUserName, request.user_name, kqbAttachNameWidth);
}

bool qbLoadAttachRequest(std::span<const uint8_t> in, TqbAttachRequest& request) {
  // Longer input is accepted and the bytes past the layout are ignored.
  if (in.size() < kqbAttachRequestSize) return false;
  // Both names are read into a local first, so a bad second name cannot leave the caller's request
  // half changed.
  TqbAttachRequest read;
  if (!qbLoadShortStrField(in.data() + kqbAttachClientName, kqbAttachNameWidth,
                           read.client_name) ||
      !qbLoadShortStrField(in.data() + kqbAttachUserName, kqbAttachNameWidth, read.user_name)) {
    return false;
  }
  request = std::move(read);
  return true;
}

namespace {

// The first 12 bytes are the same in both replies; sharing them here keeps the long and the short
// layout in step.
void StoreReplyHead(uint8_t* out, const TqbAttachReply& reply) {
  StoreU32LE(out + kqbReplyClientId, reply.client_id);
  StoreI32LE(out + kqbReplyVersion, reply.version);
  StoreU32LE(out + kqbReplyKeyCode, reply.key_code);
}

void LoadReplyHead(const uint8_t* in, TqbAttachReply& reply) {
  reply.client_id = LoadU32LE(in + kqbReplyClientId);
  reply.version = LoadI32LE(in + kqbReplyVersion);
  reply.key_code = LoadU32LE(in + kqbReplyKeyCode);
}

}  // namespace

void qbStoreAttachReply(uint8_t* out, const TqbAttachReply& reply) {
  StoreReplyHead(out, reply);
  StoreI32LE(out + kqbReplyLastMessageInterval, reply.last_message_interval);
  StoreI32LE(out + kqbReplyKeepAliveInterval, reply.keep_alive_interval);
  StoreI32LE(out + kqbReplyKeepAliveRetries, reply.keep_alive_retries);
  // In the long reply the flag follows the three keep-alive values, at offset 24.
  out[kqbReplySecure] = reply.secure;
}

void qbStoreShortAttachReply(uint8_t* out, const TqbAttachReply& reply) {
  StoreReplyHead(out, reply);
  // Offset 12 holds the flag here but the last-message interval in the long reply. The bytes do
  // not say which layout they have, so the reader must choose the loader by the request it sent.
  out[kqbShortReplySecure] = reply.secure;
}

bool qbLoadAttachReply(std::span<const uint8_t> in, TqbAttachReply& reply) {
  if (in.size() < kqbAttachReplySize) return false;
  // Once the size is known nothing can fail, so the fields go straight into the caller's reply,
  // and each of them is overwritten.
  LoadReplyHead(in.data(), reply);
  reply.last_message_interval = LoadI32LE(in.data() + kqbReplyLastMessageInterval);
  reply.keep_alive_interval = LoadI32LE(in.data() + kqbReplyKeepAliveInterval);
  reply.keep_alive_retries = LoadI32LE(in.data() + kqbReplyKeepAliveRetries);
  reply.secure = in[kqbReplySecure];
  return true;
}

bool qbLoadShortAttachReply(std::span<const uint8_t> in, TqbAttachReply& reply) {
  // This is only a minimum: a 25-byte long reply would pass too, with its secure flag taken from
  // the wrong place.
  if (in.size() < kqbAttachReplyShortSize) return false;
  // Clears keep-alive values left from an earlier use of the same object; it follows the size
  // check so that a refused input changes nothing.
  reply = TqbAttachReply{};
  LoadReplyHead(in.data(), reply);
  reply.secure = in[kqbShortReplySecure];
  return true;
}

// ---- Server answer ------------------------------------------------------------------

void qbStoreServerAnswer(uint8_t* out, const TqbServerAnswerRec& answer) {
  // The id is written here because TqbServerAnswerRec has no field for it. With the two 32-byte
  // names behind it, 4 + 32 + 32 = 68 bytes are all set.
  StoreU32LE(out + kqbAnswerMessageId, qbcmServerAnswer);
  qbStoreShortStrField(out + kqbAnswerServerName, answer.server_name, kqbAttachNameWidth);
  qbStoreShortStrField(out + kqbAnswerServerAddress, answer.server_address, kqbAttachNameWidth);
}

bool qbLoadServerAnswer(std::span<const uint8_t> in, TqbServerAnswerRec& answer) {
  if (in.size() < kqbServerAnswerSize) return false;
  // Tells an answer from other datagrams of sufficient size; the size check above must come first,
  // since this reads four bytes.
  if (LoadU32LE(in.data() + kqbAnswerMessageId) != qbcmServerAnswer) return false;
  TqbServerAnswerRec read;
  if (!qbLoadShortStrField(in.data() + kqbAnswerServerName, kqbAttachNameWidth,
                           read.server_name) ||
      !qbLoadShortStrField(in.data() + kqbAnswerServerAddress, kqbAttachNameWidth,
                           read.server_address)) {
    return false;
  }
  // Reached only when both names were valid, so a refused datagram leaves the caller's answer as
  // it was.
  answer = std::move(read);
  return true;
}
