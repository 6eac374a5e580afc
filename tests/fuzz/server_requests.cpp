// The server's receive path under fuzzing, and its seed scripts.
#include "tests/fuzz/server_requests.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "comms/base_protocol.h"
#include "comms/blob_requests.h"
#include "comms/command_handler.h"
#include "comms/cursor_requests.h"
#include "comms/database_requests.h"
#include "comms/handler_engine.h"
#include "comms/message_queue.h"
#include "comms/packets.h"
#include "comms/rebuild_requests.h"
#include "comms/record_requests.h"
#include "comms/request_codes.h"
#include "comms/scrambling.h"
#include "comms/server_comms_engine.h"
#include "comms/session_requests.h"
#include "comms/table_requests.h"
#include "comms/transaction_requests.h"
#include "foundation/client_configuration.h"
#include "foundation/data_dictionary.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "platform/ticks.h"
#include "platform/window_messages.h"
#include "server/engine/server_engine.h"
#include "server/storage/server_log.h"
#include "server/storage/table_file.h"
#include "tests/comms/message_pump.h"
#include "tests/fuzz/fuzz_support.h"

namespace qbfuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// High half of an id marker's first byte; the low half is the slot and three FF bytes follow. Slot
// 1 is F1 FF FF FF. IdMarker writes this form and Substitute looks for it.
constexpr uint8_t kMarkerHigh = 0xF0;
// Stands for the database folder in seed data, whose real path is known only when a run starts. It
// follows a length byte of 3, like a short string of that text.
constexpr char kFolderText[] = "@DB";
constexpr size_t kFolderTextLength = 3;

// ---- The tables ------------------------------------------------------------------------

// "cards": Id, Name of 20 characters, Memo; indexes ById and ByName.
// |padding_fields| further fields with long descriptions make the stream
// form longer than one packet.
std::unique_ptr<TqbServerDataDict> CardsDictionary(int padding_fields = 0) {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->DefineField("Id", "", qbfldInt32, 0, 0, false);
  d->DefineField("Name", "", qbfldLenStr, 20, 0, false);
  d->DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
  // The extra fields come after the first three, so field numbers 0 to 2 and both indexes are the
  // same for any padding.
  for (int i = 0; i < padding_fields; ++i) {
    d->DefineField("Pad" + std::to_string(i), std::string(60, 'p'), qbfldInt32, 0, 0, false);
  }
  const int32_t by_id[] = {0};
  const int32_t by_name[] = {1};
  d->DefineCompositeIndex("ById", "", 0, by_id, false, true, false);
  d->DefineCompositeIndex("ByName", "", 0, by_name, true, true, true);
  return d;
}

// The same form that the build and restructure requests carry after their fixed part.
Bytes FormOf(TqbDataDictionary& dictionary) {
  platform::MemoryStream stream;
  dictionary.WriteDictStream(stream);
  return Bytes(stream.Bytes().begin(), stream.Bytes().end());
}

// Memo stays as BlankRecord leaves it. |name| must fit the field behind its length byte, as the
// copy below does not check it.
Bytes CardRecord(const TqbDataDictionary& d, int32_t id, std::string_view name) {
  Bytes record(static_cast<size_t>(d.RecordByteCount()));
  d.BlankRecord(record.data());
  uint8_t value[4];
  platform::StoreI32LE(value, id);
  d.WriteFieldValue(0, record.data(), value);
  Bytes text(static_cast<size_t>(d.LengthOfField(1)), 0);
  // The field is a length byte followed by the characters: "ann" is 03 61 6E 6E, then zeros to the
  // field's end.
  text[0] = static_cast<uint8_t>(name.size());
  std::memcpy(text.data() + 1, name.data(), name.size());
  d.WriteFieldValue(1, record.data(), text.data());
  return record;
}

// ---- The transport -----------------------------------------------------------------------

// Carries what the script sends to the server and checks what the server
// sends back. A client's acknowledgement of a reply packet arrives before
// SendData returns (as on the single-user transport), unless switched off.
class FuzzProtocol : public TqbBaseCommsProtocol {
 public:
  FuzzProtocol(std::string_view name, bool is_server, bool needs_acks)
      : TqbBaseCommsProtocol(name, is_server) {
    SetNeedsAcks(needs_acks);
    SetLocalName("fuzz");
  }

  void PrepareEndpoint() override {}
  uint32_t ConnectTo(std::string_view) override { return 0; }
  void HangUp(uint32_t connection_id) override {
    // The loss is reported while the connection can still be found; it is removed after that.
    DoConnectionLost(connection_id);
    RemoveConnection(connection_id);
  }
  void StartListening() override {}
  void AfterConnect(uint32_t) override {}
  void SendData(uint32_t connection_id, const uint8_t* data, size_t length) override {
    // Comes before the header is loaded, because loading reads kqbPacketHeaderSize bytes from
    // |data|.
    if (length < kqbPacketHeaderSize || length > qbPacketSize) {
      Fail("the server sent a packet of " + std::to_string(length) + " bytes");
    }
    const TqbPacketHeader head = qbLoadPacketHeader(data);
    if (head.packet_length != length) Fail("the server sent a packet whose length lies");
    if (head.reply_mark != kqbReplyMark) return;  // the server's acknowledgements
    // Called on a reply's first packet alone, so a reply of several packets is counted once. It
    // runs before the acknowledgement, so OnReply has noted the reply before the server goes on.
    if (head.first_packet != 0 && on_reply) on_reply(connection_id, head, data, length);
    // The last packet of a reply is not acknowledged. The connection is looked up again because
    // there must still be a client to send the acknowledgement.
    if (client_acks && NeedsAcks() && head.last_packet == 0 &&
        FindConnection(connection_id) != nullptr) {
      Bytes ack(kqbPacketHeaderSize);
      qbStorePacketHeader(ack.data(), qbAckPacketHeader(connection_id));
      Deliver(connection_id, std::move(ack));
    }
  }
  void StartDatagramReceive() override {}
  void SendDatagram(std::string_view, const uint8_t*, size_t) override {}
  void StopDatagramReceive() override {}

  // The connection is registered before it is announced, so whoever hears of it can look the
  // number up.
  uint32_t Connect() {
    const uint32_t id = AddConnection(std::make_unique<TqbConnection>(*this, "client"));
    DoConnectionMade(id);
    return id;
  }
  // |message| as the client's transport delivers it: scrambled, then
  // received.
  bool Deliver(uint32_t connection_id, Bytes message) {
    // Scrambling changes the bytes in place, which is why |message| is taken by value: callers
    // keep their own copy unscrambled.
    qbScrambleMessage(KeyStream(), message.data(), message.size());
    return DoReceive(connection_id, message.data(), message.size());
  }

  // On from the start, so Setup's own replies are acknowledged whatever the input asks for; Run
  // applies the input's choice after Setup.
  bool client_acks = true;
  // Told of the first packet of every reply.
  std::function<void(uint32_t, const TqbPacketHeader&, const uint8_t*, size_t)> on_reply;
};

// ---- A run ---------------------------------------------------------------------------------

// Reads the script's fields; a read past the end ends the script.
class ScriptReader {
 public:
  // Views the input without copying it, so the input must outlive the reader and the spans that
  // Part hands out.
  explicit ScriptReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Byte(uint8_t& out) {
    if (at_ >= bytes_.size()) return false;
    out = bytes_[at_++];
    return true;
  }
  bool U16(uint16_t& out) {
    // Compares with what is left instead of adding to at_. at_ never passes the end, so the
    // subtraction cannot wrap. A failed read leaves at_ and |out| as they were.
    if (bytes_.size() - at_ < 2) return false;
    out = platform::LoadU16LE(bytes_.data() + at_);
    at_ += 2;
    return true;
  }
  // A length of 0 succeeds even at the end of the input and gives an empty span, so a request
  // without data can be a script's last step.
  bool Part(size_t length, std::span<const uint8_t>& out) {
    if (bytes_.size() - at_ < length) return false;
    out = bytes_.subspan(at_, length);
    at_ += length;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// One script against a server of its own. The constructor builds the server, its transport and its
// tables, Play sends the steps, Finish lets the clock run out, and the destructor takes everything
// down. A request goes through SendRequest and the protocol to the handler, and its reply comes
// back through OnReply, which updates the ids and the list of open requests. Finish must come
// after Play, since it judges what is still open.
class Run {
 public:
  explicit Run(uint8_t head);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void Play(ScriptReader& script);
  // The clock runs past every retry deadline; with sound inputs every
  // request must have had its answer.
  void Finish();

 private:
  void Setup();
  uint32_t Connection(uint8_t selector) const;
  // Sends request |code| from |connection| (its packets); tracked for the
  // sound-input check when |tracked|.
  void SendRequest(uint32_t connection, uint32_t code, Bytes data, uint8_t flags, bool tracked);
  // Replaces the markers of |data| (see the header) for a message from
  // |connection|.
  void Substitute(Bytes& data, uint32_t connection) const;
  void OnReply(uint32_t connection, const TqbPacketHeader& head, const uint8_t* packet,
               size_t length);
  void Pump();
  void RunFor(uint32_t ms);
  void Expect(TqbResult result, std::string_view what) const {
    if (result != kqbResSuccess) Fail("setup", std::string(what) + ": " + std::to_string(result));
  }

  struct Pending {
    uint32_t connection;
    uint32_t code;
  };

  // The debug log switch is global, so its value from before the run is kept here and put back by
  // the destructor.
  uint8_t saved_debug_log_;
  std::unique_ptr<platform::TestClock> clock_;
  std::unique_ptr<TqbServerEngine> engine_;
  std::unique_ptr<TqbHandlerEngine> face_;
  std::unique_ptr<TqbServerCommsEngine> comms_;
  // Points into comms_, which owns it, and is of no use once comms_ is reset.
  FuzzProtocol* protocol_ = nullptr;
  std::unique_ptr<platform::Window> notify_;
  std::unique_ptr<TqbServerCommandHandler> handler_;
  std::string folder_;
  // Three clients. Setup attaches main_ and second_; stranger_ stays connected but unattached, so
  // a script can test what the server does for such a connection.
  uint32_t main_ = 0;
  uint32_t second_ = 0;
  uint32_t stranger_ = 0;
  // What the id markers stand for, by slot. Setup fills the database, cursor, session and BLOB
  // slots; kLastValue changes with replies. kSender is not read from here, because it depends on
  // the connection.
  uint32_t ids_[kIdSlots] = {};
  // Tracked requests without a reply so far, oldest first.
  std::vector<Pending> pending_;
  bool attached_ = false;  // set by a successful attach reply
  bool stranger_attached_ = false;  // the stranger got a successful attach reply
  bool tracking_ = false;  // the script runs (the setup is over)
};

Run::Run(uint8_t head) : saved_debug_log_(qbServerDebugLog.load()) {
  // Starts from an empty folder, so what an earlier input left there cannot change the outcome of
  // this one.
  ClearScratchFolder();
  const std::filesystem::path db = ScratchFolder() / "db";
  std::filesystem::create_directories(db);
  folder_ = db.string();
  // The "blob_file" seed adds this file by name, so the two names must agree.
  std::ofstream(db / "note.txt") << "a file BLOB's outside file";
  qbServerDebugLog = (head & kHeadTrace) != 0 ? 1 : 0;
  if ((head & kHeadTrace) != 0) qbLogStart(ScratchFolder().string());

  // Made before the engine and dropped after it, so the engine lives on the test clock from
  // beginning to end and time moves only when the run moves it.
  clock_ = std::make_unique<platform::TestClock>(1000);
  engine_ =
      std::make_unique<TqbServerEngine>(TqbEngineSettings{.data_folder = ScratchFolder().string()});
  face_ = std::make_unique<TqbHandlerEngineImpl>(*engine_);
  const bool acks = (head & kHeadAcks) != 0;
  comms_ = std::make_unique<TqbServerCommsEngine>(
      "FuzzServer", [acks](std::string_view name, bool is_server) {
        return std::make_unique<FuzzProtocol>(name, is_server, acks);
      });
  // The factory above makes nothing but FuzzProtocol, which is what allows this cast.
  protocol_ = &static_cast<FuzzProtocol&>(comms_->Protocol());
  protocol_->on_reply = [this](uint32_t connection, const TqbPacketHeader& h, const uint8_t* p,
                               size_t n) { OnReply(connection, h, p, n); };
  // The callback uses handler_, which does not exist yet. That is why comms_ learns of the window
  // only after the handler has been made.
  notify_ = std::make_unique<platform::Window>([this](const platform::Message& message) {
    if (message.message == qbwmMessageWaiting) handler_->ServeRequests();
    return platform::LResult{0};
  });
  handler_ = std::make_unique<TqbServerCommandHandler>(*face_, *comms_);
  comms_->SetNotifyWindow(notify_->id());
  comms_->Start();
  Setup();
  // From here on the input decides. With acknowledgements switched off during Setup, the outcome
  // of the attach could depend on the head byte.
  protocol_->client_acks = (head & kHeadNoClientAcks) == 0;
  tracking_ = true;
}

// Takes the parts down by hand, users before what they use: the handler refers to face_ and
// comms_, and comms_ knows the window. Left to the members' own order, the window would go before
// comms_.
Run::~Run() {
  handler_.reset();
  comms_.reset();
  notify_.reset();
  face_.reset();
  engine_.reset();  // stops and joins the rebuild workers
  // Put back only after the engine's workers have ended, so they run to their end under this run's
  // setting.
  qbServerDebugLog = saved_debug_log_;
  clock_.reset();
}

// Attaches over the message path, because the server has to know the clients as clients; the rest
// calls the engine directly. Any failure here is reported as a setup failure, apart from what the
// script may do later.
void Run::Setup() {
  main_ = protocol_->Connect();
  second_ = protocol_->Connect();
  stranger_ = protocol_->Connect();
  for (const uint32_t client : {main_, second_}) {
    Bytes attach(kqbAttachRequestSize);
    qbStoreAttachRequest(attach.data(), {"fuzz", ""});
    // Both clients share this flag, so it is cleared before each attach; otherwise the first
    // success would hide a failure of the second.
    attached_ = false;
    SendRequest(client, qbrqAttachServer2, attach, 0, false);
    if (!attached_) Fail("setup", "attach");
  }
  const auto client = [](uint32_t connection) { return static_cast<int32_t>(connection); };
  TqbServerEngine& e = *engine_;
  Expect(e.DatabaseOpenNoAlias(client(main_), folder_, kqbOpenReadWrite, kqbShareShared,
                               ids_[kMainDatabase]),
         "database");
  const auto cards = CardsDictionary();
  Expect(e.BuildTable(ids_[kMainDatabase], false, *cards, "cards"), "cards");
  // The seeds aim their rebuild, rename, empty and delete steps at "spare", while "cards" stays
  // open under the cursors that the markers name.
  Expect(e.BuildTable(ids_[kMainDatabase], false, *cards, "spare"), "spare");
  Expect(e.OpenTable(ids_[kMainDatabase], "cards", "", 0, kqbOpenReadWrite, kqbShareShared, nullptr,
                     ids_[kMainCursor]),
         "cursor");
  uint32_t spare_cursor = 0;
  Expect(e.OpenTable(ids_[kMainDatabase], "spare", "", 0, kqbOpenReadWrite, kqbShareShared, nullptr,
                     spare_cursor),
         "spare cursor");
  int32_t id = 0;
  for (const char* name : {"ann", "bob", "Cy"}) {
    for (const uint32_t cursor : {ids_[kMainCursor], spare_cursor}) {
      // The id rises with each insert, so "cards" gets 1, 3 and 5 and "spare" gets 2, 4 and 6.
      Bytes record = CardRecord(*cards, ++id, name);
      Expect(e.RecordInsert(cursor, 0, record), "record");
    }
  }
  // An open cursor would hold "spare", and the steps that rebuild, rename or delete it could then
  // meet setup's own cursor.
  Expect(e.CursorClose(spare_cursor), "spare closed");
  Expect(e.CreateBLOB(ids_[kMainCursor], ids_[kBlob]), "BLOB");
  // Nine bytes. The BLOB seeds count on this length and text.
  const std::string_view text = "fuzz blob";
  Expect(e.WriteBLOB(ids_[kMainCursor], ids_[kBlob], 0,
                     std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())),
         "BLOB data");
  Expect(e.SessionGetCurrent(client(main_), ids_[kMainSession]), "session");
  // Another client with a cursor of its own on the same table, which lets scripts make two clients
  // compete for a lock.
  Expect(e.DatabaseOpenNoAlias(client(second_), folder_, kqbOpenReadWrite, kqbShareShared,
                               ids_[kSecondDatabase]),
         "second database");
  Expect(e.OpenTable(ids_[kSecondDatabase], "cards", "", 0, kqbOpenReadWrite, kqbShareShared,
                     nullptr, ids_[kSecondCursor]),
         "second cursor");
}

// The stranger bit wins when both bits are set. Other bits are ignored, so a request's flags byte
// serves as the selector too.
uint32_t Run::Connection(uint8_t selector) const {
  if ((selector & kFromStranger) != 0) return stranger_;
  if ((selector & kFromSecond) != 0) return second_;
  return main_;
}

// Looks at each offset, aligned or not, and never changes the length of |data|, so lengths and
// offsets written elsewhere in the message still hold.
void Run::Substitute(Bytes& data, uint32_t connection) const {
  const size_t folder_length = folder_.size();
  size_t i = 0;
  while (i < data.size()) {
    const size_t left = data.size() - i;
    // A slot number of kIdSlots or more is not a marker and stays as it is, which also keeps the
    // index inside ids_.
    if (left >= 4 && (data[i] & 0xF0) == kMarkerHigh && (data[i] & 0x0F) < kIdSlots &&
        data[i + 1] == 0xFF && data[i + 2] == 0xFF && data[i + 3] == 0xFF) {
      const uint8_t slot = data[i] & 0x0F;
      platform::StoreU32LE(data.data() + i, slot == kSender ? connection : ids_[slot]);
      // Moves past the new id, so its bytes are not taken for another marker.
      i += 4;
    } else if (left >= 1 + kFolderTextLength && left >= 1 + folder_length &&
               data[i] == kFolderTextLength &&
               std::memcmp(data.data() + i + 1, kFolderText, kFolderTextLength) == 0) {
      data[i] = static_cast<uint8_t>(folder_length);
      std::memcpy(data.data() + i + 1, folder_.data(), folder_length);
      i += 1 + folder_length;
    } else {
      ++i;
    }
  }
}

void Run::SendRequest(uint32_t connection, uint32_t code, Bytes data, uint8_t flags, bool tracked) {
  // Done on the whole message before it is split, so a marker that crosses a packet border is
  // still found.
  Substitute(data, connection);
  TqbPacketHeader head;
  head.message_id = code;
  const bool attach = code == qbrqAttachServer || code == qbrqAttachServer2;
  // An attach request is sent with client number 0; the others carry the connection's number.
  head.client_id = attach ? 0 : connection;
  head.retry_period = (flags & kFlagNoRetry) != 0 ? 0 : kqbRequestRetryPeriod;
  head.is_stream = (flags & kFlagStream) != 0 ? 1 : 0;
  // Listed before the first packet goes out, so a reply that comes at once finds its request.
  // qbrqDetachServerJustInCase is left out, so Finish does not wait for a reply to it.
  if (tracked && code != qbrqDetachServerJustInCase) pending_.push_back({connection, code});
  uint8_t buffer[qbPacketSize];
  qbWritePackets(head, data, buffer, [&](const TqbPacketOut& packet) {
    // Deliver gets a copy, because it scrambles the bytes while |buffer| belongs to the packet
    // writer.
    return protocol_->Deliver(connection, Bytes(packet.bytes, packet.bytes + packet.packet_length));
  });
  // The handler works when the window's message is handled, so without this the request would stay
  // in the queue.
  Pump();
}

// Reached from SendData with the first packet of each reply, during Setup as well as during the
// script.
void Run::OnReply(uint32_t connection, const TqbPacketHeader& head, const uint8_t* packet,
                  size_t length) {
  // Keeps the first four data bytes of a successful reply, low byte first, so the next step can
  // use a number the server has just given out. The total length describes the whole message and
  // |length| this packet; both must cover the four bytes.
  if (head.error == kqbResSuccess && head.total_length >= 4 && length >= kqbPacketHeaderSize + 4) {
    ids_[kLastValue] = platform::LoadU32LE(packet + kqbPacketHeaderSize);
  }
  const bool attach = head.message_id == qbrqAttachServer || head.message_id == qbrqAttachServer2;
  if (attach && head.error == kqbResSuccess) {
    // Set for qbrqAttachServer2 alone, the request Setup sends and waits for.
    if (head.message_id == qbrqAttachServer2) attached_ = true;
    if (connection == stranger_ && tracking_) stranger_attached_ = true;
  }
  // A mutated script may draw any error or reply, so the checks below hold only for sound inputs,
  // and only once Setup is over.
  if (!tracking_ || !SoundInputsExpected()) return;
  if (head.error == kqbResInvalidParameter) {
    Fail("a sound request was answered 9986", std::to_string(head.message_id));
  }
  // Takes the oldest open request of this connection with the same code. A compound reply does not
  // carry the request's code, so it counts for the oldest one of whatever code. A reply that
  // matches nothing fails the run.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->connection == connection &&
        (it->code == head.message_id || head.message_id == qbcmCompoundReply)) {
      pending_.erase(it);
      // The erase has made the iterator invalid, so the loop must not go on.
      return;
    }
  }
  Fail("a reply to no request", std::to_string(head.message_id));
}

void Run::Pump() {
  qbtest::PumpMessages(notify_->id());
}

void Run::RunFor(uint32_t ms) {
  qbtest::RunMessagesFor(notify_->id(), *clock_, ms);
}

// Plays steps until the script ends, a step is cut short or a kind is unknown. None of these is an
// error: what was played before still counts, and Finish still runs.
void Run::Play(ScriptReader& script) {
  for (;;) {
    uint8_t kind = 0;
    if (!script.Byte(kind)) return;
    switch (kind) {
      case kRequest: {
        uint16_t code = 0;
        uint8_t flags = 0;
        uint16_t length = 0;
        std::span<const uint8_t> data;
        // The field order must match what Script::Request writes: code, flags, length, data. A
        // request without data takes six bytes with its kind.
        if (!script.U16(code) || !script.Byte(flags) || !script.U16(length) ||
            !script.Part(length, data)) {
          return;
        }
        // The flags byte is used twice, to choose the connection and to set the stream and retry
        // fields of the header.
        SendRequest(Connection(flags), code, Bytes(data.begin(), data.end()), flags, true);
        break;
      }
      case kPacket: {
        uint8_t selector = 0;
        uint16_t length = 0;
        std::span<const uint8_t> bytes;
        if (!script.Byte(selector) || !script.U16(length) || !script.Part(length, bytes)) return;
        const uint32_t connection = Connection(selector);
        Bytes packet(bytes.begin(), bytes.end());
        // Markers work in raw packets too, headers included; the "packets" seed puts its sender's
        // number into a header this way.
        Substitute(packet, connection);
        // Goes out as it is, with no header made for it and no entry in pending_.
        protocol_->Deliver(connection, std::move(packet));
        Pump();
        break;
      }
      case kWait: {
        uint16_t ms = 0;
        if (!script.U16(ms)) return;
        // Moves the test clock, by at most 65535 ms a step, so a long wait costs no real time.
        RunFor(ms);
        break;
      }
      case kHangUp: {
        uint8_t selector = 0;
        if (!script.Byte(selector)) return;
        const uint32_t connection = Connection(selector);
        // A script may name a connection that has already gone, on its own or through the server;
        // hanging up is then skipped.
        if (protocol_->FindConnection(connection) != nullptr) protocol_->HangUp(connection);
        Pump();
        break;
      }
      default:
        return;
    }
    // What is being assembled belongs to connections that attached and
    // are still there.
    const TqbDataMessageQueue& queue = comms_->RequestQueue();
    // Checked after each step, so a failure points to the step that caused it. Once the stranger
    // has attached it may send messages in parts like the others.
    if (!stranger_attached_ && queue.IncompleteBytes(stranger_) != 0) {
      Fail("a connection that never attached holds a message being assembled");
    }
    // Hanging up must also drop the parts received so far, or they would stay in the queue with
    // nobody left to complete them.
    for (const uint32_t connection : {main_, second_, stranger_}) {
      if (protocol_->FindConnection(connection) == nullptr &&
          queue.IncompleteBytes(connection) != 0) {
        Fail("a connection that went left a message being assembled");
      }
    }
  }
}

void Run::Finish() {
  // Two timer intervals beyond the retry period, so the timer has run again after the last
  // deadline and waiting requests have been given up or answered.
  RunFor(kqbRequestRetryPeriod + 2 * kqbRetryTimerInterval);
  if (SoundInputsExpected() && !pending_.empty()) {
    // Names the oldest open request only.
    Fail("a sound request had no answer", std::to_string(pending_.front().code));
  }
}

// ---- Seeds -----------------------------------------------------------------------------------

// Request data written at named offsets; grows to hold what is written.
class Data {
 public:
  // Bytes that are never written stay 0, so a seed names just the fields that matter to it.
  explicit Data(size_t size = 0) : bytes_(size, 0) {}
  Data& Id(size_t at, IdSlot slot) { return Put(at, IdMarker(slot)); }
  Data& U32(size_t at, uint32_t value) {
    Grow(at + 4);
    platform::StoreU32LE(bytes_.data() + at, value);
    return *this;
  }
  Data& Byte(size_t at, uint8_t value) {
    Grow(at + 1);
    bytes_[at] = value;
    return *this;
  }
  // |width| does not count the length byte: at offset 0 of empty data, width 5 and "ann" give 03
  // 61 6E 6E 00 00. The text must not be longer than |width|.
  Data& Str(size_t at, size_t width, std::string_view text) {
    Grow(at + 1 + width);
    bytes_[at] = static_cast<uint8_t>(text.size());
    std::memcpy(bytes_.data() + at + 1, text.data(), text.size());
    return *this;
  }
  // Takes up the full width of the field, so Substitute finds room there for the real path.
  Data& Folder(size_t at, size_t width) { return Put(at, FolderMarker(width)); }
  Data& Put(size_t at, std::span<const uint8_t> bytes) {
    Grow(at + bytes.size());
    std::memcpy(bytes_.data() + at, bytes.data(), bytes.size());
    return *this;
  }
  // Writes at the current end, so the fixed part has to be at its full size before this is called.
  Data& Append(std::span<const uint8_t> bytes) { return Put(bytes_.size(), bytes); }
  const Bytes& bytes() const { return bytes_; }

 private:
  // Grows only. Writing inside the current size leaves the length alone, and new bytes are 0.
  void Grow(size_t end) {
    if (bytes_.size() < end) bytes_.resize(end, 0);
  }
  Bytes bytes_;
};

Bytes Named(uint32_t size, size_t database_at, size_t name_at, std::string_view name) {
  return Data(size).Id(database_at, kMainDatabase).Str(name_at, kqbNameMax, name).bytes();
}
Bytes ByCursor(uint32_t size) {
  return Data(size).Id(kqbBlobCursor, kMainCursor).bytes();
}
Bytes BlobOf(uint32_t size) {
  return Data(size).Id(kqbBlobCursor, kMainCursor).Id(kqbBlobNumber, kBlob).bytes();
}
Bytes Attach(std::string_view name) {
  Bytes data(kqbAttachRequestSize);
  qbStoreAttachRequest(data.data(), {std::string(name), ""});
  return data;
}
Bytes AliasData(uint32_t size, std::string_view alias) {
  return Data(size)
      .Str(kqbAliasName, kqbNameMax, alias)
      .Folder(kqbAliasPath, kqbFolderPathMax)
      .bytes();
}
// The dictionary's stream form follows the fixed part directly. |padding_fields| sets how long the
// request gets, and so how many packets it takes.
Bytes BuildData(std::string_view name, int padding_fields) {
  auto dictionary = CardsDictionary(padding_fields);
  return Data(kqbBuildTableFixedSize)
      .Id(kqbBuildTableDatabase, kMainDatabase)
      .Str(kqbBuildTableName, kqbNameMax, name)
      .Append(FormOf(*dictionary))
      .bytes();
}
Bytes RestructureData(bool with_map) {
  // Two padding fields make the new layout differ from that of "spare", so the restructure has
  // something to change.
  auto dictionary = CardsDictionary(2);
  Data data = Data(kqbRestructureFixedSize)
                  .Id(kqbRebuildDatabase, kMainDatabase)
                  .Str(kqbRebuildTableName, kqbNameMax, "spare")
                  .Append(FormOf(*dictionary));
  if (with_map) {
    // Each map line is a length byte and its text, so "Id" is 02 49 64. The lines give a field
    // name alone as well as the form with an equals sign.
    for (std::string_view line : {"Id", "Name=Name", "Memo"}) {
      const uint8_t length = static_cast<uint8_t>(line.size());
      data.Append(std::span(&length, 1))
          .Append(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    }
  }
  // A zero length byte ends the map. Without a map it stands alone after the dictionary.
  const uint8_t end = 0;
  return data.Append(std::span(&end, 1)).bytes();
}
Bytes AddIndexData() {
  TqbIndexDescRec desc;
  desc.name = "NameCase";
  desc.field_count = 1;
  // Field 1 is Name, the field that ByName already covers in "spare".
  desc.field_numbers[0] = 1;
  desc.key_length = 22;
  desc.allows_duplicates = true;
  desc.ascending = true;
  Bytes bytes(kqbIndexDescBytes);
  qbIndexDescToBytes(desc, bytes.data());
  return Data(kqbAddIndexSize)
      .Id(kqbAddIndexDatabase, kMainDatabase)
      .Str(kqbAddIndexTableName, kqbNameMax, "spare")
      .Put(kqbAddIndexDesc, bytes)
      .bytes();
}
Bytes Text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

struct SeedStep {
  uint32_t code;
  Bytes data;
  uint8_t flags;
};

// Each code's seed: the steps that bring it to its operation.
std::vector<std::pair<std::string, std::vector<SeedStep>>> RequestSeeds() {
  const Bytes main_db = Data(4).Id(0, kMainDatabase).bytes();
  // The first four bytes of the latest successful reply: the database just opened, the session
  // just added or the rebuild just started.
  const Bytes last = Data(4).Id(0, kLastValue).bytes();
  const Bytes open_path = Data(kqbDatabaseOpenPathSize)
                              .Folder(kqbDatabaseOpenPath, kqbFolderPathMax)
                              .Byte(kqbDatabaseOpenPathMode, 1)
                              .Byte(kqbDatabaseOpenPathShare, 1)
                              .bytes();
  const Bytes open_table = Data(kqbOpenTableSize)
                               .Id(kqbOpenTableDatabase, kMainDatabase)
                               .Str(kqbOpenTableName, kqbNameMax, "cards")
                               .Str(kqbOpenTableIndexName, kqbNameMax, "ByName")
                               .Byte(kqbOpenTableMode, 1)
                               .Byte(kqbOpenTableShare, 1)
                               .bytes();
  const auto lock = [](uint8_t type) {
    return Data(kqbTableLockSize).Id(0, kMainCursor).Byte(kqbTableLockType, type).bytes();
  };
  const Bytes release =
      Data(kqbRelTableLockSize).Id(0, kMainCursor).Byte(kqbRelTableLockType, 2).bytes();
  const auto start = [](uint8_t fail_safe) {
    return Data(kqbStartTransactionSize)
        .Id(0, kMainDatabase)
        .Byte(kqbStartTransactionFailSafe, fail_safe)
        .bytes();
  };
  // Names the transaction by kLastValue, so it must follow the start step with no other reply
  // carrying data in between.
  const auto end = [](uint8_t commit) {
    return Data(kqbEndTransactionSize)
        .Id(0, kLastValue)
        .Byte(kqbEndTransactionCommit, commit)
        .bytes();
  };
  const Bytes reindex = Data(kqbReindexSize)
                            .Id(kqbRebuildDatabase, kMainDatabase)
                            .Str(kqbRebuildTableName, kqbNameMax, "spare")
                            .Str(kqbReindexIndexName, kqbNameMax, "ByName")
                            .bytes();
  // Asks for 100 bytes from offset 2 of a BLOB of nine bytes, so the request reaches beyond the
  // seven that are left.
  const Bytes read = Data(kqbReadBlobSize)
                         .Id(kqbBlobCursor, kMainCursor)
                         .Id(kqbBlobNumber, kBlob)
                         .U32(kqbReadBlobOffset, 2)
                         .U32(kqbReadBlobLength, 100)
                         .bytes();
  // Five bytes at offset 4 turn "fuzz blob" into "fuzzHELLO" and keep its length; the truncation
  // after it in the same seed leaves "fuzz".
  const Bytes write = Data(kqbWriteBlobFixedSize)
                          .Id(kqbBlobCursor, kMainCursor)
                          .Id(kqbBlobNumber, kBlob)
                          .U32(kqbWriteBlobOffset, 4)
                          .U32(kqbWriteBlobLength, 5)
                          .Append(Text("HELLO"))
                          .bytes();
  const Bytes truncate = Data(kqbTruncateBlobSize)
                             .Id(kqbBlobCursor, kMainCursor)
                             .Id(kqbBlobNumber, kBlob)
                             .U32(kqbTruncateBlobLength, 4)
                             .bytes();
  const Bytes rename = Data(kqbRenameTableSize)
                           .Id(kqbRenameTableDatabase, kMainDatabase)
                           .Str(kqbRenameTableOldName, kqbNameMax, "spare")
                           .Str(kqbRenameTableNewName, kqbNameMax, "renamed")
                           .bytes();
  const Bytes empty = Data(kqbEmptyTableSize)
                          .Id(kqbEmptyTableDatabase, kMainDatabase)
                          .Str(kqbEmptyTableName, kqbNameMax, "spare")
                          .bytes();
  const Bytes drop = Data(kqbDropIndexSize)
                         .Id(kqbDropIndexDatabase, kMainDatabase)
                         .Str(kqbDropIndexTableName, kqbNameMax, "spare")
                         .Str(kqbDropIndexName, kqbNameMax, "ByName")
                         .bytes();
  const Bytes auto_inc =
      Data(kqbAutoIncSize).Id(kqbAutoIncCursor, kMainCursor).U32(kqbAutoIncValue, 10).bytes();
  const Bytes add_file = Data(kqbAddFileBlobSize)
                             .Id(kqbBlobCursor, kMainCursor)
                             .Str(kqbAddFileBlobName, kqbAddFileBlobNameWidth, "note.txt")
                             .bytes();
  const Bytes table_list = Data(kqbTableListSize).Id(kqbTableListDatabase, kMainDatabase).bytes();
  const Bytes session = Data(4).Id(0, kMainSession).bytes();
  const Bytes dictionary = Named(kqbNamedTableSize, 0, kqbNamedTableName, "cards");

  // The names become the names of the seeds. Steps run against the state Setup leaves, so each
  // entry brings along what it needs beyond that, such as the alias it opens, changes or lists.
  return {
      {"attach",
       {{qbrqAttachServer, Attach("late"), kFromStranger},
        {qbrqCheckSecureComms, {}, 0},
        {qbrqDetachServer, {}, kFromStranger}}},
      {"database_open",
       {{qbrqDatabaseAddAlias, AliasData(kqbAliasSize, "fuzz"), 0},
        {qbrqDatabaseOpen,
         Data(kqbDatabaseOpenSize)
             .Str(kqbDatabaseOpenAlias, kqbNameMax, "fuzz")
             .Byte(kqbDatabaseOpenShare, 1)
             .bytes(),
         0}}},
      {"database_close", {{qbrqDatabaseOpenNoAlias, open_path, 0}, {qbrqDatabaseClose, last, 0}}},
      {"alias_list",
       {{qbrqDatabaseAddAlias, AliasData(kqbAliasSize, "fuzz"), 0},
        {qbrqDatabaseAliasList, {}, 0}}},
      {"table_list", {{qbrqDatabaseTableList, table_list, 0}}},
      {"database_in_trans", {{qbrqDatabaseInTrans, main_db, 0}}},
      {"alias_changes",
       {{qbrqDatabaseAddAlias, AliasData(kqbAliasSize, "fuzz"), 0},
        {qbrqDatabaseChgAliasPath, AliasData(kqbAliasSize, "fuzz"), 0},
        {qbrqDatabaseDeleteAlias, AliasData(kqbAliasNameSize, "fuzz"), 0}}},
      {"sessions",
       {{qbrqSessionAdd, {}, 0},
        {qbrqSessionSetCurrent, last, 0},
        {qbrqSessionGetCurrent, {}, 0},
        {qbrqSessionSetCurrent, session, 0},
        {qbrqSessionAdd, {}, 0},
        {qbrqSessionClose, last, 0}}},
      {"reindex", {{qbrqReindexTable, reindex, 0}, {qbrqGetRebuildStatus, last, 0}}},
      {"pack",
       {{qbrqPackTable, Named(kqbPackSize, 0, kqbRebuildTableName, "spare"), 0},
        {qbrqGetRebuildStatus, last, 0}}},
      {"restructure",
       {{qbrqRestructureTable, RestructureData(true), kFlagStream},
        {qbrqGetRebuildStatus, last, 0}}},
      {"restructure_no_map", {{qbrqRestructureTable, RestructureData(false), kFlagStream}}},
      {"transaction_commit",
       {{qbrqStartTransaction, start(0), 0}, {qbrqEndTransaction, end(1), 0}}},
      {"transaction_rollback",
       {{qbrqStartTransaction, start(1), 0}, {qbrqEndTransaction, end(0), 0}}},
      {"open_table", {{qbrqOpenTable, open_table, 0}}},
      {"table_locks",
       {{qbrqAcqTableLock, lock(2), 0},
        {qbrqIsTableLocked, lock(2), 0},
        {qbrqRelTableLock, release, 0}}},
      {"dictionary", {{qbrqGetTableDictionary, dictionary, 0}}},
      {"build", {{qbrqBuildTable, BuildData("built", 0), kFlagStream}}},
      {"delete_table",
       {{qbrqDeleteTable, Named(kqbNamedTableSize, 0, kqbNamedTableName, "spare"), 0}}},
      {"rename_table", {{qbrqRenameTable, rename, 0}}},
      {"record_count", {{qbrqGetTableRecCount, ByCursor(kqbRecCountSize), 0}}},
      {"empty_table", {{qbrqEmptyTable, empty, 0}}},
      {"add_index", {{qbrqAddIndex, AddIndexData(), 0}, {qbrqGetRebuildStatus, last, 0}}},
      {"drop_index", {{qbrqDropIndex, drop, 0}}},
      {"auto_inc", {{qbrqSetTableAutoIncValue, auto_inc, 0}}},
      {"blob_create", {{qbrqCreateBLOB, ByCursor(kqbBlobCursorSize), 0}}},
      {"blob_read", {{qbrqReadBLOB, read, 0}, {qbrqGetBLOBLength, BlobOf(kqbBlobNumberSize), 0}}},
      {"blob_write", {{qbrqWriteBLOB, write, 0}, {qbrqTruncateBLOB, truncate, 0}}},
      {"blob_free",
       {{qbrqFreeBLOB, BlobOf(kqbBlobNumberSize), 0},
        {qbrqDeleteBLOB, BlobOf(kqbBlobNumberSize), 0}}},
      {"blob_file", {{qbrqAddFileBLOB, add_file, 0}}},
  };
}

}  // namespace

// ---- The public face ------------------------------------------------------------------------

std::vector<uint8_t> IdMarker(IdSlot slot) {
  // The slot has to be below 16 to fit the low half of the byte; Substitute accepts only those
  // below kIdSlots.
  return {static_cast<uint8_t>(kMarkerHigh | slot), 0xFF, 0xFF, 0xFF};
}

// |width| must be at least 3, the length of the marker text. The zeros after it keep the room that
// the real path will need.
std::vector<uint8_t> FolderMarker(size_t width) {
  std::vector<uint8_t> field(1 + width, 0);
  field[0] = kFolderTextLength;
  std::memcpy(field.data() + 1, kFolderText, kFolderTextLength);
  return field;
}

// Low byte first, as ScriptReader::U16 reads it: 300 becomes 2C 01. Anything above 16 bits is
// dropped.
void Script::U16(uint32_t value) {
  bytes_.push_back(static_cast<uint8_t>(value));
  bytes_.push_back(static_cast<uint8_t>(value >> 8));
}

Script& Script::Request(uint32_t code, std::span<const uint8_t> data, uint8_t flags) {
  // The step stores its length in two bytes. A longer request would be cut to its low 16 bits, and
  // the reader would take the rest of the data for further steps.
  if (data.size() > 0xFFFF) Fail("a seed request longer than a step holds");
  bytes_.push_back(kRequest);
  U16(code);
  bytes_.push_back(flags);
  U16(static_cast<uint32_t>(data.size()));
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

// The bytes are a whole packet with its header. |connection| takes the same bits as a request's
// flags.
Script& Script::Packet(uint8_t connection, std::span<const uint8_t> bytes) {
  bytes_.push_back(kPacket);
  bytes_.push_back(connection);
  U16(static_cast<uint32_t>(bytes.size()));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Script& Script::Wait(uint16_t ms) {
  bytes_.push_back(kWait);
  U16(ms);
  return *this;
}

Script& Script::HangUp(uint8_t connection) {
  bytes_.push_back(kHangUp);
  bytes_.push_back(connection);
  return *this;
}

// The first byte sets up the run and the rest is the script. An input of one byte still builds the
// server and runs Finish, with no steps between.
void RunServerRequests(std::span<const uint8_t> input) {
  if (input.empty()) return;
  ScriptReader script(input.subspan(1));
  Run run(input[0]);
  run.Play(script);
  run.Finish();
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> MakeRequestSeeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  // Joins the steps of the single seeds into one long run with the trace log on, so each step also
  // meets what the earlier ones have changed.
  Script all(kHeadTrace);
  for (const auto& [name, steps] : RequestSeeds()) {
    Script script;
    for (const SeedStep& step : steps) {
      script.Request(step.code, step.data, step.flags);
      // The long script leaves the stranger out: it stays unattached there.
      if ((step.flags & kFromStranger) == 0) all.Request(step.code, step.data, step.flags);
    }
    seeds.emplace_back(name, script.bytes());
  }
  seeds.emplace_back("all_traced", all.bytes());

  // A build stream of several packets, with and without acknowledgements.
  const Bytes wide = BuildData("wide", 60);
  seeds.emplace_back("build_wide", Script().Request(qbrqBuildTable, wide, kFlagStream).bytes());
  seeds.emplace_back("build_wide_acks",
                     Script(kHeadAcks).Request(qbrqBuildTable, wide, kFlagStream).bytes());

  // The cursor and record families: a fetch (a compound reply) and an
  // insert through the main cursor.
  const auto cards = CardsDictionary();
  // Taken from the same dictionary that Setup builds "cards" from, so the length in the requests
  // agrees with the table.
  const auto record_length = static_cast<uint32_t>(cards->RecordByteCount());
  const uint32_t bookmark_size = 20 + 4;  // index 0: the record reference
  const Bytes fetch = Data(kqbFetchRequestSize)
                          .Id(kqbFetchCursor, kMainCursor)
                          .U32(kqbFetchRecordLength, record_length)
                          .U32(kqbFetchBmSize, bookmark_size)
                          .bytes();
  // Neither id 99 nor the name "new" is among the records Setup puts in, so the insert meets no
  // equal key.
  const Bytes insert = Data(kqbChangeRequestSize)
                           .Id(kqbChangeCursor, kMainCursor)
                           .U32(kqbChangeRecordLength, record_length)
                           .U32(kqbChangeBmSize, bookmark_size)
                           .Put(kqbChangeRecord, CardRecord(*cards, 99, "new"))
                           .bytes();
  seeds.emplace_back(
      "records",
      Script()
          .Request(qbrqSetToBegin, Data(4).Id(kqbCursorRequestCursor, kMainCursor).bytes())
          .Request(qbrqRecordGetNext, fetch)
          .Request(qbrqRecordInsert, insert)
          .bytes());

  // A lock that waits: retried until the holder lets go.
  const Bytes write_lock = Data(kqbTableLockSize).Id(0, kMainCursor).Byte(4, 2).bytes();
  const Bytes read_lock = Data(kqbTableLockSize).Id(0, kSecondCursor).Byte(4, 1).bytes();
  const Bytes release =
      Data(kqbRelTableLockSize).Id(0, kMainCursor).Byte(kqbRelTableLockType, 2).bytes();
  // The main client locks first, so the second client's request has to wait. It stays open over
  // the first 300 ms and can be granted only after the release; the last wait gives a retry the
  // time to run.
  seeds.emplace_back("lock_retry", Script()
                                       .Request(qbrqAcqTableLock, write_lock)
                                       .Request(qbrqAcqTableLock, read_lock, kFromSecond)
                                       .Wait(300)
                                       .Request(qbrqRelTableLock, release)
                                       .Wait(200)
                                       .bytes());

  // Raw packets: an acknowledgement, a keep-alive, and then a packet that
  // names another client (the main connection is hung up).
  Bytes ack(kqbPacketHeaderSize);
  qbStorePacketHeader(ack.data(), qbAckPacketHeader(0));
  const Bytes sender = IdMarker(kSender);
  // The client number is a marker, because the connection's number is known only in the run.
  // Substitute fills it in, as it does for raw packets in general.
  std::copy(sender.begin(), sender.end(), ack.begin() + kqbHdrClientId);
  TqbPacketHeader foreign;
  foreign.message_id = qbrqCheckSecureComms;
  foreign.packet_length = kqbPacketHeaderSize;
  // A number other than the one of the connection that sends it, in an otherwise complete packet:
  // header only, both first and last of its message.
  foreign.client_id = 0xFFFF;
  foreign.first_packet = 1;
  foreign.last_packet = 1;
  Bytes foreign_packet(kqbPacketHeaderSize);
  qbStorePacketHeader(foreign_packet.data(), foreign);
  // The request after the keep-alive shows that the connection still works. The foreign packet
  // must come after it, since that packet costs the main client its connection.
  seeds.emplace_back("packets", Script()
                                    .Packet(0, ack)
                                    .Packet(0, Bytes(qbKeepAliveMsg, qbKeepAliveMsg + 4))
                                    .Request(qbrqCheckSecureComms, {})
                                    .Packet(0, foreign_packet)
                                    .HangUp(kFromSecond)
                                    .bytes());
  return seeds;
}

}  // namespace qbfuzz
