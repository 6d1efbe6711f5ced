// The listener and the life of a slot.
//
// The listener binds the one listening socket, lowers the process's rights,
// releases the slots and then looks after them until the server stops:
// every tick it frees slots under pressure, every second it closes parked
// connections whose deadline has passed. Each slot's thread is a worker
// (core/worker.h) that serves ready connections; responses leave through
// the send channel (send_packet) from the worker that built them.
#include "core/connection.h"

#include <cstring>

#include "config/served.h"
#include "core/check.h"
#include "core/drain.h"
#include "core/engine.h"
#include "core/privileges.h"
#include "core/turns.h"
#include "core/worker.h"
#include "os/console.h"
#include "os/error.h"
#include "os/notify.h"
#include "os/output.h"
#include "os/time.h"
#include "platform/console.h"
#include "platform/service.h"
#include "platform/service_runtime.h"

namespace qm {

namespace {

constexpr uint32_t destroy_grace_ms = 200;
// Parked connections past their deadline are closed this often.
constexpr uint32_t sweep_ticks = 1000 / pressure_tick_ms;
// A first request's bytes usually come with the connection; the kernel
// holds a connection back from accept until they have (or this long).
constexpr int defer_accept_s = 1;

// ---------------------------------------------------------------- listener

// Clients beyond those being served wait in the accept queue until a
// worker takes them; a short queue would make the kernel drop connection
// attempts in a burst, which clients retry only after 1, 3, 7 s. The
// kernel caps it (somaxconn).
constexpr uint32_t listen_queue_floor = 1024;

int listen_backlog(const Z_SOCKET& engine) { return static_cast<int>(listen_backlog_for(engine.table.capacity)); }

// The listening socket's last settings, and the end of the bind line.
void take_connections_from(const Z_SOCKET& engine, os::socket_t so) {
  // Workers take connections without waiting in accept: a connection
  // comes through the readiness queue.
  os::socket_set_nonblocking(so);
  os::socket_defer_accept(so, defer_accept_s);
  // A response often leaves in two writes (a TLS session's tickets and the
  // first answer; a stream's header and its first bytes): without this the
  // second waits up to 40 ms for the client's delayed acknowledgement.
  // Accepted connections inherit it.
  os::socket_set_nodelay(so);
  os::out("HTTP%s  max connections: %u (%u slots)\n:: waiting for client connection...\n\n",
          tls_ready ? " HTTPS" : "", static_cast<unsigned>(engine.table.capacity),
          static_cast<unsigned>(engine.cw_connections));
}

os::socket_t open_listening_socket(Z_SOCKET& engine) {
  // An IPv6 address here is always the any address of a dual-stack socket.
  const bool dual = engine.addr_local.family == os::af_inet6;
  os::socket_t so = os::socket_create(engine.addr_local.family, engine.cso_type, engine.cso_protocol);
  if (so == os::invalid_socket) {
    os::print_error(os::last_error(),
                    dual ? "socket(AF_INET6, cso_type, cso_protocol)" : "socket(AF_INET, cso_type, cso_protocol)");
    return so;
  }
  os::socket_set_int(so, os::socket_option::receive_buffer, static_cast<int>(engine.packet_length_r));
  os::socket_set_int(so, os::socket_option::send_buffer, static_cast<int>(engine.packet_length_w));
  os::socket_set_int(so, os::socket_option::reuse_address, 1);
  os::out(":: bind(%s:%u)  %s  ", engine.local_address[0] != 0 ? engine.local_address : "0.0.0.0",
          static_cast<unsigned>(engine.port), dual ? "(IPv4 and IPv6)" : "(IPv4 only)");
  if (os::socket_bind(so, engine.addr_local) != 0) {
    uint32_t error = os::print_error(os::last_error(), "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
    os::socket_close(so);
    // In plain words too, for the operator and for the service manager,
    // which then sees the start fail instead of a server that never listens.
    char text[320];
    os::out("!! %s\n", port_failure_text(engine.port, error, text, sizeof text));
    report_start_failure(text);
    return os::invalid_socket;
  }
  if (os::socket_listen(so, listen_backlog(engine)) != 0) {
    os::print_error(os::last_error(), "listen(so, cw_connections)");
    os::socket_close(so);
    return os::invalid_socket;
  }
  take_connections_from(engine, so);
  return so;
}

// ------------------------------------------- the service manager's socket

// The socket a service takes from the manager stays the manager's: this
// process never shuts it down (that would end its queue for the next
// process too), and watches its port against the .ini's.
std::atomic<bool> listen_inherited{false};
std::atomic<uint16_t> inherited_port{0};

const char* families_of(uint16_t family, bool both) {
  if (family == os::af_inet) return "(IPv4 only)";
  return both ? "(IPv4 and IPv6)" : "(IPv6 only)";
}

// The address as the bind line shows it: the any address as 0.0.0.0,
// whatever its family.
const char* bound_address(const os::z_sockaddr& local, char* out, uint32_t room) {
  bool any = true;
  for (uint8_t byte : local.address) any = any && byte == 0;
  if (any) return "0.0.0.0";
  os::format_peer(local, out, room);
  char* colon = nullptr;  // the text without its port
  for (char* p = out; *p != 0; ++p) {
    if (*p == ':') colon = p;
  }
  if (colon != nullptr) *colon = 0;
  return out;
}

// A socket the manager handed over (socket activation), set up as the
// listener's own would be; invalid_socket when there is none, or when it
// is no listening TCP socket (the listener then binds its own).
os::socket_t take_manager_socket(Z_SOCKET& engine) {
  listen_inherited = false;
  os::socket_t so = os::manager_listen_socket();
  if (so == os::invalid_socket) return so;
  uint16_t family = 0;
  bool both = false;
  os::z_sockaddr local;
  if (!os::socket_listening_tcp(so, &family, &both) || !os::socket_local_address(so, local)) {
    os::print_error(os::last_error(), "!! the socket from the service manager is no listening TCP socket");
    os::socket_close(so);
    return os::invalid_socket;
  }
  os::socket_set_int(so, os::socket_option::receive_buffer, static_cast<int>(engine.packet_length_r));
  os::socket_set_int(so, os::socket_option::send_buffer, static_cast<int>(engine.packet_length_w));
  char text[os::peer_text_size];
  inherited_port = os::net_to_host16(local.port);
  os::out(":: bind(%s:%u)  %s  from the service manager  ", bound_address(local, text, sizeof text),
          static_cast<unsigned>(inherited_port.load()), families_of(family, both));
  listen_inherited = true;
  take_connections_from(engine, so);
  report_socket_port(engine);
  return so;
}

// ------------------------------------------------------ binding at start

// No slot accepts before every thread of the process is bound
// (core/privileges.h): each released worker binds itself, counts itself in
// and waits at the accept gate, which the listener opens once the last slot
// has counted in and the other threads are bound too.
std::atomic<uint32_t> slots_unbound{0};
os::z_event slots_bound;  // manual-reset: the last released slot has counted in
os::z_event accept_gate;  // manual-reset: every server thread is bound

// The slots released, counted before the first of them can count in.
uint32_t release_slots(Z_SOCKET& engine) {
  uint32_t released = 0;
  for (uint32_t i = 0; i < engine.cw_connections && i < slot_count; ++i) {
    if (engine.tasks[i].start_event.created) ++released;
  }
  slots_unbound = released;
  for (uint32_t i = 0; i < engine.cw_connections && i < slot_count; ++i) {
    if (engine.tasks[i].start_event.created) os::event_set(engine.tasks[i].start_event);
  }
  return released;
}

void bind_calling_thread() { apply_thread_restrictions(); }

// The threads that are no slot's and started before the lowering (the
// console watcher, the service's dispatcher) bind themselves when handed
// the routine; the reload thread, started by the lowered listener, is bound
// from birth.
void bind_other_threads() {
  os::console_watch_run(bind_calling_thread);
  run_on_dispatcher(bind_calling_thread);
}

void release_bound_slots(Z_SOCKET& engine) {
  os::event_create(slots_bound, true, false);
  os::event_create(accept_gate, true, false);
  uint32_t released = release_slots(engine);
  bind_other_threads();
  if (released != 0) os::event_wait(slots_bound, os::wait_forever);
  os::event_set(accept_gate);
}

// A slot whose worker is bound counts in, and waits for all.
void wait_until_all_bound() {
  if (slots_unbound.fetch_sub(1) == 1) os::event_set(slots_bound);
  os::event_wait(accept_gate, os::wait_forever);
}

// A listening socket rested after accept ran out of descriptors is watched
// again.
void wake_rested_listener(Z_SOCKET& engine) {
  os::socket_t so = so_listen.load();
  if (!listen_resting.exchange(false) || so == os::invalid_socket) return;
  os::poller_watch(engine.table.poller, so, listen_key, os::poll_readable, false);
}

// Waits for the stop event, looking after the slots under pressure and the
// parked connections' deadlines meanwhile.
void wait_for_stop(Z_SOCKET& engine) {
  os::z_event& stop = z_service.service_mode ? z_service.service_stop_event : z_shadow_console.console_stop_event;
  if (!stop.created) return;
  uint32_t ticks = 0;
  while (os::event_wait(stop, pressure_tick_ms) == os::wait_result::timed_out) {
    relieve_pressure(engine);
    wake_rested_listener(engine);
    if (++ticks % sweep_ticks == 0) {
      table_sweep(engine.table, os::monotonic_ns());
      access_log_flush(engine);
    }
  }
}

// The workers leave their loops: those waiting for an event or a turn at
// once, those serving once their connection is parked or closed.
void stop_workers(Z_SOCKET& engine) {
  turns_stop();
  os::poller_wake_all(engine.table.poller);
}

// The listening socket, watched by the workers through the readiness queue.
bool watch_listening_socket(Z_SOCKET& engine, os::socket_t so) {
  uint32_t error = os::poller_watch(engine.table.poller, so, listen_key, os::poll_readable, true);
  if (error == 0) return true;
  os::print_error(error, "epoll_ctl(table.poller, EPOLL_CTL_ADD, so_listen)");
  return false;
}

}  // namespace

int listener(Z_SOCKET& engine) {
  drain_reset();
  os::socket_t so = take_manager_socket(engine);
  if (so == os::invalid_socket) so = open_listening_socket(engine);
  if (so == os::invalid_socket) return -1;
  so_listen = so;
  if (z_service.listening_event.created) os::event_set(z_service.listening_event);
  if (z_service.proceed_event.created) os::event_wait(z_service.proceed_event, os::wait_forever);
  // Once the service question is settled (a service logs by default), and
  // while the file and its opener can still be made.
  access_log_start(engine);
  lower_privileges();
  // Now, with the rights the slots will serve with, and before any of them reads the settings.
  report_served_folders();
  start_reload_thread(engine);
  if (!watch_listening_socket(engine, so)) return -1;
  release_bound_slots(engine);
  wait_for_stop(engine);
  const uint32_t grace_s = engine.stop_grace_s.load();
  if (grace_s != 0) drain_connections(engine, grace_s);
  engine.running = false;
  stop_workers(engine);
  if (z_service.reload_event.created) os::event_set(z_service.reload_event);
  os::out("stopping...\n\n");
  return 0;
}


namespace {

// A failed send: the connection ends after this answer, and only
// unexpected errors are printed.
bool send_failed(Z_RESPONSE& response, Z_REQUEST& request) {
  request.keep_alive = 0;
  uint32_t error = response.error_send;
  bool quiet = error == os::err_bad_descriptor || error == os::err_broken_pipe || error == os::err_conn_aborted ||
               error == os::err_conn_reset || error == os::err_timed_out;
  if (!quiet) os::print_error(error, "!! send_packet() !! send(so, p_send, size_send, 0)");
  return false;
}

}  // namespace

bool send_packet(Z_RESPONSE& response, const char* bytes, uint64_t size, Z_REQUEST& request) {
  if (response.result_send == -1) return send_failed(response, request);
  if (response.channel == nullptr) {
    response.result_send = -1;
    response.error_send = os::err_bad_descriptor;
    return send_failed(response, request);
  }
  Z_TLS& channel = *response.channel;
  if (response.pressure != nullptr) send_begins(*response.pressure);
  int64_t sent = channel.send(bytes, size);
  if (response.pressure != nullptr) send_ends(*response.pressure);
  if (sent <= 0) {
    uint32_t error = os::last_error();
    response.error_send = error != 0 ? error : channel.send_error;
    response.result_send = -1;
    return send_failed(response, request);
  }
  response.result_send = sent;
  response.sent_bytes += static_cast<uint64_t>(sent);
  // The next bytes go into the other half.
  response.p_write = response.half_index == 0 ? response.send_base + response.size_write : response.send_base;
  response.half_index ^= 1;
  return true;
}

void bootstrap_r(void* slot) {
  Z_TASK& task = *static_cast<Z_TASK*>(slot);
  bool released = false;
  if (task.start_event.created) released = os::event_wait(task.start_event, os::wait_forever) == os::wait_result::signaled;
  if (released && task.start_event.created) {
    apply_thread_restrictions();
    wait_until_all_bound();
    worker_loop(task);
  }
  task.active = false;
  channel_release(task.tls);
}

namespace {

// Wakes a slot's worker wherever it blocks: the connection socket is shut
// down (a wait on it returns) and every event it may wait on is set.
void wake_slot(Z_TASK& task) {
  os::socket_t so = task.tls.so.load();
  if (so != os::invalid_socket) os::socket_shutdown(so);
  if (task.turn.wake_event.created) os::event_set(task.turn.wake_event);
  os::event_set(accept_gate);
}

// Waits for a thread of the slot; a thread that does not end within the grace
// time is woken wherever it blocks and then joined.
bool join_or_wake(Z_TASK& task, Z_THREAD& thread, bool overdue, const char* name) {
  if (!overdue && os::thread_join(thread.handle, destroy_grace_ms)) return false;
  os::out(":: server %02u  %s\n", task.number, name);
  wake_slot(task);
  os::thread_join(thread.handle, os::wait_forever);
  return true;
}

void forget_thread(Z_THREAD& thread) {
  thread.created = false;
  thread.handle = os::thread_handle{};
}

// Returns whether the thread was overdue. The worker has been told to stop
// (the listener's stop_workers): unless it serves a connection it ends at once.
bool end_receive_thread(Z_TASK& task, bool overdue) {
  if (!task.thread_r.created) return overdue;
  overdue = join_or_wake(task, task.thread_r, overdue, "terminate_r");
  forget_thread(task.thread_r);
  return overdue;
}

}  // namespace

uint32_t listen_backlog_for(uint32_t connections) {
  return connections > listen_queue_floor ? connections : listen_queue_floor;
}

void close_listening_socket() {
  os::socket_t so = so_listen.exchange(os::invalid_socket);
  if (so == os::invalid_socket) return;
  if (!listen_inherited) os::socket_shutdown(so);
  os::socket_close(so);
}

void report_socket_port(const Z_SOCKET& engine) {
  const uint16_t port = inherited_port.load();
  if (!listen_inherited || engine.port == port) return;
  os::out("!! port=%u in the .ini, but the socket from the service manager listens on port %u, which stays: "
          "change ListenStream= in %s.socket (or remove and install the service again)\n",
          static_cast<unsigned>(engine.port), static_cast<unsigned>(port), z_service.name_utf8);
}

void destroy_task(Z_TASK& task) {
  task.active = false;
  if (task.number == 0 && config_gate.created) os::event_close(config_gate);
  // A busy slot's socket is shut down rather than closed under its threads:
  // they own the channel until they have ended, and the channel is released
  // only after they have been joined (channel_destroy below).
  os::socket_t so = task.tls.so.load();
  if (so != os::invalid_socket && task.busy) os::socket_shutdown(so);
  os::event_close(task.start_event);

  // A busy slot gets the grace time to finish its connection.
  bool overdue = false;
  if (task.busy && task.thread_r.created) {
    if (os::thread_join(task.thread_r.handle, destroy_grace_ms)) forget_thread(task.thread_r);
    else overdue = true;
  }
  end_receive_thread(task, overdue);

  channel_destroy(task.tls);
  stream_close(task.stream);
  clear_file_cache(task.files);
  os::event_close(task.turn.wake_event);
  task.packet_length_r = 0;
  task.packet_length_w = 0;
  task.recv_begin = nullptr;
  task.recv_end = nullptr;
  task.names_begin = nullptr;
  clear_request(task.request);
}

}  // namespace qm