// The process entry: command line, engine build, listener and the fixed
// teardown order.
#pragma once

namespace qm {

// Exit codes besides 0: the server could not listen (or a check found a
// problem), and an argument was not understood.
inline constexpr int exit_not_started = 1;
inline constexpr int exit_usage = 2;

// Runs what the arguments ask (UTF-16): the server, the service commands,
// the check of the configuration or the help text. The exit code: 0, or
// exit_not_started when the server could not listen or the check failed,
// or exit_usage for an argument not understood (nothing else is done then).
int entry(int argc, char16_t** argv);

struct Z_SOCKET;

// Starts sockets, fills the local address and runs the listener until the
// server is told to stop; false when it could not listen. The engine must
// have been built and be running.
bool serve(Z_SOCKET& engine);
// The fixed teardown order: slots 63 down to 0, the arena released once, the
// reload thread ended.
void teardown(Z_SOCKET& engine);

}  // namespace qm
