// Window messages and timers over one registry, per-thread queues and an
// eventfd per thread.
//
// One mutex guards every window, timer and queue of the process. Procedures
// and timer events are called with the mutex released, through copies of
// their shared pointers, so a procedure may destroy its own window and an
// event its own timer.
#include "platform/window_messages.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/ticks.h"

namespace platform {
namespace {

// The queue and wake-up descriptor of one thread.
struct ThreadQueue {
  int wake_fd = -1;
  std::deque<Message> posted;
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

struct Registry {
  std::mutex mutex;
  std::map<WindowId, WindowRec> windows;  // ids rise, so this is creation order
  std::map<uint32_t, TimerRec> timers;
  uint64_t next_window = 1;
  uint64_t next_timer = 1;
};

// Never destroyed: threads may end after static destruction has begun.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Makes the eventfd of a thread readable. Caller holds the mutex or owns a
// reference to the queue.
void Wake(const ThreadQueue& queue) {
  const uint64_t one = 1;
  // A full counter (never in practice) is readable already.
  [[maybe_unused]] ssize_t n = ::write(queue.wake_fd, &one, sizeof one);
}

// Empties the calling thread's wake-up counter.
void DrainWake(const ThreadQueue& queue) {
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
    queue_->posted.clear();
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

bool IsDue(uint32_t due, uint32_t now) { return static_cast<int32_t>(now - due) >= 0; }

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
  r.windows.erase(it);
}

bool IsWindow(WindowId window) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return window != kNoWindow && r.windows.count(window) != 0;
}

LResult Send(WindowId window, uint32_t message, WParam wparam, LParam lparam) {
  std::shared_ptr<WindowProcedure> procedure;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.windows.find(window);
    if (it == r.windows.end() || it->second.owner.get() != t_slot.Peek()) return 0;
    procedure = it->second.procedure;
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
  Wake(queue);
  return true;
}

bool Peek(WindowId window, Message& out) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto w = r.windows.find(window);
  ThreadQueue* self = t_slot.Peek();
  if (w == r.windows.end() || w->second.owner.get() != self) return false;
  std::deque<Message>& posted = self->posted;
  for (auto it = posted.begin(); it != posted.end(); ++it) {
    if (it->window != window) continue;
    out = *it;
    posted.erase(it);
    return true;
  }
  // The most overdue of the window's due timers.
  const uint32_t now = GetTickCount();
  std::pair<const uint32_t, TimerRec>* pick = nullptr;
  for (auto& entry : r.timers) {
    const TimerRec& timer = entry.second;
    if (timer.window != window || !TimerReady(r, timer, self, now)) continue;
    if (pick == nullptr || static_cast<int32_t>(timer.due - pick->second.due) < 0) pick = &entry;
  }
  if (pick == nullptr) return false;
  out = TakeTimer(pick->first, pick->second, now);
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
    // Drained before looking, so that a post that comes after the look leaves
    // the descriptor readable and ends the poll below at once.
    DrainWake(*self);
    const uint32_t now = GetTickCount();
    int32_t until_timer = kWaitForever;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      auto mine = [&](WindowId w) {
        auto it = r.windows.find(w);
        return it != r.windows.end() && it->second.owner == self;
      };
      for (WindowId w : windows) {
        if (!mine(w)) continue;
        for (const Message& m : self->posted) {
          if (m.window == w) return true;
        }
      }
      for (const auto& entry : r.timers) {
        const TimerRec& timer = entry.second;
        bool bound_here = false;
        for (WindowId w : windows) bound_here = bound_here || (w != kNoWindow && timer.window == w);
        if (!bound_here || !timer.enabled || timer.interval == 0 || timer.running) continue;
        if (timer.owner.lock() != self || !mine(timer.window)) continue;
        if (IsDue(timer.due, now)) return true;
        const auto left = static_cast<int32_t>(timer.due - now);
        if (until_timer == kWaitForever || left < until_timer) until_timer = left;
      }
    }
    int32_t wait = until_timer;
    if (timeout_ms >= 0) {
      const uint32_t spent = now - start;
      if (spent >= static_cast<uint32_t>(timeout_ms)) return false;
      const auto left = static_cast<int32_t>(static_cast<uint32_t>(timeout_ms) - spent);
      if (wait == kWaitForever || left < wait) wait = left;
    }
    // The descriptors of the wait: the wake-up descriptor (watches of later
    // transports join here).
    pollfd fds[1] = {{self->wake_fd, POLLIN, 0}};
    if (WaitForDescriptors(fds, 1, wait) < 0) return false;  // the wait failed: a time-out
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
    count = self->posted.size();
  }
  DrainWake(*self);
  int delivered = 0;
  for (size_t i = 0; i < count; ++i) {
    Message message;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      if (self->posted.empty()) break;  // destroyed windows took theirs along
      message = self->posted.front();
      self->posted.pop_front();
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
  timer.enabled = enabled;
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
  timer.window = window;
  timer.owner = OwnerFor(r, window);
  if (timer.enabled) Restart(timer);
}

WindowId Timer::BoundWindow() const {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.timers.at(id_).window;
}

}  // namespace platform
