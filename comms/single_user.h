// The single-user transport: a client and a server in one process, talking
// through two windows of platform/window_messages.h.
//
// Each protocol object has a window. A client finds a server by sending the
// find message to every window of the process (EnumWindows): a server
// protocol's window answers qbsuServerHere and accepts the client (one new
// connection per find message), a client's window answers 0, and a window of
// another thread answers 0 because a send across threads is refused, so the
// search never waits on another thread. Windows are ids inside this process,
// so a client can never find a window of another process.
//
// From then on each side hands the other a TqbTransferRec by address in the
// lParam of a synchronous send: {code, length, buffer address}, where the
// buffer is the sending connection's transfer buffer holding the scrambled
// copy of the message. The record lives in the sender's memory for the
// duration of the send only; it never reaches a file or a wire. The receiver
// unscrambles the message in place (DoReceive) and handles it completely
// (for a server: queues it and, after a last packet, posts its notice)
// before the send returns. A connection that is freed while its peer is
// still there sends the peer a hang-up record, so both sides drop the pair.
//
// Limits: a send of more than qbPacketSize bytes is refused with
// EqbCommsException (QB_GENERAL_STRINGS 114), never cut; a received record
// longer than qbPacketSize, or of length 0, is dropped. A send to a window
// that has gone is dropped silently (the keep-alive ends the connection).
//
// Everything runs on the thread that made both protocol objects.
#ifndef QB_COMMS_SINGLE_USER_H_
#define QB_COMMS_SINGLE_USER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "comms/base_protocol.h"
#include "platform/window_messages.h"

// Window messages of the transport.
inline constexpr uint32_t qbwmSingleUserData = 0x13F5;  // wParam sender window, lParam record
inline constexpr uint32_t qbwmSingleUserFind = 0x13F6;  // wParam 0, lParam client window
// The answer of a server window to the find message.
inline constexpr platform::LResult qbsuServerHere = 0x4251;
// Transfer codes.
inline constexpr uint32_t qbsuData = 0x4252;
inline constexpr uint32_t qbsuHangUp = 0x4253;

// The record a send carries by address (in-process only).
struct TqbTransferRec {
  uint32_t code = 0;          // qbsuData or qbsuHangUp
  uint32_t length = 0;        // bytes of the message (0 for a hang-up)
  uint8_t* buffer = nullptr;  // the sender's transfer buffer, or null
};

class TqbSingleUserProtocol;

class TqbSingleUserConnection : public TqbConnection {
 public:
  // A connection of |protocol| to |remote_window|, sending as |own_window|,
  // with a 2048-byte transfer buffer.
  TqbSingleUserConnection(TqbSingleUserProtocol& protocol, platform::WindowId remote_window,
                          platform::WindowId own_window, std::string_view remote_name);
  // Unless the remote side has hung up or its window has gone: sends it a
  // hang-up record.
  ~TqbSingleUserConnection() override;

  // Copies the message into the transfer buffer, scrambles the copy and
  // sends it to the remote window (a length of 0 sends a record without a
  // buffer). Nothing when the remote window has gone. More than qbPacketSize
  // bytes: EqbCommsException 114, nothing sent. The receiver may hang the
  // pair up during the send, which frees this connection: the caller must
  // look the connection up again before using it afterwards.
  void Send(const uint8_t* data, size_t length);

  platform::WindowId RemoteWindow() const { return remote_window_; }
  platform::WindowId OwnWindow() const { return own_window_; }
  bool RemoteGone() const { return remote_gone_; }
  void SetRemoteGone() { remote_gone_ = true; }
  // The transfer buffer (the bytes of the last send, as the receiver left
  // them).
  const uint8_t* TransferBuffer() const { return transfer_buffer_.get(); }

 private:
  TqbSingleUserProtocol& protocol_;
  platform::WindowId remote_window_;
  platform::WindowId own_window_;
  bool remote_gone_ = false;
  std::unique_ptr<uint8_t[]> transfer_buffer_;
};

class TqbSingleUserProtocol : public TqbBaseCommsProtocol {
 public:
  // TqbBaseCommsProtocol(name, is_server) and the protocol's window; when no
  // window can be made: EqbCommsException (QB_GENERAL_STRINGS 128).
  TqbSingleUserProtocol(std::string_view name, bool is_server);
  // Releases the window, then frees the connections (each peer that is still
  // connected is told).
  ~TqbSingleUserProtocol() override;

  void PrepareEndpoint() override {}
  // Client only (a server: EqbCommsException 129). Sends the find message to
  // every window; the first that answers qbsuServerHere becomes the remote
  // window of a new connection, whose id is returned (0 when none answered).
  // |address| is not used. No connection-made event is raised.
  uint32_t ConnectTo(std::string_view address) override;
  void HangUp(uint32_t connection_id) override;
  void StartListening() override {}
  void AfterConnect(uint32_t) override {}
  void SendData(uint32_t connection_id, const uint8_t* data, size_t length) override;
  // No datagram is ever sent or received on this transport; the flag only
  // records the engine's calls.
  void StartDatagramReceive() override { datagrams_on_ = true; }
  void SendDatagram(std::string_view, const uint8_t*, size_t) override {}
  void StopDatagramReceive() override { datagrams_on_ = false; }
  bool DatagramsOn() const { return datagrams_on_; }
  // Takes and dispatches one pending message of the protocol's window, then
  // raises DoIdle.
  void Poll() override;

  platform::WindowId Window() const override {
    return window_ ? window_->id() : platform::kNoWindow;
  }
  // The connection whose remote window is |window| (the first in id order
  // when several are), or null. The answer for the window asked last on the
  // transport's thread is remembered, and given without the padlock, until
  // the connection list changes.
  TqbSingleUserConnection* FindByWindow(platform::WindowId window) const;
  // A data record from |sender|: handed to DoReceive on the sender's
  // connection; dropped without a connection, when empty, or when longer
  // than qbPacketSize.
  void DataArrived(platform::WindowId sender, const TqbTransferRec& record);
  // The peer at |sender| hung up: its connection, when there is one, is
  // marked remote-gone and hung up (so nothing is sent back).
  void RemoteHungUp(platform::WindowId sender);
  // A server accepts the client at |client_window|: a new connection, then
  // DoConnectionMade.
  void AcceptClient(platform::WindowId client_window);
  // The window's procedure: the find message (a server answers
  // qbsuServerHere and accepts, a client answers 0), data and hang-up
  // records; everything else answers 0.
  platform::LResult WndProc(const platform::Message& message);

 private:
  uint32_t find_message_ = qbwmSingleUserFind;
  // FindByWindow's last answer: the window, its connection, and the
  // connection list's change count when it was found.
  mutable platform::WindowId found_window_ = platform::kNoWindow;
  mutable TqbSingleUserConnection* found_by_window_ = nullptr;
  mutable uint64_t found_at_change_ = 0;
  bool datagrams_on_ = false;
  std::unique_ptr<platform::Window> window_;
};

// Makes a single-user transport; an engine's protocol factory.
std::unique_ptr<TqbBaseCommsProtocol> qbMakeSingleUserProtocol(std::string_view name,
                                                               bool is_server);

#endif  // QB_COMMS_SINGLE_USER_H_
