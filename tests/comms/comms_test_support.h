// The server-side test harness of the communications tests.
//
//   ScratchDataFolder  a folder of its own, named $QB_DATA_DIR while it lives
//                      (server log, configuration, tables), removed after
//   RecordingProtocol  a transport that records what the engine sends
//                      (datagrams, hang-ups, packets per connection) and
//                      delivers what a client would send; acks on or off,
//                      and the client side's acks on or off
//   RequestBuilder     request data written field by field at the layouts'
//                      named offsets
//   DecodeReplies      reply packets back into whole replies, every header
//                      byte checked (DecodeCompound: a compound reply's
//                      entries)
//   ServerHarness      a test clock, a scratch folder, a server engine, the
//                      server comms engine over a RecordingProtocol, the
//                      command handler and its notify window; requests sent
//                      as a client sends them, replies taken per client
//
// Everything runs on the test's thread under the harness's test clock.
#ifndef QB_TESTS_COMMS_COMMS_TEST_SUPPORT_H_
#define QB_TESTS_COMMS_COMMS_TEST_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comms/base_protocol.h"
#include "comms/command_handler.h"
#include "comms/handler_engine.h"
#include "comms/packets.h"
#include "comms/server_comms_engine.h"
#include "platform/ticks.h"
#include "platform/window_messages.h"
#include "server/engine/server_engine.h"
#include "tests/support/scratch_folder.h"

namespace qbtest {

using Bytes = std::vector<uint8_t>;

// ---- A data folder ------------------------------------------------------------------

class ScratchDataFolder {
 public:
  // Makes an empty scratch folder (tests/support/scratch_folder.h), sets
  // $QB_DATA_DIR to it and starts the server log there.
  ScratchDataFolder();
  // Restores $QB_DATA_DIR; the folder goes with its ScratchFolder.
  ~ScratchDataFolder();
  ScratchDataFolder(const ScratchDataFolder&) = delete;
  ScratchDataFolder& operator=(const ScratchDataFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }
  // Empties the server log (a new start line).
  void RestartLog();
  // The log's lines after its start line, each without its 13-character
  // tick column.
  std::vector<std::string> LogLines() const;

 private:
  ScratchFolder folder_{"qb_comms"};
  std::optional<std::string> saved_data_dir_;
};

// ---- A recording transport -------------------------------------------------------------

class RecordingProtocol : public TqbBaseCommsProtocol {
 public:
  RecordingProtocol(std::string_view name, bool is_server, bool needs_acks);

  void PrepareEndpoint() override { ++prepared; }
  uint32_t ConnectTo(std::string_view) override { return 0; }
  // Records the id, raises the connection-lost event, drops the connection.
  void HangUp(uint32_t connection_id) override;
  void StartListening() override { ++listening; }
  void AfterConnect(uint32_t) override {}
  // Records the message as the engine gave it (unscrambled). When the
  // client acks and this is a non-last reply packet to a live connection,
  // the client's acknowledgement arrives before the call returns (as on the
  // single-user transport).
  void SendData(uint32_t connection_id, const uint8_t* data, size_t length) override;
  void StartDatagramReceive() override {}
  void SendDatagram(std::string_view name, const uint8_t* data, size_t length) override;
  void StopDatagramReceive() override {}

  // A new connection (the connection-made event raised); its id.
  uint32_t Connect();
  // Delivers |message| from |connection_id| as the client's transport would:
  // scrambled with |key| (default: this transport's), then DoReceive.
  bool Deliver(uint32_t connection_id, Bytes message);
  bool Deliver(uint32_t connection_id, Bytes message, const TqbKeyStream& key);

  struct Sent {
    uint32_t connection_id;
    Bytes bytes;
  };
  struct Datagram {
    std::string to;
    Bytes bytes;
  };
  std::vector<Sent> sent;
  std::vector<Datagram> datagrams;
  std::vector<uint32_t> hung_up;
  int prepared = 0;
  int listening = 0;
  bool client_acks = true;
};

// ---- Requests ---------------------------------------------------------------------------

// Request data written field by field (little-endian) at given offsets; the
// data grows to hold what is written. Starts as |size| zero bytes.
class RequestBuilder {
 public:
  explicit RequestBuilder(size_t size = 0) : bytes_(size, 0) {}

  RequestBuilder& Id(size_t offset, uint32_t value) { return U32(offset, value); }
  RequestBuilder& U32(size_t offset, uint32_t value);
  RequestBuilder& Int(size_t offset, int32_t value);
  RequestBuilder& Byte(size_t offset, uint8_t value);
  // A short string field of 1 + |width| bytes (the text cut to |width|).
  RequestBuilder& ShortStr(size_t offset, size_t width, std::string_view text);
  RequestBuilder& Data(size_t offset, std::span<const uint8_t> data);
  RequestBuilder& Append(std::span<const uint8_t> data) { return Data(bytes_.size(), data); }

  const Bytes& bytes() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }  // NOLINT

 private:
  void Grow(size_t end);
  Bytes bytes_;
};

// The packets a client sends for request |code|: header client id
// |client_id|, retry period 10000, the split rule of comms/packets.h.
std::vector<Bytes> RequestPackets(uint32_t code, uint32_t client_id, std::span<const uint8_t> data,
                                  bool is_stream = false);

// ---- Replies ----------------------------------------------------------------------------

struct Reply {
  uint32_t code = 0;
  uint32_t client_id = 0;
  uint16_t error = 0;
  uint16_t retry_period = 0;
  uint8_t is_stream = 0;
  uint8_t reply_mark = 0;
  Bytes data;
  std::vector<size_t> packet_sizes;  // data bytes of each packet
};

// Whole messages from |packets| (in the order sent). Every packet is checked
// against its message byte for byte: its packet length, the first flag only
// on the first, the last flag only on the last, the same id, total, client
// id, error, retry period, stream flag and mark throughout, the total equal
// to the data. A violation fails the test; a message whose last packet is
// missing fails it too.
std::vector<Reply> DecodeReplies(const std::vector<Bytes>& packets);

struct SubReply {
  uint32_t code = 0;
  uint16_t error = 0;
  uint8_t is_stream = 0;
  Bytes data;
};

// The entries of a compound reply's data, each head checked (a length of at
// least 12 within the data, reserved byte 0); a violation fails the test.
std::vector<SubReply> DecodeCompound(std::span<const uint8_t> data);

// ---- The harness -----------------------------------------------------------------------

struct HarnessOptions {
  bool acks = false;  // the transport needs acks
  // Rows served besides the system's families (test families).
  std::vector<std::span<const TqbRequestRow>> extra_rows;
  // The engine face of the handler; default a TqbHandlerEngineImpl.
  std::function<std::unique_ptr<TqbHandlerEngine>(TqbServerEngine&)> make_face;
};

class ServerHarness {
 public:
  // In this order: test clock (at 1000), scratch folder, server engine,
  // face, server comms engine "TestServer" over a RecordingProtocol, notify
  // window, handler, Start. The trace is off (qbServerDebugLog := 0) until
  // SetTrace.
  explicit ServerHarness(HarnessOptions options = {});
  // Restores qbServerDebugLog; frees everything in reverse order.
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  platform::TestClock& clock() { return *clock_; }
  ScratchDataFolder& folder() { return *folder_; }
  TqbServerEngine& engine() { return *engine_; }
  TqbHandlerEngine& face() { return *face_; }
  TqbServerCommsEngine& comms() { return *comms_; }
  RecordingProtocol& protocol() { return *protocol_; }
  TqbServerCommandHandler& handler() { return *handler_; }
  platform::WindowId notify_window() const { return notify_->id(); }

  // The trace on or off (qbServerDebugLog); on also empties the log.
  void SetTrace(bool on);

  // A new connection, not attached.
  uint32_t Connect();
  // A new connection attached with request 0x000B (asserted to succeed);
  // its client id.
  uint32_t Attach(std::string_view client_name = "tester", std::string_view user = "");

  // Sends request |code| from connection |client| as its client would
  // (header client id: 0 for the attach requests, else the connection id;
  // scrambled with the server's key), then serves the notify window.
  void Send(uint32_t client, uint32_t code, std::span<const uint8_t> data = {},
            bool is_stream = false);
  // Send, then the one reply |client| got (a failure unless exactly one).
  Reply Request(uint32_t client, uint32_t code, std::span<const uint8_t> data = {},
                bool is_stream = false);
  // The replies sent to |client| since the last take, in order; the server's
  // acknowledgements are counted apart (AcksTo).
  std::vector<Reply> TakeReplies(uint32_t client);
  int AcksTo(uint32_t client) const;

  // Serves what the notify window has now (requests, due retry ticks).
  void Pump();
  // Lets |ms| of the test clock pass, serving the notify window whenever a
  // message or a timer of it falls due.
  void RunFor(uint32_t ms);

 private:
  std::unique_ptr<platform::TestClock> clock_;
  std::unique_ptr<ScratchDataFolder> folder_;
  uint8_t saved_debug_log_ = 0;
  std::unique_ptr<TqbServerEngine> engine_;
  std::unique_ptr<TqbHandlerEngine> face_;
  std::unique_ptr<TqbServerCommsEngine> comms_;
  RecordingProtocol* protocol_ = nullptr;
  std::unique_ptr<platform::Window> notify_;
  std::unique_ptr<TqbServerCommandHandler> handler_;
  std::map<uint32_t, size_t> taken_;  // packets of each client already taken
};

}  // namespace qbtest

#endif  // QB_TESTS_COMMS_COMMS_TEST_SUPPORT_H_
