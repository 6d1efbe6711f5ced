// The write path of a large response.
#include "core/stream.h"

#include "core/pressure.h"
#include "core/tls.h"
#include "core/turns.h"
#include "os/error.h"
#include "os/socket.h"
#include "os/time.h"

namespace qm {

namespace {

// Bytes handed to the kernel in one sendfile.
constexpr uint64_t sendfile_step = 4194304;

bool would_wait(uint32_t error) { return error == os::err_would_block || error == os::err_no_buffers; }

void sent_some(Z_STREAM& stream, uint64_t from, uint64_t count) {
  stream.progress_ns = os::monotonic_ns();
  if (stream.drop_behind) os::file_advise_done(stream.file, from, count);
}

stream_state push_plain(Z_STREAM& stream, Z_TLS& channel) {
  while (stream.offset < stream.end) {
    uint64_t from = stream.offset;
    // Sendfile advances stream.offset itself. For example, 10 MiB from offset 0 goes as 4, 4 and 2
    // MiB.
    uint64_t want = stream.end - from < sendfile_step ? stream.end - from : sendfile_step;
    os::set_last_error(os::err_none);
    int64_t n = os::socket_sendfile_nowait(channel.so, stream.file.fd, &stream.offset, want);
    if (n > 0) {
      sent_some(stream, from, static_cast<uint64_t>(n));
      continue;
    }
    // A full socket returns blocked with the offset where the kernel left it, so the next push
    // resumes from there.
    if (n < 0 && would_wait(os::last_error())) return stream_state::blocked;
    // 0: the file ended early (it was truncated meanwhile): the length sent
    // in the header cannot be kept, so the connection ends.
    channel.send_error = n == 0 ? os::err_broken_pipe : os::last_error();
    return stream_state::failed;
  }
  return stream_state::done;
}

// Each round first flushes the sealed records. Only when they have all left is another piece read
// and sealed, so at most one piece is held unsent. A flush of 0 means the socket is full.
stream_state push_tls(Z_STREAM& stream, Z_TLS& channel, char* scratch, uint64_t room) {
  for (;;) {
    int flushed = channel_flush_nowait(channel, stream.sealed_sent);
    if (flushed < 0) return stream_state::failed;
    if (flushed == 0) return stream_state::blocked;
    stream.progress_ns = os::monotonic_ns();
    if (stream.offset >= stream.end) return stream_state::done;
    uint64_t want = stream.end - stream.offset;
    if (want > stream_tls_step) want = stream_tls_step;
    // A piece is at most stream_tls_step bytes and never more than the scratch room.
    if (want > room) want = room;
    int64_t got = os::file_read_at(stream.file, scratch, want, stream.offset);
    if (got <= 0) {
      channel.send_error = got == 0 ? os::err_broken_pipe : os::last_error();
      return stream_state::failed;
    }
    if (stream.drop_behind) os::file_advise_done(stream.file, stream.offset, static_cast<uint64_t>(got));
    // The offset moves when bytes are sealed, not when they are sent, so stream_sent counts sealed
    // bytes.
    stream.offset += static_cast<uint64_t>(got);
    if (!channel_seal(channel, scratch, static_cast<uint64_t>(got))) return stream_state::failed;
  }
}

}  // namespace

// The last byte is inclusive. With first 0 and last 99, end is 100, which gives 100 bytes.
// Drop-behind is chosen when the range is at least os::drop_behind_size().
void stream_begin(Z_STREAM& stream, const os::file_descriptor& file, bool borrowed, uint64_t first, uint64_t last) {
  stream.file = file;
  stream.borrowed = borrowed;
  stream.active = true;
  stream.begin = first;
  stream.offset = first;
  stream.end = last + 1;
  stream.sealed_sent = 0;
  stream.progress_ns = os::monotonic_ns();
  stream.drop_behind = stream.end - first >= os::drop_behind_size();
  os::file_advise_sequential(stream.file);
}

stream_state stream_push(Z_STREAM& stream, Z_TLS& channel, char* scratch, uint64_t room) {
  if (!stream.active) return stream_state::done;
  if (channel.ssl != nullptr) return push_tls(stream, channel, scratch, room);
  return push_plain(stream, channel);
}

// Each round pushes all it can and waits only when the socket is full, so the send_timeout_ms
// limit applies to each stall rather than to the whole body. While it waits, the turn is given
// away and the slot is marked as sending, so pressure relief can judge a client that does not
// read.
stream_state stream_finish(Z_STREAM& stream, Z_TLS& channel, char* scratch, uint64_t room, uint32_t& error) {
  error = 0;
  for (;;) {
    stream_state state = stream_push(stream, channel, scratch, room);
    if (state != stream_state::blocked) {
      if (state == stream_state::failed) error = channel.send_error;
      return state;
    }
    if (channel.turn != nullptr) yield_turn(*channel.turn);
    if (channel.pressure != nullptr) send_begins(*channel.pressure);
    int ready = os::socket_wait_writable_within(channel.so, send_timeout_ms);
    if (channel.pressure != nullptr) send_ends(*channel.pressure);
    if (ready <= 0) {
      error = ready == 0 ? os::err_timed_out : os::last_error();
      return stream_state::failed;
    }
  }
}

// If duplication fails, the stream is left borrowed and unchanged.
bool stream_own(Z_STREAM& stream) {
  if (!stream.borrowed) return true;
  os::file_descriptor own;
  if (os::file_duplicate(stream.file, own) != 0) return false;
  stream.file = own;
  stream.borrowed = false;
  return true;
}

void stream_close(Z_STREAM& stream) {
  if (!stream.borrowed) os::file_close(stream.file);
  // Resetting the stream also clears active, so a later push reports done.
  stream = Z_STREAM{};
}

}  // namespace qm
