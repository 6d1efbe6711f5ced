// The write path of a large response: a file's bytes sent without holding
// the slot while the client's window is full.
//
// Plain HTTP hands the file to the kernel (sendfile: no copy through the
// send buffer). TLS reads a piece at a time into the slot's buffer and
// seals it into records in the session's write BIO, which keeps what the
// socket did not take. Either way a push sends only what the socket takes
// now; when it would wait, the connection can park with the stream (its
// file, where it is, the records not yet sent) and any slot goes on once
// the socket can be written. A slot that cannot park the connection waits
// instead, as long as the send timeout allows without progress.
#pragma once
#include <cstdint>

#include "os/file.h"

namespace qm {

struct Z_TLS;

struct Z_STREAM {
  os::file_descriptor file;
  bool active = false;
  bool borrowed = false;     // file is a slot's kept descriptor, not the stream's own
  bool drop_behind = false;  // the file is large against memory: its pages go once sent
  uint64_t begin = 0;        // the first byte of the file to send
  uint64_t offset = 0;       // the next byte of the file to send
  uint64_t end = 0;          // one past the last byte to send
  uint64_t sealed_sent = 0;  // TLS: bytes of the sealed records already sent
  int64_t progress_ns = 0;   // when bytes last left
};

// Bytes of the file sealed into records at a time over TLS: what a parked
// TLS stream may keep unsent, besides the records of the header.
inline constexpr uint64_t stream_tls_step = 65536;

enum class stream_state { done, blocked, failed };

// The file's bytes that have left (over TLS: sealed to leave) so far.
inline uint64_t stream_sent(const Z_STREAM& stream) {
  return stream.active && stream.offset > stream.begin ? stream.offset - stream.begin : 0;
}

// Starts a stream of the file's bytes [first, last + 1).
void stream_begin(Z_STREAM& stream, const os::file_descriptor& file, bool borrowed, uint64_t first, uint64_t last);
// Sends what the socket takes now, never waiting; scratch (room bytes, the
// slot's send half) holds the pieces read for TLS.
stream_state stream_push(Z_STREAM& stream, Z_TLS& channel, char* scratch, uint64_t room);
// Sends to the end, waiting for room (the worker's turn given away first),
// failing with err_timed_out in error after the send timeout without
// progress.
stream_state stream_finish(Z_STREAM& stream, Z_TLS& channel, char* scratch, uint64_t room, uint32_t& error);
// Makes the stream's file its own, so that it outlives the slot; false
// when it cannot be duplicated.
bool stream_own(Z_STREAM& stream);
// Ends the stream: its own file is closed.
void stream_close(Z_STREAM& stream);

}  // namespace qm
