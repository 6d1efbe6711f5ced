// The drain: a stop that loses no request.
//
// On a stop with a grace (the key stop_grace, in seconds) the server first
// stops taking connections, then lets those it holds finish: requests that
// have come are answered, responses in flight (parked streams too) are sent
// to their end, and every response it still writes says "Connection: close",
// so that each connection closes once its answer is out. A kept-alive
// connection idle between requests is closed at once: its client sends its
// next request on a new connection, as clients do when a kept-alive
// connection closes before any byte of an answer. One whose client is in
// the middle of a request (its head, a body, a handshake, or its first
// request not yet begun) keeps its place while the bytes come, and is
// closed once none has come for drain_patience_ms, parked or holding a
// slot. Whatever the state, a parked connection whose bytes wait to be
// read is left for a worker to answer.
//
// The drain ends when no connection is left, when the grace has passed, or
// at a second stop request; then the stop goes on as without a drain (the
// slots still busy get the teardown's grace). A grace of 0 skips it.
//
// A listening socket handed over by the service manager stays open: the
// process closes only its own descriptor of it, so that connections that
// come meanwhile wait in the socket's queue for the next process.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/pressure.h"

namespace qm {

struct Z_SOCKET;

inline constexpr uint32_t default_stop_grace_s = 30;
inline constexpr uint32_t most_stop_grace_s = 3600;
// What the service manager allows a stop beyond the grace: the teardown
// after the drain (the unit's stop timeout is the grace and this).
inline constexpr uint32_t teardown_allowance_s = 5;
// How long a client in the middle of a request may send nothing during a
// drain: many round trips of a slow link, far less than a trickler's gaps.
inline constexpr uint32_t drain_patience_ms = stall_limit_ms;

// Set when a drain begins, cleared when the engine is built; read by the
// workers (keep-alive ends, accepts stop) and by request dispatch.
extern std::atomic<bool> draining;

// Brackets every accept of a worker: false (nothing to end) once the
// server drains, so that the listening socket is never closed under an
// accept.
bool accept_begins();
void accept_ends();

// The engine is built: no drain is under way.
void drain_reset();

// Drains for at most grace_s seconds; run by the listener once told to
// stop. Prints "draining N connections..." and, at the end, how many were
// cut.
void drain_connections(Z_SOCKET& engine, uint32_t grace_s);

}  // namespace qm
