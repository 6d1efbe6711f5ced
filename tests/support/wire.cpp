// The other end of a slot's channel.
#include "tests/support/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "core/response.h"
#include "os/socket.h"

namespace qm::test {

namespace {

// A run of bytes no producer writes.
constexpr char fence[] = "\x01\xfe<wire-fence-7c3b9f0e51d2>\xfe\x01";
// sizeof counts the terminating NUL, so one is subtracted to keep it off the wire.
constexpr size_t fence_size = sizeof fence - 1;

}  // namespace

wire::wire(Z_RESPONSE& response) {
  int ends[2] = {-1, -1};
  // On failure the response's channel is left untouched and no reader thread starts.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  channel_init(tls_);
  tls_.so = ends[0];
  client_ = ends[1];
  response.channel = &tls_;
  reader_ = std::thread([this] { read_all(); });
}

wire::~wire() {
  // Shutting down the server end makes recv on the client end return 0, so the reader exits and
  // the join below cannot hang.
  if (tls_.so != os::invalid_socket) ::shutdown(tls_.so, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  channel_destroy(tls_);
  if (client_ >= 0) ::close(client_);
}

void wire::read_all() {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
    // Zero means the peer shut down and a negative value is an error; either ends the reader.
    if (n <= 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    bytes_.append(buffer, static_cast<size_t>(n));
  }
}

std::string wire::take() {
  // If the fence cannot be sent whole, nothing is taken and the buffer is kept.
  if (os::socket_send_within(tls_.so, fence, fence_size, 5000) != static_cast<int64_t>(fence_size)) return "";
  // Polls up to 10000 times with 1 ms sleeps, about ten seconds in all.
  for (int waited = 0; waited < 10000; ++waited) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      size_t at = bytes_.find(std::string(fence, fence_size));
      if (at != std::string::npos) {
        std::string sent = bytes_.substr(0, at);
        // The fence is removed too, so the next take starts just after it.
        bytes_.erase(0, at + fence_size);
        return sent;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

}  // namespace qm::test
