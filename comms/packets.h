// Packets: the wire formats that every transport carries.
//
// A message (a request or a reply) travels as one or more packets, each a
// 24-byte TqbPacketHeader and at most qbPacketData (2024) data bytes, so no
// packet exceeds qbPacketSize (2048), the size of every transport buffer.
// Header, little-endian:
//    0  u32  message id: the request code, or a control id (qbcm...)
//    4  u32  packet length: data bytes of this packet + 24
//    8  u32  total data length of the whole message
//   12  u32  client id (requests: the id of the last attach reply, 0 before;
//            replies: the client addressed)
//   16  u16  error: the result code of a reply, 0 in requests
//   18  u16  retry period in ms: 10000 in requests, 0 in replies
//   20  u8   first-packet flag     21  u8  last-packet flag
//   22  u8   data-is-stream flag   23  u8  reply mark (0xFF in replies; unread)
// Besides packets the transports carry two 4-byte messages without a header
// (qbKeepAliveMsg, qbFindServerMsg: the id as u32) and, as datagrams, the
// 68-byte server answer.
//
// This module holds the codecs of the header, the attach request (64 bytes)
// and its two replies (25 and 13 bytes), the server answer (68 bytes), and
// the split rule in one writer that both the request writer and the reply
// writer use. Every layout is read and written field by field at the named
// offsets; the loaders treat their input as untrusted and refuse what does
// not fit its layout.
#ifndef QB_COMMS_PACKETS_H_
#define QB_COMMS_PACKETS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "comms/request_codes.h"

// ---- Sizes ------------------------------------------------------------------

inline constexpr size_t qbPacketSize = 2048;
inline constexpr size_t kqbPacketHeaderSize = 24;
inline constexpr size_t qbPacketData = qbPacketSize - kqbPacketHeaderSize;  // 2024

// ---- Message ids that are not request codes (those: comms/request_codes.h) -------

inline constexpr uint32_t qbcmPacketAck = 5;        // header only, after a non-last packet
inline constexpr uint32_t qbcmFindServer = 6;       // 4-byte datagram of a client
inline constexpr uint32_t qbcmServerAnswer = 7;     // 68-byte datagram of a server
inline constexpr uint32_t qbcmKeepAlive = 10;       // 4-byte message, no header
inline constexpr uint32_t qbcmCompoundReply = 0xFF; // a reply holding several replies


// The two 4-byte messages: the id as u32, little-endian.
inline constexpr uint8_t qbKeepAliveMsg[4] = {qbcmKeepAlive, 0, 0, 0};
inline constexpr uint8_t qbFindServerMsg[4] = {qbcmFindServer, 0, 0, 0};

inline constexpr uint16_t kqbRequestRetryPeriod = 10000;  // ms, put into every request
inline constexpr uint8_t kqbReplyMark = 0xFF;

// ---- Packet header ------------------------------------------------------------

inline constexpr size_t kqbHdrMessageId = 0;
inline constexpr size_t kqbHdrPacketLength = 4;
inline constexpr size_t kqbHdrTotalLength = 8;
inline constexpr size_t kqbHdrClientId = 12;
inline constexpr size_t kqbHdrError = 16;
inline constexpr size_t kqbHdrRetryPeriod = 18;
inline constexpr size_t kqbHdrFirstPacket = 20;
inline constexpr size_t kqbHdrLastPacket = 21;
inline constexpr size_t kqbHdrIsStream = 22;
inline constexpr size_t kqbHdrReplyMark = 23;

struct TqbPacketHeader {
  uint32_t message_id = 0;
  uint32_t packet_length = 0;
  uint32_t total_length = 0;
  uint32_t client_id = 0;
  uint16_t error = 0;
  uint16_t retry_period = 0;
  uint8_t first_packet = 0;
  uint8_t last_packet = 0;
  uint8_t is_stream = 0;
  uint8_t reply_mark = 0;
};

// Writes |header| into the 24 bytes at |out|.
void qbStorePacketHeader(uint8_t* out, const TqbPacketHeader& header);
// Reads the 24 bytes at |in|.
TqbPacketHeader qbLoadPacketHeader(const uint8_t* in);

// The acknowledgement packet: id 5, length 24, total 0, first and last 1,
// the given client id, everything else 0.
TqbPacketHeader qbAckPacketHeader(uint32_t client_id);

// ---- The split rule -------------------------------------------------------------

// A packet that qbWritePackets has built: its bytes and where its data lies in
// the message.
struct TqbPacketOut {
  const uint8_t* bytes;  // header and data, packet_length bytes
  size_t packet_length;
  size_t data_offset;    // of its data within the message
  bool last;
};

// Sends a message as packets. The header is |head| with total := data.size();
// each packet carries the next min(remaining, 2024) bytes, packet length :=
// that count + 24, first-packet flag 1 only on the first, last-packet flag 1
// when the rest fits; a message without data is one packet of 24 bytes with
// both flags set. Each packet is built in |packet| (qbPacketSize bytes) and
// handed to |send|; when |send| returns false (an acknowledgement wait
// failed) no further packet is sent and the result is false. |data| is the
// caller's buffer, or a stream's bytes from position 0.
// A message of more than 2^31 - 1 bytes, which no total can describe, is
// refused with EqbCommsException (QB_GENERAL_STRINGS 114) before anything is
// sent. |send| is any callable taking a const TqbPacketOut& and answering
// bool; it is called directly (every request and reply passes here).
template <class Send>
bool qbWritePackets(const TqbPacketHeader& head, std::span<const uint8_t> data, uint8_t* packet,
                    Send&& send);

// qbWritePackets' refusal of a message too long for a total: raises
// EqbCommsException (QB_GENERAL_STRINGS 114).
[[noreturn]] void qbRaiseMessageTooLong();

template <class Send>
bool qbWritePackets(const TqbPacketHeader& head, std::span<const uint8_t> data, uint8_t* packet,
                    Send&& send) {
  if (data.size() > 0x7FFFFFFFu) qbRaiseMessageTooLong();
  TqbPacketHeader header = head;
  header.total_length = static_cast<uint32_t>(data.size());
  size_t offset = 0;
  for (;;) {
    const size_t count = std::min(data.size() - offset, qbPacketData);
    const bool last = data.size() - offset <= qbPacketData;
    header.packet_length = static_cast<uint32_t>(count + kqbPacketHeaderSize);
    header.first_packet = offset == 0 ? 1 : 0;
    header.last_packet = last ? 1 : 0;
    qbStorePacketHeader(packet, header);
    if (count > 0) std::memcpy(packet + kqbPacketHeaderSize, data.data() + offset, count);
    if (!send(TqbPacketOut{packet, header.packet_length, offset, last})) return false;
    if (last) return true;
    offset += count;
  }
}

// ---- Short strings at a fixed width ------------------------------------------------

// A field of 1 + |width| bytes: the length byte, the characters (|s| cut to
// |width|), zeros behind them.
void qbStoreShortStrField(uint8_t* out, std::string_view s, size_t width);
// Reads such a field; false (|out| untouched) when its length byte exceeds
// |width|.
bool qbLoadShortStrField(const uint8_t* in, size_t width, std::string& out);

// ---- Attach request and replies ---------------------------------------------------

// The data of requests 1 and 11: client name at 0, user name at 32, each a
// short string of up to 31 characters; zero-filled.
inline constexpr size_t kqbAttachRequestSize = 64;
inline constexpr size_t kqbAttachClientName = 0;
inline constexpr size_t kqbAttachUserName = 32;
inline constexpr size_t kqbAttachNameWidth = 31;

struct TqbAttachRequest {
  std::string client_name;
  std::string user_name;
};

// Writes the 64 bytes at |out|; names longer than 31 characters are cut.
void qbStoreAttachRequest(uint8_t* out, const TqbAttachRequest& request);
// Reads a request; false when |in| is shorter than 64 bytes or a length byte
// exceeds 31.
bool qbLoadAttachRequest(std::span<const uint8_t> in, TqbAttachRequest& request);

// The reply to request 11 (25 bytes); the reply to request 1 is its first
// three fields and the secure flag at offset 12 (13 bytes).
inline constexpr size_t kqbAttachReplySize = 25;
inline constexpr size_t kqbAttachReplyShortSize = 13;
inline constexpr size_t kqbReplyClientId = 0;
inline constexpr size_t kqbReplyVersion = 4;
inline constexpr size_t kqbReplyKeyCode = 8;
inline constexpr size_t kqbReplyLastMessageInterval = 12;
inline constexpr size_t kqbReplyKeepAliveInterval = 16;
inline constexpr size_t kqbReplyKeepAliveRetries = 20;
inline constexpr size_t kqbReplySecure = 24;
inline constexpr size_t kqbShortReplySecure = 12;

struct TqbAttachReply {
  uint32_t client_id = 0;        // the server's connection id of this client
  int32_t version = 0;           // qbVersionNumber of the server
  uint32_t key_code = 0;         // key seed, XORed with the password hash when secure
  int32_t last_message_interval = 0;
  int32_t keep_alive_interval = 0;
  int32_t keep_alive_retries = 0;
  uint8_t secure = 0;            // 1: the server checks users and rights
};

void qbStoreAttachReply(uint8_t* out, const TqbAttachReply& reply);       // 25 bytes
void qbStoreShortAttachReply(uint8_t* out, const TqbAttachReply& reply);  // 13 bytes
// False when |in| is shorter than the layout.
bool qbLoadAttachReply(std::span<const uint8_t> in, TqbAttachReply& reply);
// The three keep-alive fields come back 0.
bool qbLoadShortAttachReply(std::span<const uint8_t> in, TqbAttachReply& reply);

// ---- Server answer ------------------------------------------------------------------

// The datagram that answers qbcmFindServer: id 7 at 0, server name at 4,
// server address at 36, each a short string of up to 31 characters.
inline constexpr size_t kqbServerAnswerSize = 68;
inline constexpr size_t kqbAnswerMessageId = 0;
inline constexpr size_t kqbAnswerServerName = 4;
inline constexpr size_t kqbAnswerServerAddress = 36;

struct TqbServerAnswerRec {
  std::string server_name;
  std::string server_address;
};

// Writes the 68 bytes at |out| (id 7; names cut to 31 characters).
void qbStoreServerAnswer(uint8_t* out, const TqbServerAnswerRec& answer);
// False when |in| is shorter than 68 bytes, its id is not 7 or a length byte
// exceeds 31.
bool qbLoadServerAnswer(std::span<const uint8_t> in, TqbServerAnswerRec& answer);

#endif  // QB_COMMS_PACKETS_H_
