// A slot's worker: it serves the connections whose clients have bytes for
// it, one at a time, and parks each in the connection table when it would
// wait for its client.
//
// The worker takes the next ready connection (core/table.h) while it holds
// a turn (core/turns.h): a connection just accepted, or a parked one whose
// bytes have come. It serves requests while they are there, pipelined ones
// included, and when the next read would wait it parks the connection
// instead: between requests, before its first six bytes, in the middle of
// a TLS handshake, or with a request head that has not ended and fits the
// record's head buffer. Only what cannot wait parked holds the slot while
// it waits: a head larger than that buffer, a request body, a response the
// client reads slowly. Those waits keep the deadlines of a request and give
// the worker's turn away first.
#pragma once
#include <atomic>
#include <cstdint>

namespace qm {

struct Z_TASK;
struct Z_TLS;
struct Z_REQUEST;

// A gap inside a request; the time a connection may wait between requests.
inline constexpr uint32_t request_timeout_ms = 15000;
inline constexpr uint32_t idle_timeout_ms = 300000;
// A request (head and body) must arrive within 30 s of its first byte, the
// design's limit for a first head, plus a second for every KiB of its
// declared body: the rate floor of a slow upload. A handshake is one or two
// round trips, well within 10 s even over a satellite link or on a slow
// phone.
inline constexpr int64_t request_allowance_ns = 30ll * 1000000000ll;
inline constexpr int64_t handshake_allowance_ns = 10ll * 1000000000ll;

// The worker's loop over ready connections; -1 when the server stops or
// the slot is destroyed.
int worker_loop(Z_TASK& task);

// Set by a worker when accept failed for want of descriptors or memory: the
// listening socket is then not watched until the listener's next tick.
extern std::atomic<bool> listen_resting;

// When a request whose first bytes came at began_ns must be complete: 30 s,
// and a second more for each KiB of its declared body.
int64_t request_deadline(const Z_REQUEST& request, int64_t began_ns);
// Receives more of a request through the channel, waiting at most until
// deadline (and 15 s for each receive), with the slot marked as waiting for
// its client; like Z_TLS::recv (failures leave err_timed_out when the time
// is up).
int64_t receive_before(Z_TLS& tls, void* buffer, uint64_t size, int64_t began_ns, int64_t deadline);

// Whether a request's bytes so far hold the blank line that ends a head
// ("\n\n" or "\n\r\n").
bool has_blank_line(const char* bytes, uint64_t size);

}  // namespace qm
