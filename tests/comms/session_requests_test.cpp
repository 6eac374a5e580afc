/*
 * Sends the session requests as an attached client and compares each reply with what the engine
 * says about who owns the session. The fixture attaches a client and opens its database before
 * each test, so a default session already exists when the first request goes out. Session ids
 * taken from one reply feed the next request, which makes the order of steps part of each test.
 */
#include "comms/session_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comms/request_codes.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {
namespace {

class SessionRequestsTest : public TableRequestsFixture {
 protected:
  Reply BySession(uint32_t client, uint32_t code, uint32_t session) {
    return h_.Request(client, code, RequestBuilder().Id(kqbSessionId, session));
  }
};

TEST_F(SessionRequestsTest, SessionsAreAddedMadeCurrentAndClosed) {
  const Reply first = h_.Request(client_, qbrqSessionGetCurrent);
  ASSERT_EQ(first.error, kqbResSuccess);
  const uint32_t default_session = ReplyU32(first);
  EXPECT_EQ(h_.face().ClientOfObject(default_session), Engine(client_));

  const Reply added = h_.Request(client_, qbrqSessionAdd);
  ASSERT_EQ(added.error, kqbResSuccess);
  const uint32_t session = ReplyU32(added);
  EXPECT_NE(session, default_session);
  EXPECT_EQ(h_.face().ClientOfObject(session), Engine(client_));
  // Adding a session does not switch to it: the default one stays current until a set-current
  // request names the new id.
  EXPECT_EQ(ReplyU32(h_.Request(client_, qbrqSessionGetCurrent)), default_session);

  const Reply set = BySession(client_, qbrqSessionSetCurrent, session);
  EXPECT_EQ(set.error, kqbResSuccess);
  EXPECT_TRUE(set.data.empty());
  EXPECT_EQ(ReplyU32(h_.Request(client_, qbrqSessionGetCurrent)), session);

  // Another client can neither choose nor close it.
  const uint32_t other = h_.Attach("other");
  EXPECT_EQ(BySession(other, qbrqSessionSetCurrent, session).error, kqbResInvalidHandle);
  EXPECT_EQ(BySession(other, qbrqSessionClose, session).error, kqbResInvalidHandle);
  EXPECT_EQ(h_.face().ClientOfObject(session), Engine(client_));

  // The default session can go because ownership, not age, decides. Its id is dead afterwards, so
  // the same close sent again gets an invalid handle, as does id 0.
  EXPECT_EQ(BySession(client_, qbrqSessionClose, default_session).error, kqbResSuccess);
  EXPECT_FALSE(h_.face().ClientOfObject(default_session).has_value());
  EXPECT_EQ(BySession(client_, qbrqSessionClose, default_session).error, kqbResInvalidHandle);
  EXPECT_EQ(BySession(client_, qbrqSessionSetCurrent, 0).error, kqbResInvalidHandle);
}

TEST_F(SessionRequestsTest, TracesOfTheSessionRequests) {
  const std::string id = std::to_string(client_);
  h_.SetTrace(true);
  const uint32_t session = ReplyU32(h_.Request(client_, qbrqSessionAdd));
  const std::string s = std::to_string(session);
  BySession(client_, qbrqSessionSetCurrent, session);
  // Carries no session id; the id in its trace is the answer, which equals the one set current
  // just before.
  h_.Request(client_, qbrqSessionGetCurrent);
  BySession(client_, qbrqSessionClose, session);
  EXPECT_EQ(h_.folder().LogLines(),
            (std::vector<std::string>{
                "SessionAdd", "  ClientID " + id, "  Session  " + s, "  *ERROR*  0",
                "SessionSetCurrent", "  ClientID " + id, "  Session  " + s, "  *ERROR*  0",
                "SessionGetCurrent", "  ClientID " + id, "  Session  " + s, "  *ERROR*  0",
                "SessionClose", "  ClientID " + id, "  Session  " + s, "  *ERROR*  0"}));
}

}  // namespace
}  // namespace qbtest
