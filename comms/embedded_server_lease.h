// A counted share of the process's embedded server (comms/embedded_server.h,
// which defines both).
//
// A client comms engine holds one while it uses the server; the lease names
// the server only by a declaration, so the client layer that holds the
// engine never includes the server's headers. The first lease starts the
// server, the last one shuts it down; the count is guarded, so leases may be
// taken and given back from any thread.
#ifndef QB_COMMS_EMBEDDED_SERVER_LEASE_H_
#define QB_COMMS_EMBEDDED_SERVER_LEASE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/engine_settings.h"

class TqbEmbeddedServer;

// A counted share of the process's embedded server.
class TqbEmbeddedServerLease {
 public:
  // Holds nothing.
  TqbEmbeddedServerLease() = default;
  // Releases what it holds.
  ~TqbEmbeddedServerLease();
  TqbEmbeddedServerLease(TqbEmbeddedServerLease&& other) noexcept;
  TqbEmbeddedServerLease& operator=(TqbEmbeddedServerLease&& other) noexcept;
  TqbEmbeddedServerLease(const TqbEmbeddedServerLease&) = delete;
  TqbEmbeddedServerLease& operator=(const TqbEmbeddedServerLease&) = delete;

  // A share of the running server, or of a new one started over
  // |engine_settings| and with |settings_file| when none runs (a running
  // server ignores both). A failed start raises, and nothing is counted.
  static TqbEmbeddedServerLease Acquire(const TqbEngineSettings& engine_settings,
                                        std::optional<std::string_view> settings_file);

  // Gives the share back; the last one shuts the server down. Nothing when
  // the lease holds nothing.
  void Release() noexcept;

  explicit operator bool() const { return server_ != nullptr; }
  TqbEmbeddedServer* get() const { return server_; }
  TqbEmbeddedServer* operator->() const { return server_; }

 private:
  explicit TqbEmbeddedServerLease(TqbEmbeddedServer* server) : server_(server) {}

  TqbEmbeddedServer* server_ = nullptr;
};

// The number of leases of the running server (0: none runs).
int32_t qbEmbeddedServerUsers();

#endif  // QB_COMMS_EMBEDDED_SERVER_LEASE_H_
