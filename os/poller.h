// The kernel's readiness queue (epoll).
//
// A connection that waits for its client's next bytes, or for room to send,
// is watched here instead of holding a thread. Every watch is one-shot: an
// event is handed to one waiter only, and the socket is not watched again
// until its owner re-arms it, so two threads never serve one connection.
// A key chosen by the caller comes back with each event.
//
// The wake event is different: once set it stays readable and is never
// disarmed, so every thread waiting here, now or later, returns at once
// (the server is stopping).
#pragma once
#include <cstdint>

#include "os/socket.h"

namespace qm::os {

struct z_poller {
  int fd = -1;
  int wake_fd = -1;
};

enum : uint32_t {
  poll_readable = 1,
  poll_writable = 2,
  poll_hangup = 4,  // the peer closed, or the socket has an error
};

// The key that the wake event comes back with; no caller may use it.
inline constexpr uint64_t wake_key = ~uint64_t{0};

struct z_poll_event {
  uint64_t key = 0;
  uint32_t flags = 0;
};

// 0, or the error of epoll_create1 / eventfd (nothing is left open).
uint32_t poller_create(z_poller& poller);
void poller_close(z_poller& poller);

// Watches so once for flags (poll_readable, poll_writable). The first watch
// of a socket adds it; every later one re-arms it. 0 or the system error.
uint32_t poller_watch(z_poller& poller, socket_t so, uint64_t key, uint32_t flags, bool first);
// Stops watching so (closing a socket also ends its watch).
uint32_t poller_forget(z_poller& poller, socket_t so);

// Waits up to timeout_ms (-1: without limit) for at most max events: their
// count, 0 after the timeout, -1 on failure (an interrupted wait returns 0).
int poller_wait(z_poller& poller, z_poll_event* events, int max, int timeout_ms);

// Sets the wake event: every wait returns wake_key from now on.
void poller_wake_all(z_poller& poller);

}  // namespace qm::os
