// Winsock access: address texts and the raising of socket errors.
#include "comms/winsock_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "foundation/exceptions.h"
#include "platform/socket_errors.h"

namespace {

TEST(WinsockAccess, IPXAddressTexts) {
  // A lone digit fills the high half of its byte: in "1:2-345", 1 gives 0x10, 2 gives 0x20, and
  // 345 splits into 0x34 and 0x50. Bytes the text leaves out are expected to be zero.
  const struct {
    const char* text;
    bool parses;
    TqbIPXNetwork network;
    TqbIPXNode node;
  } kCases[] = {
      {"000012AB:00-A0-24-11-22-33",
       true,
       {0x00, 0x00, 0x12, 0xAB},
       {0x00, 0xA0, 0x24, 0x11, 0x22, 0x33}},
      {"000012ab:00-a0-24-11-22-33",
       true,
       {0x00, 0x00, 0x12, 0xAB},
       {0x00, 0xA0, 0x24, 0x11, 0x22, 0x33}},
      {"0102", true, {0x01, 0x02, 0, 0}, {}},  // no separator: the network only
      {"1:2-345",
       true,
       {0x10, 0, 0, 0},
       {0x20, 0x34, 0x50, 0, 0, 0}},                  // a lone digit is a high half
      {"000012AG:00-A0-24-11-22-33", false, {}, {}},  // "G" is no digit
      {"00 12", false, {}, {}},
      {"0000000000", false, {}, {}},                     // more than 4 network bytes
      {"00000000:00-00-00-00-00-00-00", false, {}, {}},  // more than 6 node bytes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    TqbIPXNetwork network{};
    TqbIPXNode node{};
    ASSERT_EQ(qbParseIPXAddress(c.text, network, node), c.parses);
    // The outputs of a refused text are not compared, so the empty arrays in those rows are only
    // fillers.
    if (!c.parses) continue;
    EXPECT_EQ(network, c.network);
    EXPECT_EQ(node, c.node);
  }
  const TqbIPXNetwork network{0x00, 0x00, 0x12, 0xAB};
  const TqbIPXNode node{0x00, 0xA0, 0x24, 0x11, 0x22, 0x33};
  // Parsing takes hex digits in either case, but the text made from an address has capitals.
  EXPECT_EQ(qbIPXAddressText(network, node), "000012AB:00-A0-24-11-22-33");
  // This system has no IPX address to give.
  TqbIPXNetwork local_network{};
  TqbIPXNode local_node{};
  EXPECT_THROW(qbGetLocalIPXAddress(local_network, local_node), EqbWinsockException);
}

TEST(WinsockAccess, IPAddressTexts) {
  uint32_t address = 0;
  ASSERT_TRUE(qbParseIPAddress("127.0.0.1", address));
  // The parsed address is in network byte order, hence htonl on the host-order constant.
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(qbIPAddressText(address), "127.0.0.1");
  // Well-formed, yet refused, because its value is the one that marks a failed parse.
  EXPECT_FALSE(qbParseIPAddress("255.255.255.255", address));  // INADDR_NONE
  EXPECT_FALSE(qbParseIPAddress("a host", address));
  EXPECT_FALSE(qbParseIPAddress("", address));
}

TEST(WinsockAccess, AFailedSocketCallRaisesItsWinsockCodeButAWouldBlockDoesNot) {
  // No socket call is made; errno is set by hand to stand for the failure that the check looks up.
  errno = EWOULDBLOCK;
  EXPECT_NO_THROW(qbCheckSocketResult(kqbSocketError));
  // A result of 0 must not raise even with an error left in errno. The same ECONNRESET then serves
  // the failing call below.
  errno = ECONNRESET;
  EXPECT_NO_THROW(qbCheckSocketResult(0));
  // Caught by hand rather than with EXPECT_THROW, so that the number and text can be compared.
  try {
    qbCheckSocketResult(kqbSocketError);
    ADD_FAILURE() << "no exception";
  } catch (const EqbWinsockException& e) {
    EXPECT_EQ(e.MessageNumber(), 135);
    // The code is shown in hex: $2746 is 10054, the Winsock number for a reset connection, not the
    // errno value.
    EXPECT_EQ(e.Message(), "Winsock communications: Unexpected Winsock error $2746 [" +
                               std::string("The connection was reset by the other side") + "]");
  }
  EXPECT_TRUE(qbLoadWinsock());
  EXPECT_THROW(qbAsyncSelect(0, platform::kNoWindow, qbFdRead), EqbWinsockException);
  // A closed handle closes nothing twice.
  TqbSocketHandle handle(qbCreateSocket(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(handle.Valid());
  handle.Close();
  // Close must mark the handle invalid, since the system may give the same descriptor number to a
  // later socket, which a second close would then hit.
  EXPECT_FALSE(handle.Valid());
  handle.Close();
}

}  // namespace
