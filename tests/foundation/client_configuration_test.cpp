/*
 * Checks the start values of the process-wide client configuration and how a port number is taken
 * out of its 32-bit field; both tests read the shared record as it stands, so code that changed it
 * earlier in the same process would make them fail.
 */
#include "foundation/client_configuration.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientConfiguration, DefaultsOfTheRecordAndTheProcessValues) {
  const TqbClientConfig& config = qbClientConfig;
  EXPECT_EQ(config.last_message_interval, 5000);
  EXPECT_EQ(config.keep_alive_interval, 2500);
  EXPECT_EQ(config.keep_alive_retries, 5);
  EXPECT_EQ(config.tcp_port, 24677);
  EXPECT_EQ(config.udp_server_port, 24677);
  EXPECT_EQ(config.udp_client_port, 24933);
  EXPECT_EQ(config.ipx_server_socket, 24677);
  EXPECT_EQ(config.ipx_client_socket, 24933);
  EXPECT_EQ(config.spx_socket, 25189);
  EXPECT_EQ(config.default_server_name, "");
  EXPECT_EQ(config.user_name, "");
  EXPECT_EQ(config.password, "");
  EXPECT_EQ(config.login_tries, 3);
  EXPECT_EQ(config.default_protocol, TqbProtocolClass::kSingleUser);
  EXPECT_EQ(qbServerDebugLog.load(), 1);
  EXPECT_EQ(qbVersionNumber, 10800);
  EXPECT_EQ(qbVersionNumber / 100, 108);
}

// The port fields hold the number in network byte order in their first two
// bytes: the three defaults are the consecutive ports 25952, 25953, 25954.
TEST(ClientConfiguration, PortFieldsHoldNetworkOrder) {
  // 24677 is 0x6065, so its lowest byte 0x65 and next byte 0x60 swap to 0x6560, which is 25952.
  // The expected values assume a little-endian layout of the field.
  EXPECT_EQ(qbPortNumberOf(qbClientConfig.tcp_port), 25952);
  EXPECT_EQ(qbPortNumberOf(qbClientConfig.udp_client_port), 25953);
  EXPECT_EQ(qbPortNumberOf(qbClientConfig.spx_socket), 25954);
  EXPECT_EQ(qbPortNumberOf(0x0000ABCD), 0xCDAB);
  EXPECT_EQ(qbPortNumberOf(static_cast<int32_t>(0xFFFF0102u)), 0x0201);  // upper bytes unused
}

}  // namespace
