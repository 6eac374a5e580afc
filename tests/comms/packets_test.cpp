/*
 * Checks the byte layout of packets, the splitting of messages, the scrambling and the network
 * names. Records are stored into raw buffers, compared with fixed bytes and loaded back, so an
 * error made alike in storing and loading still shows. The split test collects packets through the
 * writer's callback and joins their data again. The scrambling tests first pin the key stream to
 * known values and to a model, then use such streams to check the XOR against a plain byte-by-byte
 * rule.
 */
#include "comms/packets.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <numeric>
#include <vector>

#include "comms/net_names.h"
#include "comms/scrambling.h"
#include "foundation/exceptions.h"

namespace {

// The values are chosen so that byte i of the stored header holds i + 1. message_id 0x04030201,
// for example, is stored low byte first as 1, 2, 3, 4. A field that is moved, resized or stored in
// the other byte order fails at the index where it went wrong.
TEST(Packets, HeaderFieldsSitAtTheirOffsets) {
  TqbPacketHeader h;
  h.message_id = 0x04030201;
  h.packet_length = 0x08070605;
  h.total_length = 0x0C0B0A09;
  h.client_id = 0x100F0E0D;
  h.error = 0x1211;
  h.retry_period = 0x1413;
  h.first_packet = 0x15;
  h.last_packet = 0x16;
  h.is_stream = 0x17;
  h.reply_mark = 0x18;
  uint8_t bytes[kqbPacketHeaderSize];
  qbStorePacketHeader(bytes, h);
  for (size_t i = 0; i < kqbPacketHeaderSize; ++i) EXPECT_EQ(bytes[i], i + 1) << i;
  const TqbPacketHeader back = qbLoadPacketHeader(bytes);
  EXPECT_EQ(back.message_id, h.message_id);
  EXPECT_EQ(back.client_id, h.client_id);
  EXPECT_EQ(back.retry_period, h.retry_period);
  EXPECT_EQ(back.reply_mark, h.reply_mark);

  // An acknowledgement is a bare header: message id 5, packet length 24, total length 0 and the
  // client id at offset 12. It is both the first and the last packet of its message.
  const TqbPacketHeader ack = qbAckPacketHeader(77);
  qbStorePacketHeader(bytes, ack);
  const uint8_t expected[kqbPacketHeaderSize] = {5, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0,
                                                 77, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
  EXPECT_EQ(0, memcmp(bytes, expected, sizeof expected));
}

TEST(Packets, AttachRequestRepliesAndServerAnswer) {
  uint8_t request[kqbAttachRequestSize];
  // The filler makes bytes that the store leaves unwritten visible, so the zero expected behind
  // the name must really have been written.
  memset(request, 0xEE, sizeof request);
  qbStoreAttachRequest(request, {"Client", std::string(40, 'u')});
  // Each name is a length byte followed by 31 characters, so the user name's length byte is at
  // offset 32 and the request takes 64 bytes.
  EXPECT_EQ(request[0], 6);
  EXPECT_EQ(0, memcmp(request + 1, "Client", 6));
  EXPECT_EQ(request[7], 0);  // zero-filled behind the name
  EXPECT_EQ(request[32], 31);  // the user name is cut to 31
  TqbAttachRequest read;
  ASSERT_TRUE(qbLoadAttachRequest(request, read));
  EXPECT_EQ(read.client_name, "Client");
  EXPECT_EQ(read.user_name, std::string(31, 'u'));
  // One byte less than the two 32-byte fields need is refused.
  EXPECT_FALSE(qbLoadAttachRequest(std::span<const uint8_t>(request, 63), read));
  request[32] = 32;  // a length byte beyond the field
  EXPECT_FALSE(qbLoadAttachRequest(request, read));

  TqbAttachReply reply{0xAABBCCDD, 10800, 0x11223344, 5000, 2500, 5, 1};
  uint8_t full[kqbAttachReplySize];
  qbStoreAttachReply(full, reply);
  // Multi-byte values are stored low byte first, so the first byte at each offset is the value's
  // lowest: 10800 is 0x2A30 and gives 0x30 at offset 4.
  EXPECT_EQ(full[0], 0xDD);
  EXPECT_EQ(full[4], 10800 & 0xFF);
  EXPECT_EQ(full[8], 0x44);
  EXPECT_EQ(full[12], 5000 & 0xFF);
  EXPECT_EQ(full[16], 2500 & 0xFF);
  EXPECT_EQ(full[20], 5);
  EXPECT_EQ(full[24], 1);
  TqbAttachReply back;
  ASSERT_TRUE(qbLoadAttachReply(full, back));
  EXPECT_EQ(back.key_code, 0x11223344u);
  EXPECT_EQ(back.keep_alive_interval, 2500);
  EXPECT_EQ(back.secure, 1);
  // 24 bytes end just before the secure flag at offset 24, so a reply that lacks only its last
  // field is refused rather than partly accepted.
  EXPECT_FALSE(qbLoadAttachReply(std::span<const uint8_t>(full, 24), back));
  uint8_t short_reply[kqbAttachReplyShortSize];
  qbStoreShortAttachReply(short_reply, reply);
  EXPECT_EQ(short_reply[12], 1);  // the secure flag follows the key code
  ASSERT_TRUE(qbLoadShortAttachReply(short_reply, back));
  EXPECT_EQ(back.client_id, 0xAABBCCDDu);
  EXPECT_EQ(back.version, 10800);
  // The record still held 2500 from the full reply. Loading the short form, which has no room for
  // the interval, must reset it instead of leaving the old value.
  EXPECT_EQ(back.keep_alive_interval, 0);
  EXPECT_EQ(back.secure, 1);

  uint8_t answer[kqbServerAnswerSize];
  qbStoreServerAnswer(answer, {"SingleEXE", "127.0.0.1"});
  EXPECT_EQ(answer[0], 7);
  EXPECT_EQ(answer[4], 9);
  // The two names start at offsets 4 and 36, each with its length byte first. With 32 bytes per
  // name the answer ends at 68, which is why 67 bytes are refused below.
  EXPECT_EQ(answer[36], 9);
  TqbServerAnswerRec rec;
  ASSERT_TRUE(qbLoadServerAnswer(answer, rec));
  EXPECT_EQ(rec.server_name, "SingleEXE");
  EXPECT_EQ(rec.server_address, "127.0.0.1");
  EXPECT_FALSE(qbLoadServerAnswer(std::span<const uint8_t>(answer, 67), rec));
  // The size is right again here, so only the wrong message id can cause the refusal.
  answer[0] = 6;
  EXPECT_FALSE(qbLoadServerAnswer(answer, rec));
}

// The split rule over the packets it hands on.
TEST(Packets, SplitTable) {
  struct Row {
    size_t size;
    std::vector<uint32_t> packet_lengths;
  };
  // A packet of 2048 bytes carries 2024 bytes of data behind its 24-byte header. One byte more
  // needs a second packet of 24 + 1 = 25. For 5000, two full packets take 4048 and the remaining
  // 952 make a packet of 976. An empty message still sends one packet, the header alone.
  const Row rows[] = {
      {0, {24}},
      {2024, {2048}},
      {2025, {2048, 25}},
      {5000, {2048, 2048, 976}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    std::vector<uint8_t> data(row.size);
    // The byte values repeat every 256, and 2024 is no multiple of 256, so a packet filled from
    // the wrong chunk start would not join up to the same data.
    std::iota(data.begin(), data.end(), 0);
    TqbPacketHeader head;
    head.message_id = 0x801;
    head.client_id = 9;
    head.retry_period = kqbRequestRetryPeriod;
    head.total_length = 12345;  // the writer sets the total itself
    uint8_t packet[qbPacketSize];
    std::vector<TqbPacketHeader> sent;
    std::vector<uint8_t> joined;
    ASSERT_TRUE(qbWritePackets(head, data, packet, [&](const TqbPacketOut& out) {
      const TqbPacketHeader h = qbLoadPacketHeader(out.bytes);
      EXPECT_EQ(out.packet_length, h.packet_length);
      // The offset counts data only, without headers, so it must equal what the earlier packets
      // have delivered.
      EXPECT_EQ(out.data_offset, joined.size());
      EXPECT_EQ(out.last, h.last_packet == 1);
      joined.insert(joined.end(), out.bytes + kqbPacketHeaderSize, out.bytes + out.packet_length);
      sent.push_back(h);
      return true;
    }));
    ASSERT_EQ(sent.size(), row.packet_lengths.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].packet_length, row.packet_lengths[i]);
      // Each packet repeats the data size of the whole message: all three packets of the 5000-byte
      // message say 5000.
      EXPECT_EQ(sent[i].total_length, row.size);
      EXPECT_EQ(sent[i].first_packet, i == 0 ? 1 : 0);
      EXPECT_EQ(sent[i].last_packet, i + 1 == sent.size() ? 1 : 0);
      EXPECT_EQ(sent[i].message_id, 0x801u);
      EXPECT_EQ(sent[i].client_id, 9u);
      EXPECT_EQ(sent[i].retry_period, kqbRequestRetryPeriod);
    }
    EXPECT_EQ(joined, data);
  }
  // A send that fails stops the message.
  std::vector<uint8_t> data(5000);
  uint8_t packet[qbPacketSize];
  int calls = 0;
  // The data would need three packets. The callback accepts the first and refuses the second, so a
  // third call would mean that the writer ignored the failure.
  EXPECT_FALSE(qbWritePackets({}, data, packet, [&](const TqbPacketOut&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// ---- Key stream and scrambling ---------------------------------------------------------

// The generator in 64-bit arithmetic, wrapping to 32 bits after each step.
TqbKeyStream ModelKeyStream(uint32_t seed) {
  // Keeps the low 32 bits and reads them as a signed number: 0xFFFFFFFF becomes -1 and 0x80000000
  // becomes -2147483648.
  auto wrap = [](int64_t v) {
    v &= 0xFFFFFFFFLL;
    return v >= 0x80000000LL ? v - 0x100000000LL : v;
  };
  TqbKeyStream key{};
  // The seed is wrapped before the remainder is taken. In C++ the remainder keeps the sign of the
  // dividend, so x can start out negative.
  int64_t x = wrap(seed) % kqbKeyModulus;
  for (uint8_t& b : key) {
    x = wrap(x * kqbKeyMultiplier + kqbKeyIncrement) % kqbKeyModulus;
    // The product with 256 is wrapped before the division. Dividing first would give other bytes
    // whenever the product leaves the 32-bit range.
    b = static_cast<uint8_t>(wrap(x * 256) / kqbKeyModulus);
  }
  return key;
}

TEST(Scrambling, KeyStreamKnownAnswers) {
  struct Row {
    uint32_t seed;
    std::array<uint8_t, 8> head;
    int sum;
  };
  // The seeds cover a small positive number and, read as signed, the lowest 32-bit number and -1.
  const Row rows[] = {
      {1, {0x45, 0xB4, 0xDE, 0xA8, 0xB9, 0xE6, 0xA1, 0x67}, 32870},
      {0x80000000u, {0x3D, 0xA7, 0x60, 0xA6, 0x9D, 0xBB, 0x3B, 0x82}, 31982},
      {0xFFFFFFFFu, {0x26, 0xB4, 0x21, 0xA6, 0xA9, 0x31, 0x4B, 0x7F}, 31188},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seed);
    TqbKeyStream key{};
    qbMakeKeyStream(row.seed, key);
    // The model covers every byte, while the literal head and sum keep the model and the generator
    // from drifting away together.
    EXPECT_EQ(key, ModelKeyStream(row.seed));
    EXPECT_TRUE(std::equal(row.head.begin(), row.head.end(), key.begin()));
    EXPECT_EQ(std::accumulate(key.begin(), key.end(), 0), row.sum);
  }
}

TEST(Scrambling, Table) {
  TqbKeyStream key{};
  qbMakeKeyStream(0x12345678, key);
  struct Row {
    const char* what;
    uint32_t id;
    size_t length;
    bool changes;
  };
  // Ids 1 and 11 stay plain at a length that would otherwise be scrambled. For the other rows the
  // length decides: the first 8 bytes are never changed, so 7, 8 and the keep-alive's 4 bytes come
  // out as they were. The two longest rows make the key end exactly once, and run twice plus one
  // byte.
  const Row rows[] = {
      {"attach request 1", 1, 100, false},  {"attach request 11", 11, 100, false},
      {"shorter than 8", 0x801, 7, false},  {"exactly 8", 0x801, 8, false},
      {"a header", 0x801, 24, true},        {"a full packet", 0x801, 2048, true},
      {"a keep-alive", 10, 4, false},       {"one key length", 0x801, 8 + 256, true},
      {"two key lengths and a byte", 0x801, 8 + 513, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> plain(row.length);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    if (row.length >= 4) {
      // The id goes in low byte first, where a packet header has it, because scrambling depends on
      // the id read from the message itself.
      plain[0] = static_cast<uint8_t>(row.id);
      plain[1] = static_cast<uint8_t>(row.id >> 8);
      plain[2] = plain[3] = 0;
    }
    std::vector<uint8_t> message = plain;
    qbScrambleMessage(key, message.data(), message.size());
    EXPECT_EQ(message != plain, row.changes);
    // The one-pass copy leaves exactly that in its target, and its source
    // as it was; into the same buffer it scrambles in place.
    const std::vector<uint8_t> source = plain;
    std::vector<uint8_t> copy(plain.size() + 1, 0xA5);
    qbScrambleMessageInto(key, source.data(), copy.data(), source.size());
    EXPECT_EQ(source, plain);
    EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.end() - 1), message);
    EXPECT_EQ(copy.back(), 0xA5);  // nothing written past the length
    std::vector<uint8_t> same = plain;
    qbScrambleMessageInto(key, same.data(), same.data(), same.size());
    EXPECT_EQ(same, message);
    // These bytes hold the message id and the packet length. Keeping them readable lets a receiver
    // find both before it unscrambles the rest.
    for (size_t i = 0; i < std::min<size_t>(8, message.size()); ++i) EXPECT_EQ(message[i], plain[i]);
    for (size_t i = 8; row.changes && i < message.size(); ++i) {
      // The key starts at byte 8, not at byte 0, and repeats after 256 bytes, so bytes 8 and 264
      // both use key[0].
      ASSERT_EQ(message[i], plain[i] ^ key[(i - 8) % 256]) << i;
    }
    // XOR with the same key undoes itself, and since the id stays readable, the second call makes
    // the same choice whether to scramble.
    qbScrambleMessage(key, message.data(), message.size());
    EXPECT_EQ(message, plain);  // twice restores
    const TqbKeyStream unset{};
    qbScrambleMessage(unset, message.data(), message.size());
    EXPECT_EQ(message, plain);  // an unset key changes nothing
  }
}

// The key stream XOR at every length and misalignment that its block sizes
// part differently (steps of 64, blocks of 16, a word of 8, single bytes),
// into another buffer and in place, against the byte-by-byte rule.
TEST(Scrambling, XorWithKeyMatchesTheByteRuleAtEveryLength) {
  TqbKeyStream key{};
  qbMakeKeyStream(0x0BADF00D, key);
  // Lengths run up to 703 at offset 0 and 700 at offset 3, enough to pass the end of the 256-byte
  // key twice.
  std::vector<uint8_t> plain(700 + 3);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
  for (size_t offset : {0u, 1u, 3u}) {
    for (size_t length = 0; length + offset <= plain.size(); ++length) {
      const uint8_t* source = plain.data() + offset;
      std::vector<uint8_t> expected(length);
      for (size_t i = 0; i < length; ++i) expected[i] = source[i] ^ key[i % key.size()];
      // The target is misaligned just like the source, and the extra byte at the end stays 0xA5
      // unless the copy runs too far.
      std::vector<uint8_t> copy(length + 1 + offset, 0xA5);
      qbXorWithKeyInto(key, source, copy.data() + offset, length);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), copy.begin() + offset))
          << "length " << length << " offset " << offset;
      ASSERT_EQ(copy[offset + length], 0xA5) << "length " << length;  // nothing past the end
      // Takes a fresh copy of the plain bytes for each length, because the XOR in place overwrites
      // them.
      std::vector<uint8_t> same(plain.begin(), plain.end());
      qbXorWithKey(key, same.data() + offset, length);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), same.begin() + offset))
          << "length " << length << " offset " << offset;
    }
  }
}

// ---- Network names -------------------------------------------------------------------

TEST(NetNames, Table) {
  struct Row {
    const char* text;
    const char* name;
    const char* address;
    const char* joined;
  };
  // Only the first @ separates, so "a@b@c" leaves "b@c" as the address. Without an @ the text
  // serves as both name and address, and joining two equal parts gives it back once.
  const Row rows[] = {
      {"SingleEXE", "SingleEXE", "SingleEXE", "SingleEXE"},
      {"Server@127.0.0.1", "Server", "127.0.0.1", "Server@127.0.0.1"},
      {"@host", "", "host", "@host"},
      {"a@b@c", "a", "b@c", "a@b@c"},
      {"", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string name, address, joined;
    qbSplitNetName(row.text, name, address);
    EXPECT_EQ(name, row.name);
    EXPECT_EQ(address, row.address);
    qbJoinNetName(joined, name, address);
    EXPECT_EQ(joined, row.joined);
  }
  // Parts are cut to 31 characters; a joined name never exceeds 63.
  std::string name, address, joined;
  qbSplitNetName(std::string(40, 'n') + "@" + std::string(40, 'a'), name, address);
  EXPECT_EQ(name, std::string(31, 'n'));
  EXPECT_EQ(address, std::string(31, 'a'));
  // The cut applies to the joined text: 70 characters of name already fill the 63, so neither the
  // @ nor the address appears.
  qbJoinNetName(joined, std::string(70, 'n'), "x");
  EXPECT_EQ(joined, std::string(63, 'n'));
  qbJoinNetName(joined, "Same", "same");  // compared with case
  EXPECT_EQ(joined, "Same@same");
}

}  // namespace
