// The client's settings over the settings store.
#include "comms/client_settings.h"

#include <array>
#include <utility>

#include "comms/net_names.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/settings_store.h"

// The default argument of qbReadClientProtocol reads this at each call, so a value set here takes
// effect with the next call that passes no override of its own.
std::optional<TqbProtocolClass> qbProtocolOverride;

namespace {

constexpr int32_t kClientKeyText = 759;

// The names of the four transports, in the order qbReadClientProtocol tries
// them.
constexpr std::array<std::pair<std::string_view, TqbProtocolClass>, 4> kNames = {{
    {"TCP/IP", TqbProtocolClass::kTcpIp},
    {"IPX/SPX", TqbProtocolClass::kIpxSpx},
    {"Single User", TqbProtocolClass::kSingleUser},
    {"NetBIOS", TqbProtocolClass::kNetBIOS},
}};

// The value |name| of the client's key, which the read creates when missing
// (silently when it cannot).
std::optional<std::string> ReadValue(std::string_view name) {
  platform::SettingsKey key;
  // A key that cannot be opened gives the same answer as a missing value, so the callers fall back
  // to their defaults in either case.
  if (!key.Open(qbClientConfigKey(), true)) return std::nullopt;
  return key.ReadString(name);
}

}  // namespace

std::string qbClientConfigKey() {
  // The subkey brings its own leading backslash, so the two parts are joined as they stand.
  return qbClientStringTable().StringById(kClientKeyText) + std::string(kqbClientConfigSubkey);
}

std::string qbProtocolDisplayName(std::optional<TqbProtocolClass> protocol) {
  if (!protocol) return {};
  for (const auto& [name, value] : kNames) {
    if (value == *protocol) return std::string(name);
  }
  // A class outside the table gets an empty name; qbReadClientProtocol relies on this to reject a
  // default protocol that is none of the four.
  return {};
}

void qbReadClientProtocol(std::optional<TqbProtocolClass>& protocol, std::string& name,
                          std::optional<TqbProtocolClass> override) {
  if (override) {
    protocol = override;
    name = qbProtocolDisplayName(protocol);
    return;
  }
  name = ReadValue(kqbProtocolValue).value_or(std::string());
  for (const auto& [text, value] : kNames) {
    // On a match |name| keeps the stored spelling: a value "tcp/ip" gives kTcpIp, and |name| stays
    // "tcp/ip".
    if (qbCompareShortStringNoCase(name, text) == 0) {
      protocol = value;
      return;
    }
  }
  name = qbProtocolDisplayName(qbClientConfig.default_protocol);
  protocol = name.empty() ? std::nullopt : std::optional(qbClientConfig.default_protocol);
}

std::optional<TqbProtocolClass> qbClientProtocolClass() {
  std::optional<TqbProtocolClass> protocol;
  std::string name;
  qbReadClientProtocol(protocol, name);
  return protocol;
}

std::string qbReadClientServerName() {
  const std::optional<std::string> value = ReadValue(kqbServerNameValue);
  // An empty value counts as no value. The cut applies to the stored name alone; the default is
  // returned at its full length.
  if (value && !value->empty()) return value->substr(0, kqbNetNameMax);
  return qbClientConfig.default_server_name;
}
