// The client session: a base session made concrete for the engine.
//
// Making a TQBClientSession connects the program to a server; afterwards it
// opens and closes databases on that server, gives the server's aliases as
// its database list, adds aliases, and carries every request of its
// databases and cursors to its comms engine.
//
// The connection procedure (Init, run by qbCreate):
//   1. A session whose construction refused its folder (last error 0x2722)
//      does nothing more.
//   2. Client name: the login name of the process's effective user
//      (platform/user_name.h), cut to 63 characters.
//   3. The comms engine is made (over the transport the settings name) and
//      takes its share of the process's embedded server, started with the
//      settings file of the session's surroundings (client_env.h). Whatever
//      this raises is kept from the caller: the session stays, unconnected.
//   4. Server name: the settings' "ServerName" (qbReadClientServerName).
//      When empty and the settings name the single-user transport
//      (qbClientProtocolClass, the default), it stays empty and nothing is
//      searched: only this process's own server can answer there, and the
//      attach's find of its window (comms/single_user.h) ends at that first
//      answer; a discovery would carry no datagram and wait its whole time
//      for none. Under any other transport's name, the servers that answer
//      within 3000 ms (LookForServers): none leaves it empty, one is taken,
//      several are offered in the server selection dialog of the UI port
//      (platform/ui_port.h), whose choice is taken.
//   5. With a user name in qbClientConfig: one attach with that user and
//      password, no dialog. Otherwise an attach with the empty user and
//      password; while that leaves the session unconnected with 10036
//      ("Unknown user name or password."), up to qbClientConfig.login_tries
//      rounds of the login dialog: Cancel ends them; OK attaches with the
//      texts typed (which the next round shows again), and a failed attach
//      beeps.
//   6. Not connected at the end: a box, caption "Quillbase Communications
//      Error" (client text 721), OK button, showing the error text of the
//      last error; when step 3 failed, "Network Protocol Failure" (777)
//      instead, and the last error is 0x2C0E.
// The last error then tells the caller whether the session is usable: 0
// only when it is connected. A user name or password longer than 31
// characters is refused with 10036 without an attach (the attach request
// carries 31, and a cut name would log in as another user).
//
// The request road: Request hands one TqbExchange unchanged to the comms
// engine's ExchangeRequest, which also reports the reply's length; the
// databases (client/client_database.h) and their cursors send through it.
// Without a comms engine it answers 0x2C0E, as an unconnected engine does.
//
// Object life follows handle_objects.h. Teardown frees the comms engine
// first (it hangs up; the last share of the embedded server shuts the server
// down), then runs the base session's (databases, lists, caches).
//
// Sessions belong to the client's one thread and have no lock. The dialogs
// and the box are modal and run while the session is being made, before
// any handle names it.
#ifndef QB_CLIENT_CLIENT_SESSION_H_
#define QB_CLIENT_CLIENT_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/base_session.h"
#include "client/client_database.h"
#include "client/client_env.h"
#include "comms/client_comms_engine.h"
#include "foundation/result_codes.h"
#include "foundation/string_list.h"

// How long a session looks for servers when none is named, ms.
inline constexpr int32_t kqbServerSearchTime = 3000;
// The longest client name a session gives its comms engine.
inline constexpr size_t kqbClientNameMax = 63;

// The request road's check of a fixed-size reply: |result|, except that a
// request answered 0 whose reply carried fewer bytes than |exchange|'s reply
// buffer holds answers 0x2C07 ("Unknown network error."); the buffer is then
// not to be read.
TqbResult qbFixedReplyResult(TqbResult result, const TqbExchange& exchange);

class TQBClientSession : public TBaseSession {
 public:
  // As TBaseSession, over its own copy of |env|; the connection runs in
  // Init.
  TQBClientSession(TqbCreateKey key, TBapiListItem* owner, TGraniteCollection* collection,
                   const char* name, const char* net_dir, const TqbClientEnv& env);

  // The surroundings the session was made with.
  const TqbClientEnv& Env() const { return env_; }
  // For tests: the makers this session's databases and lists use from now on.
  void TEST_SetCursorMakers(TqbClientCursorMakers makers) {
    env_.cursor_makers = std::move(makers);
  }

  // The session's comms engine; nil when it could not be made.
  TqbClientCommsEngine* CommsEngine() const { return comms_.get(); }
  // True while the comms engine is connected to the server.
  bool IsConnected() const;

  // The session hop of the request road (see the file comment).
  TqbResult Request(TqbExchange& exchange);

  // ---- The session's operations ----

  // |database| := nil; last error 0x2706. Not connected: 0x2706. Otherwise
  // a TQBClientDatabase of |desc|, the modes, |password| and the options,
  // opened on the server (TQBClientDatabase::OpenOnServer). 0 and the
  // database in |database|; a refused open frees the database, leaves
  // |database| nil and answers the refusal (0x2722 for a folder over 219
  // characters, with nothing sent).
  TqbResult OpenDatabaseDesc(const DBDesc& desc, DBIOpenMode open_mode, DBIShareMode share_mode,
                             const char* password, uint16_t option_count,
                             const FLDDesc* option_descs, const uint8_t* option_values,
                             TBaseDatabase*& database) override;
  // The descriptor of |name| by the cached look-up (a folder, or an alias of
  // the database list); an unknown name gives an all-zero descriptor, which
  // the server refuses; a folder too long for a descriptor answers 0x2722
  // and sends nothing. Then OpenDatabaseDesc. |db_type| is not looked at.
  TqbResult OpenDatabase(const char* name, const char* db_type, DBIOpenMode open_mode,
                         DBIShareMode share_mode, const char* password, uint16_t option_count,
                         const FLDDesc* option_descs, const uint8_t* option_values,
                         TBaseDatabase*& database) override;
  // The server's aliases (the makers' database list), listed in
  // ListCursors(), opened and handed out whatever the open answered. No
  // maker: nil and 0x2706.
  TqbResult OpenDatabaseList(TBaseTable*& cursor) override;
  // Last error 0x2706 for a nil database, one this session does not hold,
  // or one not open on the server (the object stays). Otherwise the close on
  // the server; on success the database is freed and |database| nil; on
  // failure both stay.
  TqbResult CloseDatabase(TBaseDatabase*& database) override;
  // |locale| := nil (no locale object): 0.
  TqbResult GetLdObj(TBaseTable* cursor, void*& locale) override;
  // 0x0104 with |alias_name| and the path of |parameters|: the text behind
  // "PATH:" (client text 645 and a colon) when it holds that, else the whole
  // text; cut at its first ';'; a leading and a trailing '"' removed. An
  // alias name over 31 characters: 0x2702; a path over 219: 0x2722; nothing
  // sent then. |driver_type| and |persistent| are not looked at.
  TqbResult AddAlias(const char* alias_name, const char* driver_type, const char* parameters,
                     bool persistent) override;

 protected:
  // The connection procedure (see the file comment).
  void Init() override;
  // Frees the comms engine, then the base session's teardown.
  void Teardown() noexcept override;

  // Step 3's work: a comms engine named |client_name| over the transport
  // the settings name, with its share of the embedded server started over
  // Env().engine_settings and with Env().server_settings_file. Raises what
  // the engine or the server raises.
  virtual std::unique_ptr<TqbClientCommsEngine> StartCommsEngine(std::string_view client_name);
  // Step 4's discovery (not in single-user mode): the network names of the
  // servers that answer within 3000 ms (TqbClientCommsEngine::FindServers)
  // into |found|.
  virtual void LookForServers(TqbStringList& found);

 private:
  // Step 3: the client name, then StartCommsEngine; false when it raised.
  bool StartComms();
  // Step 4.
  std::string ServerName();
  // Step 5; the last error is the last attach's result.
  void LogIn(const std::string& server_name);
  // One attach: 10036 without one for texts over 31 characters.
  TqbResult Attach(const std::string& server_name, const std::string& user_name,
                   const std::string& password);

  TqbClientEnv env_;
  std::unique_ptr<TqbClientCommsEngine> comms_;
};

#endif  // QB_CLIENT_CLIENT_SESSION_H_
