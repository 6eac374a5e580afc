// Winsock access over the C library's sockets.
#include "comms/winsock_access.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>

#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "platform/socket_errors.h"

namespace {

// Wraps the C library's socket and resolver calls so that their callers see Winsock error codes
// and exceptions. Failing socket calls pass errno through qbWSAGetLastError to RaiseWinsock, while
// address parsing and name lookups report failure by their return value. TqbSocketHandle owns a
// descriptor and closes it through qbCloseSocket, which also ends its watch. IPv4 addresses stay
// in network byte order throughout; only ports are turned to host order.
constexpr size_t kNameMax = 31;

[[noreturn]] void RaiseWinsock(int32_t code) {
  throw EqbWinsockException::CreateForError(code);
}

// The first IPv4 address of |host| and its canonical name.
bool Resolve(const std::string& host, std::string& canonical, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  // The AF_INET hint limits the results to IPv4, which is what makes this cast valid.
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  address = in->sin_addr.s_addr;
  // The name is copied before the list that owns it is freed.
  canonical = found->ai_canonname != nullptr ? found->ai_canonname : host;
  ::freeaddrinfo(found);
  if (canonical.size() > kNameMax) canonical.resize(kNameMax);
  return true;
}

// Knows upper-case letters only; qbParseIPXAddress converts each character first.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool qbLoadWinsock() {
  return true;
}

int32_t qbWSAGetLastError() {
  return platform::WinsockErrorOf(errno);
}

void qbCheckSocketResult(int result) {
  if (result != kqbSocketError) return;
  const int32_t code = qbWSAGetLastError();
  // Would-block is an ordinary outcome on these non-blocking sockets, so the function returns and
  // the caller still has to look at its result.
  if (code != 0 && code != platform::kWsaWouldBlock) RaiseWinsock(code);
}

void qbAsyncSelect(TqbSocket socket, platform::WindowId window, uint16_t events) {
  if (!platform::WatchSocket(socket, window, qbwmSocketEvent, events)) {
    RaiseWinsock(platform::kWsaNotSocket);
  }
}

TqbSocket qbCreateSocket(int family, int type, int protocol) {
  // Setting both flags in the call itself leaves no moment in which another thread's exec could
  // inherit the descriptor.
  const TqbSocket socket = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (socket < 0) RaiseWinsock(qbWSAGetLastError());
  return socket;
}

int qbGetSockOpt(TqbSocket socket, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(socket, level, name, &value, &size) != 0) RaiseWinsock(qbWSAGetLastError());
  return value;
}

void qbSetSockOpt(TqbSocket socket, int level, int name, int value) {
  if (::setsockopt(socket, level, name, &value, sizeof value) != 0) {
    RaiseWinsock(qbWSAGetLastError());
  }
}

void qbCloseSocket(TqbSocket socket) {
  if (socket == kqbInvalidSocket) return;
  // The watch has to end before the close: the system may give the number to a new socket at once,
  // and the old watch would then apply to that one.
  platform::UnwatchSocket(socket);
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

TqbSocketHandle& TqbSocketHandle::operator=(TqbSocketHandle&& other) noexcept {
  // Without this test, assigning a handle to itself would close its socket and keep none.
  if (this != &other) {
    Close();
    socket_ = other.Release();
  }
  return *this;
}

TqbSocket TqbSocketHandle::Release() {
  const TqbSocket socket = socket_;
  socket_ = kqbInvalidSocket;
  return socket;
}

void TqbSocketHandle::Close() {
  // Release empties the handle first, so a second Close, or the destructor after it, finds
  // kqbInvalidSocket and does nothing.
  qbCloseSocket(Release());
}

uint16_t qbSocketPort(TqbSocket socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

uint32_t qbSocketAddress(TqbSocket socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET) {
    return 0;
  }
  return address.sin_addr.s_addr;
}

// ---- Addresses -------------------------------------------------------------------

std::string qbIPAddressText(uint32_t address) {
  in_addr in{};
  in.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

bool qbParseIPAddress(std::string_view text, uint32_t& address) {
  // The copy also supplies the terminating null that inet_aton needs and a string_view may lack.
  const std::string cut(text.substr(0, kNameMax));
  in_addr in{};
  // INADDR_NONE has all bits set, so it compares the same in either byte order. On failure the
  // caller's address stays untouched.
  if (::inet_aton(cut.c_str(), &in) == 0 || in.s_addr == INADDR_NONE) return false;
  address = in.s_addr;
  return true;
}

std::string qbIPXAddressText(const TqbIPXNetwork& network, const TqbIPXNode& node) {
  return Format("%.2x%.2x%.2x%.2x:%.2x-%.2x-%.2x-%.2x-%.2x-%.2x",
                {int{network[0]}, int{network[1]}, int{network[2]}, int{network[3]}, int{node[0]},
                 int{node[1]}, int{node[2]}, int{node[3]}, int{node[4]}, int{node[5]}});
}

bool qbParseIPXAddress(std::string_view text, TqbIPXNetwork& network, TqbIPXNode& node) {
  network.fill(0);
  node.fill(0);
  uint8_t* field = network.data();
  size_t size = network.size();
  size_t index = 0;
  bool high = true;  // the next digit is a pair's first
  bool in_node = false;
  for (const char raw : text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
    const int digit = HexDigit(c);
    if (digit >= 0) {
      // Tested before the store, so a ninth digit of the network number fails with index 4 and
      // nothing is written past the field.
      if (index >= size) return false;
      if (high) {
        field[index] = static_cast<uint8_t>(digit << 4);
        high = false;
      } else {
        field[index] = static_cast<uint8_t>(field[index] | digit);
        ++index;
        high = true;
      }
    } else if (c == '-' || c == ':') {
      if (!in_node) {
        in_node = true;
        field = node.data();
        size = node.size();
        index = 0;
      } else if (!high) {
        ++index;  // a pair of one digit
      }
      high = true;
    } else {
      return false;
    }
  }
  // Short text passes, even an empty one; the bytes not reached stay 0.
  return true;
}

bool qbGetLocalHost(std::string& name, uint32_t& address) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  return Resolve(host, name, address);
}

bool qbLookupHost(std::string_view name, std::string& official, uint32_t& address) {
  if (name.empty()) return false;
  return Resolve(std::string(name), official, address);
}

std::string qbHostNameByAddress(uint32_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address;
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes an address without a name fail; otherwise the call would return the dotted
  // digits as if they were a name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0) {
    return {};
  }
  return host;
}

void qbGetLocalIPXAddress(TqbIPXNetwork& network, TqbIPXNode& node) {
  network.fill(0);
  node.fill(0);
  // This normally throws already. If a socket is made after all, the handle closes it while the
  // exception below unwinds.
  TqbSocketHandle probe(qbCreateSocket(AF_IPX, SOCK_DGRAM, 0));
  RaiseWinsock(platform::kWsaFamilyNotSupported);
}
