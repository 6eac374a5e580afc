// Window messages and timers over one registry, per-thread queues and an
// eventfd per thread; socket watches over poll(2).
//
// One mutex guards every window, timer, queue and socket watch of the
// process. Procedures and timer events are called with the mutex released,
// through copies of their shared pointers, so a procedure may destroy its own
// window and an event its own timer. A watch's readiness is looked at under
// the mutex with polls that do not wait.
//
// Two answers come without the mutex, since a client and its server in one
// thread trade a few of them per request: a Send to a window the thread
// sent to before, from a per-thread cache that a count of destroyed windows
// checks (SendCache), and a Peek that finds nothing, from summaries kept
// beside the lists (the windows a thread's queue may hold messages for, the
// number of socket watches, the number of enabled bound timers).
#include "platform/window_messages.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/socket_errors.h"
#include "platform/ticks.h"

namespace platform {
namespace {

// The queue and wake-up descriptor of one thread.
struct ThreadQueue {
  int wake_fd = -1;
  // The descriptor has been written since it was last drained, so it is
  // readable and a further wake need not write it again.
  bool signalled = false;
  std::deque<Message> posted;
  // A bit (PostedBit) for each window that may have a message in |posted|:
  // set by every post, cleared when the list empties or is walked whole.
  // Changed under the mutex; read without it by a Peek that finds nothing.
  std::atomic<uint64_t> posted_windows{0};
  ~ThreadQueue() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

struct WindowRec {
  std::shared_ptr<ThreadQueue> owner;
  std::shared_ptr<WindowProcedure> procedure;
};

struct TimerRec {
  WindowId window = kNoWindow;
  std::weak_ptr<ThreadQueue> owner;
  uint32_t interval = 1000;
  uint32_t due = 0;
  bool enabled = false;
  bool running = false;
  std::shared_ptr<std::function<void()>> event;
};

// The watch of one socket. The one-time events are made once: their result
// waits in connect_result / close_result until a look takes it.
struct SocketWatch {
  WindowId window = kNoWindow;
  std::shared_ptr<ThreadQueue> owner;
  uint32_t message = 0;
  uint16_t events = 0;
  bool stream = true;         // not a datagram socket
  bool connect_done = false;  // the connect's end has been seen
  bool ended = false;         // the stream's end has been seen
  bool write_armed = false;   // a send would have blocked
  std::optional<int32_t> connect_result;
  std::optional<int32_t> close_result;
  uint64_t served = 0;        // when it was last reported
};

struct Registry {
  std::mutex mutex;
  std::map<WindowId, WindowRec> windows;  // ids rise, so this is creation order
  std::map<uint32_t, TimerRec> timers;
  std::map<int, SocketWatch> watches;     // by socket
  uint64_t next_window = 1;
  uint64_t next_timer = 1;
  uint64_t serve_clock = 0;
  // Timers that are enabled and bound to a window: while there is none, a
  // Peek that finds no posted message and no socket event looks at no timer.
  std::atomic<size_t> enabled_bound_timers{0};
  // watches.size(), kept beside the map so that a Peek that finds nothing
  // need not take the mutex (changed under the mutex after each change).
  std::atomic<size_t> watch_count{0};
  // Windows destroyed so far (changed under the mutex, read without it by
  // Send's cache): while it stays the same, a window seen alive is alive.
  std::atomic<uint64_t> windows_destroyed{0};
};

// Never destroyed: threads may end after static destruction has begun.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// The bit of |window| in a ThreadQueue's posted_windows.
uint64_t PostedBit(WindowId window) { return uint64_t{1} << (window % 64); }

// posted_windows := the bits of the windows of |queue|'s posted messages.
// Caller holds the mutex.
void NotePostedWindows(ThreadQueue& queue) {
  uint64_t bits = 0;
  for (const Message& m : queue.posted) bits |= PostedBit(m.window);
  queue.posted_windows.store(bits, std::memory_order_release);
}

// watch_count := the number of watches. Caller holds the mutex and calls it
// after every change of the map.
void NoteWatches(Registry& r) { r.watch_count.store(r.watches.size(), std::memory_order_release); }

// Makes the eventfd of a thread readable; no system call when it is
// readable already (written since its last drain). Caller holds the mutex.
void Wake(ThreadQueue& queue) {
  if (queue.signalled) return;
  queue.signalled = true;
  const uint64_t one = 1;
  // A full counter (never in practice) is readable already.
  [[maybe_unused]] ssize_t n = ::write(queue.wake_fd, &one, sizeof one);
}

// Empties the calling thread's wake-up counter. Caller holds the mutex, so
// that a post that follows finds the mark cleared and writes again.
void DrainWake(ThreadQueue& queue) {
  if (!queue.signalled) return;
  queue.signalled = false;
  uint64_t value = 0;
  while (::read(queue.wake_fd, &value, sizeof value) > 0) {
  }
}

std::atomic<WakeDescriptorOpener> g_wake_opener{nullptr};

// The calling thread's queue, made on first use; dropped when the thread
// ends, taking the thread's windows with it.
class ThreadSlot {
 public:
  ~ThreadSlot() {
    if (!queue_) return;
    std::vector<WindowRec> gone;  // released after the mutex
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.windows.begin(); it != r.windows.end();) {
      if (it->second.owner == queue_) {
        gone.push_back(std::move(it->second));
        it = r.windows.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(r.watches, [this](const auto& entry) { return entry.second.owner == queue_; });
    NoteWatches(r);
    queue_->posted.clear();
    NotePostedWindows(*queue_);
    if (!gone.empty()) r.windows_destroyed.fetch_add(1, std::memory_order_release);
  }

  // Null when the eventfd cannot be opened. Caller holds the mutex.
  const std::shared_ptr<ThreadQueue>& Get() {
    if (!queue_) {
      WakeDescriptorOpener opener = g_wake_opener.load(std::memory_order_acquire);
      const int fd = opener != nullptr ? opener() : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (fd >= 0) {
        queue_ = std::make_shared<ThreadQueue>();
        queue_->wake_fd = fd;
      }
    }
    return queue_;
  }
  // The queue when it exists; never makes one.
  ThreadQueue* Peek() const { return queue_.get(); }

 private:
  std::shared_ptr<ThreadQueue> queue_;
};

thread_local ThreadSlot t_slot;

// The procedures of the windows this thread sent to last, so that a send to
// one of them takes no lock and no registry look-up. An entry is filled
// only for a window of this thread that is alive at that moment, together
// with the count of destroyed windows then: while the count is unchanged
// the window is still alive (ids are never reused), so a window that has
// gone misses and answers 0 through the registry as before, and a window
// of another thread is never in this thread's cache. An entry holds a
// reference to its procedure, dropped at the first send after any window
// has gone.
class SendCache {
 public:
  // The procedure of |window| when the cache may answer for it (no window
  // has gone since it was remembered); null otherwise. |destroyed| is the
  // registry's count now; a change of it drops every entry.
  std::shared_ptr<WindowProcedure> Find(WindowId window, uint64_t destroyed) {
    if (destroyed != seen_destroyed_) {
      seen_destroyed_ = destroyed;
      for (Entry& entry : entries_) entry = Entry{};
      return nullptr;
    }
    for (const Entry& entry : entries_) {
      if (entry.window == window && window != kNoWindow) return entry.procedure;
    }
    return nullptr;
  }
  // Remembers that |window|, of this thread, was alive with |procedure|.
  // Called without the registry's mutex (a procedure the replaced entry
  // held may be released here), after a Find that missed: an entry made
  // after a window went, and before the next Find sees the new count, is
  // dropped by that Find.
  void Remember(WindowId window, std::shared_ptr<WindowProcedure> procedure) {
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    entry.window = window;
    entry.procedure = std::move(procedure);
  }

 private:
  // A client and its server in one thread send to each other: a few
  // windows carry all of a thread's sends.
  static constexpr size_t kEntries = 4;
  struct Entry {
    WindowId window = kNoWindow;
    std::shared_ptr<WindowProcedure> procedure;
  };
  Entry entries_[kEntries];
  size_t next_ = 0;
  uint64_t seen_destroyed_ = 0;
};

thread_local SendCache t_send_cache;

bool IsDue(uint32_t due, uint32_t now) { return static_cast<int32_t>(now - due) >= 0; }

// Counts |timer| into the registry's enabled bound timers (|sign| 1) or out
// of them (-1) when it is one. Caller holds the mutex and calls it with -1
// before a change of the timer's window or enabled flag, with 1 after.
void CountBound(Registry& r, const TimerRec& timer, int sign) {
  if (!timer.enabled || timer.window == kNoWindow) return;
  if (sign > 0) {
    r.enabled_bound_timers.fetch_add(1, std::memory_order_release);
  } else {
    r.enabled_bound_timers.fetch_sub(1, std::memory_order_release);
  }
}

// Whether |timer| may fire now for the calling thread. Caller holds the mutex.
bool TimerReady(const Registry& r, const TimerRec& timer, const ThreadQueue* self, uint32_t now) {
  if (!timer.enabled || timer.interval == 0 || timer.running) return false;
  if (self == nullptr || timer.owner.lock().get() != self) return false;
  if (timer.window != kNoWindow && r.windows.count(timer.window) == 0) return false;
  return IsDue(timer.due, now);
}

// The owner thread of a timer bound to |window| (0: the calling thread).
// Caller holds the mutex.
std::weak_ptr<ThreadQueue> OwnerFor(const Registry& r, WindowId window) {
  if (window == kNoWindow) return t_slot.Get();
  auto it = r.windows.find(window);
  return it == r.windows.end() ? std::weak_ptr<ThreadQueue>() : it->second.owner;
}

// Restarts an enabled timer at now + interval and wakes its owner's wait.
// Caller holds the mutex.
void Restart(TimerRec& timer) {
  timer.due = GetTickCount() + timer.interval;
  if (auto owner = timer.owner.lock()) Wake(*owner);
}

// Takes |timer| for firing: next due at now + interval. Caller holds the mutex.
Message TakeTimer(uint32_t id, TimerRec& timer, uint32_t now) {
  timer.due = now + timer.interval;
  return Message{timer.window, kTimerMessage, id, 0};
}

// Clears a timer's running mark when its event ends, however it ends.
class RunningMark {
 public:
  explicit RunningMark(uint32_t id) : id_(id) {}
  ~RunningMark() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.timers.find(id_);
    if (it != r.timers.end()) it->second.running = false;
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  uint32_t id_;
};

// Runs a timer's event when |message| is a timer message for a live timer of
// this thread; false when it is not one.
bool DispatchTimer(const Message& message) {
  if (message.message != kTimerMessage || message.wparam > 0xFFFFFFFFu) return false;
  const auto id = static_cast<uint32_t>(message.wparam);
  std::shared_ptr<std::function<void()>> event;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.timers.find(id);
    if (it == r.timers.end() || it->second.window != message.window) return false;
    TimerRec& timer = it->second;
    const ThreadQueue* self = t_slot.Peek();
    if (self == nullptr || timer.owner.lock().get() != self) return false;
    if (timer.running) return true;  // never inside its own event
    timer.running = true;
    event = timer.event;
  }
  RunningMark mark(id);
  if (event && *event) (*event)();
  return true;
}

// ---- Socket watches (caller holds the mutex) ---------------------------------------

// The pending error of |socket| as a Winsock code (reading it clears it).
int32_t TakeSocketError(int socket) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  return WinsockErrorOf(error);
}

// The poll events a watch waits for; 0 when it waits for none.
short Interest(const SocketWatch& w) {
  short want = 0;
  if ((w.events & kSocketConnect) != 0 && !w.connect_done) want |= POLLOUT;
  if ((w.events & kSocketWrite) != 0 && w.write_armed) want |= POLLOUT;
  if (!w.ended) {
    if ((w.events & (kSocketRead | kSocketAccept)) != 0) want |= POLLIN;
    if (w.stream && (w.events & kSocketClose) != 0) want |= POLLRDHUP;
  }
  return want;
}

// The event that |w| has to report, given the poll result |revents| (0: only
// a one-time event made earlier), into |event| and |error|. Takes nothing:
// TakeEvent does. A one-time event seen here for the first time is made and
// waits in the watch.
bool LookAtWatch(int socket, SocketWatch& w, short revents, uint16_t& event, int32_t& error) {
  error = 0;
  if ((w.events & kSocketConnect) != 0 && !w.connect_done &&
      (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    w.connect_done = true;
    w.connect_result = TakeSocketError(socket);
    if (*w.connect_result != 0) w.ended = true;  // a failed connect has no stream to end
  }
  if (w.connect_result) {
    event = kSocketConnect;
    error = *w.connect_result;
    return true;
  }
  if ((w.events & kSocketAccept) != 0 && (revents & POLLIN) != 0) {
    event = kSocketAccept;
    return true;
  }
  if ((w.events & kSocketWrite) != 0 && w.write_armed &&
      (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    event = kSocketWrite;
    return true;
  }
  if (!w.stream) {
    if ((w.events & kSocketRead) != 0 && (revents & POLLIN) != 0) {
      event = kSocketRead;
      return true;
    }
    if ((revents & POLLERR) != 0) TakeSocketError(socket);  // a datagram's error: dropped
    return false;
  }
  if (!w.ended && (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    int unread = 0;
    if (::ioctl(socket, FIONREAD, &unread) == 0 && unread > 0) {
      if ((w.events & kSocketRead) == 0) return false;
      event = kSocketRead;
      return true;
    }
    // Nothing left to read and the stream has ended (or failed).
    w.ended = true;
    w.close_result = (revents & POLLERR) != 0 ? TakeSocketError(socket) : 0;
  }
  if (w.close_result && (w.events & kSocketClose) != 0) {
    event = kSocketClose;
    error = *w.close_result;
    return true;
  }
  return false;
}

// Takes the event that LookAtWatch gave: a one-time event is used up.
Message TakeEvent(Registry& r, int socket, SocketWatch& w, uint16_t event, int32_t error) {
  if (event == kSocketConnect) w.connect_result.reset();
  if (event == kSocketClose) w.close_result.reset();
  if (event == kSocketWrite) w.write_armed = false;
  w.served = ++r.serve_clock;
  return Message{w.window, w.message, static_cast<WParam>(socket), SocketEventParam(event, error)};
}

// Polls |socket| without waiting for what |w| waits for; drops a watch whose
// socket has been closed. False when the watch has gone.
bool PollWatch(Registry& r, int socket, short& revents) {
  revents = 0;
  auto it = r.watches.find(socket);
  if (it == r.watches.end()) return false;
  const short want = Interest(it->second);
  if (want == 0) return true;
  pollfd fd{socket, want, 0};
  if (::poll(&fd, 1, 0) > 0) revents = fd.revents;
  if ((revents & POLLNVAL) != 0) {
    r.watches.erase(it);
    NoteWatches(r);
    return false;
  }
  return true;
}

// Takes the next event of one of the watches of |window| (of |self|), the one
// served longest ago first.
bool TakeWatchEvent(Registry& r, WindowId window, const ThreadQueue* self, Message& out) {
  std::vector<std::pair<uint64_t, int>> order;
  for (const auto& [socket, w] : r.watches) {
    if (w.window == window && w.owner.get() == self) order.emplace_back(w.served, socket);
  }
  std::sort(order.begin(), order.end());
  for (const auto& entry : order) {
    short revents = 0;
    if (!PollWatch(r, entry.second, revents)) continue;
    SocketWatch& w = r.watches.at(entry.second);
    uint16_t event = 0;
    int32_t error = 0;
    if (LookAtWatch(entry.second, w, revents, event, error)) {
      out = TakeEvent(r, entry.second, w, event, error);
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Windows -------------------------------------------------------------------

Window::Window(WindowProcedure procedure) : id_(kNoWindow) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::shared_ptr<ThreadQueue>& queue = t_slot.Get();
  if (!queue || r.next_window > 0xFFFFFFFFu) {
    destroyed_ = true;
    return;
  }
  id_ = static_cast<WindowId>(r.next_window++);
  r.windows.emplace(id_, WindowRec{queue, std::make_shared<WindowProcedure>(std::move(procedure))});
}

Window::~Window() { Destroy(); }

void Window::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  std::shared_ptr<WindowProcedure> procedure;  // released after the mutex
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.windows.find(id_);
  if (it == r.windows.end()) return;
  procedure = std::move(it->second.procedure);
  std::deque<Message>& posted = it->second.owner->posted;
  std::erase_if(posted, [this](const Message& m) { return m.window == id_; });
  NotePostedWindows(*it->second.owner);
  std::erase_if(r.watches, [this](const auto& entry) { return entry.second.window == id_; });
  NoteWatches(r);
  r.windows.erase(it);
  r.windows_destroyed.fetch_add(1, std::memory_order_release);
}

bool IsWindow(WindowId window) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return window != kNoWindow && r.windows.count(window) != 0;
}

LResult Send(WindowId window, uint32_t message, WParam wparam, LParam lparam) {
  Registry& r = TheRegistry();
  SendCache& cache = t_send_cache;
  // A copy of the reference: the procedure outlives its window, and the
  // cache entry, while it runs.
  std::shared_ptr<WindowProcedure> procedure =
      cache.Find(window, r.windows_destroyed.load(std::memory_order_acquire));
  if (!procedure) {
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      auto it = r.windows.find(window);
      if (it == r.windows.end() || it->second.owner.get() != t_slot.Peek()) return 0;
      procedure = it->second.procedure;
    }
    cache.Remember(window, procedure);
  }
  if (!procedure || !*procedure) return 0;
  return (*procedure)(Message{window, message, wparam, lparam});
}

bool Post(WindowId window, uint32_t message, WParam wparam, LParam lparam) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.windows.find(window);
  if (it == r.windows.end()) return false;
  ThreadQueue& queue = *it->second.owner;
  queue.posted.push_back(Message{window, message, wparam, lparam});
  queue.posted_windows.store(queue.posted_windows.load(std::memory_order_relaxed) | PostedBit(window),
                             std::memory_order_release);
  Wake(queue);
  return true;
}

bool Peek(WindowId window, Message& out) {
  Registry& r = TheRegistry();
  ThreadQueue* self = t_slot.Peek();
  // Nothing posted for the window, no socket watch and no enabled bound
  // timer anywhere: nothing to take, known without the mutex (a snapshot, as
  // any answer about a queue that other threads fill).
  if (self == nullptr) return false;
  if ((self->posted_windows.load(std::memory_order_acquire) & PostedBit(window)) == 0 &&
      r.watch_count.load(std::memory_order_acquire) == 0 &&
      r.enabled_bound_timers.load(std::memory_order_acquire) == 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  auto w = r.windows.find(window);
  if (w == r.windows.end() || w->second.owner.get() != self) return false;
  std::deque<Message>& posted = self->posted;
  // Mostly the first message is the one: it goes without an erase.
  if (!posted.empty() && posted.front().window == window) {
    out = posted.front();
    posted.pop_front();
    if (posted.empty()) self->posted_windows.store(0, std::memory_order_release);
    return true;
  }
  for (auto it = posted.begin(); it != posted.end(); ++it) {
    if (it->window != window) continue;
    out = *it;
    posted.erase(it);
    return true;
  }
  // Walked whole without a message of the window: its bit goes.
  NotePostedWindows(*self);
  if (TakeWatchEvent(r, window, self, out)) return true;
  if (r.enabled_bound_timers.load(std::memory_order_relaxed) == 0) return false;
  // The most overdue of the window's due timers. The clock is read only when
  // the window has an enabled timer (most windows have none).
  std::optional<uint32_t> now;
  std::pair<const uint32_t, TimerRec>* pick = nullptr;
  for (auto& entry : r.timers) {
    const TimerRec& timer = entry.second;
    if (timer.window != window || !timer.enabled) continue;
    if (!now) now = GetTickCount();
    if (!TimerReady(r, timer, self, *now)) continue;
    if (pick == nullptr || static_cast<int32_t>(timer.due - pick->second.due) < 0) pick = &entry;
  }
  if (pick == nullptr) return false;
  out = TakeTimer(pick->first, pick->second, *now);
  return true;
}

LResult Dispatch(const Message& message) {
  if (DispatchTimer(message)) return 0;
  return Send(message.window, message.message, message.wparam, message.lparam);
}

void EnumWindows(const std::function<bool(WindowId)>& visit) {
  std::vector<WindowId> ids;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ids.reserve(r.windows.size());
    for (const auto& entry : r.windows) ids.push_back(entry.first);
  }
  for (WindowId id : ids) {
    if (!IsWindow(id)) continue;
    if (!visit(id)) return;
  }
}

// ---- Waiting and the general loop -------------------------------------------------

bool WaitMessage(std::span<const WindowId> windows, int32_t timeout_ms) {
  Registry& r = TheRegistry();
  std::shared_ptr<ThreadQueue> self;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    self = t_slot.Get();
  }
  if (!self) return false;  // no window of this thread can exist
  const uint32_t start = GetTickCount();
  for (;;) {
    const uint32_t now = GetTickCount();
    int32_t until_timer = kWaitForever;
    // The descriptors of the wait: the wake-up descriptor, then the sockets
    // that the windows watch.
    std::vector<pollfd> fds{{self->wake_fd, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      // Drained before looking, so that a post that comes after the look
      // leaves the descriptor readable and ends the poll below at once.
      DrainWake(*self);
      auto mine = [&](WindowId w) {
        auto it = r.windows.find(w);
        return it != r.windows.end() && it->second.owner == self;
      };
      auto listed = [&](WindowId w) {
        return w != kNoWindow && std::find(windows.begin(), windows.end(), w) != windows.end();
      };
      for (WindowId w : windows) {
        if (!mine(w)) continue;
        for (const Message& m : self->posted) {
          if (m.window == w) return true;
        }
      }
      for (auto& [socket, watch] : r.watches) {
        if (watch.owner != self || !listed(watch.window)) continue;
        uint16_t event = 0;
        int32_t error = 0;
        if (LookAtWatch(socket, watch, 0, event, error)) return true;  // a one-time event waits
        const short want = Interest(watch);
        if (want != 0) fds.push_back(pollfd{socket, want, 0});
      }
      for (const auto& entry : r.timers) {
        const TimerRec& timer = entry.second;
        if (!listed(timer.window) || !timer.enabled || timer.interval == 0) continue;
        if (timer.running) continue;
        if (timer.owner.lock() != self || !mine(timer.window)) continue;
        if (IsDue(timer.due, now)) return true;
        const auto left = static_cast<int32_t>(timer.due - now);
        if (until_timer == kWaitForever || left < until_timer) until_timer = left;
      }
    }
    int32_t wait = until_timer;
    bool last_look = false;
    if (timeout_ms >= 0) {
      const uint32_t spent = now - start;
      const auto left = spent >= static_cast<uint32_t>(timeout_ms)
                            ? 0
                            : static_cast<int32_t>(static_cast<uint32_t>(timeout_ms) - spent);
      last_look = left == 0;
      if (wait == kWaitForever || left < wait) wait = left;
    }
    const int ready = WaitForDescriptors(fds.data(), fds.size(), wait);
    if (ready < 0) return false;  // the wait failed: a time-out
    if (ready > 0) {
      std::lock_guard<std::mutex> lock(r.mutex);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = r.watches.find(fds[i].fd);
        if (it == r.watches.end() || it->second.owner != self) continue;
        if ((fds[i].revents & POLLNVAL) != 0) {  // closed without ending its watch
          r.watches.erase(it);
          NoteWatches(r);
          continue;
        }
        uint16_t event = 0;
        int32_t error = 0;
        if (LookAtWatch(fds[i].fd, it->second, fds[i].revents, event, error)) return true;
      }
    }
    if (last_look) return false;
  }
}

int ProcessMessages() {
  Registry& r = TheRegistry();
  std::shared_ptr<ThreadQueue> self;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    self = t_slot.Get();
    if (!self) return 0;
    DrainWake(*self);
    count = self->posted.size();
  }
  int delivered = 0;
  for (size_t i = 0; i < count; ++i) {
    Message message;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      if (self->posted.empty()) break;  // destroyed windows took theirs along
      message = self->posted.front();
      self->posted.pop_front();
      if (self->posted.empty()) self->posted_windows.store(0, std::memory_order_release);
    }
    Dispatch(message);
    ++delivered;
  }
  std::vector<uint32_t> due;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const uint32_t now = GetTickCount();
    for (const auto& entry : r.timers) {
      if (TimerReady(r, entry.second, self.get(), now)) due.push_back(entry.first);
    }
  }
  for (uint32_t id : due) {
    Message message;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      auto it = r.timers.find(id);
      const uint32_t now = GetTickCount();
      // An earlier event may have stopped, moved or removed it.
      if (it == r.timers.end() || !TimerReady(r, it->second, self.get(), now)) continue;
      message = TakeTimer(id, it->second, now);
    }
    Dispatch(message);
    ++delivered;
  }
  // One event of each socket watch of the thread, the one served longest ago
  // first; each looked at just before it is delivered, since an earlier
  // handler may have ended it.
  std::vector<std::pair<uint64_t, int>> order;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [socket, w] : r.watches) {
      if (w.owner == self) order.emplace_back(w.served, socket);
    }
  }
  std::sort(order.begin(), order.end());
  for (const auto& entry : order) {
    Message message;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      short revents = 0;
      if (!PollWatch(r, entry.second, revents)) continue;
      SocketWatch& w = r.watches.at(entry.second);
      if (w.owner != self) continue;
      uint16_t event = 0;
      int32_t error = 0;
      if (!LookAtWatch(entry.second, w, revents, event, error)) continue;
      message = TakeEvent(r, entry.second, w, event, error);
    }
    Dispatch(message);
    ++delivered;
  }
  return delivered;
}

int WakeDescriptor() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::shared_ptr<ThreadQueue>& self = t_slot.Get();
  return self ? self->wake_fd : -1;
}

void SetWakeDescriptorOpener(WakeDescriptorOpener opener) {
  g_wake_opener.store(opener, std::memory_order_release);
}

int32_t MillisecondsToNextTimer() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const ThreadQueue* self = t_slot.Peek();
  if (self == nullptr) return kWaitForever;
  const uint32_t now = GetTickCount();
  int32_t best = kWaitForever;
  for (const auto& entry : r.timers) {
    const TimerRec& timer = entry.second;
    if (!timer.enabled || timer.interval == 0 || timer.owner.lock().get() != self) continue;
    if (timer.window != kNoWindow && r.windows.count(timer.window) == 0) continue;
    const int32_t left = IsDue(timer.due, now) ? 0 : static_cast<int32_t>(timer.due - now);
    if (best == kWaitForever || left < best) best = left;
  }
  return best;
}

// ---- Socket watches --------------------------------------------------------------

bool WatchSocket(int socket, WindowId window, uint32_t message, uint16_t events) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (events == 0) {
    r.watches.erase(socket);
    NoteWatches(r);
    return true;
  }
  auto it = r.windows.find(window);
  if (socket < 0 || it == r.windows.end() || it->second.owner.get() != t_slot.Peek()) return false;
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return false;
  SocketWatch watch;
  watch.window = window;
  watch.owner = it->second.owner;
  watch.message = message;
  watch.events = events;
  watch.stream = type != SOCK_DGRAM;
  r.watches.insert_or_assign(socket, std::move(watch));
  NoteWatches(r);
  return true;
}

void UnwatchSocket(int socket) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.watches.erase(socket);
  NoteWatches(r);
}

void SocketWouldBlock(int socket) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.watches.find(socket);
  if (it != r.watches.end()) it->second.write_armed = true;
}

// ---- Timers --------------------------------------------------------------------

Timer::Timer(WindowId window) : id_(0) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // 2^32 - 1 timers in one run: the counter refuses rather than repeat an id.
  if (r.next_timer > 0xFFFFFFFFu) throw std::bad_alloc();
  id_ = static_cast<uint32_t>(r.next_timer++);
  TimerRec timer;
  timer.window = window;
  timer.owner = OwnerFor(r, window);
  r.timers.emplace(id_, std::move(timer));
}

Timer::~Timer() {
  std::shared_ptr<std::function<void()>> event;  // released after the mutex
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.timers.find(id_);
  if (it == r.timers.end()) return;
  event = std::move(it->second.event);
  CountBound(r, it->second, -1);
  r.timers.erase(it);
}

void Timer::SetEvent(std::function<void()> event) {
  auto shared = std::make_shared<std::function<void()>>(std::move(event));
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.timers.at(id_).event.swap(shared);  // the old event is released after the mutex
}

void Timer::SetInterval(uint32_t ms) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  TimerRec& timer = r.timers.at(id_);
  if (timer.interval == ms) return;
  timer.interval = ms;
  if (timer.enabled) Restart(timer);
}

uint32_t Timer::Interval() const {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.timers.at(id_).interval;
}

void Timer::SetEnabled(bool enabled) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  TimerRec& timer = r.timers.at(id_);
  if (timer.enabled == enabled) return;
  CountBound(r, timer, -1);
  timer.enabled = enabled;
  CountBound(r, timer, 1);
  if (enabled) Restart(timer);
}

bool Timer::Enabled() const {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.timers.at(id_).enabled;
}

void Timer::SetWindow(WindowId window) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  TimerRec& timer = r.timers.at(id_);
  CountBound(r, timer, -1);
  timer.window = window;
  CountBound(r, timer, 1);
  timer.owner = OwnerFor(r, window);
  if (timer.enabled) Restart(timer);
}

WindowId Timer::BoundWindow() const {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.timers.at(id_).window;
}

}  // namespace platform
