// Static file transmission.
//
// A body that fits one half leaves with its header in one send: the header
// is written at the start of the current half and the body read at offset
// 65536 of the same half, behind it. A larger one is a stream (core/
// stream.h): the header first, then the file through the kernel (plain) or
// sealed a piece at a time (TLS), and what the client's window cannot take
// yet waits with the connection, not with the slot.
#include "http/transfer.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>

#include "config/config.h"
#include "content/header.h"
#include "content/listing.h"
#include "content/mime.h"
#include "content/pages.h"
#include "content/resources.h"
#include "core/engine.h"
#include "core/stream.h"
#include "http/conditions.h"
#include "os/error.h"
#include "os/event.h"
#include "os/output.h"
#include "os/time.h"

namespace qm {

namespace {

// ---- the path -------------------------------------------------------------

uint64_t path_length(const Z_PATH& path) { return static_cast<uint64_t>(path.end - path.buffer); }

// Room for count more units and the terminator.
bool path_has_room(const Z_PATH& path, uint64_t count) { return path_length(path) + count + 1 <= path.capacity; }

bool path_ends_with(const Z_PATH& path, const char16_t* text) {
  uint64_t size = std::char_traits<char16_t>::length(text);
  if (path_length(path) < size) return false;
  return std::char_traits<char16_t>::compare(path.end - size, text, size) == 0;
}

// The caller checked the room.
void path_append(Z_PATH& path, const char16_t* text) {
  uint64_t size = std::char_traits<char16_t>::length(text);
  std::char_traits<char16_t>::copy(path.end, text, size);
  path.end += size;
  *path.end = 0;
  path.rest_size += size;
}

void path_cut(Z_PATH& path, uint64_t size) {
  path.end -= size;
  *path.end = 0;
  path.rest_size -= size;
}

// Units taken from the target.
uint64_t rest_length(const Z_PATH& path) {
  if (path.rest == nullptr || path.rest > path.end) return 0;
  return static_cast<uint64_t>(path.end - path.rest);
}

// The '.' before an extension of two to four units at the path's end, inside
// the part taken from the target (the nearest counts); null when none.
char16_t* extension_dot(const Z_PATH& path) {
  for (uint64_t units = 2; units <= 4; ++units) {
    if (rest_length(path) < units + 1) return nullptr;
    char16_t* dot = path.end - units - 1;
    if (*dot == u'.') return dot;
  }
  return nullptr;
}

bool text_is(const char16_t* start, const char16_t* end, const char16_t* text) {
  uint64_t size = std::char_traits<char16_t>::length(text);
  return static_cast<uint64_t>(end - start) == size && std::char_traits<char16_t>::compare(start, text, size) == 0;
}

bool is_one_of(const char16_t* start, const char16_t* end, std::initializer_list<const char16_t*> texts) {
  for (const char16_t* text : texts)
    if (text_is(start, end, text)) return true;
  return false;
}

// ---- variants -------------------------------------------------------------

// Moves the open descriptor of from into to (to is closed first).
void take_file(Z_FILE& to, Z_FILE& from) {
  to.close();
  to.handle = from.handle;
  to.opened = from.opened;
  to.error = from.error;
  to.size = from.size;
  to.last_write = from.last_write;
  to.is_directory = from.is_directory;
  to.device = from.device;
  to.inode = from.inode;
  to.write_ns = from.write_ns;
  to.borrowed = from.borrowed;
  from.handle = os::file_descriptor{};
  from.opened = false;
  from.borrowed = false;
  from.close();
}

struct z_open_args {
  uint32_t access;
  uint32_t disposition;
  uint32_t flags;
};

uint64_t whole_seconds(uint64_t file_time) { return file_time / 10000000; }

// Opens the path as it now stands, with its size, time and kind read:
// through the slot's kept files when it has them. 0 or the open's error;
// info_read tells whether size, time and kind are known.
uint32_t open_one(Z_TRANSFER& t, Z_FILE& file, const z_open_args& args, bool& info_read) {
  info_read = false;
  if (t.files != nullptr && args.access == os::generic_read && args.disposition == os::open_existing) {
    uint32_t result = open_through_cache(*t.files, file, t.path->buffer, args.flags);
    info_read = result == 0;
    return result;
  }
  os::file_identity identity;
  uint32_t result = open_served_file(file, t.path->buffer, args.access, args.disposition, args.flags, identity);
  info_read = result == 0;
  return result;
}

// Opens the path as it now stands as a variant; when usable it replaces the
// plain file in h_file.
bool try_variant(Z_TRANSFER& t, const z_open_args& args) {
  Z_FILE variant;
  bool info_read = false;
  if (open_one(t, variant, args, info_read) != 0) return false;
  if (!info_read || variant.is_directory) return false;
  // Whole seconds: brotli keeps only those of its source's time.
  if (t.found && whole_seconds(variant.last_write) < whole_seconds(t.last_write)) return false;
  t.remaining = variant.size;
  t.last_write = variant.last_write;
  t.is_directory = false;
  t.found = true;
  take_file(t.h_file, variant);
  return true;
}

bool try_suffix(Z_TRANSFER& t, const z_open_args& args, const char16_t* suffix) {
  path_append(*t.path, suffix);
  bool usable = try_variant(t, args);
  path_cut(*t.path, 3);
  return usable;
}

// A range counts bytes of the file itself: a client that resumes with other
// codings must get the same bytes.
bool try_compressed(Z_TRANSFER& t, const z_open_args& args) {
  Z_PATH& path = *t.path;
  if (t.range || (!t.accepts_br && !t.accepts_gzip)) return false;
  if (!path_has_room(path, 3) || rest_length(path) <= 3) return false;
  if (path_ends_with(path, u".br") || path_ends_with(path, u".gz")) return false;
  if (t.accepts_br && try_suffix(t, args, u".br")) {
    t.chosen_br = true;
  } else if (t.accepts_gzip && try_suffix(t, args, u".gz")) {
    t.chosen_gzip = true;
  }
  return t.chosen_br || t.chosen_gzip;
}

// "name.css" -> "name.min.css" and back.
bool try_minified(Z_TRANSFER& t, const z_open_args& args, char16_t* dot) {
  Z_PATH& path = *t.path;
  if (!path_has_room(path, 4)) return false;
  uint64_t tail = static_cast<uint64_t>(path.end - dot);  // ".ext" without the NUL
  std::char_traits<char16_t>::move(dot + 5, dot + 1, tail);  // the extension and its NUL
  std::char_traits<char16_t>::copy(dot + 1, u"min.", 4);
  path.end += 4;
  path.rest_size += 4;
  bool usable = try_variant(t, args);
  std::char_traits<char16_t>::move(dot + 1, dot + 5, tail);
  path.end -= 4;
  path.rest_size -= 4;
  return usable;
}

bool try_webp(Z_TRANSFER& t, const z_open_args& args) {
  Z_PATH& path = *t.path;
  if (!path_has_room(path, 5)) return false;
  uint32_t old_type = path.type;
  t.chosen_webp = true;
  path.type = mime_webp;
  path_append(path, u".webp");
  bool usable = try_variant(t, args);
  path_cut(path, 5);
  if (!usable) {
    t.chosen_webp = false;
    path.type = old_type;
  }
  return usable;
}

void try_minified_or_webp(Z_TRANSFER& t, const z_open_args& args) {
  Z_PATH& path = *t.path;
  char16_t* dot = extension_dot(path);
  if (dot == nullptr) return;
  if (dot - path.buffer >= 4 && text_is(dot - 4, dot, u".min")) return;
  if (is_one_of(dot + 1, path.end, {u"css", u"htm", u"html", u"js"})) {
    try_minified(t, args, dot);
    return;
  }
  if (t.accepts_webp && is_one_of(dot + 1, path.end, {u"gif", u"jpg", u"jpeg", u"png"})) try_webp(t, args);
}

// ---- index files ----------------------------------------------------------

// The next candidate after a failed open of an index path; false when there
// is none.
bool next_index_candidate(Z_TRANSFER& t, bool& index_appended) {
  Z_PATH& path = *t.path;
  if (!index_appended) return false;
  if (path_ends_with(path, u"index.htm") && path_has_room(path, 1)) {
    path_append(path, u"l");
    return true;
  }
  path_cut(path, path_ends_with(path, u"index.htm") ? 9 : 10);
  t.is_directory = true;
  index_appended = false;
  return true;
}

void reset_open_state(Z_TRANSFER& t) {
  t.h_file.close();
  t.found = false;
  t.chosen_br = t.chosen_gzip = t.chosen_webp = false;
  t.remaining = 0;
  t.last_write = 0;
}

// Puts line in front of the empty line that ends the header block at out;
// the new header size (unchanged when it does not fit).
uint64_t insert_header_line(char* out, uint64_t size, uint64_t room, const char* line) {
  uint64_t line_size = std::strlen(line);
  if (size < 4 || std::memcmp(out + size - 4, "\r\n\r\n", 4) != 0 || size + line_size + 2 > room) return size;
  std::memcpy(out + size - 2, line, line_size);
  std::memcpy(out + size - 2 + line_size, "\r\n\r\n", 4);
  return size + line_size + 2;
}

bool is_favicon_target(const Z_REQUEST& request) {
  return request.target != nullptr && std::strcmp(request.target, "/favicon.ico") == 0;
}

bool answer_not_found(Z_TASK& task) {
  answer_status_page(task.response, task.request, status_404, task.request.keep_alive != 0, false);
  return false;
}

// The refusals' lines: one a second at most, so that a client asking again
// and again for what the server may not read cannot flood the log; the next
// line counts those held back.
std::atomic<int64_t> last_refusal_s{0};
std::atomic<uint32_t> refusals_held_back{0};

void report_refusal(const Z_PATH& path, uint32_t error) {
  int64_t second = os::monotonic_ns() / 1000000000;
  int64_t last = last_refusal_s.load();
  if (last == second || !last_refusal_s.compare_exchange_strong(last, second)) {
    refusals_held_back.fetch_add(1);
    return;
  }
  char name[4096];
  char reason[256];
  os::u16_arg(path.buffer, name, sizeof name);
  os::error_text(error, reason, sizeof reason);
  uint32_t more = refusals_held_back.exchange(0);
  if (more == 0) {
    os::out("!! 403 %s: the server's account may not open it (%s)\n", name, reason);
  } else {
    os::out("!! 403 %s: the server's account may not open it (%s) (and %u more since the last line)\n", name,
            reason, more);
  }
}

// The file (or a folder on its way) is there, but the account that serves
// may not open it: 403, and a line for the admin, who may have meant to
// publish it. A missing file stays 404.
bool answer_forbidden(Z_TASK& task, const Z_TRANSFER& t) {
  report_refusal(*t.path, t.open_result);
  answer_status_page(task.response, task.request, status_403, task.request.keep_alive != 0, false);
  return false;
}

bool answer_server_error(Z_TASK& task) {
  task.request.keep_alive = 0;
  answer_status_page(task.response, task.request, status_500, false, false);
  return false;
}

// A failed If-Match or If-Unmodified-Since: the page says so, and the
// connection goes on.
bool answer_precondition_failed(Z_TASK& task) {
  answer_status_page(task.response, task.request, status_412, task.request.keep_alive != 0, false);
  return true;
}

// The header block in the current half; 0 for a request without version.
uint64_t write_header(Z_TASK& task, Z_TRANSFER& t, const z_range_answer& answer, bool& failed) {
  Z_REQUEST& request = task.request;
  Z_RESPONSE& response = task.response;
  failed = false;
  if (request.version < 0) return 0;
  if (request.download) t.path->type = mime_octet_stream;
  uint64_t size = build_header(response, response.p_write, response.size_write, answer.status, t.path->type,
                               t.remaining, request.keep_alive != 0, false, &answer.range, &t.last_write, nullptr,
                               nullptr, nullptr);
  if (size == 0) {
    failed = true;
    return 0;
  }
  const bool file_status =
      answer.status == status_200 || answer.status == status_206 || answer.status == status_304;
  if (file_status && effective.min_gz.load(std::memory_order_relaxed))
    size = insert_header_line(response.p_write, size, response.size_write, "Vary: Accept-Encoding, Accept");
  return size;
}

// Drops up to skip bytes from the front of a chunk.
void drop_skip(char*& chunk, uint64_t& size, uint64_t& skip) {
  uint64_t drop = skip < size ? skip : size;
  chunk += drop;
  size -= drop;
  skip -= drop;
}

bool send_bytes(Z_TASK& task, const char* bytes, uint64_t size) {
  if (size == 0) return true;
  return send_packet(task.response, bytes, size, task.request);
}

// Whether the body, read from its aligned start, fits the half behind a
// header: then header and body leave in one send.
bool fits_one_half(const Z_TASK& task, uint64_t header_size, uint64_t skip, uint64_t body) {
  const uint64_t room = task.response.size_write > chunk_alignment ? task.response.size_write - chunk_alignment : 0;
  return header_size < chunk_alignment && skip + body <= room;
}

// The header and the whole body in one send.
bool send_whole(Z_TASK& task, Z_TRANSFER& t, uint64_t header_size, uint64_t skip) {
  Z_RESPONSE& response = task.response;
  char* chunk = response.p_write + chunk_alignment;
  int64_t got = read_chunk(t, chunk, response.size_write - chunk_alignment);
  if (got < 0) return answer_server_error(task);
  uint64_t size = static_cast<uint64_t>(got);
  drop_skip(chunk, size, skip);
  std::memmove(chunk - header_size, response.p_write, header_size);
  return send_bytes(task, chunk - header_size, header_size + size);
}

// The header, then the body as a stream of the slot's: pushed as far as the
// socket takes it now; what is left stays in the slot's stream for the
// worker, which parks the connection with it or waits.
bool send_stream(Z_TASK& task, Z_TRANSFER& t, uint64_t header_size, const z_range& range) {
  Z_RESPONSE& response = task.response;
  if (response.channel == nullptr) return false;
  Z_TLS& channel = *response.channel;
  const bool sealed = channel.ssl != nullptr;
  if (sealed ? !channel_seal(channel, response.p_write, header_size) : !send_bytes(task, response.p_write, header_size)) {
    task.request.keep_alive = 0;
    return false;
  }
  // The header has left, or is sealed to leave before the body: what is
  // sent from here on is body.
  response.sent_bytes = response.head_mark;
  Z_STREAM& stream = task.stream;
  stream_begin(stream, t.h_file.handle, t.h_file.borrowed, range.first, range.last);
  // The stream holds the descriptor now; the transfer's close leaves it.
  t.h_file.handle = os::file_descriptor{};
  t.h_file.opened = false;
  stream_state state = stream_push(stream, channel, response.p_write, response.size_write);
  if (state == stream_state::blocked) return true;
  response.sent_bytes += stream_sent(stream);
  stream_close(stream);
  if (state == stream_state::done) return true;
  response.result_send = -1;
  response.error_send = channel.send_error;
  task.request.keep_alive = 0;
  return false;
}

bool transmit(Z_TASK& task, Z_TRANSFER& t) {
  Z_REQUEST& request = task.request;
  if (!t.found) {
    if (open_refused(t.open_result)) return answer_forbidden(task, t);
    if (is_favicon_target(request)) {
      serve_resource(task.response, request, *favicon_resource());
      return true;
    }
    return answer_not_found(task);
  }
  if (t.is_directory) {
    if (!effective.list_directories.load(std::memory_order_relaxed)) return answer_not_found(task);
    enter_config(task);
    bool listed = send_listing(task);
    leave_config(task);
    return listed;
  }
  if (t.path->type == mime_blocked) return answer_not_found(task);
  // The tag of the file opened, which is the variant when one was chosen.
  const Z_FILE& file = t.h_file;
  make_file_etag(task.response.etag, file.device, file.inode, file.size, file.write_ns);
  const z_range_answer answer =
      answer_conditions(request, t.remaining, z_validators{&task.response.etag, &t.last_write});
  if (answer.status == status_412) return answer_precondition_failed(task);
  bool failed = false;
  uint64_t header_size = write_header(task, t, answer, failed);
  if (failed) return answer_server_error(task);
  if (request.method == method_head || answer.status == status_304 || answer.status == status_416)
    return send_bytes(task, task.response.p_write, header_size);
  if (t.remaining == 0) return send_bytes(task, task.response.p_write, header_size);
  const uint64_t file_position = answer.range.first & ~(chunk_alignment - 1);
  const uint64_t skip = answer.range.first - file_position;
  const uint64_t body = answer.range.last - answer.range.first + 1;
  if (!fits_one_half(task, header_size, skip, body)) return send_stream(task, t, header_size, answer.range);
  if (file_position != 0 && !t.h_file.seek(file_position))
    os::print_error(t.h_file.error, "!! h_file.seek(file_position, FILE_BEGIN)");
  t.remaining = answer.range.last - file_position + 1;
  return send_whole(task, t, header_size, skip);
}

// Content-Encoding and the tag must not outlive the file they belong to, and the caller
// gets its path back without the index name tried for a folder.
struct z_response_guard {
  Z_RESPONSE& response;
  char16_t* end;
  uint64_t rest_size;
  ~z_response_guard() {
    response.encoding_br = 0;
    response.encoding_gzip = 0;
    response.etag.size = 0;
    response.path.end = end;
    response.path.rest_size = rest_size;
    if (end != nullptr) *end = 0;
  }
};

}  // namespace

int64_t read_chunk(Z_TRANSFER& t, char* destination, uint64_t size) {
  // Only what is still wanted (a range's bytes), in whole pages.
  uint64_t wanted = (t.remaining + os::page_bytes - 1) & ~(os::page_bytes - 1);
  if (wanted < size) size = wanted;
  int64_t count = os::file_read(t.h_file.handle, destination, size);
  uint32_t error = count < 0 ? os::last_error() : 0;
  if (count < 0) {
    t.open_result = error;
    char name[1024];
    os::out("!!!! ReadFile(%llu) %u [%s]\n\n", static_cast<unsigned long long>(size), error,
            os::u16_arg(t.path->buffer, name, sizeof name));
    return -1;
  }
  uint64_t read = static_cast<uint64_t>(count);
  if (read > t.remaining) {
    read = t.remaining;
    t.remaining = 0;
  } else {
    t.remaining -= read;
  }
  return static_cast<int64_t>(read);
}

uint32_t open_variants(Z_TRANSFER& t, uint32_t access, uint32_t disposition, uint32_t flags) {
  Z_PATH& path = *t.path;
  const z_open_args args{access, disposition, flags};
  bool info_read = false;
  uint32_t result = open_one(t, t.h_file, args, info_read);
  if (result == 0 && info_read) {
    t.remaining = t.h_file.size;
    t.last_write = t.h_file.last_write;
    t.is_directory = t.h_file.is_directory;
    t.found = true;
  }
  // A file this account may not read is not stood in for by a variant of
  // it: what its owner withheld stays withheld, and the answer is 403.
  if (open_refused(result)) return result;
  if (!effective.min_gz.load(std::memory_order_relaxed)) return result;
  if (t.is_directory || path.end == path.buffer || path.end[-1] == u'/') return result;
  if (!try_compressed(t, args)) try_minified_or_webp(t, args);
  return result;
}

void open_file(Z_TRANSFER& t) {
  Z_PATH& path = *t.path;
  bool index_appended = false;
  if (path.end > path.buffer && path.end[-1] == u'/' && path_has_room(path, 9)) {
    path_append(path, u"index.htm");
    index_appended = true;
  }
  const uint32_t plain_type = path.type;
  for (;;) {
    reset_open_state(t);
    path.type = plain_type;
    t.open_result = open_variants(t, os::generic_read, os::open_existing, 0);
    if (t.found) break;
    // An index file (or the folder) that is there but may not be read
    // ends the search: the listing must not stand in for a withheld page.
    if (open_refused(t.open_result)) return;
    if (!next_index_candidate(t, index_appended)) return;
  }
}

bool send_file(Z_TASK& task) {
  Z_REQUEST& request = task.request;
  Z_RESPONSE& response = task.response;
  // Dot names are refused before anything is opened, so that neither a
  // 403 nor the time an open takes tells whether they are there.
  if (response.path.hidden) return answer_not_found(task);
  z_response_guard guard{response, response.path.end, response.path.rest_size};
  Z_TRANSFER t;  // closes h_file on every way out
  t.range = range_requested(request);
  t.accepts_br = request.accepts_br != 0;
  t.accepts_gzip = request.accepts_gzip != 0;
  t.accepts_webp = request.accepts_webp != 0;
  t.path = &response.path;
  t.files = &task.files;
  open_file(t);
  response.encoding_br = t.chosen_br;
  response.encoding_gzip = t.chosen_gzip;
  return transmit(task, t);
}

}  // namespace qm
