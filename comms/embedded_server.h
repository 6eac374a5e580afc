// The embedded server: a whole server inside the client's process.
//
// A process has at most one embedded server. The first client comms engine
// that asks for it (TqbEmbeddedServerLease::Acquire) starts it; later ones
// share it, and the last lease to go shuts it down. So a second client never
// starts a second engine over the same files, and one client's end never
// frees the server another still uses.
//
// The server owns, and frees in the reverse order:
//   the server engine (TqbServerEngine; qbEmbeddedServerEngine names it),
//   the handler's face of it (TqbHandlerEngineImpl),
//   the server comms engine "SingleEXE" over the single-user transport,
//   the command handler (every request family of the system),
//   the notify window: its procedure serves the request queue
//     (TqbServerCommandHandler::ServeRequests, which never raises and
//     dispatches each request once) when qbwmMessageWaiting comes (the
//     notice of a lost connection, or of lock retries put back), and the
//     queue's lock-retry timer is bound to it.
// Nothing serves the server by itself: every client comms engine calls
// ServeOne in its idle step and blocks on the window while it waits for a
// reply (comms/client_comms_engine.h), so the requests of a client run
// inside its own wait, and a lock retry's 100 ms timer fires there too.
// Since ServeOne looks at the request queue first, a complete request is
// not announced to the window (a post and a peek saved per request).
//
// Start, in this order: the server log is started in the data folder (once
// per process, at the first start), the engine over the engine settings of
// the first caller, its configuration (qbLoadServerConfiguration, with the
// settings file of the first caller), qbServerDebugLog := 0, the
// server comms engine, the handler, the notify window, SetNotifyWindow and
// Start. A start that raises frees what it made, and the exception passes on
// (nothing is written). Shut-down (the last lease): the requests still
// queued are served (the clients' detach notices: their databases, cursors
// and locks are freed, so none of them holds the data folder against the
// writes below), then the handler, the server comms engine (each
// connection's peer is told), the notify window, then the
// configuration tables are written (qbSaveServerConfiguration: "QBSInfo",
// then "QBSALIAS", nothing while the read-only setting is on), and then,
// whatever those writes did, the engine is freed (every table file closed).
//
// Threads: the windows belong to the thread that started the server, which
// is the client's thread; a client on another thread cannot reach it (its
// single-user connect finds no window there). The lease count is guarded, so
// acquiring and releasing from any thread is safe.
#ifndef QB_COMMS_EMBEDDED_SERVER_H_
#define QB_COMMS_EMBEDDED_SERVER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "comms/command_handler.h"
#include "comms/embedded_server_lease.h"
#include "comms/handler_engine.h"
#include "comms/server_comms_engine.h"
#include "platform/window_messages.h"
#include "server/engine/server_engine.h"

// Its counted shares (TqbEmbeddedServerLease) are declared apart, in
// comms/embedded_server_lease.h, so that a client can hold one without
// seeing the server's own headers; both are defined in embedded_server.cpp.

// The name of the embedded server's comms engine.
inline constexpr std::string_view kqbEmbeddedServerName = "SingleEXE";

class TqbEmbeddedServer {
 public:
  // Starts a server (see the file comment). Raises what a step raises
  // (EqbCommsException 128 when the notify window cannot be made).
  TqbEmbeddedServer(const TqbEngineSettings& engine_settings,
                    std::optional<std::string_view> settings_file);
  // Shuts the server down (see the file comment). Never raises.
  ~TqbEmbeddedServer();
  TqbEmbeddedServer(const TqbEmbeddedServer&) = delete;
  TqbEmbeddedServer& operator=(const TqbEmbeddedServer&) = delete;

  TqbServerEngine& Engine() { return *engine_; }
  TqbServerCommsEngine& Comms() { return *comms_; }
  TqbServerCommandHandler& Handler() { return *handler_; }
  platform::WindowId NotifyWindow() const { return notify_->id(); }

  // Serves the request queue when it holds requests; otherwise takes one
  // waiting message of the notify window (a posted notice or a due retry
  // tick) and delivers it. False when there was nothing to do. A client
  // engine's idle step.
  bool ServeOne();

 private:
  // Declared in the order of the start; freed in reverse when a start fails.
  std::unique_ptr<TqbServerEngine> engine_;
  std::unique_ptr<TqbHandlerEngineImpl> face_;
  std::unique_ptr<TqbServerCommsEngine> comms_;
  std::unique_ptr<TqbServerCommandHandler> handler_;
  std::unique_ptr<platform::Window> notify_;
};

#endif  // QB_COMMS_EMBEDDED_SERVER_H_
