// Window messages and timers: the engine's stand-in for hidden windows,
// window messages and the class library's timers.
//
// A window is a 32-bit id with a procedure, owned by the thread that made it.
// Ids come from a counter of this module: never 0, never handed out twice in
// a run, so an id that has gone can never come to name a newer window.
//
//   Send      calls the window's procedure directly, on the owner thread, and
//             returns its result. Sends nest (a procedure may send again).
//             A window that has gone answers 0; so does a window of another
//             thread (a cross-thread send is refused, the procedure is not
//             called), so that a caller walking every window never blocks on
//             a thread that does not answer.
//   Post      appends a message to the owner thread's queue, from any thread,
//             and wakes that thread's wait. A message for a window that has
//             gone is dropped; destroying a window drops its queued messages.
//   Peek      takes one message for one window of the calling thread: its
//             first posted message, else an event of a socket it watches,
//             else one due timer bound to it (as a kTimerMessage). Messages
//             of other windows and unbound timers stay where they are.
//   Dispatch  delivers a message that Peek gave: a timer message runs the
//             timer's event, anything else goes to the window's procedure.
//
// Timers fire on the thread that owns them: a timer bound to a window belongs
// to the window's thread, an unbound one to the thread that made it. A bound
// timer is delivered by Peek of its window (so a wait that serves a window
// also runs the timers bound to it) and by ProcessMessages; an unbound timer
// fires only from ProcessMessages, the general loop. When a timer is taken it
// is next due at now + interval, so an overdue timer fires once however late
// it is. A timer never fires inside its own event.
//
// Blocking: WaitMessage(windows, ms) blocks (never spins) until a post, a
// due bound timer or a socket event of those windows is waiting, or the
// time-out. Each thread has a wake-up descriptor (an eventfd) that every post
// to one of its windows and every change of one of its timers makes
// readable; WaitMessage polls it, together with the sockets those windows
// watch, through the wait seam of platform/ticks.h, so a TestClock makes a
// wait return at the due time without sleeping. A GUI loop adds
// WakeDescriptor() to the descriptors it watches, bounds its wait by
// MillisecondsToNextTimer() and calls ProcessMessages() when either ends it
// (a loop that blocks on the wake-up descriptor alone does not wake for
// socket events; WaitMessage does).
//
// Socket watches (the asynchronous select of Windows Sockets): WatchSocket
// ties a socket to a window of the calling thread, and the socket's
// readiness reaches the window as messages: wParam the socket, lParam the
// event in its low 16 bits and a Winsock error code (platform/
// socket_errors.h) in its high 16 bits. A watch's message is not queued:
// Peek and ProcessMessages make it when they look (after the window's posted
// messages, before its timers), so nothing stale of a watch that has ended
// can arrive, and a socket that stays ready is reported again at the next
// look. The events, each only when the watch asked for it:
//   kSocketAccept   while a connection waits on a listening socket
//   kSocketConnect  once, when a connect under way ends (error half: its
//                   result, 0 on success)
//   kSocketRead     while a stream socket holds unread bytes, or a datagram
//                   socket a datagram
//   kSocketWrite    once after each SocketWouldBlock, when the socket can
//                   take data again
//   kSocketClose    once, when every byte of a stream socket has been read
//                   and its peer has closed (error half 0) or the connection
//                   has failed (error half its error)
// A stream socket whose end has been seen is looked at no more. Among the
// ready watches of a window the one served longest ago comes first.
//
// Time is the platform tick (GetTickCount); deadlines are compared wrap-safe,
// also across the wrap of the 32-bit counter. wParam and lParam are
// pointer-sized. Everything here is thread-safe; procedures and timer events
// run without any lock of this module held, so they may call back into it.
// An exception that leaves a procedure or an event passes to the caller of
// Send, Dispatch or ProcessMessages.
#ifndef QB_PLATFORM_WINDOW_MESSAGES_H_
#define QB_PLATFORM_WINDOW_MESSAGES_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

namespace platform {

using WindowId = uint32_t;
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;

inline constexpr WindowId kNoWindow = 0;
// The message of a timer; wParam is the timer's id, lParam 0.
inline constexpr uint32_t kTimerMessage = 0x0113;
// A wait without a time-out.
inline constexpr int32_t kWaitForever = -1;

struct Message {
  WindowId window = kNoWindow;  // 0 for an unbound timer
  uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

// A window's procedure: the window, the message and its parameters in
// |message|; the result is what Send returns. A procedure answers 0 to
// messages it does not handle.
using WindowProcedure = std::function<LResult(const Message& message)>;

// A window of the calling thread, destroyed with the object.
class Window {
 public:
  // Makes a window over |procedure|. id() is 0 when none could be made (ids
  // used up, or the thread's wake-up descriptor cannot be opened).
  explicit Window(WindowProcedure procedure);
  // Destroy().
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowId id() const { return id_; }
  // Destroys the window now (its queued messages are dropped, its bound
  // timers never fire again); id() keeps the old value. Nothing the second
  // time, nor when the owner thread has ended (which destroys its windows).
  // A procedure that is running finishes undisturbed.
  void Destroy();

 private:
  WindowId id_;
  bool destroyed_ = false;
};

// True while |window| exists.
bool IsWindow(WindowId window);

// Calls |window|'s procedure with the message and returns its result; 0
// without a call when the window has gone or belongs to another thread.
LResult Send(WindowId window, uint32_t message, WParam wparam, LParam lparam);

// Queues the message for |window|'s thread and wakes it. False (dropped) when
// the window has gone.
bool Post(WindowId window, uint32_t message, WParam wparam, LParam lparam);

// Takes the next message of |window| (see above) into |out|. False when
// nothing is waiting, or the window has gone or belongs to another thread.
bool Peek(WindowId window, Message& out);

// Delivers |message| on the calling thread. A kTimerMessage whose wParam
// names a live timer of this thread bound to message.window (0: unbound) runs
// that timer's event, unless the event is running already, and returns 0.
// Anything else is Send(message.window, ...).
LResult Dispatch(const Message& message);

// Calls |visit| for every window of the process in creation order, while it
// returns true. Windows made during the walk are not visited; windows that go
// during the walk are skipped.
void EnumWindows(const std::function<bool(WindowId)>& visit);

// Blocks until a message for one of |windows| (of the calling thread) is
// waiting in the sense of Peek, or |timeout_ms| milliseconds have passed
// (kWaitForever: no limit). True when a message is waiting; takes nothing.
// Windows of other threads and windows that have gone are ignored.
bool WaitMessage(std::span<const WindowId> windows, int32_t timeout_ms);
inline bool WaitMessage(std::initializer_list<WindowId> windows, int32_t timeout_ms) {
  return WaitMessage(std::span<const WindowId>(windows.begin(), windows.size()), timeout_ms);
}

// The general loop: dispatches the messages queued for the calling thread's
// windows when it starts, in the order they were posted (messages that those
// handlers post wait for the next call), then fires each timer of the thread,
// bound or unbound, that is due, once, then delivers one event of each
// socket watch of the thread that has one. Returns the number delivered.
int ProcessMessages();

// The calling thread's wake-up descriptor: readable after a post to one of
// the thread's windows or a change of one of its timers, until the next
// WaitMessage or ProcessMessages of the thread. -1 when it cannot be opened.
// Owned by this module: not to be read, written or closed by the caller.
int WakeDescriptor();

// The opener of a thread's wake-up descriptor: returns a readable-when-
// signalled descriptor (an eventfd: written with 8-byte counts, read to
// empty) that this module then owns, or -1 when none can be had.
using WakeDescriptorOpener = int (*)();
// Installs |opener| for threads that open their descriptor from now on;
// nullptr restores eventfd(2). Tests use it to make window creation fail.
void SetWakeDescriptorOpener(WakeDescriptorOpener opener);

// ---- Socket watches (see the file comment) ----------------------------------------

// Socket events: the low half of a watch message's lParam (the Winsock
// values FD_READ, FD_WRITE, FD_ACCEPT, FD_CONNECT, FD_CLOSE).
inline constexpr uint16_t kSocketRead = 0x01;
inline constexpr uint16_t kSocketWrite = 0x02;
inline constexpr uint16_t kSocketAccept = 0x08;
inline constexpr uint16_t kSocketConnect = 0x10;
inline constexpr uint16_t kSocketClose = 0x20;

// The lParam of a watch message.
inline LParam SocketEventParam(uint16_t event, int32_t error) {
  return static_cast<LParam>(event) |
         static_cast<LParam>((static_cast<uint32_t>(error) & 0xFFFFu) << 16);
}
inline uint16_t SocketEventOf(LParam lparam) {
  return static_cast<uint16_t>(lparam & 0xFFFF);
}
inline int32_t SocketErrorOf(LParam lparam) {
  return static_cast<int32_t>((lparam >> 16) & 0xFFFF);
}

// Watches |socket| for |window|, a window of the calling thread: |message|
// arrives for each of the |events| (kSocket... bits) as the file comment
// says. Replaces an earlier watch of the socket, with its one-time events
// made anew; |events| 0 ends the watch. False (nothing changed) when the
// window is not the calling thread's or |socket| is not a socket.
bool WatchSocket(int socket, WindowId window, uint32_t message, uint16_t events);
// Ends the watch of |socket|, if any, from any thread. To be called before
// the socket is closed: a descriptor number is soon reused.
void UnwatchSocket(int socket);
// A send on |socket| would have blocked: the watch reports kSocketWrite once
// the socket can take data again. Nothing for a socket without a watch.
void SocketWouldBlock(int socket);

// Milliseconds until the calling thread's next timer is due (0 when one is
// due now), or kWaitForever when no timer of the thread is enabled.
int32_t MillisecondsToNextTimer();

// A timer: bound to a window, or unbound. Made disabled with interval 1000 ms
// and no event; it fires (runs its event on its owner thread) every interval
// while enabled. Enabling it, or changing the interval or the binding of an
// enabled timer, makes it next due at now + interval. An interval of 0 never
// fires. The methods may be called from any thread.
class Timer {
 public:
  // An unbound timer of the calling thread (window 0), or one bound to
  // |window| (a window that has gone gives a timer that never fires).
  // Throws std::bad_alloc once the run's 2^32 - 1 timer ids are used up.
  explicit Timer(WindowId window = kNoWindow);
  // The timer stops; an event that is running finishes undisturbed.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The timer's id (the wParam of its messages).
  uint32_t id() const { return id_; }
  void SetEvent(std::function<void()> event);
  void SetInterval(uint32_t ms);
  uint32_t Interval() const;
  void SetEnabled(bool enabled);
  bool Enabled() const;
  // Binds the timer to |window| (0: unbound, owned by the calling thread).
  void SetWindow(WindowId window);
  WindowId BoundWindow() const;

 private:
  uint32_t id_;
};

}  // namespace platform

#endif  // QB_PLATFORM_WINDOW_MESSAGES_H_
