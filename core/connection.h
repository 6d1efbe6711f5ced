// The listener, the slots' threads and the send channel.
#pragma once
#include <cstdint>

namespace qm {

struct Z_SOCKET;
struct Z_TASK;
struct Z_RESPONSE;
struct Z_REQUEST;

// Runs on the entry thread: socket, bind, listen, release of the slots, and
// the wait for the stop event, with the slots under pressure and the parked
// connections' deadlines looked after meanwhile. 0 after a stop, -1 when
// the socket cannot be created, bound, put in listening state or watched.
int listener(Z_SOCKET& engine);

// Thread routines; each takes its slot.
void bootstrap_r(void* slot);

// The accept queue for a table of this many connections (the service's
// socket unit is given the same).
uint32_t listen_backlog_for(uint32_t connections);

// Slot destruction, for slots 63 down to 0.
void destroy_task(Z_TASK& task);
// Once no worker is left, or when a drain begins: the listening socket is
// closed (a socket of the service manager's is not shut down: it keeps its
// queue for the next process).
void close_listening_socket();
// With the service manager's socket: a "!!" line when the .ini names
// another port than the socket's (at start and after every reload).
void report_socket_port(const Z_SOCKET& engine);

}  // namespace qm
