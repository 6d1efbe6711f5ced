// The readiness queue on epoll, and its wake event on an eventfd.
#include "os/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "os/error.h"

namespace qm::os {

namespace {

// Records errno as the last error and returns it, so a caller can pass the number on and still
// leave it for a later query. It must run before any other system call that could change errno.
uint32_t fail() {
  uint32_t error = static_cast<uint32_t>(errno);
  set_last_error(error);
  return error;
}

uint32_t system_flags(uint32_t flags) {
  // Every watch is one-shot, so after one event the socket stays disarmed until poller_watch
  // re-arms it. EPOLLRDHUP is always asked for, so a peer's half-close is reported even when only
  // writing is watched.
  uint32_t events = EPOLLONESHOT | EPOLLRDHUP;
  if ((flags & poll_readable) != 0) events |= EPOLLIN;
  if ((flags & poll_writable) != 0) events |= EPOLLOUT;
  return events;
}

uint32_t our_flags(uint32_t events) {
  uint32_t flags = 0;
  if ((events & EPOLLIN) != 0) flags |= poll_readable;
  if ((events & EPOLLOUT) != 0) flags |= poll_writable;
  // epoll reports EPOLLHUP and EPOLLERR without being asked. All three become poll_hangup, beside
  // any readable or writable bits.
  if ((events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) flags |= poll_hangup;
  return flags;
}

}  // namespace

uint32_t poller_create(z_poller& poller) {
  poller.fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller.fd < 0) return fail();
  poller.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (poller.wake_fd < 0) {
    // The error is taken before poller_close, whose close calls could change errno. poller_close
    // skips descriptors that are still -1.
    uint32_t error = fail();
    poller_close(poller);
    return error;
  }
  // Level-triggered and never disarmed: once set, it wakes every waiter.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = wake_key;
  if (::epoll_ctl(poller.fd, EPOLL_CTL_ADD, poller.wake_fd, &event) != 0) {
    uint32_t error = fail();
    poller_close(poller);
    return error;
  }
  return 0;
}

void poller_close(z_poller& poller) {
  if (poller.wake_fd >= 0) ::close(poller.wake_fd);
  if (poller.fd >= 0) ::close(poller.fd);
  poller.wake_fd = -1;
  poller.fd = -1;
}

uint32_t poller_watch(z_poller& poller, socket_t so, uint64_t key, uint32_t flags, bool first) {
  epoll_event event{};
  event.events = system_flags(flags);
  event.data.u64 = key;
  // Adding a socket that is already in the set fails with EEXIST, and re-arming one that was never
  // added fails with ENOENT.
  if (::epoll_ctl(poller.fd, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, so, &event) != 0) return fail();
  return 0;
}

uint32_t poller_forget(z_poller& poller, socket_t so) {
  if (::epoll_ctl(poller.fd, EPOLL_CTL_DEL, so, nullptr) != 0) return fail();
  return 0;
}

int poller_wait(z_poller& poller, z_poll_event* events, int max, int timeout_ms) {
  constexpr int batch = 64;
  epoll_event ready[batch];
  // Events are gathered in a stack batch of 64, so one call never returns more than 64, however
  // large max is.
  if (max > batch) max = batch;
  int n = ::epoll_wait(poller.fd, ready, max, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return 0;
    fail();
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    events[i].key = ready[i].data.u64;
    events[i].flags = our_flags(ready[i].events);
  }
  return n;
}

void poller_wake_all(z_poller& poller) {
  if (poller.wake_fd < 0) return;
  uint64_t one = 1;
  // The eventfd counter is added to and never read, so it stays readable. Because it is
  // nonblocking, a full counter makes write fail instead of block.
  ssize_t written = ::write(poller.wake_fd, &one, sizeof one);
  (void)written;  // a counter already set leaves the event set
}

}  // namespace qm::os
