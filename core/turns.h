// Turns: how many slots run at once.
//
// Every slot's worker thread can serve a connection, but only a few run at
// a time: as many as the machine has processors (at least two). A worker
// holds a turn while it waits for the next ready connection or serves one
// without blocking; the others sleep, the last to sleep first to wake, so a
// busy server keeps running the same few threads hot instead of handing
// each request to another one. A worker gives its turn away only when it
// is about to block on its client (a body that trickles in, a response the
// client reads slowly, the configuration gate, a turn at the read queue):
// a sleeping worker then takes the turn and serves the others meanwhile.
// When the blocked worker has finished its connection it takes a turn again
// or goes to sleep.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/event.h"

namespace qm {

// A worker's place among the turns; one per slot.
struct Z_TURN {
  // Set by whoever hands the worker its turn, under the turns' lock.
  std::atomic<bool> holds{false};
  os::z_event wake_event;   // auto-reset: a turn was handed to this worker
  Z_TURN* next_idle = nullptr;
};

// At the engine's build: limit turns, every slot's record ready.
void turns_init(uint32_t limit);
// The number of turns for this machine.
uint32_t turns_for_processors();

// Takes a turn, sleeping until one is handed over; false once the server
// stops (turns_stop), the worker then holding none.
bool take_turn(Z_TURN& turn);
// Gives the turn to a sleeping worker, or back to the pool; nothing when
// the worker holds none.
void yield_turn(Z_TURN& turn);
// Gives the turn back for good: the worker ends.
void leave_turns(Z_TURN& turn);
// Wakes every sleeping worker; from now on take_turn fails.
void turns_stop();

}  // namespace qm
