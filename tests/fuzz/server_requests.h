// The server's receive path under fuzzing: what clients send reaches the
// server comms engine's PacketReceived and the command handler's dispatch,
// against a small folder of tables.
//
// A run (RunServerRequests) makes, in the scratch folder, a server engine,
// the server comms engine over a transport of this module, the notify window
// and the command handler (every family of the system), under a test clock.
// Two connections attach (the main client and a second one) and a third
// stays unattached. Through the engine the main client opens a database on
// the folder "db" (tables "cards", with a cursor on it, and "spare", a file
// "note.txt"), and writes a BLOB through that cursor; the second client
// opens its own database and a cursor on "cards". Then the script runs, and
// last the clock runs past every retry deadline before everything is freed.
//
// Script: a head byte, then steps, each a kind byte and its fields (u16 are
// little-endian); a kind not listed, or a step cut short, ends the script.
//   head: bit 0 the transport needs acks; bit 1 the client leaves replies
//         unacknowledged (its waits time out); bit 2 the trace is on.
//   kRequest  u16 code, u8 flags, u16 length, the data: sent as a client
//             sends it (packets of at most 2024 data bytes, retry period
//             10000). Flags: bit 0 the data is a stream; bit 1 from the
//             second client, bit 2 from the unattached connection (else the
//             main client); bit 3 retry period 0.
//   kPacket   u8 connection (as the flags' bits 1-2), u16 length, the
//             packet's bytes as they stand (scrambled as the client's
//             transport would).
//   In a request's data and a packet's bytes, each 4 bytes F0+k FF FF FF
//   become id k (IdSlot), and a short string "@DB" (3, '@', 'D', 'B') with
//   room behind it becomes the path of the folder "db".
//   kWait     u16 milliseconds that the test clock runs on, serving retries.
//   kHangUp   u8 connection: the transport drops it.
//
// Checks (a failure aborts through Fail): every packet the server sends is
// framed (24..2048 bytes, its header's packet length); no exception leaves
// the handler (it would terminate); after each step the request queue holds
// no message being assembled for the stranger (until it attached) nor for a
// connection that has gone. With sound inputs (SoundInputsExpected)
// every request step is answered exactly once (0x0004 never), never with
// 9986: the seeds reach the operations behind the readers.
#ifndef QB_TESTS_FUZZ_SERVER_REQUESTS_H_
#define QB_TESTS_FUZZ_SERVER_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbfuzz {

// Step kinds.
inline constexpr uint8_t kRequest = 1;
inline constexpr uint8_t kPacket = 2;
inline constexpr uint8_t kWait = 3;
inline constexpr uint8_t kHangUp = 4;

// Head bits.
inline constexpr uint8_t kHeadAcks = 1;
inline constexpr uint8_t kHeadNoClientAcks = 2;
inline constexpr uint8_t kHeadTrace = 4;

// Request flags and connections.
inline constexpr uint8_t kFlagStream = 1;
inline constexpr uint8_t kFromSecond = 2;
inline constexpr uint8_t kFromStranger = 4;
inline constexpr uint8_t kFlagNoRetry = 8;

// Id slots: the ids a script names through F0+k FF FF FF.
enum IdSlot : uint8_t {
  kMainDatabase = 0,
  kMainCursor = 1,   // on "cards", index 0, shared
  kMainSession = 2,  // the main client's current session
  kBlob = 3,         // a BLOB of "cards" holding "fuzz blob"
  kSecondDatabase = 4,
  kSecondCursor = 5,
  kLastValue = 6,  // the first 4 bytes of the last successful reply with data
  kNoObject = 7,   // 0
  kSender = 8,     // the connection id of the message's own connection
  kIdSlots = 9
};

// The marker of id slot |slot| in request data.
std::vector<uint8_t> IdMarker(IdSlot slot);
// The short-string field of |width| (1 + width bytes) that becomes the
// folder "db".
std::vector<uint8_t> FolderMarker(size_t width);

// Writes a script.
class Script {
 public:
  explicit Script(uint8_t head = 0) { bytes_.push_back(head); }

  Script& Request(uint32_t code, std::span<const uint8_t> data, uint8_t flags = 0);
  Script& Packet(uint8_t connection, std::span<const uint8_t> bytes);
  Script& Wait(uint16_t ms);
  Script& HangUp(uint8_t connection);

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void U16(uint32_t value);
  std::vector<uint8_t> bytes_;
};

// Runs |input| as described above.
void RunServerRequests(std::span<const uint8_t> input);

// The seed scripts: one or a few requests of every code of the connection,
// database, session, rebuild, transaction, table and BLOB families (sound,
// written at their layouts' named offsets), a long script of them all, a
// fetch and an insert of the cursor and record families, a lock retry, and
// raw packets; each with its name.
std::vector<std::pair<std::string, std::vector<uint8_t>>> MakeRequestSeeds();

}  // namespace qbfuzz

#endif  // QB_TESTS_FUZZ_SERVER_REQUESTS_H_
