/*
 * Checks that the string tables are found by name without regard to case, and that a
 * ScopedResource puts its own bytes in front of a name until it goes out of scope.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes at most four bytes, so a shorter resource gives a shorter string and not a read past its
// end.
std::string Head(std::span<const unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.begin() + std::min<size_t>(4, bytes.size()));
}

TEST(Resources, EveryStringTableIsEmbedded) {
  for (const char* name : {"SRMGR_STRINGS", "QB_GENERAL_STRINGS", "QB_NETBIOS_ERROR_STRINGS",
                           "QB_WINSOCK_ERROR_STRINGS", "QB_SERVER_STRINGS", "QB_CLIENT_STRINGS",
                           "QB_BDE_ERROR_STRINGS"}) {
    auto found = platform::FindResource(name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ(Head(*found), "STR0") << name;
  }
  EXPECT_TRUE(platform::FindResource("qb_General_Strings").has_value());
  EXPECT_FALSE(platform::FindResource("QB_GENERAL_STRING").has_value());
  EXPECT_FALSE(platform::FindResource("").has_value());
}

TEST(Resources, InstalledResourceHidesAndThenRestores) {
  auto embedded = platform::FindResource("SRMGR_STRINGS");
  ASSERT_TRUE(embedded.has_value());
  {
    platform::ScopedResource outer("SRMGR_STRINGS", {'A', 'B', 'C', 'D', 'E'});
    {
      // The newest installation wins, even under another spelling of the name; when it ends, the
      // five bytes of the outer one show again.
      platform::ScopedResource inner("srmgr_strings", {'W', 'X', 'Y', 'Z'});
      EXPECT_EQ(Head(*platform::FindResource("SRMGR_STRINGS")), "WXYZ");
    }
    auto outer_found = platform::FindResource("SRMGR_STRINGS");
    EXPECT_EQ(outer_found->size(), 5u);
    EXPECT_EQ(Head(*outer_found), "ABCD");
  }
  auto again = platform::FindResource("SRMGR_STRINGS");
  // Equal addresses show that the lookup is back at the embedded bytes themselves, not at a copy
  // of them.
  EXPECT_EQ(again->data(), embedded->data());
}

}  // namespace
