// TCP sockets on the BSD socket calls.
#include "os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "os/error.h"

namespace qm::os {

namespace {

// For the int and int64 returns: records errno as the last error and gives -1.
int fail() {
  set_last_error(static_cast<uint32_t>(errno));
  return -1;
}

// These values go straight to ::socket and into sin_family and sin6_family unchanged, so they must
// be the system's numbers.
static_assert(af_inet == AF_INET && af_inet6 == AF_INET6, "the families are the system's own numbers");
// The longest format_peer text is "[", the IPv6 text without its NUL, "%", a scope id of up to 10
// digits, "]:", a 5-digit port and the NUL. With INET6_ADDRSTRLEN at 46 that is 1+45+1+10+2+5+1 =
// 65 bytes.
static_assert(peer_text_size >= 1 + (INET6_ADDRSTRLEN - 1) + 1 + 10 + 2 + 5 + 1, "room for the longest peer text");

// A socket address in the system's form, of either family.
union system_address {
  sockaddr any;
  sockaddr_in four;
  sockaddr_in6 six;
};

socklen_t to_system(const z_sockaddr& address, system_address& system) {
  // Zeroing first leaves the fields not set here (sin_zero, sin6_flowinfo) at zero. The port is
  // copied as stored, already in network order.
  std::memset(&system, 0, sizeof system);
  if (address.family == af_inet6) {
    system.six.sin6_family = AF_INET6;
    system.six.sin6_port = address.port;
    system.six.sin6_scope_id = address.scope_id;
    std::memcpy(&system.six.sin6_addr, address.address, sizeof system.six.sin6_addr);
    return sizeof system.six;
  }
  // Any family other than af_inet6 is written in IPv4 form with its family copied as given. Only
  // the first 4 bytes of address are used.
  system.four.sin_family = address.family;
  system.four.sin_port = address.port;
  std::memcpy(&system.four.sin_addr, address.address, sizeof system.four.sin_addr);
  return sizeof system.four;
}

// An IPv4 client of a dual-stack socket comes as ::ffff:a.b.c.d; it is
// reported as the IPv4 address it is.
z_sockaddr from_system(const system_address& system) {
  z_sockaddr address;
  if (system.any.sa_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&system.six.sin6_addr)) {
    address.family = af_inet6;
    address.port = system.six.sin6_port;
    address.scope_id = system.six.sin6_scope_id;
    std::memcpy(address.address, &system.six.sin6_addr, sizeof system.six.sin6_addr);
  } else if (system.any.sa_family == AF_INET6) {
    address.family = af_inet;
    address.port = system.six.sin6_port;
    std::memcpy(address.address, system.six.sin6_addr.s6_addr + 12, 4);
  } else {
    address.family = system.any.sa_family;
    address.port = system.four.sin_port;
    std::memcpy(address.address, &system.four.sin_addr, sizeof system.four.sin_addr);
  }
  return address;
}

int clear_v6_only(int so) {
  int off = 0;
  // With IPV6_V6ONLY off, an AF_INET6 socket also takes IPv4 peers, which appear as
  // ::ffff:a.b.c.d.
  return setsockopt(so, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
}

// What a system without IPv6 answers to an AF_INET6 socket, to clearing
// IPV6_V6ONLY or to binding ::.
bool says_no_ipv6(int error) {
  return error == EAFNOSUPPORT || error == EPFNOSUPPORT || error == EPROTONOSUPPORT || error == ESOCKTNOSUPPORT ||
         error == ENOPROTOOPT || error == EADDRNOTAVAIL;
}

// Whether one AF_INET6 socket can serve both families here. A failure that
// says nothing of IPv6 (no descriptor left, say) counts as yes: the
// listener's own socket then meets it and reports it.
bool dual_stack_offered() {
  int so = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If the socket cannot be made and the error names IPv6, the answer is no. Any other error
  // counts as yes.
  if (so < 0) return !says_no_ipv6(errno);
  bool offered = false;
  // If clearing IPV6_V6ONLY fails, offered stays false whatever the error. A bind failure counts
  // against IPv6 only when its error names IPv6.
  if (clear_v6_only(so) == 0) {
    z_sockaddr any;
    any.family = af_inet6;  // port 0: the probe takes no port a server wants
    system_address system;
    socklen_t size = to_system(any, system);
    offered = ::bind(so, &system.any, size) == 0 || !says_no_ipv6(errno);
  }
  ::close(so);
  return offered;
}

int option_name(socket_option option) {
  switch (option) {
    case socket_option::receive_buffer: return SO_RCVBUF;
    case socket_option::send_buffer: return SO_SNDBUF;
    case socket_option::reuse_address: return SO_REUSEADDR;
  }
  // Reached only for a value outside the enum, which socket_set_int reports as EINVAL.
  return -1;
}

}  // namespace

z_sockaddr to_address(const z_sockaddr_in& ipv4) {
  z_sockaddr address;
  address.family = ipv4.family;
  address.port = ipv4.port;
  std::memcpy(address.address, &ipv4.address, sizeof ipv4.address);
  return address;
}

z_sockaddr any_address(uint16_t port) {
  z_sockaddr any;
  // Each call runs the probe, opening and closing one socket. On a dual-stack host the result is
  // the IPv6 any address, so one listener serves both families; otherwise it is IPv4.
  any.family = dual_stack_offered() ? af_inet6 : af_inet;
  // Ports are kept in network order everywhere in z_sockaddr, which is the form to_system copies.
  any.port = htons(port);
  return any;
}

uint16_t host_to_net16(uint16_t value) { return htons(value); }
uint16_t net_to_host16(uint16_t value) { return ntohs(value); }

bool parse_ipv4(const char* text, uint32_t* address) {
  in_addr parsed{};
  if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
  if (address != nullptr) *address = parsed.s_addr;
  return true;
}

// The system's sockets need no library start-up: this always succeeds, reports 0x0202 as granted,
// and sockets_cleanup does nothing.
uint32_t sockets_startup(uint16_t /*version_requested*/, uint16_t* version_granted) {
  if (version_granted != nullptr) *version_granted = 0x0202;
  return 0;
}

void sockets_cleanup() {}

socket_t socket_create(int type, int protocol) { return socket_create(af_inet, type, protocol); }

socket_t socket_create(uint16_t family, int type, int protocol) {
  // SOCK_CLOEXEC is set atomically with creation, so no socket made here is inherited across exec.
  int so = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (so < 0) {
    fail();
    return invalid_socket;
  }
  // Every AF_INET6 socket made here is dual-stack. If clearing fails, the error is recorded before
  // the socket is closed and invalid_socket is returned.
  if (family == af_inet6 && clear_v6_only(so) != 0) {
    fail();
    ::close(so);
    return invalid_socket;
  }
  return so;
}

int socket_set_int(socket_t so, socket_option option, int value) {
  int name = option_name(option);
  if (name < 0) {
    set_last_error(EINVAL);
    return -1;
  }
  return setsockopt(so, SOL_SOCKET, name, &value, sizeof value) == 0 ? 0 : fail();
}

int socket_set_receive_timeout(socket_t so, uint32_t ms) {
  // The limit is split into seconds and microseconds: 2500 ms becomes {2, 500000}. A limit of 0
  // means the socket waits without limit.
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? 0 : fail();
}

int socket_set_send_timeout(socket_t so, uint32_t ms) {
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return setsockopt(so, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 ? 0 : fail();
}

int socket_bind(socket_t so, const z_sockaddr_in& address) { return socket_bind(so, to_address(address)); }

int socket_bind(socket_t so, const z_sockaddr& address) {
  system_address system;
  socklen_t size = to_system(address, system);
  return ::bind(so, &system.any, size) == 0 ? 0 : fail();
}

int socket_listen(socket_t so, int backlog) { return ::listen(so, backlog) == 0 ? 0 : fail(); }

uint16_t socket_local_port(socket_t so) {
  system_address local{};
  socklen_t size = sizeof local;
  if (getsockname(so, &local.any, &size) != 0) {
    fail();
    return 0;
  }
  // The port is returned in host order; 0 also means failure. This is how the port the system
  // chose for a bind to port 0 is learned.
  return ntohs(from_system(local).port);
}

bool socket_local_address(socket_t so, z_sockaddr& address) {
  system_address local{};
  socklen_t size = sizeof local;
  if (getsockname(so, &local.any, &size) != 0) {
    fail();
    return false;
  }
  address = from_system(local);
  return true;
}

// A listening socket that was shut down makes accept return EINVAL, which is
// err_accept_closed.
socket_t socket_accept(socket_t so, z_sockaddr* peer) {
  system_address system{};
  socklen_t size = sizeof system;
  // The accepted socket gets SOCK_CLOEXEC in the same call. An interrupted accept is not retried
  // here; its EINTR goes to the caller.
  int accepted = ::accept4(so, &system.any, &size, SOCK_CLOEXEC);
  if (accepted < 0) {
    fail();
    return invalid_socket;
  }
  if (peer != nullptr) *peer = from_system(system);
  return accepted;
}

int socket_connect(socket_t so, const z_sockaddr_in& address) { return socket_connect(so, to_address(address)); }

int socket_connect(socket_t so, const z_sockaddr& address) {
  system_address system;
  socklen_t size = to_system(address, system);
  int result;
  do {
    // Only EINTR repeats the connect. Every other failure is recorded and returned.
    result = ::connect(so, &system.any, size);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : fail();
}

// After SO_RCVTIMEO runs out recv gives EAGAIN, which is err_timed_out.
int64_t socket_recv(socket_t so, void* buffer, uint64_t size, bool peek) {
  // This is a blocking read, not retried on EINTR. A result of 0 means the peer closed, and peek
  // leaves the bytes queued for the next read.
  ssize_t n = ::recv(so, buffer, size, peek ? MSG_PEEK : 0);
  if (n < 0) return fail();
  return n;
}

int64_t socket_recv_nowait(socket_t so, void* buffer, uint64_t size) {
  ssize_t n;
  do {
    // MSG_DONTWAIT makes only this call nonblocking, whatever the socket's mode. With nothing
    // queued, EAGAIN becomes the last error.
    n = ::recv(so, buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail();
  return n;
}

socket_t socket_accept_nowait(socket_t so, z_sockaddr* peer) {
  system_address system{};
  socklen_t size = sizeof system;
  int accepted;
  do {
    accepted = ::accept4(so, &system.any, &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) {
    fail();
    return invalid_socket;
  }
  if (peer != nullptr) *peer = from_system(system);
  return accepted;
}

namespace {

// Waits until so is ready for events or timeout_ms passed: 1, 0 after the
// timeout (err_timed_out), -1 on failure. An error or hang-up on the socket
// counts as ready: the next call reports it.
int wait_for(socket_t so, short events, uint32_t timeout_ms) {
  pollfd watch{so, events, 0};
  int n;
  do {
    // poll takes an int, so a limit above INT32_MAX, such as UINT32_MAX, becomes -1 (no limit).
    n = ::poll(&watch, 1, timeout_ms > INT32_MAX ? -1 : static_cast<int>(timeout_ms));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail();
  if (n == 0) {
    // A timeout is recorded as EAGAIN, the same error a blocking recv gives when SO_RCVTIMEO runs
    // out.
    set_last_error(EAGAIN);
    return 0;
  }
  return 1;
}

}  // namespace

int64_t socket_recv_within(socket_t so, void* buffer, uint64_t size, uint32_t timeout_ms) {
  for (;;) {
    // Reads are tried before any wait, so queued bytes return at once. Each wait gets the whole
    // timeout_ms again, so the limit applies to each wait, not to the whole call.
    ssize_t n = ::recv(so, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail();
    int ready = wait_for(so, POLLIN, timeout_ms);
    // On a timeout the result is -1 with EAGAIN already recorded; a failed poll has already
    // recorded its own error.
    if (ready <= 0) return -1;
  }
}

int64_t socket_send_within(socket_t so, const void* bytes, uint64_t size, uint32_t timeout_ms) {
  const char* p = static_cast<const char*>(bytes);
  uint64_t left = size;
  while (left > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE. Partial sends
    // advance p, and ENOBUFS waits like EAGAIN, each wait getting the whole timeout. The call
    // returns size only when every byte has gone.
    ssize_t n = ::send(so, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != ENOBUFS) return fail();
      if (wait_for(so, POLLOUT, timeout_ms) <= 0) return -1;
      continue;
    }
    p += n;
    left -= static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(size);
}

int socket_wait_writable_within(socket_t so, uint32_t timeout_ms) {
  int ready = wait_for(so, POLLOUT, timeout_ms);
  if (ready <= 0) return ready;
  int pending = 0;
  socklen_t size = sizeof pending;
  // Writability alone does not show the socket is sound. SO_ERROR holds any pending error, such as
  // a failed nonblocking connect, and reading it also clears it. That error becomes the last
  // error.
  if (getsockopt(so, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) {
    set_last_error(static_cast<uint32_t>(pending));
    return -1;
  }
  return 1;
}

int64_t socket_sendfile_nowait(socket_t so, int file, uint64_t* offset, uint64_t count) {
  // The offset goes in and out: sendfile advances it by the bytes sent, and it is left as it was
  // on failure. Fewer than count bytes may go, and 0 means the file had no more.
  off_t at = static_cast<off_t>(*offset);
  ssize_t n;
  do {
    n = ::sendfile(so, file, &at, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail();
  *offset = static_cast<uint64_t>(at);
  return n;
}

int socket_set_nonblocking(socket_t so) {
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  int flags = ::fcntl(so, F_GETFL);
  if (flags < 0 || ::fcntl(so, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  return 0;
}

int socket_defer_accept(socket_t so, int seconds) {
  // With TCP_DEFER_ACCEPT, a connection is not handed to accept until its first data arrives,
  // within about the given seconds.
  return setsockopt(so, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0 ? 0 : fail();
}

int socket_set_nodelay(socket_t so) {
  int on = 1;
  return setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : fail();
}

int socket_nodelay(socket_t so) {
  int on = 0;
  socklen_t size = sizeof on;
  if (getsockopt(so, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) return fail();
  // Returns 1 when TCP_NODELAY is on, 0 when it is off, and -1 on failure.
  return on != 0 ? 1 : 0;
}

int64_t socket_peek_all(socket_t so, void* buffer, uint64_t size) {
  // The bytes stay queued. MSG_WAITALL asks the call to wait until size bytes are there; fewer
  // return if the peer closes first.
  ssize_t n = ::recv(so, buffer, size, MSG_PEEK | MSG_WAITALL);
  if (n < 0) return fail();
  return n;
}

int64_t socket_send(socket_t so, const void* bytes, uint64_t size) {
  const char* p = static_cast<const char*>(bytes);
  uint64_t left = size;
  while (left > 0) {
    // On a blocking socket a send can still be partial, so the loop goes on until every byte is
    // sent or one call fails.
    ssize_t n = ::send(so, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket EAGAIN means the send timeout ran out.
      return fail();
    }
    p += n;
    left -= static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(size);
}

int64_t socket_send_nowait(socket_t so, const void* bytes, uint64_t size) {
  ssize_t n;
  do {
    n = ::send(so, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? fail() : n;
}

int socket_wait_writable(socket_t so) {
  pollfd watch{so, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&watch, 1, -1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail();
  // An error or a closed descriptor is turned into a failure number: the socket's pending error if
  // it has one, else EBADF for POLLNVAL, else EPIPE.
  if ((watch.revents & (POLLERR | POLLNVAL)) != 0) {
    int pending = 0;
    socklen_t size = sizeof pending;
    getsockopt(so, SOL_SOCKET, SO_ERROR, &pending, &size);
    set_last_error(static_cast<uint32_t>(pending != 0 ? pending : (watch.revents & POLLNVAL) ? EBADF : EPIPE));
    return -1;
  }
  // Waking without POLLOUT, for example on a hang-up alone, returns 0.
  return (watch.revents & POLLOUT) != 0 ? 1 : 0;
}

bool socket_bytes_waiting(socket_t so) {
  char byte = 0;
  ssize_t n;
  do {
    // True only when at least one byte is queued. A peer close (0), no data (EAGAIN, recorded) and
    // any other failure all give false.
    n = ::recv(so, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) fail();
  return n > 0;
}

namespace {

bool int_option(socket_t so, int level, int name, int& value) {
  socklen_t size = sizeof value;
  if (getsockopt(so, level, name, &value, &size) == 0) return true;
  fail();
  return false;
}

}  // namespace

bool socket_listening_tcp(socket_t so, uint16_t* family, bool* both_families) {
  int type = 0, protocol = 0, domain = 0, listening = 0;
  if (!int_option(so, SOL_SOCKET, SO_TYPE, type) || !int_option(so, SOL_SOCKET, SO_PROTOCOL, protocol) ||
      !int_option(so, SOL_SOCKET, SO_DOMAIN, domain) || !int_option(so, SOL_SOCKET, SO_ACCEPTCONN, listening)) {
    return false;
  }
  // Only a listening TCP stream socket of IPv4 or IPv6 is accepted; anything else is EINVAL. Each
  // property is read from the socket itself.
  if (type != SOCK_STREAM || protocol != IPPROTO_TCP || listening == 0 || (domain != AF_INET && domain != AF_INET6)) {
    set_last_error(EINVAL);
    return false;
  }
  int v6_only = 0;
  if (domain == AF_INET6 && !int_option(so, IPPROTO_IPV6, IPV6_V6ONLY, v6_only)) return false;
  if (family != nullptr) *family = static_cast<uint16_t>(domain);
  // True only for an AF_INET6 socket with IPV6_V6ONLY off, the same state socket_create gives its
  // IPv6 sockets.
  if (both_families != nullptr) *both_families = domain == AF_INET6 && v6_only == 0;
  return true;
}

// Both directions are shut. On a listening socket this is what makes a blocked accept return
// EINVAL.
int socket_shutdown(socket_t so) { return ::shutdown(so, SHUT_RDWR) == 0 ? 0 : fail(); }

bool socket_progress(socket_t so, z_tcp_progress& progress) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(so, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
    fail();
    return false;
  }
  progress.bytes_received = info.tcpi_bytes_received;
  progress.bytes_acked = info.tcpi_bytes_acked;
  // tcpi_last_data_recv is the time in milliseconds since data last arrived.
  progress.quiet_ms = info.tcpi_last_data_recv;
  // An older kernel fills less of the record than these headers know.
  progress.peer_window_known = size >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
  progress.peer_window = progress.peer_window_known ? info.tcpi_snd_wnd : 0;
  return true;
}

constexpr uint8_t tcp_state_listen = 10;  // the kernel's TCP_LISTEN

// For a listening socket TCP_INFO reports the accept queue in these fields.
bool listen_queue(socket_t so, uint32_t& waiting, uint32_t& capacity) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // Only a socket in the listen state answers. On false, waiting and capacity are left as they
  // were.
  if (getsockopt(so, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state != tcp_state_listen) {
    fail();
    return false;
  }
  waiting = info.tcpi_unacked;
  capacity = info.tcpi_sacked;
  return true;
}

// IPv4 gives "a.b.c.d:port". IPv6 is bracketed with "%scope" added when the scope is not 0:
// fe80::1, scope 2, port 8080 gives "[fe80::1%2]:8080". snprintf cuts any text to room.
const char* format_peer(const z_sockaddr& peer, char* out, uint32_t room) {
  if (out == nullptr || room == 0) return out;
  const unsigned port = ntohs(peer.port);
  const uint8_t* b = peer.address;
  if (peer.family != af_inet6) {
    std::snprintf(out, room, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], port);
    return out;
  }
  char text[INET6_ADDRSTRLEN];
  // If inet_ntop fails, the address reads "?".
  if (inet_ntop(AF_INET6, b, text, sizeof text) == nullptr) std::snprintf(text, sizeof text, "?");
  if (peer.scope_id != 0) {
    std::snprintf(out, room, "[%s%%%u]:%u", text, static_cast<unsigned>(peer.scope_id), port);
  } else {
    std::snprintf(out, room, "[%s]:%u", text, port);
  }
  return out;
}

uint32_t format_address(const z_sockaddr& peer, char* out, uint32_t room) {
  if (out == nullptr || room == 0) return 0;
  const uint8_t* b = peer.address;
  static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool mapped = peer.family == af_inet6 && std::memcmp(b, mapped_prefix, sizeof mapped_prefix) == 0;
  char text[INET6_ADDRSTRLEN] = "-";
  if (peer.family != af_inet6 || mapped) {
    const uint8_t* v4 = mapped ? b + 12 : b;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
  } else if (inet_ntop(AF_INET6, b, text, sizeof text) == nullptr) {
    std::snprintf(text, sizeof text, "-");
  }
  uint32_t length = static_cast<uint32_t>(std::strlen(text));
  // The text is cut to room - 1 bytes so the NUL always fits, and the length written is returned.
  if (length >= room) length = room - 1;
  std::memcpy(out, text, length);
  out[length] = 0;
  return length;
}

int socket_close(socket_t so) { return ::close(so) == 0 ? 0 : fail(); }

}  // namespace qm::os
