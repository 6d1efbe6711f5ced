// The connection table.
#include "core/table.h"

#include <cstdlib>
#include <new>
#include <thread>

#include "core/tls.h"

namespace qm {

namespace {

// A parker is one store away when its event comes: far fewer rounds than
// this, even on a machine where it has to wait for a processor.
constexpr uint32_t take_spin_limit = 1000000;

void push_free(Z_TABLE& table, uint32_t index) {
  std::lock_guard<std::mutex> hold(table.free_lock);
  table.free_stack[table.free_count++] = index;
}

Z_CONNECTION* pop_free(Z_TABLE& table) {
  std::lock_guard<std::mutex> hold(table.free_lock);
  if (table.free_count == 0) return nullptr;
  return &table.records[table.free_stack[--table.free_count]];
}

// Moves the record from one owner to another within its generation.
bool change_owner(Z_CONNECTION& c, uint32_t generation, uint8_t from, uint8_t to) {
  uint64_t expected = owner_word(generation, from);
  return c.owner.compare_exchange_strong(expected, owner_word(generation, to), std::memory_order_acq_rel);
}

uint32_t generation_now(const Z_CONNECTION& c) { return generation_of(c.owner.load(std::memory_order_acquire)); }

// The record goes back to the free list, its events made stale.
void free_record(Z_TABLE& table, Z_CONNECTION& c) {
  c.so = os::invalid_socket;
  c.ssl = nullptr;
  c.read_bio = nullptr;
  c.write_bio = nullptr;
  c.head_size = 0;
  c.watched = false;
  c.owner.store(owner_word(generation_now(c) + 1, conn_free), std::memory_order_release);
  table.in_use.fetch_sub(1);
  push_free(table, c.index);
}

void release_connection(Z_TABLE& table, Z_CONNECTION& c) {
  access_pending_closed(c.access_pending, stream_sent(c.stream));
  if (c.stream.active) stream_close(c.stream);
  if (c.ssl != nullptr) end_parked_session(c.ssl, c.so);
  if (c.so != os::invalid_socket) {
    os::socket_shutdown(c.so);
    os::socket_close(c.so);  // which also ends its watch
  }
  free_record(table, c);
}

// Takes a parked record for closing; false when another owner has it.
bool claim_parked(Z_CONNECTION& c) {
  uint64_t word = c.owner.load(std::memory_order_acquire);
  return owner_of(word) == conn_parked && change_owner(c, generation_of(word), conn_parked, conn_closing);
}

bool is_parked(const Z_CONNECTION& c) { return owner_of(c.owner.load(std::memory_order_acquire)) == conn_parked; }

// Makes room in a full table: the parked connection idle longest goes.
bool close_longest_idle(Z_TABLE& table) {
  for (int tries = 0; tries < 3; ++tries) {
    Z_CONNECTION* oldest = nullptr;
    for (uint32_t i = 0; i < table.capacity; ++i) {
      Z_CONNECTION& c = table.records[i];
      if (!is_parked(c) || c.phase.load(std::memory_order_relaxed) != conn_phase::idle) continue;
      if (oldest == nullptr || c.parked_ns.load(std::memory_order_relaxed) < oldest->parked_ns.load(std::memory_order_relaxed)) oldest = &c;
    }
    if (oldest == nullptr) return false;
    if (claim_parked(*oldest)) {
      release_connection(table, *oldest);
      return true;
    }
  }
  return false;
}

}  // namespace

bool table_create(Z_TABLE& table, uint32_t capacity, char* heads, uint32_t head_room) {
  if (capacity == 0 || heads == nullptr) return false;
  table.records = new (std::nothrow) Z_CONNECTION[capacity];
  table.free_stack = static_cast<uint32_t*>(std::calloc(capacity, sizeof(uint32_t)));
  table.ready = static_cast<uint64_t*>(std::calloc(capacity + 1, sizeof(uint64_t)));
  if (table.records == nullptr || table.free_stack == nullptr || table.ready == nullptr ||
      os::poller_create(table.poller) != 0) {
    table_destroy(table);
    return false;
  }
  table.capacity = capacity;
  table.head_room = head_room;
  for (uint32_t i = 0; i < capacity; ++i) {
    Z_CONNECTION& c = table.records[i];
    c.index = i;
    c.head = heads + uint64_t{i} * head_room;
    table.free_stack[i] = capacity - 1 - i;  // record 0 is taken first
  }
  table.free_count = capacity;
  return true;
}

void table_destroy(Z_TABLE& table) {
  os::poller_close(table.poller);
  delete[] table.records;
  std::free(table.free_stack);
  std::free(table.ready);
  table.records = nullptr;
  table.free_stack = nullptr;
  table.ready = nullptr;
  table.capacity = 0;
  table.free_count = 0;
  table.ready_count = 0;
}

Z_CONNECTION* table_open(Z_TABLE& table, os::socket_t so, const os::z_sockaddr& peer, int64_t now_ns) {
  Z_CONNECTION* c = pop_free(table);
  if (c == nullptr && close_longest_idle(table)) c = pop_free(table);
  if (c == nullptr) return nullptr;
  table.in_use.fetch_add(1);
  c->owner.store(owner_word(generation_now(*c), conn_serving), std::memory_order_relaxed);
  c->phase.store(conn_phase::opening, std::memory_order_relaxed);
  c->so = so;
  c->peer = peer;
  c->ssl = nullptr;
  c->read_bio = nullptr;
  c->write_bio = nullptr;
  c->accepted_ns = now_ns;
  c->request_began_ns = now_ns;
  c->deadline_ns.store(0, std::memory_order_relaxed);
  c->parked_ns.store(0, std::memory_order_relaxed);
  c->head_size = 0;
  c->head_saved = false;
  c->answered = false;
  c->keep_alive_after = false;
  c->stream = Z_STREAM{};
  c->watched = false;
  return c;
}

bool table_park(Z_TABLE& table, Z_CONNECTION& c, uint32_t flags, int64_t deadline_ns, int64_t now_ns) {
  c.deadline_ns.store(deadline_ns, std::memory_order_relaxed);
  c.parked_ns.store(now_ns, std::memory_order_relaxed);
  const bool first = !c.watched;
  c.watched = true;
  const uint32_t generation = generation_now(c);
  // Not watched, so no event can take it: it stays the caller's, to close.
  if (os::poller_watch(table.poller, c.so, connection_key(c), flags, first) != 0) return false;
  // Marked parked once watched, and not touched after that: its event may
  // reach another worker before this store, which then waits for it
  // (table_take), and may even close the connection right after.
  c.owner.store(owner_word(generation, conn_parked), std::memory_order_release);
  return true;
}

Z_CONNECTION* table_take(Z_TABLE& table, uint64_t key) {
  uint32_t index = static_cast<uint32_t>(key);
  if (index >= table.capacity) return nullptr;
  Z_CONNECTION& c = table.records[index];
  const uint32_t generation = static_cast<uint32_t>(key >> 32);
  for (uint32_t spins = 0;; ++spins) {
    uint64_t word = c.owner.load(std::memory_order_acquire);
    if (generation_of(word) != generation) return nullptr;  // an event of an ended connection
    if (owner_of(word) == conn_parked) {
      if (change_owner(c, generation, conn_parked, conn_serving)) return &c;
      continue;
    }
    // Still its parker's, between its watch and its mark: an event of a
    // watched connection comes once, so it is waited for, not dropped.
    if (owner_of(word) != conn_serving || spins > take_spin_limit) return nullptr;
    std::this_thread::yield();
  }
}

void table_close(Z_TABLE& table, Z_CONNECTION& c) { release_connection(table, c); }

uint32_t table_sweep(Z_TABLE& table, int64_t now_ns) {
  uint32_t closed = 0;
  for (uint32_t i = 0; i < table.capacity; ++i) {
    Z_CONNECTION& c = table.records[i];
    if (!is_parked(c) || c.deadline_ns.load(std::memory_order_relaxed) > now_ns) continue;
    if (!claim_parked(c)) continue;
    release_connection(table, c);
    ++closed;
  }
  return closed;
}

void table_close_parked(Z_TABLE& table) {
  for (uint32_t i = 0; i < table.capacity; ++i) {
    Z_CONNECTION& c = table.records[i];
    if (is_parked(c) && claim_parked(c)) release_connection(table, c);
  }
}

namespace {

// Whether a parked connection may go now, as the drain sees it.
bool quiet_enough(const Z_CONNECTION& c, int64_t now_ns, int64_t patience_ns) {
  const conn_phase phase = c.phase.load(std::memory_order_relaxed);
  if (phase == conn_phase::sending) return false;
  if (phase == conn_phase::idle && c.answered.load(std::memory_order_relaxed)) return true;
  return now_ns - c.parked_ns.load(std::memory_order_relaxed) >= patience_ns;
}

}  // namespace

uint32_t table_close_quiet(Z_TABLE& table, int64_t now_ns, int64_t patience_ns) {
  uint32_t closed = 0;
  for (uint32_t i = 0; i < table.capacity; ++i) {
    Z_CONNECTION& c = table.records[i];
    const uint64_t word = c.owner.load(std::memory_order_acquire);
    if (owner_of(word) != conn_parked || !quiet_enough(c, now_ns, patience_ns)) continue;
    // Bytes that have come are a request, which a worker answers. Peeked
    // before the claim, so that a connection is never held from its event;
    // should the record change meanwhile, the claim fails.
    if (os::socket_bytes_waiting(c.so.load(std::memory_order_relaxed))) continue;
    if (!change_owner(c, generation_of(word), conn_parked, conn_closing)) continue;
    release_connection(table, c);
    ++closed;
  }
  return closed;
}

void ready_push(Z_TABLE& table, uint64_t key) {
  std::lock_guard<std::mutex> hold(table.ready_lock);
  uint32_t room = table.capacity + 1;
  if (table.ready_count.load() >= room) return;  // cannot happen: each key is in it once at most
  table.ready[(table.ready_head + table.ready_count.load()) % room] = key;
  table.ready_count.fetch_add(1);
}

bool ready_pop(Z_TABLE& table, uint64_t& key) {
  if (table.ready_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> hold(table.ready_lock);
  if (table.ready_count.load() == 0) return false;
  key = table.ready[table.ready_head];
  table.ready_head = (table.ready_head + 1) % (table.capacity + 1);
  table.ready_count.fetch_sub(1);
  return true;
}

}  // namespace qm
