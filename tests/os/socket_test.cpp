#include "os/socket.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/thread.h"

namespace qm::os {
namespace {

// These are the Linux values of SOCK_STREAM and IPPROTO_TCP, given here as plain ints to pass to
// socket_create.
constexpr int sock_stream = 1;
constexpr int ipproto_tcp = 6;

struct listener_fixture : ::testing::Test {
  // Starts as invalid_socket so that TearDown closes only a socket that SetUp really created.
  socket_t listening = invalid_socket;
  z_sockaddr_in address;

  void SetUp() override {
    listening = socket_create(sock_stream, ipproto_tcp);
    ASSERT_NE(listening, invalid_socket);
    EXPECT_EQ(socket_set_int(listening, socket_option::reuse_address, 1), 0);
    address.family = af_inet;
    ASSERT_TRUE(parse_ipv4("127.0.0.1", &address.address));
    ASSERT_EQ(socket_bind(listening, address), 0);
    ASSERT_EQ(socket_listen(listening, 8), 0);
    // The listener's port is read back after listen; socket_local_port gives it in host order, so
    // it is converted before it is stored in the address.
    address.port = host_to_net16(socket_local_port(listening));
    ASSERT_NE(address.port, 0);
  }
  void TearDown() override {
    if (listening != invalid_socket) socket_close(listening);
  }
  // A connected pair: client and the accepted server end.
  void connect_pair(socket_t* client, socket_t* server) {
    *client = socket_create(sock_stream, ipproto_tcp);
    // The connect completes against the listen backlog of 8 before anyone calls accept, which is
    // why one thread can connect first and accept afterwards.
    ASSERT_EQ(socket_connect(*client, address), 0);
    z_sockaddr peer;
    *server = socket_accept(listening, &peer);
    ASSERT_NE(*server, invalid_socket);
    EXPECT_EQ(peer.family, af_inet);
    // Only the first four bytes of the peer address are compared, since an IPv4 address has four.
    EXPECT_EQ(std::memcmp(peer.address, &address.address, 4), 0);
  }
};

// Written by the accepting thread and read by the test thread, so both results are atomics.
struct accept_result {
  socket_t listening;
  std::atomic<socket_t> accepted{0};
  std::atomic<uint32_t> error{0};
};

// Thread entry: the argument is the accept_result that the test owns and keeps alive until it has
// joined the thread.
void accept_once(void* argument) {
  auto* result = static_cast<accept_result*>(argument);
  result->accepted.store(socket_accept(result->listening, nullptr));
  result->error.store(last_error());  // the last error is the thread's own
}

TEST_F(listener_fixture, ShutdownUnblocksAcceptWithAcceptClosed) {
  accept_result result;
  result.listening = listening;
  thread_handle thread;
  ASSERT_EQ(thread_start(thread, 65536, accept_once, &result), 0u);
  // The thread is given time to reach the blocking accept; a join with a zero timeout must still
  // fail, which shows it has not returned.
  sleep_ms(50);  // let it block in accept
  EXPECT_FALSE(thread_join(thread, 0));
  // Shutting down the listening socket is what must wake the blocked accept; the join below allows
  // up to 5000 ms, so a hang fails the test instead of stalling it.
  EXPECT_EQ(socket_shutdown(listening), 0);
  ASSERT_TRUE(thread_join(thread, 5000));
  EXPECT_EQ(result.accepted.load(), invalid_socket);
  EXPECT_EQ(result.error.load(), err_accept_closed);
}

TEST_F(listener_fixture, ReceiveTimeoutGivesTimedOut) {
  socket_t client, server;
  connect_pair(&client, &server);
  ASSERT_EQ(socket_set_receive_timeout(server, 50), 0);
  char byte;
  // The error is cleared first, so the check after the failing receive shows that socket_recv
  // itself set err_timed_out.
  set_last_error(0);
  EXPECT_EQ(socket_recv(server, &byte, 1, false), -1);
  EXPECT_EQ(last_error(), err_timed_out);
  socket_close(client);
  EXPECT_EQ(socket_recv(server, &byte, 1, false), 0);  // the peer closed
  socket_close(server);
}

// The job for the sending thread; result is atomic because that thread stores the return value of
// socket_send.
struct bulk_send {
  socket_t so;
  std::vector<unsigned char> bytes;
  std::atomic<int64_t> result{0};
};

void send_all(void* argument) {
  auto* job = static_cast<bulk_send*>(argument);
  job->result.store(socket_send(job->so, job->bytes.data(), job->bytes.size()));
}

TEST_F(listener_fixture, SendContinuesUntilEveryByteIsSentAndPeekKeepsBytes) {
  socket_t client, server;
  connect_pair(&client, &server);
  bulk_send job;
  job.so = server;
  job.bytes.resize(8 * 1024 * 1024 + 3);  // far beyond the socket buffers
  // Each byte depends on its position, and the i >> 12 term changes the pattern every 4096 bytes,
  // so a lost, repeated or reordered block shows up in the final comparison.
  for (size_t i = 0; i < job.bytes.size(); ++i) job.bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
  thread_handle thread;
  ASSERT_EQ(thread_start(thread, 65536, send_all, &job), 0u);
  ASSERT_EQ(socket_wait_writable(client), 1);

  unsigned char peeked[6];
  // A peek leaves the bytes queued, so the loop below still receives the stream from its first
  // byte, and received[0] must again match bytes[0].
  int64_t n = socket_recv(client, peeked, sizeof peeked, true);
  ASSERT_GT(n, 0);
  EXPECT_EQ(peeked[0], job.bytes[0]);
  std::vector<unsigned char> received(job.bytes.size());
  size_t at = 0;
  while (at < received.size()) {
    n = socket_recv(client, received.data() + at, received.size() - at, false);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  // The join comes only after every byte has been read: the sender cannot finish until the reader
  // has drained the socket buffers, so joining earlier would wait for the full 10000 ms and then
  // fail.
  ASSERT_TRUE(thread_join(thread, 10000));
  // A single socket_send call must report the whole length, so it keeps sending after partial
  // writes.
  EXPECT_EQ(job.result.load(), static_cast<int64_t>(job.bytes.size()));
  EXPECT_TRUE(received == job.bytes);
  socket_close(client);
  socket_close(server);
}

TEST_F(listener_fixture, SendToAClosedPeerFailsWithoutASignal) {
  socket_t client, server;
  connect_pair(&client, &server);
  socket_close(client);
  // Static, to keep 64 KiB off the stack. Up to 100 sends are tried, because the first ones can
  // still succeed into the socket buffer before the peer's reset arrives.
  static unsigned char chunk[65536];
  int64_t result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i) result = socket_send(server, chunk, sizeof chunk);
  EXPECT_EQ(result, -1);
  // Which of the two errors comes first depends on timing. If the send raised SIGPIPE, its default
  // action would end the test process before this line.
  EXPECT_TRUE(last_error() == err_broken_pipe || last_error() == err_conn_reset) << last_error();
  socket_close(server);
}

// The listener sets TCP_NODELAY once; every connection it accepts must
// carry it, or a second small write (TLS tickets, then the first answer)
// waits for the client's delayed acknowledgement.
TEST_F(listener_fixture, AcceptedConnectionsInheritNoDelay) {
  socket_t client = invalid_socket;
  socket_t server = invalid_socket;
  connect_pair(&client, &server);
  // Before the listener is changed, an accepted connection does not have the option set.
  EXPECT_EQ(socket_nodelay(server), 0);
  socket_close(client);
  socket_close(server);
  ASSERT_EQ(socket_set_nodelay(listening), 0);
  connect_pair(&client, &server);
  EXPECT_EQ(socket_nodelay(server), 1);
  socket_close(client);
  socket_close(server);
}

// Checks that the granted version is the one asked for, that parse_ipv4 stores the address in
// network order (127 first, 1 last), and that it rejects a three-part address and a host name.
TEST(Socket, StartupParseAndByteOrder) {
  uint16_t granted = 0;
  EXPECT_EQ(sockets_startup(0x0202, &granted), 0u);
  EXPECT_EQ(granted, 0x0202);
  uint32_t address = 0;
  EXPECT_TRUE(parse_ipv4("127.0.0.1", &address));
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  EXPECT_EQ(bytes[0], 127);
  EXPECT_EQ(bytes[3], 1);
  EXPECT_FALSE(parse_ipv4("127.0.0", &address));
  EXPECT_FALSE(parse_ipv4("localhost", &address));
  EXPECT_EQ(net_to_host16(host_to_net16(8080)), 8080);
  // In network order the high byte 0x12 comes first in memory; granted is reused as the storage
  // that is inspected.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&(granted = host_to_net16(0x1234)))[0], 0x12);
}

// Builds a peer address with the port in network order; any bytes beyond the size of the address
// field are dropped.
z_sockaddr address_of(uint16_t family, std::initializer_list<uint8_t> bytes, uint16_t port, uint32_t scope = 0) {
  z_sockaddr a;
  a.family = family;
  a.port = host_to_net16(port);
  a.scope_id = scope;
  size_t i = 0;
  for (uint8_t b : bytes)
    if (i < sizeof a.address) a.address[i++] = b;
  return a;
}

z_sockaddr ipv6_loopback(uint16_t port) {
  return address_of(af_inet6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port);
}

TEST(PeerText, BothFamiliesFitTheirBuffer) {
  const uint8_t f = 0xff;
  const struct {
    const char* label;
    z_sockaddr peer;
    const char* text;
  } rows[] = {
      {"IPv4", address_of(af_inet, {192, 0, 2, 7}, 51234), "192.0.2.7:51234"},
      {"IPv6 loopback", ipv6_loopback(51234), "[::1]:51234"},
      {"link-local with its interface",
       address_of(af_inet6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80, 2), "[fe80::1%2]:80"},
      {"longest", address_of(af_inet6, {f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f}, 65535, 4294967295u),
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // peer_text_size must hold the longest row: a full IPv6 address, the largest scope id and port
    // 65535, plus the NUL.
    char out[peer_text_size];
    EXPECT_STREQ(format_peer(row.peer, out, sizeof out), row.text);
  }
  // A short buffer gets a cut, terminated text and nothing beyond it.
  char small[12];
  std::memset(small, '#', sizeof small);
  // With room for 8 bytes, 7 characters are written and then a NUL; the 4 bytes after them keep
  // their '#' fill, which shows nothing was written beyond the limit.
  format_peer(rows[3].peer, small, 8);
  EXPECT_EQ(std::string(small, 8), std::string("[ffff:f\0", 8));
  EXPECT_EQ(std::string(small + 8, 4), "####");
}

// One IPv6 socket on the any address takes IPv4 and IPv6 clients; the
// IPv4 one is reported as IPv4, and TCP_INFO answers for both and for the
// listening socket.
TEST(DualStack, OneSocketTakesBothFamilies) {
  z_sockaddr any = any_address(0);
  // any_address gives an IPv6 address only where a dual-stack socket is available, so any other
  // family ends the test early.
  if (any.family != af_inet6) GTEST_SKIP() << "this system offers no dual-stack IPv6 socket";
  socket_t listening = socket_create(any.family, sock_stream, ipproto_tcp);
  ASSERT_NE(listening, invalid_socket);
  ASSERT_EQ(socket_bind(listening, any), 0);
  ASSERT_EQ(socket_listen(listening, 8), 0);
  const uint16_t port = socket_local_port(listening);
  // waiting starts at 9 so that the check for 0 proves listen_queue wrote it; capacity must equal
  // the backlog of 8 that was passed to socket_listen.
  uint32_t waiting = 9, capacity = 0;
  EXPECT_TRUE(listen_queue(listening, waiting, capacity));
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(capacity, 8u);

  z_sockaddr_in ipv4;
  ipv4.family = af_inet;
  ipv4.port = host_to_net16(port);
  ASSERT_TRUE(parse_ipv4("127.0.0.1", &ipv4.address));
  const struct {
    const char* label;
    z_sockaddr to;
    uint16_t family;
    const char* text;  // the peer text before its port
  } rows[] = {
      {"IPv4 client", to_address(ipv4), af_inet, "127.0.0.1:"},
      {"IPv6 client", ipv6_loopback(port), af_inet6, "[::1]:"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    socket_t client = socket_create(row.to.family, sock_stream, ipproto_tcp);
    ASSERT_NE(client, invalid_socket);
    // Only an IPv6 client that cannot connect is skipped, since ::1 may be unreachable on some
    // hosts; an IPv4 client that cannot connect fails the test.
    if (socket_connect(client, row.to) != 0) {
      uint32_t error = last_error();
      socket_close(client);
      if (row.family == af_inet6) {
        std::printf("note: ::1 cannot be reached here (error %u); the IPv6 client is skipped\n", error);
        continue;
      }
      FAIL() << "connect: " << error;
    }
    z_sockaddr peer;
    socket_t server = socket_accept(listening, &peer);
    ASSERT_NE(server, invalid_socket);
    EXPECT_EQ(peer.family, row.family);
    char text[peer_text_size];
    // The port the server sees for its peer is the client's own local port, so the expected text
    // is built from it.
    EXPECT_EQ(std::string(format_peer(peer, text, sizeof text)),
              row.text + std::to_string(socket_local_port(client)));
    z_tcp_progress progress;
    EXPECT_TRUE(socket_progress(server, progress));
    socket_close(server);
    socket_close(client);
  }
  socket_close(listening);
}

// A system without IPv6 refuses AF_INET6 sockets with EAFNOSUPPORT; a
// seccomp filter in a child process makes this one do so.
#if defined(__x86_64__)
constexpr uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t audit_arch = 0;  // a machine the filter below does not know
#endif

// Installs a filter in this process and returns false if the architecture is unknown or either
// prctl call fails. It checks the architecture and allows every call from another one. For the
// socket system call, it fails with EAFNOSUPPORT when the family is af_inet6. Every other call
// jumps to the final ALLOW. PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may
// install a filter. Once installed, a filter cannot be removed, so this runs only in a forked
// child.
bool refuse_ipv6_sockets() {
  if (audit_arch == 0) return false;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      // The family, the low word of args[0] on these little-endian machines.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, af_inet6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The program length is the number of instructions in code.
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// An exit status kept apart from the numbers 0 to 4 that fallback_in_child uses for its checks.
constexpr int no_filter = 77;

// In the child: 0 when the server's address falls back to IPv4 alone and
// that address can be bound; otherwise the number of the check that failed.
int fallback_in_child() {
  if (!refuse_ipv6_sockets()) return no_filter;
  // The refusal must come from the filter, with EAFNOSUPPORT as the last error, before the
  // fallback can be tested.
  if (socket_create(af_inet6, sock_stream, ipproto_tcp) != invalid_socket || last_error() != EAFNOSUPPORT) return 1;
  z_sockaddr any = any_address(8080);
  if (any.family != af_inet || any.port != host_to_net16(8080)) return 2;
  for (uint8_t b : any.address)
    if (b != 0) return 3;
  // The port is set to 0 so that the bind takes any free port rather than 8080, which may be in
  // use.
  any.port = 0;
  socket_t so = socket_create(any.family, sock_stream, ipproto_tcp);
  if (so == invalid_socket || socket_bind(so, any) != 0) return 4;
  socket_close(so);
  return 0;
}

TEST(DualStack, WithoutIpv6TheAnyAddressIsIpv4s) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the parent's exit handlers and copied stdio buffers are not
  // run a second time in it.
  if (child == 0) _exit(fallback_in_child());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == no_filter) GTEST_SKIP() << "no seccomp filter here to take IPv6 away";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed";
}

}  // namespace
}  // namespace qm::os
