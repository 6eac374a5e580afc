// The embedded server and its leases.
#include "comms/embedded_server.h"

#include <mutex>

#include "comms/message_queue.h"
#include "comms/single_user.h"
#include "foundation/client_configuration.h"
#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "server/engine/configuration_tables.h"
#include "server/storage/server_log.h"

namespace {

// The server of the process and its lease count.
struct Running {
  std::mutex mutex;
  std::unique_ptr<TqbEmbeddedServer> server;
  int32_t users = 0;
};

Running& TheRunning() {
  static Running running;
  return running;
}

}  // namespace

// ---- TqbEmbeddedServer -------------------------------------------------------------

TqbEmbeddedServer::TqbEmbeddedServer(const TqbEngineSettings& engine_settings,
                                     std::optional<std::string_view> settings_file) {
  qbLogStartOnce(engine_settings.data_folder);
  engine_ = std::make_unique<TqbServerEngine>(engine_settings);
  qbLoadServerConfiguration(*engine_, settings_file);
  qbServerDebugLog = 0;
  comms_ = std::make_unique<TqbServerCommsEngine>(kqbEmbeddedServerName, qbMakeSingleUserProtocol);
  face_ = std::make_unique<TqbHandlerEngineImpl>(*engine_);
  handler_ = std::make_unique<TqbServerCommandHandler>(*face_, *comms_);
  notify_ = std::make_unique<platform::Window>([this](const platform::Message& message) {
    if (message.message == qbwmMessageWaiting && handler_) handler_->ServeRequests();
    return platform::LResult{0};
  });
  if (notify_->id() == platform::kNoWindow) {
    qbRaiseById<EqbCommsException>(qbGeneralStringTable(), 128);
  }
  comms_->SetNotifyWindow(notify_->id());
  // Its clients serve the queue in their idle step (ServeOne), which looks
  // at the queue first: a request needs no notice.
  comms_->SetAnnounceRequests(false);
  comms_->Start();
}

TqbEmbeddedServer::~TqbEmbeddedServer() {
  // The clients have gone, and each left a detach notice in the queue:
  // served now, they free the clients' databases and cursors, which could
  // otherwise hold the data folder against the configuration writes.
  if (handler_) handler_->ServeRequests();
  handler_.reset();
  comms_.reset();
  notify_.reset();
  face_.reset();
  try {
    qbSaveServerConfiguration(*engine_);
  } catch (...) {
    // Out of memory while writing: the tables stay as they were.
  }
  engine_.reset();
}

bool TqbEmbeddedServer::ServeOne() {
  // Requests waiting: served now (they come without a notice).
  if (handler_ && comms_->RequestQueue().ReadyCount() > 0) {
    handler_->ServeRequests();
    return true;
  }
  platform::Message message;
  if (!platform::Peek(notify_->id(), message)) return false;
  // A notice (of a lost connection, or a retry's) goes straight to what the
  // window's procedure would do with it; anything else (the retry timer's
  // tick) is dispatched.
  if (message.message == qbwmMessageWaiting && message.window == notify_->id()) {
    if (handler_) handler_->ServeRequests();
  } else {
    platform::Dispatch(message);
  }
  return true;
}

// ---- TqbEmbeddedServerLease ----------------------------------------------------------

TqbEmbeddedServerLease::~TqbEmbeddedServerLease() {
  Release();
}

TqbEmbeddedServerLease::TqbEmbeddedServerLease(TqbEmbeddedServerLease&& other) noexcept
    : server_(other.server_) {
  other.server_ = nullptr;
}

TqbEmbeddedServerLease& TqbEmbeddedServerLease::operator=(TqbEmbeddedServerLease&& other) noexcept {
  if (this != &other) {
    Release();
    server_ = other.server_;
    other.server_ = nullptr;
  }
  return *this;
}

TqbEmbeddedServerLease TqbEmbeddedServerLease::Acquire(
    const TqbEngineSettings& engine_settings, std::optional<std::string_view> settings_file) {
  Running& running = TheRunning();
  std::lock_guard<std::mutex> lock(running.mutex);
  if (!running.server) {
    running.server = std::make_unique<TqbEmbeddedServer>(engine_settings, settings_file);
  }
  ++running.users;
  return TqbEmbeddedServerLease(running.server.get());
}

void TqbEmbeddedServerLease::Release() noexcept {
  if (server_ == nullptr) return;
  server_ = nullptr;
  Running& running = TheRunning();
  // Shut down under the lock, so that a start elsewhere waits until the old
  // server has let go of its files.
  std::lock_guard<std::mutex> lock(running.mutex);
  if (--running.users == 0) running.server.reset();
}

int32_t qbEmbeddedServerUsers() {
  Running& running = TheRunning();
  std::lock_guard<std::mutex> lock(running.mutex);
  return running.users;
}
