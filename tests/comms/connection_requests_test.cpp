/*
 * Runs the attach, secure-check and detach requests against an in-process server and examines the
 * replies, the server's record of its clients and the trace lines. An attach reply carries a key
 * code from which the client derives the key stream for its later messages, so the tests follow
 * that value from the reply, through the password hash, to a scrambled message the server accepts
 * or drops. Further tests cover refused attaches, the ways a client can leave and the log text.
 * Requests go out through the harness, which also serves the notify window; a test that calls the
 * transport directly has to pump that window itself before it looks at the result.
 */
#include "comms/connection_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comms/request_codes.h"
#include "comms/scrambling.h"
#include "foundation/client_configuration.h"
#include "foundation/elf_hash.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

// Builds the data that both attach requests take. The builder starts with zero bytes, so whatever
// the two names leave unused stays zero, and a name longer than its field is cut.
Bytes AttachData(std::string_view client_name, std::string_view user) {
  return RequestBuilder(kqbAttachRequestSize)
      .ShortStr(kqbAttachClientName, kqbAttachNameWidth, client_name)
      .ShortStr(kqbAttachUserName, kqbAttachNameWidth, user)
      .bytes();
}

class ConnectionRequestsTest : public testing::Test {
 protected:
  // A secure server whose user "ann" has the password "secret".
  void MakeSecure() {
    // The configuration is changed in place on the running engine, so this has to come before the
    // attach that is meant to see it. The user is stored with the hash of the password, not its
    // text.
    TqbServerConfiguration& config = h_.engine().Configuration();
    config.GeneralInfo().secure = true;
    ASSERT_TRUE(config.AddUser("ann", "Lee", "Ann", qbHashShortStr("secret"), 0x1F));
  }
  // The key a client derives from an attach reply and its password.
  static TqbKeyStream ClientKey(const TqbAttachReply& reply, std::string_view password) {
    // On a secure server the key code is the seed XOR the password hash, and XOR with the same
    // hash gives the seed back. With seed 0xF0 and hash 0x3C the code is 0xCC, and 0xCC XOR 0x3C
    // is 0xF0 again. Another hash yields another seed and so a key stream the server does not
    // share. On an open server the code is the seed itself.
    const uint32_t seed = reply.key_code ^ (reply.secure != 0 ? qbHashShortStr(password) : 0);
    TqbKeyStream key;
    qbMakeKeyStream(seed, key);
    return key;
  }

  // GoogleTest constructs a new fixture for each test, so a server made secure in one test is open
  // again in the next.
  ServerHarness h_;
};

TEST_F(ConnectionRequestsTest, AttachOnAnOpenServerAnswersTheSeed) {
  const uint32_t c = h_.Connect();
  // No user "whoever" has been added; an open server attaches the client all the same, whereas a
  // secure one refuses an unknown name.
  Reply reply = h_.Request(c, qbrqAttachServer2, AttachData("tester", "whoever"));
  EXPECT_EQ(reply.code, qbrqAttachServer2);
  EXPECT_EQ(reply.client_id, c);
  EXPECT_EQ(reply.error, kqbResSuccess);
  ASSERT_EQ(reply.data.size(), 25u);
  TqbAttachReply attach;
  ASSERT_TRUE(qbLoadAttachReply(reply.data, attach));
  EXPECT_EQ(attach.client_id, c);
  EXPECT_EQ(attach.version, qbVersionNumber);
  EXPECT_EQ(attach.key_code, h_.comms().KeySeed());
  EXPECT_EQ(attach.last_message_interval, qbClientConfig.last_message_interval);
  EXPECT_EQ(attach.keep_alive_interval, qbClientConfig.keep_alive_interval);
  EXPECT_EQ(attach.keep_alive_retries, qbClientConfig.keep_alive_retries);
  EXPECT_EQ(attach.secure, 0);
  EXPECT_TRUE(h_.face().IsAttached(static_cast<int32_t>(c)));

  // The older request gets a 13-byte reply without the three keep-alive values, so only the shared
  // fields are compared here.
  const uint32_t d = h_.Connect();
  reply = h_.Request(d, qbrqAttachServer, AttachData("first", ""));
  ASSERT_EQ(reply.data.size(), 13u);
  ASSERT_TRUE(qbLoadShortAttachReply(reply.data, attach));
  EXPECT_EQ(attach.client_id, d);
  EXPECT_EQ(attach.version, qbVersionNumber);
  EXPECT_EQ(attach.key_code, h_.comms().KeySeed());
  EXPECT_EQ(attach.secure, 0);
  // The scrambled channel works with the seed as it stands.
  EXPECT_EQ(h_.Request(d, qbrqCheckSecureComms).error, kqbResSuccess);
}

TEST_F(ConnectionRequestsTest, AttachOnASecureServerAnswersSeedXorHash) {
  MakeSecure();
  const uint32_t expected = h_.comms().KeySeed() ^ qbHashShortStr("secret");
  for (uint32_t code : {qbrqAttachServer2, qbrqAttachServer}) {
    const uint32_t c = h_.Connect();
    // The user was added as "ann"; the attach succeeding with "ANN" shows that the lookup ignores
    // case.
    const Reply reply = h_.Request(c, code, AttachData("tester", "ANN"));
    ASSERT_EQ(reply.error, kqbResSuccess);
    TqbAttachReply attach;
    if (code == qbrqAttachServer2) {
      ASSERT_EQ(reply.data.size(), 25u);
      ASSERT_TRUE(qbLoadAttachReply(reply.data, attach));
    } else {
      ASSERT_EQ(reply.data.size(), 13u);
      ASSERT_TRUE(qbLoadShortAttachReply(reply.data, attach));
    }
    EXPECT_EQ(attach.key_code, expected);
    EXPECT_EQ(attach.secure, 1);
  }
}

TEST_F(ConnectionRequestsTest, OnlyTheRightPasswordGivesAKeyTheServerAccepts) {
  MakeSecure();
  struct Case {
    const char* password;
    bool accepted;
  };
  // Each case takes a connection of its own, because the wrong password costs the client its
  // connection.
  for (const Case& k : {Case{"secret", true}, Case{"guess", false}}) {
    SCOPED_TRACE(k.password);
    const uint32_t c = h_.Connect();
    TqbAttachReply attach;
    ASSERT_TRUE(
        qbLoadAttachReply(h_.Request(c, qbrqAttachServer2, AttachData("t", "ann")).data, attach));
    // Delivered by hand because the harness's own send scrambles with the server's key and would
    // succeed whatever the password. The request has no data, so its first packet is the whole
    // message.
    const bool kept = h_.protocol().Deliver(c, RequestPackets(qbrqCheckSecureComms, c, {})[0],
                                            ClientKey(attach, k.password));
    h_.Pump();
    EXPECT_EQ(kept, k.accepted);
    const std::vector<Reply> replies = h_.TakeReplies(c);
    if (k.accepted) {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].error, kqbResSuccess);
      EXPECT_TRUE(h_.face().IsAttached(static_cast<int32_t>(c)));
    } else {
      // Hung up: the detach notice has freed the client; nothing answered.
      EXPECT_TRUE(replies.empty());
      EXPECT_EQ(h_.protocol().FindConnection(c), nullptr);
      EXPECT_FALSE(h_.face().IsAttached(static_cast<int32_t>(c)));
    }
  }
}

TEST_F(ConnectionRequestsTest, RefusedAttachesAnswerOnlyTheirError) {
  MakeSecure();
  const uint32_t c = h_.Connect();
  // Refusing the user leaves the connection up, which is why the next attach can use the same one.
  Reply reply = h_.Request(c, qbrqAttachServer2, AttachData("tester", "bob"));
  EXPECT_EQ(reply.error, kqbResUnknownUser);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_FALSE(h_.face().IsAttached(static_cast<int32_t>(c)));
  // A second attach of the same connection keeps the first client.
  ASSERT_EQ(h_.Request(c, qbrqAttachServer2, AttachData("tester", "ann")).error, kqbResSuccess);
  // The second attach uses the other request code, so the refusal does not depend on repeating the
  // same one.
  reply = h_.Request(c, qbrqAttachServer, AttachData("again", "ann"));
  EXPECT_EQ(reply.error, kqbResInvalidHandle);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_TRUE(h_.face().IsAttached(static_cast<int32_t>(c)));
}

TEST_F(ConnectionRequestsTest, DetachFreesTheClientsStateAndTheNoticeNeverReplies) {
  struct Case {
    const char* what;
    uint32_t code;  // 0: the connection drops
    size_t replies;
  };
  for (const Case& k :
       {Case{"detach", qbrqDetachServer, 1}, Case{"just in case", qbrqDetachServerJustInCase, 0},
        Case{"connection lost", 0, 0}}) {
    SCOPED_TRACE(k.what);
    const uint32_t c = h_.Attach();
    uint32_t db = 0;
    // Gives the client an object on the server, so that the checks below can tell whether leaving
    // also released what it owned.
    ASSERT_EQ(h_.engine().DatabaseOpenNoAlias(static_cast<int32_t>(c), h_.folder().path().string(),
                                              kqbOpenReadWrite, kqbShareShared, db),
              kqbResSuccess);
    if (k.code != 0) {
      h_.Send(c, k.code);
    } else {
      // The hang-up only raises the connection-lost event; the client is freed when the notify
      // window is served, hence the pump before any check.
      h_.protocol().HangUp(c);
      h_.Pump();
    }
    const std::vector<Reply> replies = h_.TakeReplies(c);
    ASSERT_EQ(replies.size(), k.replies);
    if (k.replies == 1) {
      EXPECT_EQ(replies[0].code, qbrqDetachServer);
      EXPECT_EQ(replies[0].error, kqbResSuccess);
      EXPECT_TRUE(replies[0].data.empty());
    }
    EXPECT_FALSE(h_.face().IsAttached(static_cast<int32_t>(c)));
    EXPECT_FALSE(h_.face().ClientOfObject(db).has_value());
    EXPECT_TRUE(h_.comms().RequestQueue().IsEmpty());
  }
}

// ---- Traces --------------------------------------------------------------------------------

TEST_F(ConnectionRequestsTest, TracesOfTheConnectionRequests) {
  const uint32_t c = h_.Connect();
  const std::string id = std::to_string(c);
  h_.SetTrace(true);
  const Reply reply = h_.Request(c, qbrqAttachServer2, AttachData("Desk", "ann"));
  // The trace prints the code as a signed number, so a seed of 0xFFFFFFFE would appear as -2; the
  // cast makes the expected text agree.
  const std::string code = std::to_string(static_cast<int32_t>(h_.comms().KeySeed()));
  EXPECT_EQ(h_.folder().LogLines(),
            (std::vector<std::string>{
                "AttachServer - 2nd version", "  ClientID      " + id, "  Name         [Desk]",
                "  UserID       [ann]", "  ClientID      " + id, "  VersionNumber 10800",
                "  Code          " + code, "  IsSecure      0", "  LastMsgIntvl  5000",
                "  KAIntvl       2500", "  KARetries     5", "  *ERROR*  0"}));

  // Switching the trace on again empties the log, so each comparison sees only the lines of its
  // own step.
  h_.SetTrace(true);
  const uint32_t d = h_.Connect();
  const std::string d_id = std::to_string(d);
  h_.Request(d, qbrqAttachServer, AttachData("Desk", ""));
  EXPECT_EQ(
      h_.folder().LogLines(),
      (std::vector<std::string>{"AttachServer", "  ClientID " + d_id, "  Name     [Desk]",
                                "  UserID   []", "  ClientID " + d_id, "  VersionNumber 10800",
                                "  Code " + code, "  IsSecure 0", "  *ERROR*  0"}));

  h_.SetTrace(true);
  h_.Request(c, qbrqCheckSecureComms);
  h_.Request(c, qbrqDetachServer);
  // Sent without expecting an answer, since the harness's request call fails unless exactly one
  // reply arrives.
  h_.Send(d, qbrqDetachServerJustInCase);
  EXPECT_EQ(h_.folder().LogLines(),
            (std::vector<std::string>{"CheckSecureComms", "  ClientID " + id, "  *ERROR*  0",
                                      "DetachServer", "  ClientID " + id, "  *ERROR*  0",
                                      "DetachServer - just in case", "  ClientID " + d_id,
                                      "  *ERROR*  0"}));

  // A refusal at the gate, and a malformed attach (its name's length byte
  // is 40): the trace ends with the code.
  h_.SetTrace(true);
  // This client detached in the step before, so the same request that succeeded there is now
  // refused with 2706, and that refusal is still traced and answered.
  h_.Request(c, qbrqCheckSecureComms);
  const uint32_t e = h_.Connect();
  h_.Request(e, qbrqAttachServer, RequestBuilder(64).Byte(0, 40).bytes());
  const std::string e_id = std::to_string(e);
  EXPECT_EQ(h_.folder().LogLines(),
            (std::vector<std::string>{"CheckSecureComms", "  ClientID " + id, "  *ERROR*  2706",
                                      "AttachServer", "  ClientID " + e_id, "  Name     []",
                                      "  UserID   []", "  *ERROR*  2702"}));
  EXPECT_EQ(reply.error, kqbResSuccess);
}

}  // namespace
}  // namespace qbtest
