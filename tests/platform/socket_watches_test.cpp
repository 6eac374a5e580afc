// Socket watches of the window messages, and the Winsock codes of socket
// errors. Streams are socket pairs of this process; the network sockets talk
// to 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/socket_errors.h"
#include "platform/ticks.h"
#include "platform/window_messages.h"

namespace {

using platform::Message;
using platform::Window;

constexpr uint32_t kSocketMessage = 0x13F1;
// The events a connected stream can have. Connect and accept are watched separately, by the tests
// that need them.
constexpr uint16_t kAll = platform::kSocketRead | platform::kSocketWrite | platform::kSocketClose;

// A descriptor closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Takes over the new descriptor after closing the one held before.
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) {
      // The watch has to end before the close: the system hands out descriptor numbers again, and
      // a watch left on this number would then apply to an unrelated file.
      platform::UnwatchSocket(fd_);
      ::close(fd_);
    }
    // Makes a second Close do nothing, which the destructor relies on when a test has already
    // closed the end itself.
    fd_ = -1;
  }

 private:
  int fd_;
};

// A connected, non-blocking stream pair of this process.
struct StreamPair {
  Fd a, b;
  StreamPair() {
    int fds[2];
    // Both ends must be non-blocking, since ReadAll and the filling loop below stop only when a
    // call would block.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
};

// The procedure ignores its messages; these tests take them out with Peek and look at them
// directly.
Window MakeWindow() {
  return Window([](const Message&) -> platform::LResult { return 0; });
}

// The next event of |window|, checked to be a watch message of |socket|.
struct Event {
  uint16_t event = 0;
  int32_t error = 0;
};
// Answers false and leaves |out| as it was when no message is there. A wrong message or socket
// fails the test but still fills |out|, so the checks of the caller run on.
bool NextEvent(platform::WindowId window, int socket, Event& out) {
  Message m;
  if (!platform::Peek(window, m)) return false;
  EXPECT_EQ(m.message, kSocketMessage);
  EXPECT_EQ(m.wparam, static_cast<platform::WParam>(socket));
  out.event = platform::SocketEventOf(m.lparam);
  out.error = platform::SocketErrorOf(m.lparam);
  return true;
}

// Stops at the peer's close (0) and when nothing is left (-1), and gives the bytes read so far in
// both cases. On a blocking descriptor it would hang once the data ran out.
size_t ReadAll(int fd) {
  char buffer[4096];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

// Port and address are stored in network byte order. Port 0 asks the system to choose a free one.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket bound to 127.0.0.1 on a port of the system's choosing.
int BoundTcpSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // getsockname takes the room available in |size| and fills in the address with the port that was
  // really given.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(SocketWatches, ReadIsReportedWhileBytesWaitAndCloseOnceAfterThem) {
  Window w = MakeWindow();
  StreamPair pair;
  ASSERT_TRUE(platform::WatchSocket(pair.a.get(), w.id(), kSocketMessage, kAll));
  Event e;
  EXPECT_FALSE(NextEvent(w.id(), pair.a.get(), e));
  // A time-out of 0 only looks and returns at once.
  EXPECT_FALSE(platform::WaitMessage({w.id()}, 0));
  ASSERT_EQ(::write(pair.b.get(), "hello", 5), 5);
  EXPECT_TRUE(platform::WaitMessage({w.id()}, 1000));
  ASSERT_TRUE(NextEvent(w.id(), pair.a.get(), e));
  EXPECT_EQ(e.event, platform::kSocketRead);
  EXPECT_EQ(e.error, 0);
  // Not read: reported again.
  ASSERT_TRUE(NextEvent(w.id(), pair.a.get(), e));
  EXPECT_EQ(e.event, platform::kSocketRead);
  // Reading everything is what ends the reports: they follow the bytes still waiting, not the
  // moment of their arrival.
  EXPECT_EQ(ReadAll(pair.a.get()), 5u);
  EXPECT_FALSE(NextEvent(w.id(), pair.a.get(), e));
  // Bytes, then the peer's close: the bytes first, the close once after them.
  ASSERT_EQ(::write(pair.b.get(), "abc", 3), 3);
  // The close is already pending while "abc" is unread, so the next event shows which of the two
  // is reported first.
  pair.b.Close();
  ASSERT_TRUE(NextEvent(w.id(), pair.a.get(), e));
  EXPECT_EQ(e.event, platform::kSocketRead);
  EXPECT_EQ(ReadAll(pair.a.get()), 3u);
  ASSERT_TRUE(NextEvent(w.id(), pair.a.get(), e));
  EXPECT_EQ(e.event, platform::kSocketClose);
  EXPECT_EQ(e.error, 0);
  EXPECT_FALSE(NextEvent(w.id(), pair.a.get(), e));
  // The ended socket is no longer looked at: a wait runs to its time-out.
  platform::TestClock clock;
  // A closed peer makes a socket ready at every poll. If it were still polled, the wait would
  // return early and the clock would not reach 1500.
  EXPECT_FALSE(platform::WaitMessage({w.id()}, 500));
  EXPECT_EQ(clock.Now(), 1500u);
}

TEST(SocketWatches, WriteIsReportedOnceAfterAWouldBlockWhenTheSocketTakesDataAgain) {
  Window w = MakeWindow();
  StreamPair pair;
  ASSERT_TRUE(platform::WatchSocket(pair.a.get(), w.id(), kSocketMessage, kAll));
  Event e;
  EXPECT_FALSE(NextEvent(w.id(), pair.a.get(), e));  // writable, but nothing blocked
  std::vector<char> block(4096, 'x');
  // Fills the buffers until a send fails. MSG_NOSIGNAL keeps a broken pipe from ending the process
  // with a signal.
  while (::send(pair.a.get(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
  }
  // errno is checked directly after the failed send, before another call can change it.
  ASSERT_EQ(errno, EAGAIN);
  // The watch learns of the blocked send only through this call; without it a writable socket
  // stays silent, as checked above. The buffers are still full here, so no event is due until the
  // other end is drained.
  platform::SocketWouldBlock(pair.a.get());
  EXPECT_FALSE(NextEvent(w.id(), pair.a.get(), e));
  ReadAll(pair.b.get());
  ASSERT_TRUE(platform::WaitMessage({w.id()}, 1000));
  ASSERT_TRUE(NextEvent(w.id(), pair.a.get(), e));
  EXPECT_EQ(e.event, platform::kSocketWrite);
  EXPECT_FALSE(NextEvent(w.id(), pair.a.get(), e));
}

TEST(SocketWatches, AWaitWithoutTimeOutWakesForBytesFromAnotherThread) {
  Window w = MakeWindow();
  StreamPair pair;
  ASSERT_TRUE(platform::WatchSocket(pair.a.get(), w.id(), kSocketMessage, kAll));
  // The byte may be written before or after the wait begins, and the wait has to return either
  // way.
  std::thread writer([&] { EXPECT_EQ(::write(pair.b.get(), "z", 1), 1); });
  EXPECT_TRUE(platform::WaitMessage({w.id()}, platform::kWaitForever));
  // The thread uses |pair| by reference, so it must end before |pair| does.
  writer.join();
  Event e;
  ASSERT_TRUE(NextEvent(w.id(), pair.a.get(), e));
  EXPECT_EQ(e.event, platform::kSocketRead);
}

TEST(SocketWatches, ConnectEndsOnceWithItsResultAndAcceptWhileAConnectionWaits) {
  Window w = MakeWindow();
  // Refused: a bound port that nobody listens on.
  uint16_t closed_port = 0;
  // Keeping the socket bound but not listening holds the port, so no other program can start to
  // listen there and the connection is refused.
  Fd bound(BoundTcpSocket(closed_port));
  Fd refused(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(
      platform::WatchSocket(refused.get(), w.id(), kSocketMessage, platform::kSocketConnect));
  sockaddr_in to = Loopback(closed_port);
  const int r = ::connect(refused.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The refusal may come at once or only after EINPROGRESS; in both cases the result must still
  // arrive as a connect event.
  ASSERT_TRUE(r == -1 && (errno == EINPROGRESS || errno == ECONNREFUSED));
  Event e;
  ASSERT_TRUE(platform::WaitMessage({w.id()}, 5000));
  ASSERT_TRUE(NextEvent(w.id(), refused.get(), e));
  EXPECT_EQ(e.event, platform::kSocketConnect);
  EXPECT_EQ(e.error, platform::kWsaConnectionRefused);
  // The result of a connection attempt is delivered once, though the failed socket stays open and
  // watched.
  EXPECT_FALSE(NextEvent(w.id(), refused.get(), e));
  // Accepted: the listener reports the waiting connection until it is taken.
  uint16_t port = 0;
  Fd listener(BoundTcpSocket(port));
  ASSERT_EQ(::listen(listener.get(), 5), 0);
  ASSERT_TRUE(
      platform::WatchSocket(listener.get(), w.id(), kSocketMessage, platform::kSocketAccept));
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(
      platform::WatchSocket(client.get(), w.id(), kSocketMessage, platform::kSocketConnect));
  to = Loopback(port);
  ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool connected = false, accepted = false;
  // Connect and accept may arrive in either order, so each message is sorted by its event. Twenty
  // waits of at most 1000 each keep a missing event from looping forever.
  for (int round = 0; round < 20 && !(connected && accepted); ++round) {
    if (!platform::WaitMessage({w.id()}, 1000)) continue;
    Message m;
    ASSERT_TRUE(platform::Peek(w.id(), m));
    const uint16_t event = platform::SocketEventOf(m.lparam);
    if (event == platform::kSocketConnect) {
      EXPECT_FALSE(connected);  // once
      EXPECT_EQ(static_cast<int>(m.wparam), client.get());
      EXPECT_EQ(platform::SocketErrorOf(m.lparam), 0);
      connected = true;
    } else {
      ASSERT_EQ(event, platform::kSocketAccept);
      EXPECT_EQ(static_cast<int>(m.wparam), listener.get());
      // Accepting takes the connection off the queue, which ends the accept reports. The accepted
      // socket closes at the end of this block, but the client is watched for connect only, so
      // that close brings no message.
      Fd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      EXPECT_GE(taken.get(), 0);
      accepted = true;
    }
  }
  EXPECT_TRUE(connected);
  EXPECT_TRUE(accepted);
  Message m;
  // Both watches are still in place, so silence here means that connect was not repeated and no
  // connection is waiting.
  EXPECT_FALSE(platform::Peek(w.id(), m));
}

TEST(SocketWatches, ADatagramIsReportedUntilItIsRead) {
  Window w = MakeWindow();
  Fd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(0);
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&address), &size);
  ASSERT_TRUE(platform::WatchSocket(receiver.get(), w.id(), kSocketMessage, platform::kSocketRead));
  Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Sent over loopback to the port that getsockname reported, with the address length it returned.
  ASSERT_EQ(::sendto(sender.get(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&address), size), 4);
  ASSERT_TRUE(platform::WaitMessage({w.id()}, 1000));
  Event e;
  ASSERT_TRUE(NextEvent(w.id(), receiver.get(), e));
  EXPECT_EQ(e.event, platform::kSocketRead);
  char buffer[16];
  EXPECT_EQ(::recv(receiver.get(), buffer, sizeof buffer, 0), 4);
  EXPECT_FALSE(NextEvent(w.id(), receiver.get(), e));
}

// The procedure notes the socket of each message, so |seen| holds the order in which the watches
// were served.
TEST(SocketWatches, TheGeneralLoopDeliversEventsToTheProcedureFairly) {
  std::vector<int> seen;
  Window w([&](const Message& m) -> platform::LResult {
    if (m.message == kSocketMessage) seen.push_back(static_cast<int>(m.wparam));
    return 0;
  });
  StreamPair first, second;
  ASSERT_TRUE(platform::WatchSocket(first.a.get(), w.id(), kSocketMessage, kAll));
  ASSERT_TRUE(platform::WatchSocket(second.a.get(), w.id(), kSocketMessage, kAll));
  ASSERT_EQ(::write(first.b.get(), "1", 1), 1);
  ASSERT_EQ(::write(second.b.get(), "2", 1), 1);
  // Neither byte is ever read, so both sockets stay ready. With more than one event per watch in a
  // call, this loop would have no end.
  EXPECT_EQ(platform::ProcessMessages(), 2);  // one event of each watch
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  // Peek serves the watch served longest ago first.
  Message m;
  ASSERT_TRUE(platform::Peek(w.id(), m));
  // seen[0] was served before seen[1], so it is now the one waiting longest. Serving it puts it
  // last, and the next Peek gives seen[1].
  EXPECT_EQ(static_cast<int>(m.wparam), seen[0]);
  ASSERT_TRUE(platform::Peek(w.id(), m));
  EXPECT_EQ(static_cast<int>(m.wparam), seen[1]);
}

TEST(SocketWatches, AWatchEndsWithItsWindowOrWhenEndedAndIsRefusedForOthers) {
  StreamPair pair;
  // This byte stays unread through the whole test, so a live watch would have an event at every
  // look. No event therefore means that the watch has ended.
  ASSERT_EQ(::write(pair.b.get(), "x", 1), 1);
  Event e;
  {
    Window w = MakeWindow();
    ASSERT_TRUE(platform::WatchSocket(pair.a.get(), w.id(), kSocketMessage, kAll));
    ASSERT_TRUE(NextEvent(w.id(), pair.a.get(), e));
    platform::UnwatchSocket(pair.a.get());
    EXPECT_FALSE(NextEvent(w.id(), pair.a.get(), e));
    ASSERT_TRUE(platform::WatchSocket(pair.a.get(), w.id(), kSocketMessage, kAll));
    // An event mask of 0 counts as success although no watch remains.
    ASSERT_TRUE(platform::WatchSocket(pair.a.get(), w.id(), kSocketMessage, 0));  // 0 ends it too
    EXPECT_FALSE(NextEvent(w.id(), pair.a.get(), e));
    // Left in place on purpose, so that the end of the window has to remove it.
    ASSERT_TRUE(platform::WatchSocket(pair.a.get(), w.id(), kSocketMessage, kAll));
  }
  // The window has gone, and its watch with it: a new window does not get it.
  Window other = MakeWindow();
  EXPECT_FALSE(NextEvent(other.id(), pair.a.get(), e));
  EXPECT_EQ(platform::ProcessMessages(), 0);
  // Not a socket; a window of another thread.
  Fd not_socket(::eventfd(0, EFD_CLOEXEC));
  // The descriptor is open and valid, so it is refused for its kind alone.
  EXPECT_FALSE(platform::WatchSocket(not_socket.get(), other.id(), kSocketMessage, kAll));
  // 0 stands for "not published yet"; the loop below spins until the other thread has stored the
  // id of its window.
  std::atomic<platform::WindowId> foreign{0};
  std::atomic<bool> done{false};
  // The thread keeps its window alive until |done| is set, so the refusal is due to the foreign
  // thread and not to a window that has gone.
  std::thread owner([&] {
    Window w = MakeWindow();
    foreign = w.id();
    while (!done) std::this_thread::yield();
  });
  while (foreign == 0) std::this_thread::yield();
  EXPECT_FALSE(platform::WatchSocket(pair.a.get(), foreign, kSocketMessage, kAll));
  // Has to come before the join, or the owner would spin forever and the join would not return.
  done = true;
  owner.join();
}

TEST(SocketErrors, ErrnoValuesBecomeWinsockCodes) {
  // Two errno values may share one code: EAGAIN and EINPROGRESS both mean that the call would have
  // blocked. A value without a counterpart, such as EDOM, comes back unchanged, and 0 stays 0.
  const struct {
    int errno_value;
    int32_t winsock;
  } kCases[] = {
      {0, 0},
      {EAGAIN, platform::kWsaWouldBlock},
      {EINPROGRESS, platform::kWsaWouldBlock},
      {ECONNREFUSED, platform::kWsaConnectionRefused},
      {ECONNRESET, platform::kWsaConnectionReset},
      {EAFNOSUPPORT, platform::kWsaFamilyNotSupported},
      {EPIPE, 10058},
      {EADDRINUSE, 10048},
      {EDOM, EDOM},  // no counterpart: kept
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::WinsockErrorOf(c.errno_value), c.winsock) << c.errno_value;
  }
}

}  // namespace
