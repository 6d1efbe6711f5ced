// The other end of a slot's channel, for tests of what producers send: a
// socket pair whose server end is a plain Z_TLS channel, and a reader that
// collects everything that arrives at the client end.
#pragma once
#include <mutex>
#include <string>
#include <thread>

#include "core/tls.h"

namespace qm {
struct Z_RESPONSE;
}

namespace qm::test {

class wire {
 public:
  // Points response's channel at the server end.
  explicit wire(Z_RESPONSE& response);
  ~wire();
  wire(const wire&) = delete;
  wire& operator=(const wire&) = delete;

  // Everything sent since the last take: the sends have returned, so their
  // bytes are on the way; a fence sent behind them marks where they end.
  std::string take();
  // The client end, for tests that answer through it.
  int client_end() const { return client_; }
  Z_TLS& channel() { return tls_; }

 private:
  void read_all();

  Z_TLS tls_;
  int client_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::string bytes_;
};

}  // namespace qm::test
