// A slot's worker: ready connections in, parked or closed connections out.
#include "core/worker.h"

#include <cstring>

#include "core/drain.h"
#include "core/engine.h"
#include "os/error.h"
#include "os/output.h"
#include "os/time.h"
#include "platform/service.h"

namespace qm {

namespace {

constexpr int64_t ns_per_ms = 1000000;
// A body no handler reads is read and thrown away up to this size, and the
// connection kept; a larger one ends the connection after the answer.
constexpr uint64_t discard_limit = 1048576;

// What a served connection does next.
enum class next_step { go_on, park, close };

// ------------------------------------------------------------- receiving

// How long the channel's next receive may wait.
void set_receive_timeout(Z_TLS& tls, uint32_t ms) { tls.receive_timeout_ms = ms; }

// What is left until deadline, as a receive timeout of at most cap ms; 0
// when nothing is left.
uint32_t left_ms(int64_t deadline, uint32_t cap) {
  int64_t left = (deadline - os::monotonic_ns() + ns_per_ms - 1) / ns_per_ms;
  if (left <= 0) return 0;
  return left < cap ? static_cast<uint32_t>(left) : cap;
}

bool would_block(const Z_TLS& tls, int64_t got) { return got < 0 && tls.sock_error == os::err_would_block; }

// A failed receive that is no news (the peer went, a timeout) ends the
// connection quietly; any other is printed first.
void report_receive_failure(Z_TASK& task, int64_t received) {
  uint32_t error = os::last_error();
  if (error == 0) error = task.tls.sock_error;
  if (received == 0 || !task.active || error == 0 || error == os::err_conn_aborted ||
      error == os::err_conn_reset || error == os::err_timed_out) {
    return;
  }
  os::out("\n!! recv(%u)\n", task.number);
  os::print_error(error, "");
}

// A body its handler did not read: the rest is read and thrown away, so
// that none of it is ever taken for a request; false when the connection
// must end instead (too large, too slow, or cut).
bool discard_body(Z_TASK& task) {
  Z_REQUEST& request = task.request;
  uint64_t length = static_cast<uint64_t>(request.content_length);
  uint64_t remaining = length > request.body_in_buffer ? length - request.body_in_buffer : 0;
  if (remaining > discard_limit) return false;
  const int64_t deadline = request_deadline(request, request.began_ns);
  const uint64_t room = task.packet_length_r - 1;
  while (remaining > 0) {
    int64_t got = receive_before(task.tls, task.recv_begin, remaining < room ? remaining : room, request.began_ns,
                                 deadline);
    if (got <= 0) return false;
    remaining -= static_cast<uint64_t>(got);
  }
  request.body_drained = 1;
  return true;
}

// The bytes after the current request, when it was complete and followed by
// more: moved to the start of the buffer; their count, or 0.
uint64_t move_pipelined(Z_TASK& task, uint64_t total) {
  Z_REQUEST& request = task.request;
  if (request.body_in_buffer != 0 || request.body_start == nullptr || request.content_length < 0) return 0;
  char* data_end = task.recv_begin + total;
  if (request.body_start < task.recv_begin || request.body_start > data_end) return 0;
  uint64_t body = static_cast<uint64_t>(request.content_length);
  if (body >= static_cast<uint64_t>(data_end - request.body_start)) return 0;
  char* next = request.body_start + body;
  uint64_t rest = static_cast<uint64_t>(data_end - next);
  std::memmove(task.recv_begin, next, rest);
  task.recv_begin[rest] = 0;
  return rest;
}

// Keeps an unparsed copy of a request's bytes in the record for as long as
// they may be a head that has not ended and fits there: such a request can
// then wait parked, since the parser writes into the bytes it reads. A
// request whose first bytes hold a blank line is whole (or has a body), and
// is not copied.
void note_received(Z_CONNECTION& c, uint32_t room, const char* at, uint64_t got, uint64_t used) {
  if (used == 0) {
    c.head_saved = got <= room && !has_blank_line(at, got);
    c.head_size = 0;
  } else if (!c.head_saved || used + got > room || c.head_size != used) {
    c.head_saved = false;
    return;
  }
  if (!c.head_saved) return;
  std::memcpy(c.head + used, at, got);
  c.head_size = static_cast<uint32_t>(used + got);
}

// ---------------------------------------------------------------- parking

int64_t earlier(int64_t a, int64_t b) { return a < b ? a : b; }

// Nothing of a request has come: the first one is due within the first
// request's time, a later one within the idle time. A drain ends a
// kept-alive connection here, as soon as it is idle.
next_step park_between_requests(Z_CONNECTION& c, int64_t now) {
  const bool answered = c.answered.load(std::memory_order_relaxed);
  if (answered && draining.load(std::memory_order_relaxed)) return next_step::close;
  c.head_size = 0;
  c.head_saved = false;
  c.phase.store(conn_phase::idle, std::memory_order_relaxed);
  int64_t deadline = now + int64_t{idle_timeout_ms} * ns_per_ms;
  if (!answered) deadline = earlier(c.accepted_ns + request_allowance_ns, now + int64_t{request_timeout_ms} * ns_per_ms);
  c.deadline_ns.store(deadline, std::memory_order_relaxed);
  return next_step::park;
}

// A head that has not ended: its bytes wait in the record, and it must end
// within its request's time, with no gap longer than a receive's.
next_step park_head(Z_CONNECTION& c, int64_t began, int64_t now) {
  c.phase.store(conn_phase::head, std::memory_order_relaxed);
  c.request_began_ns = began;
  c.deadline_ns.store(earlier(began + request_allowance_ns, now + int64_t{request_timeout_ms} * ns_per_ms),
                      std::memory_order_relaxed);
  return next_step::park;
}

// -------------------------------------------------------------- requests

// One receive for the current request: what is there without waiting;
// when nothing is, the connection parks if it can, or the slot waits for
// the client within the request's deadlines.
int64_t receive_request_bytes(Z_TASK& task, Z_CONNECTION& c, char* at, uint64_t room, int64_t began,
                              next_step& step) {
  Z_REQUEST& request = task.request;
  step = next_step::go_on;
  int64_t got = task.tls.recv(at, room, false);
  if (!would_block(task.tls, got)) return got;
  const int64_t now = os::monotonic_ns();
  const bool nothing_yet = at == task.recv_begin && request.resume_end == nullptr;
  if (nothing_yet) {
    step = park_between_requests(c, now);
    return 0;
  }
  if (c.head_saved && request.body_start == nullptr) {
    step = park_head(c, began, now);
    return 0;
  }
  const int64_t deadline = request_deadline(request, began);
  if (left_ms(deadline, 1) == 0) {
    os::set_last_error(os::err_timed_out);
    return -1;
  }
  return receive_before(task.tls, at, room, began, deadline);
}

// After a send failed: a send that made no progress for the send timeout
// says so (rate-limited).
next_step end_of_failed_send(Z_TASK& task) {
  if (task.response.error_send == os::err_timed_out) report_drop(task, "dropped: its response was not read for 60 s");
  return next_step::close;
}

// A stream can wait parked when what the connection must do after it is
// known and fits its record: its pipelined bytes, and no body to read away.
bool stream_can_park(Z_TASK& task, uint64_t total) {
  const Z_REQUEST& request = task.request;
  if (!task.active || request.body_cut || request.body_start == nullptr || request.content_length < 0) return false;
  if (!request.keep_alive) return true;
  const uint64_t used = static_cast<uint64_t>(request.body_start - task.recv_begin) +
                        static_cast<uint64_t>(request.content_length);
  return used >= total || total - used <= task.table->head_room;
}

// The stream goes with the connection, to wait for room; the bytes of the
// requests behind it wait in the record, unparsed.
next_step park_stream(Z_TASK& task, Z_CONNECTION& c, uint64_t total) {
  Z_REQUEST& request = task.request;
  uint64_t rest = request.keep_alive ? move_pipelined(task, total) : 0;
  std::memcpy(c.head, task.recv_begin, rest);
  c.head_size = static_cast<uint32_t>(rest);
  c.head_saved = !has_blank_line(c.head, rest);
  c.keep_alive_after = request.keep_alive != 0;
  access_stream_parks(task, c.access_pending, task.stream.end - task.stream.begin);
  c.stream = task.stream;
  task.stream = Z_STREAM{};
  c.phase.store(conn_phase::sending, std::memory_order_relaxed);
  c.deadline_ns.store(c.stream.progress_ns + int64_t{send_timeout_ms} * ns_per_ms, std::memory_order_relaxed);
  return next_step::park;
}

// A response body left in the slot's stream because the client's window
// was full: it parks with the connection when it can, else the slot sends
// it to its end, waiting. go_on once it has been sent.
next_step finish_or_park_stream(Z_TASK& task, Z_CONNECTION& c, uint64_t total) {
  if (stream_can_park(task, total) && stream_own(task.stream)) return park_stream(task, c, total);
  uint32_t error = 0;
  stream_state state = stream_finish(task.stream, task.tls, task.response.p_write, task.response.size_write, error);
  access_request_ends(task, stream_sent(task.stream));
  stream_close(task.stream);
  if (state == stream_state::done) return next_step::go_on;
  task.response.result_send = -1;
  task.response.error_send = error;
  return end_of_failed_send(task);
}

// A parked stream whose socket has room again: it goes on as far as the
// socket takes it, and once it has ended the connection goes on with the
// requests behind it.
next_step continue_stream(Z_TASK& task, Z_CONNECTION& c) {
  stream_state state = stream_push(c.stream, task.tls, task.response.p_write, task.response.size_write);
  if (state == stream_state::blocked) {
    c.deadline_ns.store(c.stream.progress_ns + int64_t{send_timeout_ms} * ns_per_ms, std::memory_order_relaxed);
    return next_step::park;
  }
  access_pending_ends(task, c.access_pending, stream_sent(c.stream));
  stream_close(c.stream);
  if (state == stream_state::failed || !c.keep_alive_after) return next_step::close;
  c.phase.store(conn_phase::idle, std::memory_order_relaxed);
  c.request_began_ns = os::monotonic_ns();
  return next_step::go_on;
}

// After dispatch: answered requests, and pipelined ones behind them, until
// one is incomplete or none is left (go_on: receive more), or the
// connection must end.
next_step after_dispatch(Z_TASK& task, Z_CONNECTION& c, uint64_t total, int64_t& began) {
  Z_REQUEST& request = task.request;
  for (;;) {
    if (task.response.result_send == -1) {
      access_request_ends(task, 0);
      return end_of_failed_send(task);
    }
    if (!request.complete) return next_step::go_on;
    c.answered.store(true, std::memory_order_relaxed);
    if (task.stream.active) {
      next_step step = finish_or_park_stream(task, c, total);
      if (step != next_step::go_on) return step;
    } else {
      access_request_ends(task, 0);
    }
    if (request.body_cut && !request.body_drained && (!request.keep_alive || !discard_body(task))) {
      request.keep_alive = 0;
    }
    if (!request.keep_alive) return next_step::close;
    uint64_t rest = request.body_cut ? 0 : move_pipelined(task, total);
    began = os::monotonic_ns();
    if (rest == 0) return next_step::go_on;
    total = rest;
    note_received(c, task.table->head_room, task.recv_begin, rest, 0);
    task.request_began_ns = began;
    dispatch_request(task, task.recv_begin, total);
  }
}

// Requests while their bytes come; have bytes of one are in the buffer
// already (a parked head, the first bytes, or none).
next_step serve_requests(Z_TASK& task, Z_CONNECTION& c, uint64_t have) {
  Z_REQUEST& request = task.request;
  const uint64_t room_total = task.packet_length_r - 1;
  int64_t began = have > 0 ? c.request_began_ns : os::monotonic_ns();
  for (;;) {
    if (z_service.paused) return next_step::close;
    uint64_t total = have;
    have = 0;
    if (total == 0) {
      char* at = request.resume_end != nullptr ? request.resume_end : task.recv_begin;
      uint64_t used = static_cast<uint64_t>(at - task.recv_begin);
      if (used >= room_total) return next_step::close;  // no room left for a request that never ends
      next_step step = next_step::go_on;
      int64_t got = receive_request_bytes(task, c, at, room_total - used, began, step);
      if (step != next_step::go_on) return step;
      if (got <= 0) {
        report_receive_failure(task, got);
        return next_step::close;
      }
      if (used == 0) began = os::monotonic_ns();
      at[got] = 0;
      note_received(c, task.table->head_room, at, static_cast<uint64_t>(got), used);
      total = used + static_cast<uint64_t>(got);
    }
    task.request_began_ns = began;
    dispatch_request(task, task.recv_begin, total);
    next_step step = after_dispatch(task, c, total, began);
    if (step != next_step::go_on) return step;
  }
}

// ------------------------------------------------------- the first bytes

bool looks_like_tls(const char* bytes) { return bytes[0] == 22 && bytes[5] == 1; }

// After a handshake round: 0 finished, 1 more bytes wanted, -1 failed.
next_step after_handshake(Z_CONNECTION& c, int outcome) {
  if (outcome < 0) return next_step::close;
  if (outcome == 0) return next_step::go_on;
  c.phase.store(conn_phase::handshake, std::memory_order_relaxed);
  c.deadline_ns.store(c.accepted_ns + handshake_allowance_ns, std::memory_order_relaxed);
  return next_step::park;
}

// The first bytes: six tell a TLS ClientHello from plain HTTP. Whatever
// came with them is read too; for TLS it goes to the handshake, for plain
// HTTP it is the first request's beginning (have).
next_step open_connection(Z_TASK& task, Z_CONNECTION& c, uint64_t& have) {
  const uint64_t room_total = task.packet_length_r - 1;
  while (have < 6) {
    int64_t got = task.tls.recv(task.recv_begin + have, room_total - have, false);
    if (got > 0) {
      have += static_cast<uint64_t>(got);
      continue;
    }
    if (would_block(task.tls, got)) {
      std::memcpy(c.head, task.recv_begin, have);  // fewer than six bytes: they fit
      c.head_size = static_cast<uint32_t>(have);
      const int64_t now = os::monotonic_ns();
      c.phase.store(conn_phase::opening, std::memory_order_relaxed);
      c.deadline_ns.store(earlier(c.accepted_ns + request_allowance_ns, now + int64_t{request_timeout_ms} * ns_per_ms),
                          std::memory_order_relaxed);
      return next_step::park;
    }
    // The client sent fewer than six bytes and closed: plain HTTP, as they are.
    if (have == 0) return next_step::close;
    break;
  }
  task.recv_begin[have] = 0;
  if (have < 6 || !looks_like_tls(task.recv_begin)) {
    c.request_began_ns = c.accepted_ns;
    note_received(c, task.table->head_room, task.recv_begin, have, 0);
    return next_step::go_on;
  }
  // A ClientHello without a usable certificate is closed without a reply.
  if (!tls_ready || !channel_start_tls(task.tls)) return next_step::close;
  uint64_t first = have;
  have = 0;
  return after_handshake(c, task.tls.handshake_nowait(first));
}

// A phase with a deadline of its own that has passed by the time the
// connection is taken ends it; an idle one woken by its client's bytes
// goes on.
bool overdue(const Z_CONNECTION& c, int64_t now) {
  return c.phase.load(std::memory_order_relaxed) != conn_phase::idle &&
         c.deadline_ns.load(std::memory_order_relaxed) != 0 && now > c.deadline_ns.load(std::memory_order_relaxed);
}

// Serves the connection from where it stands: park or close next.
next_step run_connection(Z_TASK& task, Z_CONNECTION& c) {
  if (z_service.paused || overdue(c, os::monotonic_ns())) return next_step::close;
  uint64_t have = c.head_size;
  std::memcpy(task.recv_begin, c.head, have);
  task.recv_begin[have] = 0;
  next_step step = next_step::go_on;
  switch (c.phase.load(std::memory_order_relaxed)) {
    case conn_phase::opening:
      step = open_connection(task, c, have);
      break;
    case conn_phase::handshake:
      have = 0;
      step = after_handshake(c, task.tls.handshake_nowait(0));
      break;
    case conn_phase::sending:
      step = continue_stream(task, c);
      break;
    case conn_phase::head:
    case conn_phase::idle:
      break;
  }
  if (step != next_step::go_on) return step;
  return serve_requests(task, c, have);
}

// ------------------------------------------------------------ the table

// The slot takes the connection: its socket and session into the channel.
void attach(Z_TASK& task, Z_CONNECTION& c) {
  channel_attach(task.tls, c.so, c.ssl, c.read_bio, c.write_bio);
  task.tls.receive_timeout_ms = request_timeout_ms;
  clear_request(task.request);
  Z_RESPONSE& response = task.response;
  response.encoding_br = 0;
  response.encoding_gzip = 0;
  response.result_send = 0;
  response.error_send = 0;
  response.over_tls = 0;
  connection_begins(task, c.peer);
  access_connection(task, c.peer);
}

// The connection leaves the slot, to be parked or closed.
void detach(Z_TASK& task, Z_CONNECTION& c) {
  // A response cut short by the connection's end still has its line.
  access_request_ends(task, stream_sent(task.stream));
  if (task.stream.active) stream_close(task.stream);  // the connection ends with it
  if (c.phase.load(std::memory_order_relaxed) == conn_phase::idle) channel_trim(task.tls);
  connection_ends(task);
  channel_detach(task.tls, c.ssl, c.read_bio, c.write_bio);
  clear_request(task.request);
}

void serve(Z_TASK& task, Z_CONNECTION& c) {
  active_count.fetch_add(1);
  task.busy = true;
  attach(task, c);
  next_step step = run_connection(task, c);
  detach(task, c);
  Z_TABLE& table = *task.table;
  const uint32_t wanted = c.phase.load(std::memory_order_relaxed) == conn_phase::sending ? os::poll_writable
                                                                                        : os::poll_readable;
  const bool parked = step == next_step::park && task.active &&
                      table_park(table, c, wanted, c.deadline_ns.load(std::memory_order_relaxed), os::monotonic_ns());
  if (!parked) table_close(table, c);
  task.busy = false;
  active_count.fetch_sub(1);
}

// ------------------------------------------------------------- accepting

// One line a second at most for failures of accept.
std::atomic<int64_t> last_accept_report_s{0};

void report_accept(const char* what, uint32_t error) {
  int64_t second = os::monotonic_ns() / 1000000000;
  int64_t last = last_accept_report_s.load();
  if (last == second || !last_accept_report_s.compare_exchange_strong(last, second)) return;
  if (error == 0) {
    os::out("!! accept: %s\n", what);
    return;
  }
  char text[160];
  os::out("!! accept: %s (%s)\n", what, os::error_text(error, text, sizeof text));
}

// Failures that say nothing of the listening socket: the next one may work.
bool passing_accept_failure(uint32_t error) {
  return error == os::err_would_block || error == os::err_conn_aborted || error == os::err_conn_reset ||
         error == os::err_interrupted;
}

// One connection from the listening socket, which is watched again for
// the next (which another worker may take meanwhile); invalid_socket when
// none was taken.
os::socket_t accept_next(Z_TABLE& table, os::z_sockaddr& peer) {
  os::socket_t listening = so_listen.load();
  if (listening == os::invalid_socket) return listening;
  os::socket_t so = os::socket_accept_nowait(listening, &peer);
  uint32_t error = so == os::invalid_socket ? os::last_error() : 0;
  if (so != os::invalid_socket || passing_accept_failure(error)) {
    os::poller_watch(table.poller, listening, listen_key, os::poll_readable, false);
  } else if (error != os::err_accept_closed && error != os::err_bad_descriptor) {
    // Out of descriptors or memory: the listener watches the socket again
    // after a pause, rather than have every worker spin on it.
    report_accept("connections wait until descriptors or memory are free again", error);
    listen_resting = true;
  }
  return so;
}

// The record of a connection just accepted; null when it is not served
// (a paused server, a full table), its socket then closed.
Z_CONNECTION* open_record(Z_TABLE& table, os::socket_t so, const os::z_sockaddr& peer) {
  if (z_service.paused) {
    os::socket_close(so);
    return nullptr;
  }
  Z_CONNECTION* c = table_open(table, so, peer, os::monotonic_ns());
  if (c == nullptr) {
    report_accept("a connection was refused: the connection table is full and none of its connections is idle", 0);
    os::socket_shutdown(so);
    os::socket_close(so);
  }
  return c;
}

// Takes one connection from the listening socket and serves it.
void accept_one(Z_TASK& task) {
  Z_TABLE& table = *task.table;
  // A drain closes the listening socket once no accept runs on it, and
  // counts the connections once every accepted one has its record.
  if (!accept_begins()) return;
  os::z_sockaddr peer;
  os::socket_t so = accept_next(table, peer);
  Z_CONNECTION* c = so != os::invalid_socket ? open_record(table, so, peer) : nullptr;
  accept_ends();
  if (c != nullptr) serve(task, *c);
}

// The next ready event for this worker: one set aside by the listener, or
// one from the readiness queue, waited for while the worker holds a turn.
// False when the server stops.
bool next_ready(Z_TASK& task, uint64_t& key) {
  Z_TABLE& table = *task.table;
  for (;;) {
    if (!take_turn(task.turn) || !task.active) return false;
    if (ready_pop(table, key)) return true;
    os::z_poll_event event;
    int n = os::poller_wait(table.poller, &event, 1, -1);
    if (n == 1) {
      key = event.key;
      return key != os::wake_key;
    }
    if (n < 0) {
      os::print_error(os::last_error(), "!! epoll_wait(table.poller)");
      return false;
    }
  }
}

}  // namespace

std::atomic<bool> listen_resting{false};

int64_t request_deadline(const Z_REQUEST& request, int64_t began_ns) {
  int64_t deadline = began_ns + request_allowance_ns;
  if (request.body_start != nullptr && request.content_length > 0) {
    deadline += request.content_length * (1000000000ll / static_cast<int64_t>(rate_floor));
  }
  return deadline;
}

int64_t receive_before(Z_TLS& tls, void* buffer, uint64_t size, int64_t began_ns, int64_t deadline) {
  uint32_t ms = left_ms(deadline, request_timeout_ms);
  if (ms == 0) {
    os::set_last_error(os::err_timed_out);
    return -1;
  }
  set_receive_timeout(tls, ms);
  if (tls.pressure != nullptr) wait_for_request(*tls.pressure, began_ns);
  int64_t got = tls.recv(buffer, size);
  if (tls.pressure != nullptr) stop_waiting(*tls.pressure);
  return got;
}

bool has_blank_line(const char* bytes, uint64_t size) {
  for (uint64_t i = 0; i + 1 < size; ++i) {
    if (bytes[i] != '\n') continue;
    if (bytes[i + 1] == '\n' || (bytes[i + 1] == '\r' && i + 2 < size && bytes[i + 2] == '\n')) return true;
  }
  return false;
}

int worker_loop(Z_TASK& task) {
  while (task.active) {
    uint64_t key = 0;
    if (!next_ready(task, key)) break;
    if (key == listen_key) {
      accept_one(task);
    } else if (Z_CONNECTION* c = table_take(*task.table, key)) {
      serve(task, *c);
    }
  }
  leave_turns(task.turn);
  return -1;
}

}  // namespace qm
