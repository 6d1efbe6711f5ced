// The connection table: every connection the server holds.
//
// One record per connection, all of them made once at start, in a fixed
// table. A connection is either served by a slot or parked: parked, it holds
// no slot and no thread, and the kernel's readiness queue (os/poller.h)
// watches its socket until its client's bytes come (or, for a response that
// waits for room, until it can be written). A record's state says who owns
// it; every change of owner is one atomic exchange, so a worker that takes
// a ready connection, the sweep that closes one past its deadline and the
// stop that closes them all never meet on one record.
//
// A parked connection keeps what must outlive the slot: its socket, its TLS
// session (SSL object and memory BIOs, holding any partial record), its
// deadlines, and the bytes of a request head that has not ended yet, in a
// small buffer of its own cut from the arena.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/access_log.h"
#include "core/stream.h"
#include "os/poller.h"
#include "os/socket.h"

struct ssl_st;
struct bio_st;

namespace qm {

// Owner of a record.
enum : uint8_t {
  conn_free = 0,     // on the free list
  conn_serving = 1,  // a slot serves it
  conn_parked = 2,   // the readiness queue watches it
  conn_closing = 3,  // the sweep or the stop is closing it
};

// What a parked connection waits for.
enum class conn_phase : uint8_t {
  opening,    // its first bytes: fewer than the six that tell TLS from HTTP came
  handshake,  // the rest of a TLS handshake
  head,       // the rest of a request head (its bytes so far in head)
  idle,       // the next request
  sending,    // room to send more of a response's stream (pipelined bytes in head)
};

struct Z_CONNECTION {
  // The owner (conn_free ...) in the low byte, the generation above it:
  // the generation changes whenever the record is freed, and every change
  // of owner compares both, so an event of a connection that has ended
  // can never take the record's next one.
  std::atomic<uint64_t> owner{conn_free};
  uint32_t index = 0;
  bool watched = false;     // the socket has been added to the readiness queue
  // Read by the sweep and by a full table's search while others own the
  // record: atomics, so that such a look is never a torn read.
  std::atomic<conn_phase> phase{conn_phase::opening};
  std::atomic<os::socket_t> so{os::invalid_socket};
  os::z_sockaddr peer{};
  ssl_st* ssl = nullptr;  // null for plain HTTP, or before the TLS decision
  bio_st* read_bio = nullptr;
  bio_st* write_bio = nullptr;
  int64_t accepted_ns = 0;
  int64_t request_began_ns = 0;  // the current request's first bytes
  std::atomic<int64_t> deadline_ns{0};  // a parked connection is closed once this passes
  std::atomic<int64_t> parked_ns{0};
  char* head = nullptr;  // head_room bytes
  uint32_t head_size = 0;
  // head holds, unparsed, every byte of the current request so far.
  bool head_saved = false;
  std::atomic<bool> answered{false};  // a request has been answered on it
  // A response body still to send, and whether the connection goes on
  // after it.
  Z_STREAM stream;
  bool keep_alive_after = false;
  // The access-log line of the response that stream ends, waiting in the
  // log's pool (core/access_log.h), or access_no_pending.
  uint32_t access_pending = access_no_pending;
};

inline uint8_t owner_of(uint64_t word) { return static_cast<uint8_t>(word & 0xFF); }
inline uint32_t generation_of(uint64_t word) { return static_cast<uint32_t>(word >> 8); }
inline uint64_t owner_word(uint32_t generation, uint8_t owner) { return (uint64_t{generation} << 8) | owner; }

// The key a poller event carries: the record's index and generation.
inline constexpr uint64_t listen_key = ~uint64_t{0} - 1;
inline uint64_t connection_key(const Z_CONNECTION& c) {
  return (uint64_t{generation_of(c.owner.load(std::memory_order_relaxed))} << 32) | c.index;
}

struct Z_TABLE {
  Z_CONNECTION* records = nullptr;
  uint32_t capacity = 0;
  uint32_t head_room = 0;
  os::z_poller poller;
  std::atomic<uint32_t> in_use{0};
  // Free records, a stack of indices.
  std::mutex free_lock;
  uint32_t* free_stack = nullptr;
  uint32_t free_count = 0;
  // Events taken from the readiness queue by someone who could not serve
  // them (the listener when every slot is busy), for the next free worker.
  std::mutex ready_lock;
  uint64_t* ready = nullptr;  // capacity + 1 keys, a ring
  uint32_t ready_head = 0;
  std::atomic<uint32_t> ready_count{0};
};

// The table of capacity records, their head buffers cut from heads
// (capacity * head_room bytes), and its readiness queue; false (nothing
// kept) when memory or the queue cannot be had.
bool table_create(Z_TABLE& table, uint32_t capacity, char* heads, uint32_t head_room);
void table_destroy(Z_TABLE& table);

// A record for a connection just accepted, owned by the caller (serving);
// null when the table is full even after the longest-idle parked
// connection was closed to make room.
Z_CONNECTION* table_open(Z_TABLE& table, os::socket_t so, const os::z_sockaddr& peer, int64_t now_ns);
// Parks a connection the caller serves: it waits in the readiness queue for
// flags (os::poll_readable, os::poll_writable) until deadline_ns. False
// when the socket cannot be watched: the connection is then still the
// caller's, to close.
bool table_park(Z_TABLE& table, Z_CONNECTION& connection, uint32_t flags, int64_t deadline_ns, int64_t now_ns);
// The connection of a poller event, now owned by the caller; null when the
// event is stale (the record was closed or reused meanwhile).
Z_CONNECTION* table_take(Z_TABLE& table, uint64_t key);
// Ends a connection the caller owns: its TLS session, its socket, its record.
void table_close(Z_TABLE& table, Z_CONNECTION& connection);

// Closes every parked connection whose deadline has passed; their count.
uint32_t table_sweep(Z_TABLE& table, int64_t now_ns);
// Closes every parked connection (the stop).
void table_close_parked(Z_TABLE& table);
// The drain's pass (core/drain.h): closes the parked connections that wait
// for their client and have nothing to read: a kept-alive one between
// requests at once, any other that has waited patience_ns (a response's
// stream goes on). Their count.
uint32_t table_close_quiet(Z_TABLE& table, int64_t now_ns, int64_t patience_ns);

// The ready events set aside for the next free worker.
void ready_push(Z_TABLE& table, uint64_t key);
bool ready_pop(Z_TABLE& table, uint64_t& key);

}  // namespace qm
