// Turns: a few running workers, the rest asleep in last-in, first-out order.
#include "core/turns.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace qm {

namespace {

std::mutex turns_lock;
uint32_t free_turns = 0;         // under turns_lock
Z_TURN* sleepers = nullptr;      // under turns_lock: the last to sleep first
std::atomic<bool> turns_ended{false};

// Hands a free turn to the last sleeper, if there is one; under turns_lock.
bool hand_to_sleeper() {
  Z_TURN* sleeper = sleepers;
  if (sleeper == nullptr) return false;
  sleepers = sleeper->next_idle;
  sleeper->next_idle = nullptr;
  sleeper->holds = true;
  os::event_set(sleeper->wake_event);
  return true;
}

}  // namespace

void turns_init(uint32_t limit) {
  std::lock_guard<std::mutex> hold(turns_lock);
  free_turns = limit == 0 ? 1 : limit;
  sleepers = nullptr;
  turns_ended = false;
}

uint32_t turns_for_processors() {
  unsigned processors = std::thread::hardware_concurrency();
  return processors < 2 ? 2 : processors;
}

bool take_turn(Z_TURN& turn) {
  for (;;) {
    if (turns_ended.load()) {
      leave_turns(turn);
      return false;
    }
    if (turn.holds) return true;
    {
      std::lock_guard<std::mutex> hold(turns_lock);
      if (turn.holds) return true;
      if (free_turns > 0) {
        --free_turns;
        turn.holds = true;
        return true;
      }
      turn.next_idle = sleepers;
      sleepers = &turn;
    }
    os::event_wait(turn.wake_event, os::wait_forever);
    std::lock_guard<std::mutex> hold(turns_lock);
    if (!turn.holds) {
      // Woken by the stop: still on the list, unless handed a turn.
      for (Z_TURN** at = &sleepers; *at != nullptr; at = &(*at)->next_idle) {
        if (*at != &turn) continue;
        *at = turn.next_idle;
        break;
      }
      turn.next_idle = nullptr;
    }
  }
}

void yield_turn(Z_TURN& turn) {
  if (!turn.holds) return;
  std::lock_guard<std::mutex> hold(turns_lock);
  turn.holds = false;
  if (!hand_to_sleeper()) ++free_turns;
}

void leave_turns(Z_TURN& turn) { yield_turn(turn); }

void turns_stop() {
  turns_ended = true;
  std::lock_guard<std::mutex> hold(turns_lock);
  for (Z_TURN* sleeper = sleepers; sleeper != nullptr; sleeper = sleeper->next_idle) os::event_set(sleeper->wake_event);
}

}  // namespace qm
