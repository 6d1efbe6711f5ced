// Log files opened for appending, and the opener process.
#include "os/log_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/error.h"

namespace qm::os {

const char* const system_log_folder = "/var/log/";

namespace {

// O_APPEND makes each write land at the current end of the file. O_CLOEXEC keeps the descriptor
// out of any program this process later runs. O_NOCTTY keeps a terminal path from becoming the
// controlling terminal.
constexpr int log_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
constexpr mode_t log_mode = 0640;  // the log holds the addresses of clients

// Records errno as the last error and returns it, so callers can report and return one number. It
// must run before any other call that could change errno.
uint32_t fail() {
  uint32_t error = static_cast<uint32_t>(errno);
  set_last_error(error);
  return error;
}

// ------------------------------------------------- the opener's own side

long close_range_of(unsigned first, unsigned last) {
#ifdef SYS_close_range
  // close_range with no flags closes every descriptor from first to last in one call. Where the
  // headers lack the call, -1 makes the caller fall back to closing descriptors one by one.
  return ::syscall(SYS_close_range, first, last, 0u);
#else
  (void)first;
  (void)last;
  return -1;
#endif
}

// Only calls that are safe after fork in a process with threads: the child
// has a copy of the server's memory but none of its other threads, so no
// lock it takes can ever be released.
void keep_only(int channel) {
  // Standard input, output and error are pointed at /dev/null, so a stray write from the opener
  // reaches no terminal or pipe the server holds. If /dev/null cannot be opened, they are left as
  // they are.
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Not the listening socket, the connections or the server's files.
  if (channel > 3 && close_range_of(3, channel - 1) != 0) {
    for (int fd = 3; fd < channel; ++fd) ::close(fd);
  }
  if (close_range_of(channel + 1, ~0u) != 0) {
    for (int fd = channel + 1; fd < 65536; ++fd) ::close(fd);
  }
}

// Sends the error number as the message's bytes. When descriptor is valid, the descriptor itself
// travels as SCM_RIGHTS data, and the kernel installs a new one in the receiver, so the opener may
// close its own copy afterwards. SOCK_SEQPACKET keeps each answer one record.
void answer(int channel, int error, int descriptor) {
  char byte[sizeof error];
  std::memcpy(byte, &error, sizeof error);
  iovec part{byte, sizeof byte};
  // alignas(cmsghdr) lets CMSG_FIRSTHDR and CMSG_DATA return aligned headers inside a char buffer.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  }
  // MSG_NOSIGNAL keeps a closed server end from raising SIGPIPE in the opener; only EINTR is
  // retried.
  while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// PR_SET_PDEATHSIG has the kernel kill the opener when its parent dies. This works in addition to
// the read returning 0 when the channel closes.
[[noreturn]] void opener_main(int channel, const char* path) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  keep_only(channel);
  for (;;) {
    char request = 0;
    ssize_t got = ::read(channel, &request, 1);
    if (got < 0 && errno == EINTR) continue;
    // Each byte read is one request, and its value is ignored. A read of 0 means the server's end
    // has closed. _exit skips the atexit handlers and stdio buffers copied from the server's
    // memory.
    if (got <= 0) ::_exit(0);
    int descriptor = ::open(path, log_flags, log_mode);
    answer(channel, descriptor < 0 ? errno : 0, descriptor);
    if (descriptor >= 0) ::close(descriptor);
  }
}

// ---------------------------------------------------- the server's side

int receive_descriptor(int channel, uint32_t& error) {
  // A well-formed answer is exactly one int holding the error and, on success, one SCM_RIGHTS
  // descriptor. MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec as it arrives.
  int remote_error = 0;
  iovec part{&remote_error, sizeof remote_error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error = fail();
    return -1;
  }
  // Any other length, such as 0 once the opener has closed its end, means no answer was given.
  if (got != static_cast<ssize_t>(sizeof remote_error)) {
    error = static_cast<uint32_t>(EPIPE);  // the opener has gone
    return -1;
  }
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  // A zero error that arrives without a descriptor becomes EPROTO, so the caller gets either a
  // descriptor or a nonzero error.
  if (remote_error != 0 || header == nullptr || header->cmsg_type != SCM_RIGHTS) {
    error = remote_error != 0 ? static_cast<uint32_t>(remote_error) : static_cast<uint32_t>(EPROTO);
    return -1;
  }
  int descriptor = -1;
  std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
  return descriptor;
}

}  // namespace

int log_open(const char* path, uint32_t& error) {
  error = 0;
  int descriptor = ::open(path, log_flags, log_mode);
  if (descriptor < 0) error = fail();
  return descriptor;
}

// Loops because write may take fewer bytes than asked. EINTR is retried, and a write of 0 bytes
// becomes EIO so the loop cannot spin.
uint32_t log_write(int descriptor, const void* bytes, uint64_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = ::write(descriptor, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) return static_cast<uint32_t>(EIO);
    p += n;
    size -= static_cast<uint64_t>(n);
  }
  return 0;
}

void log_close(int descriptor) {
  if (descriptor >= 0) ::close(descriptor);
}

// The path is copied into opener before fork, so the child reads its own copy. An empty path, or
// one of opener_path_capacity bytes or more, gives ENAMETOOLONG.
uint32_t opener_start(z_opener& opener, const char* path) {
  uint64_t length = std::strlen(path);
  if (length == 0 || length >= opener_path_capacity) return static_cast<uint32_t>(ENAMETOOLONG);
  std::memcpy(opener.path, path, length + 1);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return fail();
  pid_t pid = ::fork();
  if (pid < 0) {
    uint32_t error = fail();
    ::close(pair[0]);
    ::close(pair[1]);
    return error;
  }
  // In the child the server's end is closed and opener_main never returns. The parent then closes
  // the child's end, so the opener's read returns 0 as soon as channel is closed.
  if (pid == 0) {
    ::close(pair[0]);
    opener_main(pair[1], opener.path);
  }
  ::close(pair[1]);
  opener.pid = pid;
  opener.channel = pair[0];
  return 0;
}

int opener_open(z_opener& opener, uint32_t timeout_ms, uint32_t& error) {
  error = 0;
  if (opener.channel < 0) {
    error = static_cast<uint32_t>(ENOTCONN);
    return -1;
  }
  const char request = 'o';
  // The request is a single byte whose content the opener ignores.
  if (::send(opener.channel, &request, 1, MSG_NOSIGNAL) != 1) {
    error = fail();
    return -1;
  }
  pollfd watch{opener.channel, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&watch, 1, static_cast<int>(timeout_ms));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    error = ready == 0 ? static_cast<uint32_t>(ETIMEDOUT) : fail();
    // A late answer would be taken for the next request's: the opener ends.
    ::close(opener.channel);
    opener.channel = -1;
    return -1;
  }
  return receive_descriptor(opener.channel, error);
}

// Closing the channel makes the opener's read return 0 so that it exits, and waitpid then reaps
// it. Both fields are reset to -1, so a second call does nothing.
void opener_stop(z_opener& opener) {
  if (opener.channel >= 0) ::close(opener.channel);
  opener.channel = -1;
  if (opener.pid > 0) {
    while (::waitpid(opener.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  opener.pid = -1;
}

}  // namespace qm::os
