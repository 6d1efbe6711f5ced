// The access log: formatting, the slots' buffers, the target and its reopening.
#include "core/access_log.h"

#include <cstdio>
#include <cstring>

#include "content/header.h"
#include "core/engine.h"
#include "os/error.h"
#include "os/log_file.h"
#include "os/output.h"
#include "os/time.h"
#include "platform/service.h"

namespace qm {

namespace {

// --------------------------------------------------------------- target

// The descriptor lines go to, times two, plus one when it is standard
// output (whose writes are kept to whole lines of at most a pipe's atomic
// size, since the server's own messages share it); -1 when off. One word,
// so that a writer never pairs a descriptor with the other's kind.
constexpr int64_t target_off = -1;
std::atomic<int64_t> target{target_off};

int64_t target_word(int descriptor, bool console) { return int64_t{descriptor} * 2 + (console ? 1 : 0); }

// What was opened, for the reload to compare with; changed only by the
// listener at start and the reload thread after it, under switching.
std::mutex switching;
access_mode opened_mode = access_mode::off;
char opened_path[os::opener_path_capacity] = {};
os::z_opener opener;
bool stopped = false;

// Lines written by a thread that has no slot (a parked stream closed by
// the sweep or at stop) go out directly, one write each, under this lock,
// which a switch of file waits for as it does for the slots'.
std::mutex direct_lock;

// One "!!" line a minute at most for failed writes.
std::atomic<int64_t> last_failure_report_s{-1000};

constexpr uint32_t opener_timeout_ms = 5000;

void report_write_failure(uint32_t error) {
  int64_t now = os::monotonic_ns() / 1000000000;
  int64_t last = last_failure_report_s.load();
  if (now - last < 60 || !last_failure_report_s.compare_exchange_strong(last, now)) return;
  char text[160];
  os::out("!! access log: lines were lost (%s)\n", os::error_text(error, text, sizeof text));
}

// Standard output takes whole lines in writes of at most a pipe's atomic size.
uint32_t write_console(int descriptor, const char* bytes, uint64_t size) {
  while (size > 0) {
    uint64_t piece = size;
    if (piece > os::pipe_whole_write) {
      piece = os::pipe_whole_write;
      while (piece > 0 && bytes[piece - 1] != '\n') --piece;
      if (piece == 0) piece = os::pipe_whole_write;  // no line is that long; cannot happen
    }
    uint32_t error = os::log_write(descriptor, bytes, piece);
    if (error != 0) return error;
    bytes += piece;
    size -= piece;
  }
  return 0;
}

void write_out(const char* bytes, uint64_t size) {
  if (size == 0) return;
  int64_t word = target.load(std::memory_order_acquire);
  if (word < 0) return;
  int descriptor = static_cast<int>(word / 2);
  uint32_t error = (word & 1) != 0 ? write_console(descriptor, bytes, size) : os::log_write(descriptor, bytes, size);
  if (error != 0) report_write_failure(error);
}

// Writes out the slot's lines; under its lock.
void drain(Z_ACCESS_SLOT& slot) {
  write_out(slot.buffer, slot.used);
  slot.used = 0;
}

// ---------------------------------------------------------------- pool

z_access_note* pool = nullptr;
std::mutex pool_lock;
uint32_t pool_free[access_pending_count];
uint32_t pool_free_count = 0;

uint32_t take_pending() {
  std::lock_guard<std::mutex> hold(pool_lock);
  if (pool == nullptr || pool_free_count == 0) return access_no_pending;
  return pool_free[--pool_free_count];
}

void give_pending(uint32_t index) {
  std::lock_guard<std::mutex> hold(pool_lock);
  if (index < access_pending_count && pool_free_count < access_pending_count) pool_free[pool_free_count++] = index;
}

// ---------------------------------------------------------- formatting

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr char cut_mark[] = "...";

constexpr bool kept_as_is(unsigned char byte) { return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\'; }

// kept_as_is for every byte, looked up rather than computed: most bytes of
// a line pass through here.
struct z_kept_table {
  bool of[256];
  constexpr z_kept_table() : of() {
    for (int byte = 0; byte < 256; ++byte) of[byte] = kept_as_is(static_cast<unsigned char>(byte));
  }
  constexpr bool operator[](unsigned char byte) const { return of[byte]; }
};
constexpr z_kept_table kept;

// The bytes byte takes in a field.
uint32_t escaped_size(unsigned char byte) { return kept_as_is(byte) ? 1 : 4; }

char* put_escaped(char* out, unsigned char byte) {
  if (kept_as_is(byte)) {
    *out++ = static_cast<char>(byte);
    return out;
  }
  *out++ = '\\';
  *out++ = 'x';
  *out++ = hex_digits[byte >> 4];
  *out++ = hex_digits[byte & 15];
  return out;
}

uint32_t at_most(uint32_t size, uint32_t room) { return size < room ? size : room; }

char* put_decimal(char* out, uint64_t value) {
  char digits[20];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// A quoted field: "-" for an empty text, as the format has it.
char* put_field(char* out, const char* text, uint32_t size) {
  *out++ = '"';
  if (size == 0) *out++ = '-';
  out = put_text(out, text, size);
  *out++ = '"';
  return out;
}

// The first line of a request: after up to two empty lines, as the parser
// skips them.
const char* line_start(const char* start, const char* end) {
  const char* p = start;
  for (int lines = 0; lines < 2; ++lines) {
    if (end - p >= 2 && p[0] == '\r' && p[1] == '\n') {
      p += 2;
    } else if (p < end && p[0] == '\n') {
      p += 1;
    } else {
      break;
    }
  }
  return p;
}

// Where the parser cuts the method off with a NUL, once it has read it: the
// first byte after up to eight upper-case letters.
int64_t method_end(const char* line, uint64_t size) {
  uint64_t i = 0;
  while (i < size && i < 8 && line[i] >= 'A' && line[i] <= 'Z') ++i;
  return static_cast<int64_t>(i);
}

uint16_t escape_line(char* out, const char* line, uint64_t size) {
  return static_cast<uint16_t>(access_escape(out, access_request_room, line, size, method_end(line, size)));
}

uint16_t escape_header(char* out, const char* value) {
  if (value == nullptr) return 0;
  // A value is NUL-terminated in the receive buffer; more than four times
  // the room can never be shown.
  uint64_t size = 0;
  while (size < 4 * access_header_room && value[size] != 0) ++size;
  return static_cast<uint16_t>(access_escape(out, access_header_room, value, size));
}

// -------------------------------------------------------------- lines

int64_t unix_now() {
  return static_cast<int64_t>((os::utc_now_filetime() - os::filetime_unix_epoch) / 10000000ull);
}

// The slot's time text for this second.
void refresh_time(Z_ACCESS_SLOT& slot) {
  int64_t now = unix_now();
  if (now == slot.time_second) return;
  slot.time_size = access_time(slot.time_text, sizeof slot.time_text, now);
  slot.time_second = now;
}

void ensure_peer(Z_ACCESS_SLOT& slot) {
  if (slot.peer_ready) return;
  slot.peer_ready = true;
  slot.note->peer_size = static_cast<uint16_t>(os::format_address(slot.peer, slot.note->peer, access_peer_room));
}

// Formats the note's line into the slot's buffer, writing the buffer out
// first when the line might not fit.
void append(Z_ACCESS_SLOT& slot, const z_access_note& note, uint64_t body) {
  refresh_time(slot);
  std::lock_guard<std::mutex> hold(slot.lock);
  if (slot.buffer == nullptr) return;
  if (access_buffer_size - slot.used < access_line_max) drain(slot);
  slot.used += access_format(slot.buffer + slot.used, access_buffer_size - slot.used, note, slot.time_text,
                             slot.time_size, body);
}

// A line written at once, by a thread without a slot.
void write_direct(const z_access_note& note, uint64_t body) {
  char time_text[32];
  uint32_t time_size = access_time(time_text, sizeof time_text, unix_now());
  char line[access_line_max];
  uint32_t size = access_format(line, sizeof line, note, time_text, time_size, body);
  std::lock_guard<std::mutex> hold(direct_lock);
  write_out(line, size);
}

// The status code of the response's header, or for a request without a
// version (answered with the bare file) 200 once bytes left.
uint16_t response_status(const Z_TASK& task) {
  if (task.response.noted_status != 0) return task.response.noted_status;
  return task.request.version < 0 && task.response.sent_bytes > 0 ? 200 : 0;
}

uint64_t body_sent(const Z_RESPONSE& response) {
  return response.sent_bytes > response.head_mark ? response.sent_bytes - response.head_mark : 0;
}

// The request line as far as it came, when its line feed never did.
void take_partial_line(Z_TASK& task) {
  Z_ACCESS_SLOT& slot = task.access;
  const char* start = task.request.request_start != nullptr ? task.request.request_start : task.recv_begin;
  uint64_t room = static_cast<uint64_t>(task.recv_end - start);
  uint64_t size = slot.data_size < room ? slot.data_size : room;
  const char* line = line_start(start, start + size);
  uint64_t length = 0;
  uint64_t left = static_cast<uint64_t>(start + size - line);
  while (length < left && line[length] != '\r' && line[length] != '\n') ++length;
  slot.note->request_size = escape_line(slot.note->request, line, length);
  slot.line_taken = true;
}

// Whether the note holds what a line needs: a status, a request line, the
// headers, the peer.
bool complete_note(Z_TASK& task) {
  Z_ACCESS_SLOT& slot = task.access;
  slot.note->status = response_status(task);
  if (slot.note->status == 0) return false;
  if (!slot.line_taken) take_partial_line(task);
  if (!slot.head_taken) slot.note->referer_size = slot.note->agent_size = 0;
  ensure_peer(slot);
  return true;
}

// ------------------------------------------------------------ settings

bool rooted(const char16_t* value) { return value[0] == u'/' || value[0] == u'\\'; }

bool same_text(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// "/var/log/NAME.access.log" for the service's name.
bool service_log_path(char* out, uint32_t room) {
  char name[1024];
  if (utf16_to_utf8(name, sizeof name, z_service.service_name) == 0) return false;
  int n = std::snprintf(out, room, "%s%s.access.log", os::system_log_folder, name);
  return n > 0 && static_cast<uint32_t>(n) < room;
}

// What the settings name now, resolved: the mode and, for a file, its path.
access_mode wanted_target(const Z_SOCKET& engine, char* path, uint32_t room) {
  path[0] = 0;
  access_mode mode = engine.access_log_mode;
  if (mode == access_mode::unset) {
    mode = z_service.service_mode && service_log_path(path, room) ? access_mode::file : access_mode::off;
    return mode;
  }
  if (mode == access_mode::file) std::memcpy(path, engine.access_log_path, std::strlen(engine.access_log_path) + 1);
  return mode;
}

// Points the lines at a new target and retires the old one: lines
// gathered so far go to the old; once every slot's lock (and the direct
// one) has been taken after the switch, no write to the old descriptor can
// be in flight, and it is closed.
void switch_target(Z_SOCKET& engine, int64_t word) {
  for (uint32_t i = 0; i < slot_count; ++i) {
    std::lock_guard<std::mutex> hold(engine.tasks[i].access.lock);
    if (engine.tasks[i].access.buffer != nullptr) drain(engine.tasks[i].access);
  }
  int64_t old = target.exchange(word, std::memory_order_acq_rel);
  for (uint32_t i = 0; i < slot_count; ++i) std::lock_guard<std::mutex> hold(engine.tasks[i].access.lock);
  { std::lock_guard<std::mutex> hold(direct_lock); }
  if (old >= 0 && (old & 1) == 0) os::log_close(static_cast<int>(old / 2));
}

void report_open_failure(const char* path, uint32_t error) {
  char text[160];
  os::out("!! access log %s: %s\n", path, os::error_text(error, text, sizeof text));
}

// A descriptor of path: from the opener when it holds that path (after the
// lowering nothing else can open it), else opened here.
int open_file(const char* path, uint32_t& error) {
  if (opener.channel >= 0 && std::strcmp(opener.path, path) == 0) {
    int descriptor = os::opener_open(opener, opener_timeout_ms, error);
    if (descriptor >= 0) return descriptor;
    uint32_t direct_error = 0;
    descriptor = os::log_open(path, direct_error);
    return descriptor;  // error stays the opener's, which says more
  }
  return os::log_open(path, error);
}

}  // namespace

// ---------------------------------------------------------- formatting

uint32_t access_escape(char* out, uint32_t room, const char* text, uint64_t size, int64_t space_at) {
  if (out == nullptr || room == 0 || text == nullptr) return 0;
  constexpr uint32_t mark_size = sizeof cut_mark - 1;
  const uint32_t cut_room = room > mark_size ? room - mark_size : 0;
  uint32_t written = 0;
  uint32_t cut_at = 0;  // the end of the last whole byte that leaves room for the mark
  uint64_t i = 0;
  for (;;) {
    // A run of bytes kept as they are goes in one copy; every byte in it
    // is whole, so the cut may fall anywhere in it.
    uint64_t run = 0;
    while (i + run < size && kept[static_cast<unsigned char>(text[i + run])]) ++run;
    const uint64_t fits = run < room - written ? run : room - written;
    std::memcpy(out + written, text + i, fits);
    if (written < cut_room) cut_at = written + fits < cut_room ? static_cast<uint32_t>(written + fits) : cut_room;
    written += static_cast<uint32_t>(fits);
    if (fits < run) break;
    i += run;
    if (i == size) return written;
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == 0 && static_cast<int64_t>(i) == space_at) byte = ' ';
    const uint32_t piece = escaped_size(byte);
    if (written + piece > room) break;
    put_escaped(out + written, byte);
    written += piece;
    if (written <= cut_room) cut_at = written;
    ++i;
  }
  // The rest does not fit: the text ends at a whole byte, with the mark.
  if (room < mark_size) return cut_at;
  put_text(out + cut_at, cut_mark, mark_size);
  return cut_at + mark_size;
}

uint32_t access_time(char* out, uint32_t room, int64_t unix_seconds) {
  constexpr uint32_t size = 26;
  if (out == nullptr || room < size) return 0;
  os::z_tm tm;
  uint64_t filetime = os::unix_to_filetime(unix_seconds < 0 ? 0 : unix_seconds, 0);
  if (!os::filetime_to_tm(filetime, &tm)) return 0;
  char* p = put_two(out, tm.tm_mday);
  *p++ = '/';
  p = put_text(p, month_names[tm.tm_mon % 12], 3);
  *p++ = '/';
  int year = tm.tm_year + 1900;
  p = put_two(p, year / 100);
  p = put_two(p, year % 100);
  *p++ = ':';
  p = put_two(p, tm.tm_hour);
  *p++ = ':';
  p = put_two(p, tm.tm_min);
  *p++ = ':';
  p = put_two(p, tm.tm_sec);
  put_text(p, " +0000", 6);
  return size;
}

uint32_t access_format(char* out, uint32_t room, const z_access_note& note, const char* time, uint32_t time_size,
                       uint64_t body) {
  if (out == nullptr || room < access_line_max) return 0;
  char* p = out;
  if (note.peer_size == 0) *p++ = '-';
  p = put_text(p, note.peer, at_most(note.peer_size, access_peer_room - 1));
  p = put_text(p, " - - [", 6);
  p = put_text(p, time, at_most(time_size, 26));
  p = put_text(p, "] ", 2);
  p = put_field(p, note.request, at_most(note.request_size, access_request_room));
  *p++ = ' ';
  p = put_decimal(p, note.status % 1000);
  *p++ = ' ';
  p = put_decimal(p, body);
  *p++ = ' ';
  p = put_field(p, note.referer, at_most(note.referer_size, access_header_room));
  *p++ = ' ';
  p = put_field(p, note.agent, at_most(note.agent_size, access_header_room));
  *p++ = '\n';
  return static_cast<uint32_t>(p - out);
}

// ------------------------------------------------------------ settings

void access_log_setting_reset(Z_SOCKET& engine) {
  engine.access_log_mode = access_mode::unset;
  engine.access_log_path[0] = 0;
}

void access_log_setting(Z_SOCKET& engine, const char16_t* value) {
  if (value[0] == 0 || same_text(value, u"off")) {
    engine.access_log_mode = access_mode::off;
    return;
  }
  if (same_text(value, u"console")) {
    engine.access_log_mode = access_mode::console;
    return;
  }
  uint64_t length = 0;
  while (value[length] != 0) ++length;
  uint64_t prefix = rooted(value) || engine.ini_path == nullptr ? 0 : engine.ini_dir_length;
  char16_t path[os::opener_path_capacity];
  if (prefix + length + 1 > os::opener_path_capacity) {
    os::out("!! access_log: the path is too long; the default stays\n");
    return;
  }
  std::memcpy(path, engine.ini_path, prefix * sizeof(char16_t));
  for (uint64_t i = 0; i <= length; ++i) path[prefix + i] = value[i] == u'\\' ? u'/' : value[i];
  if (utf16_to_utf8(engine.access_log_path, sizeof engine.access_log_path, path) == 0) {
    engine.access_log_path[0] = 0;
    os::out("!! access_log: the path is too long; the default stays\n");
    return;
  }
  engine.access_log_mode = access_mode::file;
}

// ------------------------------------------------------------- lifecycle

namespace {

constexpr uint64_t note_stride = (sizeof(z_access_note) + 63) & ~uint64_t{63};
constexpr uint64_t slot_part = (access_buffer_size + note_stride + 4095) & ~uint64_t{4095};
constexpr uint64_t pool_part = (access_pending_count * note_stride + 4095) & ~uint64_t{4095};

void report_target(access_mode mode, const char* path) {
  if (mode == access_mode::file) os::out(":: access log %s\n", path);
  if (mode == access_mode::console) os::out(":: access log on standard output\n");
}

// Opens what the settings name; the target word, or target_off when the
// file cannot be opened (said on a "!!" line) or nothing is named.
int64_t open_target(access_mode& mode, const char* path) {
  if (mode == access_mode::console) return target_word(1, true);
  if (mode != access_mode::file) return target_off;
  uint32_t error = 0;
  int descriptor = open_file(path, error);
  if (descriptor >= 0) return target_word(descriptor, false);
  report_open_failure(path, error);
  mode = access_mode::off;
  return target_off;
}

void remember(access_mode mode, const char* path) {
  opened_mode = mode;
  std::memcpy(opened_path, path, std::strlen(path) + 1);
}

}  // namespace

uint64_t access_log_bytes(uint32_t slots) { return uint64_t{slots} * slot_part + pool_part; }

void access_log_cut(Z_SOCKET& engine, char* base) {
  for (uint32_t i = 0; i < engine.cw_connections && i < slot_count; ++i) {
    Z_ACCESS_SLOT& slot = engine.tasks[i].access;
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.buffer = base + i * slot_part;
    slot.note = reinterpret_cast<z_access_note*>(slot.buffer + access_buffer_size);
    slot.used = 0;
  }
  std::lock_guard<std::mutex> hold(pool_lock);
  pool = reinterpret_cast<z_access_note*>(base + uint64_t{engine.cw_connections} * slot_part);
  for (uint32_t i = 0; i < access_pending_count; ++i) pool_free[i] = access_pending_count - 1 - i;
  pool_free_count = access_pending_count;
}

void access_log_start(Z_SOCKET& engine) {
  std::lock_guard<std::mutex> hold(switching);
  stopped = false;
  char path[os::opener_path_capacity];
  access_mode mode = wanted_target(engine, path, sizeof path);
  if (mode == access_mode::file) {
    uint32_t error = os::opener_start(opener, path);
    if (error != 0) {
      char text[160];
      os::out("!! access log %s: it cannot be opened again after a rotation (%s)\n", path,
              os::error_text(error, text, sizeof text));
    }
  }
  target.store(open_target(mode, path), std::memory_order_release);
  remember(mode, path);
  report_target(mode, path);
}

void access_log_reload(Z_SOCKET& engine) {
  std::lock_guard<std::mutex> hold(switching);
  if (stopped) return;
  char path[os::opener_path_capacity];
  access_mode mode = wanted_target(engine, path, sizeof path);
  const bool same = mode == opened_mode && std::strcmp(path, opened_path) == 0;
  if (same && mode != access_mode::file) return;
  const bool wants_file = mode == access_mode::file;
  int64_t word = open_target(mode, path);
  // A file that cannot be opened (said on a "!!" line) leaves the lines
  // where they went.
  if (wants_file && word == target_off) return;
  switch_target(engine, word);
  remember(mode, path);
  if (!same) report_target(mode, path);
}

void access_log_flush(Z_SOCKET& engine) {
  for (uint32_t i = 0; i < slot_count; ++i) {
    Z_ACCESS_SLOT& slot = engine.tasks[i].access;
    std::lock_guard<std::mutex> hold(slot.lock);
    if (slot.used != 0) drain(slot);
  }
}

void access_log_stop(Z_SOCKET& engine) {
  std::lock_guard<std::mutex> hold(switching);
  stopped = true;
  for (uint32_t i = 0; i < slot_count; ++i) {
    Z_ACCESS_SLOT& slot = engine.tasks[i].access;
    std::lock_guard<std::mutex> slot_hold(slot.lock);
    if (slot.buffer != nullptr) drain(slot);
    slot.buffer = nullptr;  // the arena goes next
  }
  {
    std::lock_guard<std::mutex> pool_hold(pool_lock);
    pool = nullptr;
    pool_free_count = 0;
  }
  switch_target(engine, target_off);
  remember(access_mode::off, "");
  os::opener_stop(opener);
}

bool access_log_on() { return target.load(std::memory_order_relaxed) >= 0; }

// --------------------------------------------------------- request hooks

void access_connection(Z_TASK& task, const os::z_sockaddr& peer) {
  task.access.peer = peer;
  task.access.peer_ready = false;
}

void access_request_begins(Z_TASK& task) {
  Z_ACCESS_SLOT& slot = task.access;
  task.response.sent_bytes = 0;
  task.response.head_mark = 0;
  task.response.noted_status = 0;
  slot.armed = slot.note != nullptr && access_log_on();
  slot.line_taken = false;
  slot.head_taken = false;
  slot.data_size = 0;
}

void access_note_line(Z_TASK& task, const char* start, uint64_t size) {
  Z_ACCESS_SLOT& slot = task.access;
  slot.data_size = size;
  if (!slot.armed || slot.line_taken || start == nullptr) return;
  const char* end = start + size;
  const char* line = line_start(start, end);
  const void* found = std::memchr(line, '\n', static_cast<size_t>(end - line));
  if (found == nullptr) return;
  const char* stop = static_cast<const char*>(found);
  if (stop > line && stop[-1] == '\r') --stop;
  slot.note->request_size = escape_line(slot.note->request, line, static_cast<uint64_t>(stop - line));
  slot.line_taken = true;
}

void access_note_head(Z_TASK& task) {
  Z_ACCESS_SLOT& slot = task.access;
  if (!slot.armed || slot.head_taken) return;
  slot.note->referer_size = escape_header(slot.note->referer, task.request.referer);
  slot.note->agent_size = escape_header(slot.note->agent, task.request.user_agent);
  slot.head_taken = true;
}

void access_request_ends(Z_TASK& task, uint64_t stream_bytes) {
  Z_ACCESS_SLOT& slot = task.access;
  if (!slot.armed) return;
  slot.armed = false;
  if (!access_log_on() || !complete_note(task)) return;
  append(slot, *slot.note, body_sent(task.response) + stream_bytes);
}

void access_stream_parks(Z_TASK& task, uint32_t& pending, uint64_t planned_stream_bytes) {
  Z_ACCESS_SLOT& slot = task.access;
  if (!slot.armed) return;
  slot.armed = false;
  if (!access_log_on() || !complete_note(task)) return;
  slot.note->body_before = body_sent(task.response);
  uint32_t index = take_pending();
  if (index == access_no_pending) {
    append(slot, *slot.note, slot.note->body_before + planned_stream_bytes);
    return;
  }
  std::memcpy(&pool[index], slot.note, sizeof(z_access_note));
  pending = index;
}

void access_pending_ends(Z_TASK& task, uint32_t& pending, uint64_t stream_bytes) {
  if (pending == access_no_pending) return;
  uint32_t index = pending;
  pending = access_no_pending;
  if (access_log_on() && pool != nullptr) append(task.access, pool[index], pool[index].body_before + stream_bytes);
  give_pending(index);
}

void access_pending_closed(uint32_t& pending, uint64_t stream_bytes) {
  if (pending == access_no_pending) return;
  uint32_t index = pending;
  pending = access_no_pending;
  if (access_log_on() && pool != nullptr) write_direct(pool[index], pool[index].body_before + stream_bytes);
  give_pending(index);
}

}  // namespace qm
