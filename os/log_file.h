// Files the server appends its logs to, and the opener that opens one again
// after the server has given up the right to.
//
// A log file is opened for appending (O_APPEND), so that every write lands
// whole at the end, whoever else appends to the file; it is never truncated
// and is created, mode 0640, when missing.
//
// Once the server has lowered itself (core/privileges.h) it can neither
// create nor open a file for writing: the account may not write the log's
// folder, and Landlock denies every write-type open. A log rotated away
// (renamed, then the server asked to reload) must still be opened again.
// So before the lowering the server forks the opener: a small process that
// keeps the rights the server started with and does one thing, on request,
// for one path fixed when it was started: open that path for appending and
// pass the descriptor back over a socket pair. The request carries no path,
// so a server that has been taken over can get nothing from it but a fresh
// descriptor of its own log. The opener ends when the server's end of the
// pair closes (the server stopped or died).
#pragma once
#include <cstdint>

namespace qm::os {

// The folder of the system's logs, "/var/log/".
extern const char* const system_log_folder;

// Opens path (UTF-8) for appending, creating it (0640) when missing:
// the descriptor, or -1 with the error in error.
int log_open(const char* path, uint32_t& error);
// Writes every byte; 0 or the error.
uint32_t log_write(int descriptor, const void* bytes, uint64_t size);
// Closes a descriptor log_open or the opener gave.
void log_close(int descriptor);
// The largest write a pipe or terminal takes whole (PIPE_BUF): a write to
// standard output no larger than this never mixes with another's.
inline constexpr uint64_t pipe_whole_write = 4096;

// Room for the opener's path, NUL included.
inline constexpr uint32_t opener_path_capacity = 4096;

struct z_opener {
  int pid = -1;      // the opener process
  int channel = -1;  // the server's end of the socket pair
  char path[opener_path_capacity] = {};
};

// Forks the opener for path; 0, or the error (no opener then).
uint32_t opener_start(z_opener& opener, const char* path);
// Asks the opener for a fresh descriptor of its path, waiting at most
// timeout_ms: the descriptor, or -1 with the error (the opener's own when
// it could not open the file). One caller at a time.
int opener_open(z_opener& opener, uint32_t timeout_ms, uint32_t& error);
// Closes the server's end, which ends the opener, and waits for it.
void opener_stop(z_opener& opener);

}  // namespace qm::os
