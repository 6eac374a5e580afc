// The client's settings: which transport to use and which server to attach
// to.
//
// The client keeps two string values under the key qbClientConfigKey() of
// the settings store (platform/settings_store.h, the stand-in for the
// registry): "Protocol" (one of "TCP/IP", "IPX/SPX", "Single User",
// "NetBIOS", compared without ASCII case) and "ServerName" (the network name
// of the server, comms/net_names.h). Every read opens the key with create:
// a missing key is made, and when it cannot be made (no settings file can be
// written) the read goes on silently and finds no value.
//
// The transport a client names is only a name: the client comms engine
// always uses the single-user transport (comms/client_comms_engine.h).
//
// Runs on the client's thread; nothing is cached, so a value changed in the
// store is seen at the next read.
#ifndef QB_COMMS_CLIENT_SETTINGS_H_
#define QB_COMMS_CLIENT_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>

#include "foundation/client_configuration.h"

// The settings values.
inline constexpr std::string_view kqbProtocolValue = "Protocol";
inline constexpr std::string_view kqbServerNameValue = "ServerName";
// Added behind QB_CLIENT_STRINGS 759 to make the client's key.
inline constexpr std::string_view kqbClientConfigSubkey = "\\Client Configuration";

// When set, it replaces the settings store in qbReadClientProtocol. Empty at
// start; nothing in the system sets it (a test hands its own class to
// qbReadClientProtocol instead).
extern std::optional<TqbProtocolClass> qbProtocolOverride;

// QB_CLIENT_STRINGS 759 ("\Software\Brackwater\Quillbase") followed by
// "\Client Configuration".
std::string qbClientConfigKey();

// "Single User", "NetBIOS", "TCP/IP" or "IPX/SPX"; empty for no class.
std::string qbProtocolDisplayName(std::optional<TqbProtocolClass> protocol);

// The transport the settings name, and its name. With |override| set (by
// default qbProtocolOverride): that class and its display name. Otherwise
// |name| := the "Protocol" value (empty when there is none), and "TCP/IP",
// "IPX/SPX", "Single User" and "NetBIOS" (tried in that order, without ASCII
// case) give their class; any other text gives qbClientConfig's default
// protocol with its display name as |name| (no class when that name is
// empty).
void qbReadClientProtocol(std::optional<TqbProtocolClass>& protocol, std::string& name,
                          std::optional<TqbProtocolClass> override = qbProtocolOverride);

// The class qbReadClientProtocol gives.
std::optional<TqbProtocolClass> qbClientProtocolClass();

// The "ServerName" value cut to 63 characters when it is there and not
// empty; else qbClientConfig's default server name.
std::string qbReadClientServerName();

#endif  // QB_COMMS_CLIENT_SETTINGS_H_
