// Network names: "name@address", or a bare name that is its own address.
//
// A server is named on the wire and in the settings by one text of up to 63
// characters; the part before the first '@' is the name, the part after it
// the transport address. Names and addresses are short strings of up to 31
// characters each.
#ifndef QB_COMMS_NET_NAMES_H_
#define QB_COMMS_NET_NAMES_H_

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr size_t kqbNetNamePartMax = 31;
inline constexpr size_t kqbNetNameMax = 63;

// Splits |text| at its first '@': name := the text before it, address := the
// text after it, each cut to 31 characters (an '@' in first place gives an
// empty name). Without an '@' both are the whole text cut to 31.
void qbSplitNetName(std::string_view text, std::string& name, std::string& address);

// text := name, followed by '@' and the address when the two differ
// (case-sensitive); the result is a network name, cut to 63 characters.
void qbJoinNetName(std::string& text, std::string_view name, std::string_view address);

#endif  // QB_COMMS_NET_NAMES_H_
