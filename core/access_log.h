// The access log: one line per answered request, in the combined format
// that log analysers read,
//
//   192.0.2.7 - - [13/Dec/2026:06:19:19 +0000] "GET /a.txt HTTP/1.1" 200 1234 "referer" "agent"
//
// the peer's address (an IPv4 client of the dual-stack socket as IPv4), the
// time in UTC, the request line as the client sent it, the status, the
// bytes of the body sent, the Referer and the User-Agent ("-" when absent).
// In the three quoted texts every byte that is not printable ASCII, and
// '"' and '\', is written \xHH, so no request can end a field or a line;
// a text longer than its room is cut on a whole byte and ends in "...".
//
// Nothing is allocated or written per request. A worker formats its line
// into its slot's buffer (cut once from the arena); the buffer is written
// with one write when the next line might not fit, by the listener's sweep
// once a second, and at stop. The file is opened with O_APPEND, and every
// write holds whole lines, so lines of different slots never mix. The
// slot's lock is taken by its worker to append and by whoever writes the
// buffer out or retires a file; it is never contended on the hot path.
//
// A request's line is written when its response has ended: a stream that
// parks with its connection takes its line along (in a pool cut from the
// arena), and whichever worker ends the stream writes it with the bytes
// actually sent. With the pool exhausted, the line is written when the
// stream parks, with the bytes the response was to carry.
//
// The target is the access_log setting: off, console (the process's
// standard output: the terminal, or a service's journal) or a file, and
// by default off, or /var/log/NAME.access.log for a service. A file is
// opened before the server lowers its rights; a reload opens it again (so
// that a rotated log is left for a new one) through the opener
// (os/log_file.h), which keeps the right to open that one path.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "os/socket.h"

namespace qm {

struct Z_SOCKET;
struct Z_TASK;
struct Z_CONNECTION;

// Bytes of lines a slot gathers before one write.
inline constexpr uint32_t access_buffer_size = 16384;
// Escaped bytes kept of the request line, and of the Referer and the
// User-Agent each; the "..." of a cut text included.
inline constexpr uint32_t access_request_room = 1024;
inline constexpr uint32_t access_header_room = 512;
inline constexpr uint32_t access_peer_room = 48;
// The longest line: the three texts, their quotes, the address, the time,
// status and a 20-digit byte count, the separators and the line feed.
inline constexpr uint32_t access_line_max = 2304;
// Parked streams whose lines can wait for their ends at once.
inline constexpr uint32_t access_pending_count = 512;
inline constexpr uint32_t access_no_pending = ~0u;

// What a line says, gathered while the request is read.
struct z_access_note {
  char peer[access_peer_room];
  char request[access_request_room];
  char referer[access_header_room];
  char agent[access_header_room];
  uint16_t peer_size;
  uint16_t request_size;
  uint16_t referer_size;  // 0: absent or empty, written "-"
  uint16_t agent_size;
  uint16_t status;       // the status code of the response
  uint64_t body_before;  // body bytes sent before the stream that ends the response
};

// A slot's part: its buffer of lines and the request it is reading.
struct Z_ACCESS_SLOT {
  std::mutex lock;  // the buffer: the worker appending, the sweep writing out
  char* buffer = nullptr;
  uint32_t used = 0;
  // The worker's own.
  z_access_note* note = nullptr;
  bool armed = false;       // the current request will have a line
  bool line_taken = false;  // the request line is in the note
  bool head_taken = false;  // the Referer and User-Agent are
  uint64_t data_size = 0;   // bytes of the request the last dispatch saw
  os::z_sockaddr peer{};
  bool peer_ready = false;
  int64_t time_second = -1;
  char time_text[32] = {};
  uint32_t time_size = 0;
};

// -------------------------------------------------------------- settings

enum class access_mode : uint8_t { unset, off, console, file };

// The access_log key of a load: "off", "console" (or empty: off), or a file
// path, relative to the .ini file's folder unless it begins with '/' or
// '\'; a path too long to keep is ignored with a "!!" line.
void access_log_setting(Z_SOCKET& engine, const char16_t* value);
// Every load starts from the default.
void access_log_setting_reset(Z_SOCKET& engine);

// ------------------------------------------------------------ formatting

// text as a quoted field's content: printable ASCII but '"' and '\' as it
// is, every other byte \xHH. A NUL at space_at (the parser's cut after a
// method) is the space it was. Cut on a whole byte, with "...", to fit
// room. The bytes written.
uint32_t access_escape(char* out, uint32_t room, const char* text, uint64_t size, int64_t space_at = -1);
// "10/Oct/2000:13:55:36 +0000" for the UTC second; its 26 bytes, or 0
// when room is short.
uint32_t access_time(char* out, uint32_t room, int64_t unix_seconds);
// The whole line, line feed included, from a note with the time, status
// and body bytes; 0 when room is short of access_line_max.
uint32_t access_format(char* out, uint32_t room, const z_access_note& note, const char* time, uint32_t time_size,
                       uint64_t body);

// ------------------------------------------------------------- lifecycle

// The arena bytes of every slot's buffer and note and of the pending pool.
uint64_t access_log_bytes(uint32_t slots);
// Cuts the slots' parts and the pool from base (access_log_bytes long).
void access_log_cut(Z_SOCKET& engine, char* base);
// At start, by the listener, before the rights are lowered: the target of
// the settings opened (a file through a fresh opener). A "::" line names it.
void access_log_start(Z_SOCKET& engine);
// After every reload: the target of the settings again; a file is opened
// afresh, so that a rotated log is followed.
void access_log_reload(Z_SOCKET& engine);
// Once a second, by the listener: every slot's lines written out.
void access_log_flush(Z_SOCKET& engine);
// At stop, once no worker runs: the last lines written, the file closed,
// the opener ended.
void access_log_stop(Z_SOCKET& engine);
// Whether lines are written now.
bool access_log_on();

// ------------------------------------------------------ request hooks

// A slot takes a connection.
void access_connection(Z_TASK& task, const os::z_sockaddr& peer);
// A new request; the response's counts are reset with it.
void access_request_begins(Z_TASK& task);
// Before each parse of the request's bytes [start, start + size): the
// request line, once its line feed has come.
void access_note_line(Z_TASK& task, const char* start, uint64_t size);
// After a parse that read the head: the Referer and User-Agent, before
// any answer rewrites the buffer.
void access_note_head(Z_TASK& task);
// The response has ended (stream_bytes of a stream the slot sent): its
// line, when the request had one and a status.
void access_request_ends(Z_TASK& task, uint64_t stream_bytes);
// The response's stream parks with the connection: the line goes along
// (pending), or is written now with the bytes planned.
void access_stream_parks(Z_TASK& task, uint32_t& pending, uint64_t planned_stream_bytes);
// A parked stream has ended on task's worker: its line, with the bytes sent.
void access_pending_ends(Z_TASK& task, uint32_t& pending, uint64_t stream_bytes);
// A parked stream's connection is closed outside a slot (deadline, stop).
void access_pending_closed(uint32_t& pending, uint64_t stream_bytes);

}  // namespace qm
