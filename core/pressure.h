// Slots under pressure: 64 slots must not be a denial of service.
//
// A slot is held only while a connection is served: connections between
// requests, and those whose head or handshake has not come whole, wait in
// the connection table (core/table.h) and hold none. When every slot is
// held all the same and clients wait (in the listening socket's accept
// queue, or parked connections whose bytes have come), the listener frees
// slots whose clients hold them without using them, as many as clients
// wait, worst first:
//   1. connections whose request (or TLS handshake) the server waits for and
//      whose client has sent nothing for stall_limit_ms of that wait;
//   2. connections whose response the client does not read: nothing of it
//      acknowledged for stall_limit_ms, or for closed_window_ms while the
//      client's receive window is closed;
//   3. connections the server waits on, receiving a request or sending a
//      response, that moved less than rate_floor bytes a second over the
//      last rate_window_ms (the kernel's counts of bytes received and
//      acknowledged).
// A connection is freed by shutting its socket down: its slot's threads see
// the connection end and the slot takes the next one. Without clients
// waiting nothing is dropped.
//
// Why these figures: a browser or media player sends a request head at once
// and reads at many KiB/s; 1 KiB/s (8 kbit/s) is below any usable link, 2 s
// covers a few TCP retransmissions, and a second of silence in the middle
// of a request is no client's habit. A waiting client is then served within
// about a second of arriving, attack or not.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "os/socket.h"

namespace qm {

struct Z_SOCKET;
struct Z_TASK;

inline constexpr uint32_t pressure_tick_ms = 100;
inline constexpr uint32_t stall_limit_ms = 1000;
// A closed window is the client's own doing: it does not read.
inline constexpr uint32_t closed_window_ms = 300;
inline constexpr uint32_t closed_window_bytes = 1024;
inline constexpr uint32_t rate_window_ms = 2000;
inline constexpr uint64_t rate_floor = 1024;  // bytes a second
// A send that makes no progress this long fails, pressure or not (as
// nginx's send_timeout): a client that never reads must not keep a slot.
inline constexpr uint32_t send_timeout_ms = 60000;

// What the slot waits for.
enum : uint8_t { waiting_none = 0, waiting_request = 1 };

// One slot's state as the listener sees it. The slot's threads write the
// atomics; the listener's own fields are touched by it alone.
struct Z_PRESSURE {
  // Held while the listener shuts a connection down and while the slot
  // marks its socket as closing, so that a number being reused for another
  // connection is never shut down.
  std::mutex so_lock;
  bool closing = true;    // under so_lock
  os::z_sockaddr peer{};  // under so_lock
  std::atomic<uint64_t> serial{0};  // the connection's number in this slot
  std::atomic<uint8_t> wait{waiting_none};
  std::atomic<int64_t> since_ns{0};  // when the wait (for a request: the request) began
  std::atomic<bool> sending{false};  // a send (or a wait for room) is under way
  // The listener's window over the connection's traffic.
  uint64_t seen_serial = 0;
  int64_t window_ns = 0;
  uint64_t window_bytes = 0;
  uint64_t slow_bytes = 0;  // bytes moved in the last whole window, when it was slow
  bool slow = false;
  uint64_t seen_acked = 0;  // the client's acknowledged bytes, and when they last grew
  int64_t acked_ns = 0;
};

// The worker, when a connection comes to the slot and when it leaves (before
// its socket may be closed).
void connection_begins(Z_TASK& task, const os::z_sockaddr& peer);
void connection_ends(Z_TASK& task);
// The worker, around its waits for the client's request.
void wait_for_request(Z_PRESSURE& pressure, int64_t request_began_ns);
void stop_waiting(Z_PRESSURE& pressure);
// Around the TLS handshake: the client's silence counts only from when the
// handshake began (its ClientHello may have waited in the accept queue).
// Around each send and each wait for room to send.
inline void send_begins(Z_PRESSURE& pressure) { pressure.sending.store(true, std::memory_order_relaxed); }
inline void send_ends(Z_PRESSURE& pressure) { pressure.sending.store(false, std::memory_order_relaxed); }

// The listener, every pressure_tick_ms: frees slots when clients wait.
void relieve_pressure(Z_SOCKET& engine);
// The drain (core/drain.h): frees the slots whose client is in the middle
// of a request and has sent nothing for stall_limit_ms, clients waiting or
// not; how many.
uint32_t drop_silent_clients(Z_SOCKET& engine);

// "!! <peer>  <reason>" for the slot's current client (called by the slot's
// own threads), at most one line a second; the lines held back are counted
// in the next one.
void report_drop(Z_TASK& task, const char* reason);

}  // namespace qm
