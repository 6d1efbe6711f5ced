// The drain.
#include "core/drain.h"

#include <thread>

#include "core/connection.h"
#include "core/engine.h"
#include "os/output.h"
#include "os/thread.h"
#include "os/time.h"
#include "platform/service.h"
#include "platform/service_runtime.h"

namespace qm {

std::atomic<bool> draining{false};

namespace {

constexpr int64_t ns_per_ms = 1000000;
// How often the drain looks at the table: the stop ends at most this late
// after the last connection.
constexpr uint32_t drain_tick_ms = 20;
// Parked connections past their deadline are closed as when serving.
constexpr uint32_t sweep_ticks = 1000 / drain_tick_ms;

std::atomic<uint32_t> accepts_running{0};

// No worker takes another connection: the listening socket leaves the
// readiness queue, and once no accept runs on it the process's descriptor
// is closed (the manager's socket itself stays open).
void stop_accepting(Z_TABLE& table) {
  draining.store(true);
  os::socket_t so = so_listen.load();
  if (so != os::invalid_socket) os::poller_forget(table.poller, so);
  while (accepts_running.load() != 0) std::this_thread::yield();
  close_listening_socket();
}

uint32_t elapsed_ms(int64_t since) { return static_cast<uint32_t>((os::monotonic_ns() - since) / ns_per_ms); }

enum class drain_end { empty, grace_passed, stopped_again };

void report_end(drain_end why, uint32_t cut, int64_t began, uint32_t grace_s) {
  switch (why) {
    case drain_end::empty:
      os::out(":: drained in %u ms: 0 connections cut\n", elapsed_ms(began));
      return;
    case drain_end::grace_passed:
      os::out("!! stop_grace of %u s passed: %u connections cut\n", grace_s, cut);
      return;
    case drain_end::stopped_again:
      os::out("!! stopped again after %u ms: %u connections cut\n", elapsed_ms(began), cut);
      return;
  }
}

}  // namespace

bool accept_begins() {
  accepts_running.fetch_add(1);
  if (!draining.load()) return true;
  accepts_running.fetch_sub(1);
  return false;
}

void accept_ends() { accepts_running.fetch_sub(1); }

void drain_reset() { draining.store(false); }

void drain_connections(Z_SOCKET& engine, uint32_t grace_s) {
  Z_TABLE& table = engine.table;
  const uint32_t stops = z_service.stop_requests.load();
  const int64_t began = os::monotonic_ns();
  const int64_t end = began + int64_t{grace_s} * 1000 * ns_per_ms;
  const int64_t patience = int64_t{drain_patience_ms} * ns_per_ms;
  stop_accepting(table);
  table_close_quiet(table, began, patience);
  os::out(":: draining %u connections... (stop again to cut them)\n", table.in_use.load());
  extend_stop_timeout(grace_s + teardown_allowance_s);
  drain_end why = drain_end::empty;
  for (uint32_t ticks = 1; table.in_use.load() != 0; ++ticks) {
    if (z_service.stop_requests.load() != stops) {
      why = drain_end::stopped_again;
      break;
    }
    const int64_t now = os::monotonic_ns();
    if (now >= end) {
      why = drain_end::grace_passed;
      break;
    }
    os::sleep_ms(drain_tick_ms);
    table_close_quiet(table, os::monotonic_ns(), patience);
    drop_silent_clients(engine);
    if (ticks % sweep_ticks == 0) table_sweep(table, os::monotonic_ns());
  }
  report_end(why, table.in_use.load(), began, grace_s);
}

}  // namespace qm
