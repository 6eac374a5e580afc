// The client session: connection, request road, database opens and aliases.
#include "client/client_session.h"

#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "client/bde_support.h"
#include "client/client_strings.h"
#include "comms/client_settings.h"
#include "comms/database_requests.h"
#include "comms/request_codes.h"
#include "comms/request_writer.h"
#include "foundation/client_configuration.h"
#include "foundation/low_level.h"
#include "platform/ui_port.h"
#include "platform/user_name.h"

namespace {

std::string_view TextOf(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// The path that AddAlias takes from its parameter text.
std::string AliasPath(std::string_view parameters) {
  const std::string key = (qbClientText(kqbTxtPath) + ":").substr(0, 5);
  std::string_view path = parameters;
  if (const size_t at = parameters.find(key); at != std::string_view::npos) {
    path = parameters.substr(at + key.size());
  }
  if (const size_t semicolon = path.find(';'); semicolon != std::string_view::npos) {
    path = path.substr(0, semicolon);
  }
  if (!path.empty() && path.front() == '"') path.remove_prefix(1);
  if (!path.empty() && path.back() == '"') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

TqbResult qbFixedReplyResult(TqbResult result, const TqbExchange& exchange) {
  if (result == kqbResSuccess && exchange.reply_length < exchange.reply.size()) {
    return kqbResNetworkError;
  }
  return result;
}

// ---- Life ----------------------------------------------------------------------------

TQBClientSession::TQBClientSession(TqbCreateKey key, TBapiListItem* owner,
                                   TGraniteCollection* collection, const char* name,
                                   const char* net_dir, const TqbClientEnv& env)
    : TBaseSession(key, owner, collection, name, net_dir), env_(env) {}

void TQBClientSession::Init() {
  TBaseSession::Init();
  if (LastError() != kqbResSuccess) return;
  const bool started = StartComms();
  if (started) LogIn(ServerName());
  if (IsConnected()) return;

  platform::MessageBoxRequest box;
  box.caption = qbClientText(kqbTxtCommsErrorCaption);
  box.buttons = platform::MessageButtons::kOk;
  if (started) {
    box.text = qbErrorText(LastError());
  } else {
    box.text = qbClientText(kqbTxtProtocolFailure);
    SetError(kqbResCannotConnect);
  }
  platform::Ui().ShowMessageBox(box);
}

void TQBClientSession::Teardown() noexcept {
  comms_.reset();
  TBaseSession::Teardown();
}

bool TQBClientSession::StartComms() {
  std::string client_name = platform::EffectiveUserName();
  if (client_name.size() > kqbClientNameMax) client_name.resize(kqbClientNameMax);
  try {
    comms_ = StartCommsEngine(client_name);
  } catch (...) {
    // No transport or no server, whatever was raised: the session stays,
    // unconnected, and says so. An engine whose server did not start is
    // not kept: it holds no share of a server and runs no transport, every
    // request through the session answers 0x2C0E without it as with it,
    // and freeing it at once leaves no window of a failed start beside the
    // server a later session may start.
    return false;
  }
  return comms_ != nullptr;
}

std::unique_ptr<TqbClientCommsEngine> TQBClientSession::StartCommsEngine(
    std::string_view client_name) {
  auto comms = std::make_unique<TqbClientCommsEngine>(client_name, qbClientProtocolClass());
  const std::optional<std::string>& settings_file = env_.server_settings_file;
  comms->StartEmbeddedServer(
      env_.engine_settings,
      settings_file ? std::optional<std::string_view>(*settings_file) : std::nullopt);
  return comms;
}

std::string TQBClientSession::ServerName() {
  std::string name = qbReadClientServerName();
  if (!name.empty()) return name;
  // Single-user mode: the one server that can answer is this process's own,
  // and the attach's find reaches its window at the first answer. The
  // transport carries no datagram, so a discovery would only run out its
  // whole time and find none.
  if (qbClientProtocolClass() == TqbProtocolClass::kSingleUser) return {};
  TqbStringList found;
  found.SetCaseSensitive(false);
  LookForServers(found);
  if (found.Count() == 1) return found.StringAt(0);
  if (found.Count() > 1) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < found.Count(); ++i) names.push_back(found.StringAt(i));
    std::string chosen;
    if (platform::Ui().ShowPickServerDialog(names, chosen)) return chosen;
  }
  return {};
}

void TQBClientSession::LookForServers(TqbStringList& found) {
  comms_->FindServers(found, kqbServerSearchTime);
}

TqbResult TQBClientSession::Attach(const std::string& server_name, const std::string& user_name,
                                   const std::string& password) {
  if (user_name.size() > kqbLoginNameMax || password.size() > kqbLoginNameMax) {
    return kqbResUnknownUser;
  }
  return comms_->AttachToServer(server_name, user_name, password);
}

void TQBClientSession::LogIn(const std::string& server_name) {
  if (!qbClientConfig.user_name.empty()) {
    SetError(Attach(server_name, qbClientConfig.user_name, qbClientConfig.password));
    return;
  }
  SetError(Attach(server_name, "", ""));
  platform::LoginDialogRequest dialog;
  dialog.server_name = server_name;
  for (int32_t round = 0;
       !IsConnected() && LastError() == kqbResUnknownUser && round < qbClientConfig.login_tries;
       ++round) {
    std::string user_name = dialog.user_name;
    std::string password = dialog.password;
    if (!platform::Ui().ShowLoginDialog(dialog, user_name, password)) break;
    SetError(Attach(server_name, user_name, password));
    if (!IsConnected()) platform::Ui().Beep();
    // The form keeps what was typed for the next round.
    dialog.user_name = std::move(user_name);
    dialog.password = std::move(password);
  }
}

// ---- Request road ---------------------------------------------------------------------

bool TQBClientSession::IsConnected() const {
  return comms_ != nullptr && comms_->IsConnected();
}

TqbResult TQBClientSession::Request(TqbExchange& exchange) {
  exchange.reply_length = 0;
  if (comms_ == nullptr) return kqbResCannotConnect;
  return comms_->ExchangeRequest(exchange);
}

// ---- Operations -------------------------------------------------------------------------

TqbResult TQBClientSession::OpenDatabaseDesc(const DBDesc& desc, DBIOpenMode open_mode,
                                             DBIShareMode share_mode, const char* password,
                                             uint16_t option_count, const FLDDesc* option_descs,
                                             const uint8_t* option_values,
                                             TBaseDatabase*& database) {
  database = nullptr;
  SetError(kqbResInvalidHandle);
  if (!IsConnected()) return LastError();
  TGraniteOwned<TQBClientDatabase> opened(qbCreate<TQBClientDatabase>(
      this, &desc, open_mode, share_mode, password, option_count, option_descs, option_values));
  const TqbResult result = opened->OpenOnServer();
  if (result == kqbResSuccess) database = opened.release();
  return Done(result);
}

TqbResult TQBClientSession::OpenDatabase(const char* name, const char*, DBIOpenMode open_mode,
                                         DBIShareMode share_mode, const char* password,
                                         uint16_t option_count, const FLDDesc* option_descs,
                                         const uint8_t* option_values, TBaseDatabase*& database) {
  database = nullptr;
  DBDesc desc{};
  const TqbResult found = GetCachedDatabaseDesc(name, desc);
  // A folder that no descriptor can hold is refused here: cut, it would
  // name another folder.
  if (found == kqbResInvalidDirectory) return Done(found);
  if (found != kqbResSuccess) desc = DBDesc{};
  return OpenDatabaseDesc(desc, open_mode, share_mode, password, option_count, option_descs,
                          option_values, database);
}

TqbResult TQBClientSession::OpenDatabaseList(TBaseTable*& cursor) {
  cursor = nullptr;
  const auto& make = env_.cursor_makers.database_list;
  if (!make) return Done(kqbResInvalidHandle);
  SetError(kqbResNoMemory);
  TGraniteOwned<TBaseTable> list(make(*this));
  if (list == nullptr) return Done(kqbResInvalidHandle);
  const TqbResult result = list->Open();
  cursor = list.release();
  return Done(result);
}

TqbResult TQBClientSession::CloseDatabase(TBaseDatabase*& database) {
  SetError(kqbResInvalidHandle);
  auto* client = dynamic_cast<TQBClientDatabase*>(database);
  if (client == nullptr || !HoldsDatabase(client) || client->ServerId() == kqbNoServerId) {
    return LastError();
  }
  const TqbResult result = client->CloseOnServer();
  if (result == kqbResSuccess) {
    TGraniteObject::Free(client);
    database = nullptr;
  }
  return Done(result);
}

TqbResult TQBClientSession::GetLdObj(TBaseTable*, void*& locale) {
  locale = nullptr;
  return Done(kqbResSuccess);
}

TqbResult TQBClientSession::AddAlias(const char* alias_name, const char*, const char* parameters,
                                     bool) {
  const std::string_view alias = TextOf(alias_name);
  const std::string path = AliasPath(TextOf(parameters));
  // Refused rather than cut: a cut name would add an alias the caller did
  // not name, a success after which the name given opens nothing.
  if (alias.size() > kqbNameMax) return Done(kqbResInvalidParameter);
  if (path.size() > kqbFolderPathMax) return Done(kqbResInvalidDirectory);
  TqbRequestWriter request(kqbAliasSize);
  request.ShortStr(kqbAliasName, kqbNameMax, alias).ShortStr(kqbAliasPath, kqbFolderPathMax, path);
  TqbExchange exchange;
  exchange.code = qbrqDatabaseAddAlias;
  exchange.request = request.Data();
  return Done(Request(exchange));
}
