// Splitting and joining network names.
#include "comms/net_names.h"

#include "foundation/low_level.h"

namespace {

std::string Cut(std::string_view s, size_t max) { return std::string(s.substr(0, max)); }

}  // namespace

void qbSplitNetName(std::string_view text, std::string& name, std::string& address) {
  const size_t at = text.find('@');
  // A bare name is its own address: both outputs are equal, so qbJoinNetName later adds no '@'.
  if (at == std::string_view::npos) {
    name = Cut(text, kqbNetNamePartMax);
    address = name;
    return;
  }
  name = Cut(text.substr(0, at), kqbNetNamePartMax);
  // Later '@' characters stay in the address: "a@b@c" gives "a" and "b@c".
  address = Cut(text.substr(at + 1), kqbNetNamePartMax);
}

void qbJoinNetName(std::string& text, std::string_view name, std::string_view address) {
  std::string joined = Cut(name, kqbNetNameMax);
  if (qbCompareShortString(name, address) != 0) {
    joined += '@';
    joined += address;
  }
  // Two full parts just fit: 31 + 1 + 31 = 63.
  text = Cut(joined, kqbNetNameMax);
}
