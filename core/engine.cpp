// The socket engine: slot construction, the engine build, the reload thread
// and the configuration gate.
#include "core/engine.h"

#include <cstdlib>

#include "config/config.h"
#include "config/served.h"
#include "content/resources.h"
#include "core/connection.h"
#include "http/file.h"
#include "os/file.h"
#include "os/console.h"
#include "os/error.h"
#include "os/limits.h"
#include "os/memory.h"
#include "os/output.h"
#include "platform/service.h"
#include "platform/service_runtime.h"

namespace qm {

// Holds invalid_socket whenever no listening socket is open; the drain reads it to take the socket
// out of the poller before closing it.
std::atomic<os::socket_t> so_listen{os::invalid_socket};
std::atomic<int32_t> active_count{0};
// Set by build to cw_connections, the number of slots it starts.
uint32_t task_count = 0;
// Made manual-reset and open by build; the reload thread shuts it for the length of a config()
// run, and workers in enter_config wait on it.
os::z_event config_gate;
// True only while the reload thread runs config(); enter_config keeps a worker waiting for as long
// as it stays true.
std::atomic<bool> reloading{false};
std::atomic<uint32_t> reloads_done{0};

namespace {

// Empties the response; the buffer pointers stay null until cut_slot_buffers points them into the
// arena.
void reset_response(Z_RESPONSE& response) {
  response.encoding_br = 0;
  response.encoding_gzip = 0;
  response.in_config_use = false;
  response.path = Z_PATH{};
  response.result_send = 0;
  response.error_send = 0;
  response.over_tls = 0;
  response.half_index = 0;
  response.send_base = nullptr;
  response.p_write = nullptr;
  response.size_write = 0;
}

void reset_thread(Z_THREAD& thread) {
  thread.stack_reservation = 0;
  thread.creation_flags = 0;
  thread.security_attributes = nullptr;
  thread.handle = os::thread_handle{};
  thread.id = 0;
  thread.created = false;
}

// Points the slot's TLS channel and response at the slot's own pressure and turn, so that each
// worker reports through its own records; the wake event is auto-reset and starts unsignalled.
void construct_slot(Z_TASK& task, uint32_t index) {
  clear_request(task.request);
  reset_response(task.response);
  channel_init(task.tls);
  task.tls.pressure = &task.pressure;
  task.tls.turn = &task.turn;
  task.turn.holds = false;
  task.turn.next_idle = nullptr;
  os::event_create(task.turn.wake_event, false, false);
  task.response.channel = &task.tls;
  task.response.pressure = &task.pressure;
  task.busy = false;
  task.active = false;
  reset_thread(task.thread_r);
  task.number = index;
  task.packet_length_r = 0;
  task.packet_length_w = 0;
  task.host_verdict = 0;
  task.recv_begin = nullptr;
  task.recv_end = nullptr;
  task.names_begin = nullptr;
}

// Threads are created with the stack reservation of the engine (one granule).
void start_thread(Z_THREAD& thread, os::thread_routine routine, void* argument, uint64_t stack, const char* name) {
  thread.stack_reservation = stack;
  thread.creation_flags = 0x10000;  // the stack size is a reservation
  uint32_t error = os::thread_start(thread.handle, os::thread_stack_size(stack), routine, argument, name);
  // A slot without its thread cannot serve, so the process ends at once, with the error code as
  // its exit status.
  if (error != 0) {
    os::print_error(error, "CreateThread(NULL, 0, bootstrap_r, this, 0, NULL)");
    std::_Exit(static_cast<int>(error));
  }
  thread.id = static_cast<uint32_t>(thread.handle.id);
  thread.created = true;
}

// Each signal of the reload event reruns config(). The gate is reset before reloading is set, so a
// worker that sees reloading true finds the gate shut and waits until event_set follows config().
void reload_thread(void* argument) {
  Z_SOCKET& engine = *static_cast<Z_SOCKET*>(argument);
  for (;;) {
    // Without a reload event the thread does not wait, and the next line ends it.
    if (z_service.reload_event.created) os::event_wait(z_service.reload_event, os::wait_forever);
    // Teardown clears running and then signals the event, so the thread wakes, returns here and
    // can be joined.
    if (!engine.running || !z_service.reload_event.created) return;
    if (config_gate.created) os::event_reset(config_gate);
    reloading = true;
    config(engine, engine.program_path);
    reloading = false;
    if (config_gate.created) os::event_set(config_gate);
    access_log_reload(engine);
    report_socket_port(engine);
    // Outside the gate, since a slow file system must not hold requests;
    // this thread is the only one that changes what it reads.
    report_served_folders();
    report_reload_done();
    // The release order lets a watcher that reads the count with acquire also see everything the
    // reload wrote.
    reloads_done.fetch_add(1, std::memory_order_release);
  }
}

// Gives 0 or oversized buffer lengths the arena unit: with a 2 MiB unit, a packet_length_r of 0
// becomes 2097152, while 65536 stays 65536.
void size_buffers(Z_SOCKET& engine) {
  uint32_t unit = engine.arena.unit;
  engine.packet_length_r = clamp_to_unit(engine.packet_length_r, unit);
  engine.packet_length_w = clamp_to_unit(engine.packet_length_w, unit);
}

// The slot's sizes and buffers are set and start_event exists before the thread starts, so the
// worker never sees a half-built slot.
void start_slot(Z_SOCKET& engine, Z_TASK& task, uint32_t index) {
  task.packet_length_r = engine.packet_length_r;
  task.packet_length_w = engine.packet_length_w;
  task.table = &engine.table;
  cut_slot_buffers(engine, task, index);
  task.active = true;
  os::event_create(task.start_event, false, false);
  uint64_t stack = engine.arena.allocation_granularity;
  start_thread(task.thread_r, bootstrap_r, &task, stack, "qm-worker");
}

}  // namespace

// With a unit of 2097152: 0 gives 2097152, 3000000 gives 2097152, 65536 stays 65536.
uint32_t clamp_to_unit(uint32_t size, uint32_t unit) { return size == 0 || size > unit ? unit : size; }

// Rounds up to a multiple of 4096: 5000 gives 8192, 4096 stays 4096, 0 stays 0.
uint64_t round_to_4096(uint64_t size) { return (size + 4095) & ~uint64_t{4095}; }

namespace {

// One slot's share of the arena; path_length counts 16-bit units, so it is taken twice. With the
// defaults: 524288 + 65536 + 2*8192 + 16384 = 622592 bytes.
uint64_t slot_bytes(const Z_SOCKET& engine) {
  return round_to_4096(engine.packet_length_w) + round_to_4096(engine.packet_length_r) +
         2 * round_to_4096(engine.path_length) + round_to_4096(names_length);
}

// Descriptors kept back from the table: every slot's kept files, the
// files it opens while serving, the listener's and the process's own.
constexpr uint64_t reserved_descriptors = slot_count * (cached_files + 4) + 64;

}  // namespace

// Ceiling division of the total by the unit. With the defaults, 64 slots and 16384 connections:
// 64*622592 + 16384*1024 = 56623104 bytes, exactly 27 units of 2 MiB.
uint32_t arena_units(const Z_SOCKET& engine, uint32_t connections, uint64_t extra_bytes) {
  uint64_t total =
      slot_bytes(engine) * engine.cw_connections + round_to_4096(uint64_t{connections} * head_room) + extra_bytes;
  uint64_t unit = engine.arena.unit;
  return static_cast<uint32_t>((total + unit - 1) / unit);
}

// When the descriptor room after the reserve is short, the table takes that room but never fewer
// than least_max_connections: a room of 1000 for 16384 wanted gives 1000, a room of 10 gives 64.
uint32_t table_size(const Z_SOCKET& engine) {
  uint32_t wanted = engine.max_connections;
  uint64_t limit = os::raise_descriptor_limit();
  uint64_t room = limit > reserved_descriptors ? limit - reserved_descriptors : 0;
  if (room >= wanted) return wanted;
  uint32_t size = room > least_max_connections ? static_cast<uint32_t>(room) : least_max_connections;
  os::out("!! max_connections=%u does not fit the limit of %llu open descriptors: the table holds %u\n", wanted,
          static_cast<unsigned long long>(limit), size);
  return size;
}

// The arena holds every send buffer, then every receive buffer, then every path buffer, then every
// names area; a slot's buffer sits at index times its rounded size within each region.
void cut_slot_buffers(Z_SOCKET& engine, Z_TASK& task, uint32_t index) {
  uint64_t send_size = round_to_4096(engine.packet_length_w);
  uint64_t recv_size = round_to_4096(engine.packet_length_r);
  uint64_t path_size = round_to_4096(engine.path_length);
  uint64_t slots = engine.cw_connections;
  char* base = reinterpret_cast<char*>(engine.arena.base);

  Z_RESPONSE& response = task.response;
  response.send_base = base + index * send_size;
  response.p_write = response.send_base;
  response.half_index = 0;
  response.size_write = engine.packet_length_w / 2;  // from the unrounded size

  // recv_end uses the rounded size, while p_recv_size keeps the unrounded packet_length_r.
  task.recv_begin = base + slots * send_size + index * recv_size;
  task.recv_end = task.recv_begin + recv_size;
  task.tls.p_recv = task.recv_begin;
  task.tls.p_recv_size = engine.packet_length_r;

  char* path = base + slots * (send_size + recv_size) + index * 2 * path_size;
  response.path.buffer = reinterpret_cast<char16_t*>(path);
  response.path.capacity = path_size;  // in 16-bit units: the buffer holds 2 * path_size bytes

  task.names_begin = base + slots * (send_size + recv_size + 2 * path_size) + index * round_to_4096(names_length);
}

namespace {

// The head buffers of the table's records follow the slots' buffers.
char* table_heads(Z_SOCKET& engine) {
  // The heads start right after the last slot's names area; the access log's part follows the
  // heads.
  return reinterpret_cast<char*>(engine.arena.base) + slot_bytes(engine) * engine.cw_connections;
}

}  // namespace

void build(Z_SOCKET& engine, const char16_t* program_path) {
  reset_thread(engine.thread_config);
  engine.arena = Z_ARENA{};
  bool large_pages = false;
  engine.arena.unit = query_unit(&large_pages);
  engine.arena.page_size = os::page_size();
  engine.arena.allocation_granularity = os::allocation_granularity();

  for (uint32_t i = 0; i < slot_count; ++i) construct_slot(engine.tasks[i], i);

  engine.running = false;
  engine.ini_dir_length = 0;
  engine.ini_path = nullptr;
  engine.program_path = program_path;
  open_flags = os::flag_backup_semantics;

  if (!tls_ready) create_server_context();
  // On a configuration failure build returns with running false, before any arena, table or thread
  // exists; entry then skips serving.
  if (config(engine, program_path) != 0) return;
  sort_resource_groups();

  engine.running = true;
  os::set_process_locale("bg_BG.UTF-8");

  size_buffers(engine);
  const uint32_t connections = table_size(engine);
  engine.arena.report = true;
  const uint64_t access_bytes = access_log_bytes(engine.cw_connections);
  // The arena is sized only after table_size, since the heads' share depends on the number of
  // connections the table holds.
  allocate_arena(engine.arena, arena_units(engine, connections, access_bytes));
  if (engine.arena.base == nullptr) std::_Exit(1);
  access_log_cut(engine, table_heads(engine) + round_to_4096(uint64_t{connections} * head_room));
  if (!table_create(engine.table, connections, table_heads(engine), head_room)) {
    os::print_error(os::last_error(), "!! the connection table could not be made");
    std::_Exit(1);
  }
  turns_init(turns_for_processors());

  // Created open before any slot starts, so a first enter_config passes straight through.
  os::event_create(config_gate, true, true);
  task_count = engine.cw_connections;
  for (uint32_t i = 0; i < engine.cw_connections && i < slot_count; ++i) start_slot(engine, engine.tasks[i], i);
  // Slots past cw_connections get no buffers and no thread.
  for (uint32_t i = engine.cw_connections; i < slot_count; ++i) engine.tasks[i].active = false;
}

// On a failed start, created stays false; the server runs, but without reloads.
void start_reload_thread(Z_SOCKET& engine) {
  if (engine.thread_config.created) return;
  // A reload thread that cannot start only means the server cannot reload.
  engine.thread_config.stack_reservation = engine.arena.allocation_granularity;
  if (os::thread_start(engine.thread_config.handle, os::thread_stack_size(engine.arena.allocation_granularity),
                       reload_thread, &engine, "qm-reload") == 0) {
    engine.thread_config.created = true;
  }
}

// The flag is stored before reloading is read, both sequentially consistent, so a worker that
// finds reloading false has already made its flag visible. While it waits, the flag is false;
// after the wait the loop checks again, since another reload may have begun.
void enter_config(Z_TASK& task) {
  std::atomic<bool>& flag = task.response.in_config_use;
  flag.store(true, std::memory_order_seq_cst);
  while (reloading.load(std::memory_order_seq_cst)) {
    flag.store(false, std::memory_order_seq_cst);
    if (config_gate.created) os::event_wait(config_gate, os::wait_forever);
    flag.store(true, std::memory_order_seq_cst);
  }
}

// Clears the flag that enter_config set; each enter_config needs one leave_config.
void leave_config(Z_TASK& task) { task.response.in_config_use.store(false, std::memory_order_seq_cst); }

}  // namespace qm
