// Request parser tests. Every input sits just before a PROT_NONE page, so a
// read past the NUL that follows the data (or past the buffer) crashes.
#include "http/request.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using qm::Z_REQUEST;
using Fields = std::map<std::string, std::string>;
using Field = std::pair<std::string, std::string>;

// Pages of memory followed by one inaccessible page.
class GuardedBuffer {
 public:
  // Rounds the request up to whole pages and adds one page for the guard. With 4096-byte pages and
  // bytes = 30, (30 + 4095) / 4096 = 1, plus 1 gives 2 pages (8192 bytes). The last of those pages
  // becomes the guard.
  explicit GuardedBuffer(size_t bytes) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Always at least one usable page, even when bytes is 0, because the guard page is added after
    // the rounding.
    size_ = ((bytes + page - 1) / page + 1) * page;
    // A private anonymous mapping starts zero-filled, so bytes the test never writes read as NUL
    // rather than leftovers from an earlier row.
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The test cannot run without its guard, so a failed mapping aborts the whole process instead
    // of continuing unguarded.
    if (p == MAP_FAILED) std::abort();
    map_ = static_cast<char*>(p);
    // The guard is the last page of the mapping, so the usable bytes end exactly where the guard
    // begins.
    guard_ = map_ + size_ - page;
    // With PROT_NONE, any read or write at or beyond guard_ faults at once instead of silently
    // reading neighbouring memory.
    if (mprotect(guard_, page, PROT_NONE) != 0) std::abort();
  }
  // Unmaps the whole mapping, guard page included, since size_ covers both.
  ~GuardedBuffer() { munmap(map_, size_); }
  // Copying is deleted because two copies would both unmap the same region.
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // The first inaccessible byte. The parser receives it as the limit of the writable space after
  // the data.
  char* end() const { return guard_; }
  // Where data of `size` bytes starts when `room` bytes stay free after its NUL.
  char* place(size_t size, size_t room) const { return guard_ - room - 1 - size; }

 private:
  // map_ and size_ are kept only for munmap. guard_ is the reference point for end() and place().
  char* map_ = nullptr;
  char* guard_ = nullptr;
  size_t size_ = 0;
};

// Prints "(null)" for an absent pointer so that an unset field differs from an empty one: the
// "empty Host counts" row expects host "" while a missing query is "(null)".
std::string text(const char* p) { return p ? std::string(p) : "(null)"; }
std::string num(uint64_t v) { return std::to_string(v); }
// Pointers are compared as offsets from the data's start, so results from different buffers or
// different splits can be compared. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n", the lengths 16 + 9 +
// 2 give body_at 27.
std::string offset(const char* p, const char* start) { return p ? num(static_cast<uint64_t>(p - start)) : "(null)"; }

// Flattens the parsed fields into name-to-string pairs. A table row can then name only the keys it
// checks, and the split test can compare whole maps. "waiting" is 1 exactly when resume_end is
// set.
Fields describe(const Z_REQUEST& r, const char* start) {
  // version and range_unit go through std::to_string rather than num. The "simple request" rows
  // expect version "-1", which num's uint64_t parameter could not print.
  return {
      {"complete", num(r.complete)},
      {"valid", num(r.valid)},
      {"method_not_allowed", num(r.method_not_allowed)},
      {"conn_close", num(r.conn_close)},
      {"version_unsupported", num(r.version_unsupported)},
      {"lengths_conflict", num(r.lengths_conflict)},
      {"transfer_encoding", num(r.transfer_encoding)},
      {"body_cut", num(r.body_cut)},
      {"expect_continue", num(r.expect_continue)},
      {"method", num(r.method)},
      {"version", std::to_string(r.version)},
      {"waiting", r.resume_end ? "1" : "0"},
      {"target", text(r.target)},
      {"target_at", offset(r.target, start)},
      {"query", text(r.query)},
      {"path_size", num(r.path_size)},
      {"query_size", num(r.query_size)},
      {"target_size", num(r.target_size)},
      {"authority_size", num(r.authority_size)},
      {"authority_at", offset(r.authority, start)},
      {"host", text(r.host)},
      {"host_size", num(r.host_size)},
      {"keep_alive", num(r.keep_alive)},
      {"conn_upgrade", num(r.conn_upgrade)},
      {"conn_http2_settings", num(r.conn_http2_settings)},
      {"accepts_br", num(r.accepts_br)},
      {"accepts_gzip", num(r.accepts_gzip)},
      {"accepts_webp", num(r.accepts_webp)},
      {"accept", text(r.accept)},
      {"accept_encoding", text(r.accept_encoding)},
      {"user_agent", text(r.user_agent)},
      {"if_match", text(r.if_match)},
      {"if_none_match", text(r.if_none_match)},
      {"if_modified_since", text(r.if_modified_since)},
      {"if_unmodified_since", text(r.if_unmodified_since)},
      {"if_range", text(r.if_range)},
      {"referer", text(r.referer)},
      {"forwarded_for", text(r.forwarded_for)},
      {"debug", num(r.debug)},
      {"download", num(r.download)},
      {"range_unit", std::to_string(r.range_unit)},
      {"range_start", num(r.range_start)},
      {"range_end", num(r.range_end)},
      {"range_start_given", num(r.range_start_given)},
      {"range_end_given", num(r.range_end_given)},
      {"content_length", std::to_string(r.content_length)},
      {"body_in_buffer", num(r.body_in_buffer)},
      {"body_at", offset(r.body_start, start)},
      {"max_age", num(r.max_age)},
      {"upgrade", num(r.upgrade)},
      {"upgrade_insecure_requests", num(r.upgrade_insecure_requests)},
      {"websocket_version", num(r.websocket_version)},
  };
}

// One parser case: the bytes to parse, how much free space follows them, and the fields expected
// afterwards.
struct Row {
  std::string label;
  std::string input;
  size_t room;  // free bytes left in the buffer after the data's NUL
  // Only the listed keys are checked. They are looked up with map::at, which throws for a
  // misspelled key instead of passing silently.
  std::vector<std::pair<std::string, std::string>> expect;
};

// Free space given to rows that are expected to wait for more data. With room 0 the parser cannot
// wait, as the "full buffer cannot wait" row shows.
constexpr size_t kRoom = 100;
// Added by get() so that HTTP/1.1 rows are valid on the Host rule and differ only in their target
// and extra fields.
const std::string kHost = "Host: h\r\n";

// Each line in headers must carry its own CRLF. The final CRLF here ends the header block.
std::string get(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\n" + kHost + headers + "\r\n";
}

// Builds every table row: the literal cases first, then the framing, empty-line, Range and
// size-limit families appended in loops.
std::vector<Row> rows() {
  // Rows with room 0 end one byte (the NUL) before the guard. Rows with kRoom leave space, so an
  // incomplete request can be expected to wait.
  std::vector<Row> t = {
      {"HTTP/1.1 with Host", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "1"}, {"version", "1"}, {"method", "2"}, {"target", "/"},
        {"target_size", "1"}, {"host", "a"}, {"host_size", "1"}, {"body_at", "27"}, {"waiting", "0"}}},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 0, {{"complete", "1"}, {"valid", "0"}, {"version", "1"}}},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "1"}, {"version", "0"}, {"body_at", "18"}}},
      {"empty Host counts", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, {{"valid", "1"}, {"host", ""}, {"host_size", "0"}}},
      {"HEAD and POST accepted", "HEAD /x HTTP/1.0\r\n\r\n", 0, {{"valid", "1"}, {"method", "3"}}},
      {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}, {"method_not_allowed", "0"}}},
      {"lower-case rejected before the space arrives", "ge", kRoom, {{"complete", "1"}, {"valid", "0"}}},
      {"DELETE not allowed", "DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}, {"method_not_allowed", "1"}, {"method", "1"}}},
      {"PROPFIND: no space in 8 bytes", "PROPFIND / HTTP/1.1\r\nHost: a\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}, {"method_not_allowed", "0"}}},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: a\r\n\r\n", 0, {{"complete", "1"}, {"valid", "0"}, {"method_not_allowed", "0"}}},
      {"method not ended yet", "GET", kRoom, {{"complete", "0"}, {"waiting", "1"}}},
      {"space is the last byte", "GET ", kRoom, {{"complete", "0"}, {"waiting", "1"}}},
      {"request line not ended", "GET /abc HTTP/1.", kRoom, {{"complete", "0"}, {"waiting", "1"}}},
      {"header block not ended", "GET / HTTP/1.1\r\nHost: a\r\n", kRoom, {{"complete", "0"}, {"waiting", "1"}}},
      {"full buffer cannot wait", "GET / HTTP/1.1\r\nHost: a\r\n", 0, {{"complete", "1"}, {"valid", "0"}, {"waiting", "0"}}},
      {"version found from the line's end", get("/a b", ""), 0,
       {{"valid", "1"}, {"version", "1"}, {"target", "/a b"}, {"target_size", "4"}}},
      {"absolute form", "GET http://host/x?y=1 HTTP/1.1\r\nHost: host\r\n\r\n", 0,
       {{"valid", "1"}, {"target", "/x"}, {"query", "y=1"}, {"path_size", "2"}, {"query_size", "3"},
        {"target_size", "6"}, {"authority_size", "4"}, {"authority_at", "11"}}},
      {"absolute https form", get("https://h:8/", ""), 0, {{"valid", "1"}, {"target", "/"}, {"authority_size", "3"}}},
      {"absolute form without path", get("http://host", ""), 0, {{"complete", "1"}, {"valid", "0"}}},
      {"absolute form without host", get("http://", ""), 0, {{"complete", "1"}, {"valid", "0"}}},
      {"target not rooted", get("x/y", ""), 0, {{"complete", "1"}, {"valid", "0"}}},
      {"simple request", "GET /index.htm\n", 0,
       {{"complete", "1"}, {"valid", "1"}, {"version", "-1"}, {"target", "/index.htm"}, {"target_size", "10"},
        {"body_at", "15"}}},
      {"simple request with CR", "GET /x\r\n", 0, {{"valid", "1"}, {"version", "-1"}, {"target", "/x"}, {"target_size", "2"}}},
      {"HTTP/1.2 is answered as 1.1", "GET /x HTTP/1.2\r\nHost: a\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "1"}, {"version", "1"}, {"host", "a"}, {"version_unsupported", "0"}}},
      {"HTTP/1.9 too", "GET /x HTTP/1.9\r\nHost: a\r\n\r\n", 0, {{"valid", "1"}, {"version", "1"}}},
      {"HTTP/2.0: another major version", "GET /x HTTP/2.0\r\nHost: a\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}, {"version", "1"}, {"version_unsupported", "1"}}},
      {"HTTP/0.9: another major version", "GET /x HTTP/0.9\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}, {"version_unsupported", "1"}}},
      {"a version of two minor digits is none", "GET /x HTTP/1.10\r\nHost: a\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}, {"version_unsupported", "0"}}},
      {"lower-case http is no version", "GET /x http/1.1\r\nHost: a\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}, {"version_unsupported", "0"}}},
      {"a word after the target is no version", "GET /x FOO\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}, {"version_unsupported", "0"}}},
      {"LF-only lines", "GET / HTTP/1.1\nHost: a\nUser-Agent: u\n\n", 0,
       {{"valid", "1"}, {"host", "a"}, {"user_agent", "u"}, {"body_at", "38"}}},
      {"header block lower-cased but User-Agent and Referer, request line not",
       "GET /ABC?Q HTTP/1.1\r\nHOST: EXAMPLE\r\nUser-Agent: Foo/1\r\nREFERER: HTTP://A/B\r\nAccept: TEXT/HTML\r\n\r\n", 0,
       {{"valid", "1"}, {"target", "/ABC"}, {"query", "Q"}, {"host", "example"}, {"user_agent", "Foo/1"},
        {"referer", "HTTP://A/B"}, {"accept", "text/html"}}},
      {"the conditional fields, trimmed and lower-cased",
       get("/", "If-Match: \"A\", W/\"B\"\r\nIf-None-Match:\t*\r\nIf-Modified-Since: Wed, 08 Dec 2021 00:54:35 GMT\r\n"
                "If-Unmodified-Since: Thu, 09 Dec 2021 00:00:00 GMT \r\nIf-Range: \"X\"\r\n"),
       0,
       {{"valid", "1"},
        {"if_match", "\"a\", w/\"b\""},
        {"if_none_match", "*"},
        {"if_modified_since", "wed, 08 dec 2021 00:54:35 gmt"},
        {"if_unmodified_since", "thu, 09 dec 2021 00:00:00 gmt"},
        {"if_range", "\"x\""}}},
      {"Connection Keep-Alive", get("/", "Connection: Keep-Alive\r\n"), 0, {{"keep_alive", "1"}, {"conn_upgrade", "0"}}},
      {"HTTP/1.1 persists without a Connection header", get("/", ""), 0, {{"keep_alive", "1"}, {"conn_close", "0"}}},
      {"HTTP/1.1 with close", get("/", "Connection: close\r\n"), 0, {{"keep_alive", "0"}, {"conn_close", "1"}}},
      {"close wins over keep-alive", get("/", "Connection: keep-alive\r\nConnection: close\r\n"), 0,
       {{"keep_alive", "0"}, {"conn_close", "1"}}},
      {"HTTP/1.0 closes without keep-alive", "GET / HTTP/1.0\r\n\r\n", 0, {{"keep_alive", "0"}}},
      {"HTTP/1.0 Connection token with a space", "GET / HTTP/1.0\r\nConnection: keep-alive , upgrade\r\n\r\n", 0,
       {{"keep_alive", "0"}, {"conn_upgrade", "1"}}},
      {"HTTP/1.0 Connection tokens without spaces", "GET / HTTP/1.0\r\nConnection: http2-settings,upgrade\r\n\r\n", 0,
       {{"conn_http2_settings", "1"}, {"conn_upgrade", "1"}, {"keep_alive", "0"}}},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: upgrade, Keep-Alive\r\n\r\n", 0, {{"keep_alive", "1"}}},
      {"Range start only", get("/", "Range: bytes=100-\r\n"), 0,
       {{"range_unit", "1"}, {"range_start", "100"}, {"range_end", "0"}, {"range_start_given", "1"}, {"range_end_given", "0"}}},
      {"Range suffix", get("/", "Range: bytes=-500\r\n"), 0,
       {{"range_unit", "1"}, {"range_start", "0"}, {"range_end", "500"}, {"range_start_given", "0"}, {"range_end_given", "1"}}},
      {"Range 0-0", get("/", "Range: bytes=0-0\r\n"), 0,
       {{"range_unit", "1"}, {"range_start", "0"}, {"range_end", "0"}, {"range_start_given", "1"}, {"range_end_given", "1"}}},
      {"Range first of several", get("/", "Range: bytes=5-9, 20-30\r\n"), 0, {{"range_start", "5"}, {"range_end", "9"}}},
      {"Range without dash in the first range", get("/", "Range: bytes=5,7-9\r\n"), 0,
       {{"range_unit", "0"}, {"range_start", "0"}, {"range_end", "0"}, {"range_start_given", "0"}, {"range_end_given", "0"}}},
      {"Range beyond 64 bits saturates", get("/", "Range: bytes=99999999999999999999999-\r\n"), 0,
       {{"range_start", "18446744073709551615"}}},
      {"Range other unit", get("/", "Range: items=1-2\r\n"), 0, {{"range_unit", "0"}, {"range_start", "0"}}},
      {"Range without '=' ignored", get("/", "Range: bytes=1-2\r\nRange: bytes\r\n"), 0, {{"range_unit", "1"}, {"range_end", "2"}}},
      {"later Range replaces", get("/", "Range: bytes=1-2\r\nRange: bytes=-7\r\n"), 0,
       {{"range_start", "0"}, {"range_end", "7"}, {"range_start_given", "0"}}},
      {"gzip with q=0", get("/", "Accept-Encoding: gzip;q=0\r\n"), 0, {{"accepts_gzip", "0"}, {"accepts_br", "0"}}},
      {"later Accept-Encoding wins", get("/", "Accept-Encoding: gzip\r\nAccept-Encoding: BR\r\n"), 0,
       {{"accepts_gzip", "0"}, {"accepts_br", "1"}, {"accept_encoding", "br"}}},
      {"webp in Accept", get("/", "Accept: image/WebP,*/*\r\n"), 0, {{"accepts_webp", "1"}, {"accept", "image/webp,*/*"}}},
      {"query dbg", get("/?dbg", ""), 0, {{"debug", "1"}, {"query", "dbg"}, {"path_size", "1"}, {"query_size", "3"}, {"target_size", "5"}}},
      {"query debug", get("/d?debug", ""), 0, {{"debug", "1"}}},
      {"query debug2", get("/?debug2", ""), 0, {{"debug", "0"}}},
      {"query dbg=1", get("/?dbg=1", ""), 0, {{"debug", "0"}}},
      {"query download&x=1", get("/f?download&x=1", ""), 0, {{"download", "1"}, {"query", "download&x=1"}}},
      {"query down", get("/f?down", ""), 0, {{"download", "1"}}},
      {"query downloads", get("/f?downloads", ""), 0, {{"download", "0"}}},
      {"no query", get("/f", ""), 0, {{"query", "(null)"}, {"query_size", "0"}, {"path_size", "2"}}},
      {"negative Content-Length", "POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\n", 0, {{"complete", "1"}, {"valid", "0"}}},
      {"line without ':' anywhere after it", get("/", "bogus\r\n"), 0, {{"complete", "1"}, {"valid", "0"}, {"waiting", "0"}}},
      {"line without ':' before another line", "GET / HTTP/1.1\r\nbogus\r\nHost: a\r\n\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}}},
      {"Host twice", "GET / HTTP/1.1\r\nHost: a\r\nHost: bb\r\n\r\n", 0, {{"complete", "1"}, {"valid", "0"}}},
      {"Host twice, the same", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 0, {{"complete", "1"}, {"valid", "0"}}},
      {"Cache-Control max-age", get("/", "Cache-Control: no-cache max-age=60\r\n"), 0, {{"max_age", "60"}}},
      {"Forwarded for", get("/", "Forwarded: by=x for=1.2.3.4 proto=http\r\n"), 0, {{"forwarded_for", "1.2.3.4"}}},
      {"Upgrade websocket", get("/", "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"), 0,
       {{"upgrade", "2"}, {"websocket_version", "13"}}},
      {"Upgrade h2c", get("/", "Upgrade: h2c\r\n"), 0, {{"upgrade", "1"}}},
      {"Upgrade list is no match", get("/", "Upgrade: h2c, websocket\r\n"), 0, {{"upgrade", "0"}}},
      {"Upgrade-Insecure-Requests", get("/", "Upgrade-Insecure-Requests: 1\r\n"), 0, {{"upgrade_insecure_requests", "1"}}},
      {"body present", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", 0,
       {{"complete", "1"}, {"valid", "1"}, {"content_length", "5"}, {"body_in_buffer", "0"}, {"body_at", "38"}}},
      {"body awaited", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", kRoom, {{"complete", "0"}, {"waiting", "1"}}},
      {"body larger than the buffer", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", 0,
       {{"complete", "1"}, {"valid", "1"}, {"body_in_buffer", "3"}, {"body_cut", "1"}}},
      {"body whole", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 0, {{"valid", "1"}, {"body_cut", "0"}}},
      {"two Content-Lengths that differ", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 1\r\n\r\nabc", 0,
       {{"complete", "1"}, {"valid", "0"}, {"lengths_conflict", "1"}}},
      {"the same Content-Length twice", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 0,
       {{"complete", "1"}, {"valid", "1"}, {"content_length", "3"}, {"lengths_conflict", "0"}}},
      {"Transfer-Encoding alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 0,
       {{"complete", "1"}, {"valid", "0"}, {"transfer_encoding", "1"}}},
      {"Transfer-Encoding and Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 0,
       {{"complete", "1"}, {"valid", "0"}, {"transfer_encoding", "1"}}},
      {"Content-Length beyond 32 bits", "POST / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\nab", 0,
       {{"complete", "1"}, {"valid", "0"}}},
      {"Content-Length at the 32-bit maximum", "POST / HTTP/1.0\r\nContent-Length: 2147483647\r\n\r\nab", 0,
       {{"complete", "1"}, {"valid", "1"}, {"content_length", "2147483647"}, {"body_in_buffer", "2"}}},
  };

  // Framing by the letter: every field a front end could read otherwise
  // (and so see a body as a request, or a request inside a body) is refused.
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
  // The body of every framing row is itself a full request. A parser that frames the POST wrongly
  // would read this body as a second request.
  const std::string body34 = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // The common outcome for refused framing: the request is finished (nothing more is awaited) and
  // invalid.
  const std::vector<Field> refused = {{"complete", "1"}, {"valid", "0"}};
  // Each entry holds only the extra field lines. They are inserted between Host and the blank line
  // by the loop below.
  struct Framing {
    const char* label;
    std::string fields;
    std::vector<Field> expect;
  } const framing[] = {
      {"Content-Length after a tab", "Content-Length:\t34\r\n", {{"valid", "1"}, {"content_length", "34"}}},
      {"Content-Length with blanks after it", "Content-Length: 34 \t\r\n", {{"valid", "1"}, {"content_length", "34"}}},
      {"Content-Length repeated in a list", "Content-Length: 34, 34\r\n", {{"valid", "1"}, {"content_length", "34"}}},
      {"Content-Length with leading zeros", "Content-Length: 0034\r\n", {{"valid", "1"}, {"content_length", "34"}}},
      {"blank before the colon", "Content-Length : 34\r\n", refused},
      {"Content-Length in hex", "Content-Length: 0x22\r\n", refused},
      {"Content-Length with a plus", "Content-Length: +34\r\n", refused},
      {"Content-Length with an exponent", "Content-Length: 1e3\r\n", refused},
      {"Content-Length with trailing text", "Content-Length: 34abc\r\n", refused},
      {"Content-Length minus zero", "Content-Length: -0\r\n", refused},
      {"Content-Length list of differing values", "Content-Length: 34, 7\r\n", refused},
      {"Content-Length empty", "Content-Length:\r\n", refused},
      {"Content-Length with a blank inside", "Content-Length: 3 4\r\n", refused},
      {"line without a colon before Content-Length", "X-Note\r\nContent-Length: 34\r\n", refused},
      {"bare CR hides a field", "X-A: a\rContent-Length: 34\r\n", refused},
      {"CR CR LF", "Content-Length: 34\r\r\n", refused},
      {"continuation line", "X-A: a\r\n b\r\nContent-Length: 34\r\n", refused},
      {"continuation line after a tab", "Content-Length: 34\r\n\tx\r\n", refused},
      {"Transfer-Encoding with a blank before the colon", "Transfer-Encoding : chunked\r\n", refused},
      {"empty field name", ": x\r\nContent-Length: 34\r\n", refused},
      {"blank inside a field name", "X A: b\r\nContent-Length: 34\r\n", refused},
      {"byte no token holds in a name", "X-\x80: b\r\nContent-Length: 34\r\n", refused},
      {"token bytes in a name", "X!#$%&'*+-.^_`|~9: b\r\nContent-Length: 34\r\n", {{"valid", "1"}, {"content_length", "34"}}},
      {"Expect 100-continue", "Expect: 100-Continue\r\nContent-Length: 34\r\n", {{"valid", "1"}, {"expect_continue", "1"}}},
      {"another expectation", "Expect: x\r\nContent-Length: 34\r\n", {{"valid", "1"}, {"expect_continue", "0"}}},
  };
  // Every framing row is parsed with room 0, so the whole POST plus body fills the buffer up to
  // the guard.
  for (const Framing& f : framing) t.push_back({f.label, post + f.fields + "\r\n" + body34, 0, f.expect});
  // Kept apart from the framing rows because it needs an HTTP/1.0 request line. Expect is not
  // honoured for 1.0, so expect_continue stays 0.
  t.push_back({"Expect in HTTP/1.0 is no expectation", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
               0, {{"valid", "1"}, {"expect_continue", "0"}}});

  // Empty lines before the request line: up to two are skipped.
  t.push_back({"one CR LF before the request line", "\r\nGET /x HTTP/1.0\r\n\r\n", 0,
               {{"valid", "1"}, {"target", "/x"}, {"target_at", "6"}}});
  // A bare LF counts as an empty line like CR LF, so two skipped lines still leave target "/x".
  t.push_back({"two before it, one bare LF", "\n\r\nGET /x HTTP/1.0\r\n\r\n", 0, {{"valid", "1"}, {"target", "/x"}}});
  // A third empty line goes beyond the two that are skipped, so the request is refused.
  t.push_back({"three before it", "\r\n\r\n\r\nGET /x HTTP/1.0\r\n\r\n", 0, refused});
  // With only empty lines seen and room left, the parser must wait rather than refuse.
  t.push_back({"only an empty line yet", "\r\n", kRoom, {{"complete", "0"}, {"waiting", "1"}}});
  // A lone CR after an empty line could still become CR LF, so this waits too.
  t.push_back({"a CR yet", "\r\n\r", kRoom, {{"complete", "0"}, {"waiting", "1"}}});

  // The first range: digits, or the '-' of a suffix; any other form is ignored.
  struct RangeRow {
    // All four values are strings matched against describe(). unit "0" with start and end "0"
    // means the Range field was ignored.
    const char* value;
    const char* unit;
    const char* start;
    const char* end;
  } const ranges[] = {
      {"bytes=+1-2", "0", "0", "0"},     {"bytes=1x-2", "0", "0", "0"}, {"bytes=1-2x", "0", "0", "0"},
      {"bytes=-", "0", "0", "0"},        {"bytes=--5", "0", "0", "0"},  {"bytes=1 -2", "0", "0", "0"},
      {"bytes= 1-2", "1", "1", "2"},     {"bytes=1-2 , 4-5", "1", "1", "2"}, {"bytes=0x10-", "0", "0", "0"},
  };
  // Each value goes into a valid GET with get(). A malformed Range never invalidates the request;
  // it only leaves the range unset. A blank after "=" is accepted, but one between the digits and
  // "-" is not.
  for (const RangeRow& r : ranges)
    t.push_back({std::string("Range ") + r.value, get("/", std::string("Range: ") + r.value + "\r\n"), 0,
                 {{"valid", "1"}, {"range_unit", r.unit}, {"range_start", r.start}, {"range_end", r.end}}});

  // The 8192-byte limit on the header block.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  // head is 16 + 9 + 7 = 32 bytes. The padding makes the whole input exactly 9000 bytes with no
  // blank line, so the 8192-byte limit is passed without an end and the request is refused
  // although room remains.
  std::string no_blank = head + std::string(9000 - head.size() - 2, 'p') + "\r\n";
  t.push_back({"9000-byte block without blank line", no_blank, kRoom, {{"complete", "1"}, {"valid", "0"}}});
  // The blank line ends at 32 + 8000 + 4 = 8036, inside the limit. Filling the rest up to 9000
  // with body bytes checks that those bytes past 8192 do not count against the header limit.
  std::string early = head + std::string(8000, 'p') + "\r\n\r\n";
  // Recorded before the padding is appended, so it is the offset just after the blank line: 8036.
  size_t body_at = early.size();
  early += std::string(9000 - early.size(), 'b');
  t.push_back({"blank line within 8192 bytes", early, kRoom, {{"complete", "1"}, {"valid", "1"}, {"body_at", num(body_at)}}});
  // The padding ends the X-Pad line at byte 8192 - 2. The blank line's CR LF then sits at 8192 and
  // 8193, so the block's end falls just past the limit and the request is refused.
  std::string straddle = head + std::string(8192 - 2 - head.size(), 'p') + "\r\n\r\n" + std::string(800, 'b');
  t.push_back({"blank line across 8192 bytes", straddle, kRoom, {{"complete", "1"}, {"valid", "0"}}});
  // The request line alone exceeds 8192 bytes, so the limit also applies before any header field
  // is seen.
  std::string long_line = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  t.push_back({"request line beyond 8192 bytes", long_line, kRoom, {{"complete", "1"}, {"valid", "0"}}});
  return t;
}

// Runs each row in its own guarded buffer, positioned so that exactly row.room bytes stay free
// after the data's NUL.
TEST(RequestParser, Table) {
  for (const Row& row : rows()) {
    // The +1 holds the NUL written after the data.
    GuardedBuffer buffer(row.input.size() + row.room + 1);
    // With room 0 the NUL lands on the last accessible byte, so any read past it hits the guard
    // page.
    char* start = buffer.place(row.input.size(), row.room);
    std::memcpy(start, row.input.data(), row.input.size());
    start[row.input.size()] = '\0';
    Z_REQUEST r;
    qm::clear_request(r);
    // The parser receives the data, its size and the end of the space it may use; the return value
    // says whether it is done.
    bool done = qm::parse_request(r, start, row.input.size(), buffer.end());
    Fields got = describe(r, start);
    // Each expected key is checked separately, and the label and key are printed so that a failing
    // row can be found in the table.
    for (const auto& [key, want] : row.expect) EXPECT_EQ(got.at(key), want) << "row: " << row.label << ", field: " << key;
    // Only the direction "done implies complete" is checked here. Rows that expect waiting check
    // complete 0 through their expect list.
    if (done) {
      EXPECT_EQ(r.complete, 1) << "row: " << row.label;
    }
    // Only inputs longer than 8192 bytes have a byte at that index, and the parser's bounded
    // searches work up to that index.
    if (row.input.size() > 8192) {
      // The byte hidden during the bounded searches is put back.
      EXPECT_EQ(start[8192], row.input[8192]) << "row: " << row.label;
    }
  }
}

// Feeds the request in pieces as the receive loop does: each piece is appended
// at resume_end and the parser called again with the same start and the total.
Fields parse_in_pieces(const std::string& input, const std::vector<size_t>& cuts) {
  // Room 0: once every piece has arrived, the data and its NUL fill the usable space exactly.
  GuardedBuffer buffer(input.size() + 1);
  char* start = buffer.place(input.size(), 0);
  Z_REQUEST r;
  qm::clear_request(r);
  size_t have = 0;
  for (size_t cut : cuts) {
    // Before the first call resume_end is null, so the first piece goes at start. After that, the
    // parser names where the next bytes belong.
    char* at = r.resume_end ? r.resume_end : start;
    // The parser must ask for the next bytes right after those it already has. Otherwise the test
    // returns an error map, which can never equal the whole parse, so the mismatch shows in the
    // test output.
    if (at != start + have) return {{"error", "resume_end " + offset(at, start) + " after " + num(have)}};
    std::memcpy(at, input.data() + have, cut - have);
    have = cut;
    // Each piece is NUL-terminated before the call, as in the table test, so the guarded read rule
    // holds after every piece and not only the last.
    start[have] = '\0';
    // Always called with the original start and the running total, never with only the new piece.
    qm::parse_request(r, start, have, buffer.end());
    // Before the last piece the request cannot be complete; completing early would mean the parser
    // judged from a prefix.
    if (have < input.size() && r.complete) return {{"error", "complete early at " + num(have)}};
    // Before the last piece the parser must also be waiting, since resume_end is what the next
    // iteration appends at.
    if (have < input.size() && !r.resume_end) return {{"error", "not waiting at " + num(have)}};
  }
  // Offsets in the result are taken from the same start, so they match a one-piece parse of the
  // same input.
  return describe(r, start);
}

// Covers an absolute-form target with port, a query and several parsed fields; LF-only lines; a
// bare HTTP/1.0 request; and a simple request. Splits therefore land inside each form the parser
// handles.
const std::string kSplitRequests[] = {
    "GET http://example.org/dir/file.txt?download HTTP/1.1\r\nHost: Example.org:8080\r\n"
    "Connection: Keep-Alive, Upgrade\r\nRange: bytes=10-20\r\nAccept-Encoding: gzip, br\r\n"
    "Accept: image/webp\r\nUser-Agent: T\r\n\r\n",
    "GET /a%20b?dbg HTTP/1.1\nHost: h\nRange: bytes=-5\nCache-Control: max-age=9\n\n",
    "GET / HTTP/1.0\r\n\r\n",
    "GET /simple\n",
};

// Codings and WebP are accepted by their own element's weight, q=0 refusing;
// "*" counts for codings only.
TEST(RequestParser, CodingsAndWebpByTheirWeights) {
  // br, gzip and webp hold the expected flags as "0" or "1", compared against num() of the parsed
  // field.
  struct row {
    const char* label;
    const char* header;  // without the line end
    const char* br;
    const char* gzip;
    const char* webp;
  };
  // A weight that does not parse ("q=2", "q=abc") is treated as giving no weight, so the coding
  // still counts as accepted. A q inside a quoted parameter is not taken as the weight.
  const row rows[] = {
      {"both", "Accept-Encoding: gzip, deflate, br", "1", "1", "0"},
      {"gzip refused", "Accept-Encoding: gzip;q=0, br", "1", "0", "0"},
      {"gzip refused with decimals and blanks", "Accept-Encoding: br , gzip ; q=0.000", "1", "0", "0"},
      {"small weight accepts", "Accept-Encoding: gzip;q=0.001", "0", "1", "0"},
      {"weight 1.000", "Accept-Encoding: br;q=1.000", "1", "0", "0"},
      {"x-gzip is gzip", "Accept-Encoding: x-gzip", "0", "1", "0"},
      {"longer names are other codings", "Accept-Encoding: x-gzipped, xbrowser, brotli", "0", "0", "0"},
      {"star accepts the rest", "Accept-Encoding: *", "1", "1", "0"},
      {"star with gzip refused", "Accept-Encoding: *, gzip;q=0", "1", "0", "0"},
      {"star refused", "Accept-Encoding: *;q=0, br", "1", "0", "0"},
      {"identity only", "Accept-Encoding: identity", "0", "0", "0"},
      {"empty", "Accept-Encoding: ", "0", "0", "0"},
      {"broken weight says nothing", "Accept-Encoding: gzip;q=2, br;q=abc, *;q=0.5", "1", "1", "0"},
      {"other parameters", "Accept-Encoding: gzip;level=\"9;q=0\";q=0.5", "0", "1", "0"},
      {"webp named", "Accept: image/avif,image/webp,*/*;q=0.8", "0", "0", "1"},
      {"webp refused", "Accept: image/webp;q=0, */*", "0", "0", "0"},
      {"webp with parameters", "Accept: image/webp;x=1;q=0.5", "0", "0", "1"},
      {"wildcards are no webp", "Accept: image/*, */*", "0", "0", "0"},
      {"longer media types", "Accept: image/webpx, image/webp-foo", "0", "0", "0"},
  };
  // Each row is a valid HTTP/1.1 GET with one extra field, so only that field decides the flags.
  for (const row& r : rows) {
    std::string input = "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(r.header) + "\r\n\r\n";
    std::vector<char> buffer(input.begin(), input.end());
    // Eight NUL bytes follow the data in place of a guard page. The end passed to the parser
    // leaves seven bytes of room after the terminating NUL.
    buffer.resize(input.size() + 8, '\0');
    Z_REQUEST q;
    qm::clear_request(q);
    // Every row is a complete header block, so the parser must report done. ASSERT stops at the
    // first row where it does not.
    ASSERT_TRUE(qm::parse_request(q, buffer.data(), input.size(), buffer.data() + buffer.size())) << r.label;
    EXPECT_EQ(num(q.accepts_br), r.br) << r.label;
    EXPECT_EQ(num(q.accepts_gzip), r.gzip) << r.label;
    EXPECT_EQ(num(q.accepts_webp), r.webp) << r.label;
  }
}

// Each request is parsed whole, then split once at every inner byte, then fed one byte at a time.
// Every way must give the same field map.
TEST(RequestParser, SplitAtEveryByteGivesSameFields) {
  for (const std::string& input : kSplitRequests) {
    Fields whole = parse_in_pieces(input, {input.size()});
    // If the one-piece parse were incomplete, matching it would prove nothing, so that case stops
    // the test.
    ASSERT_EQ(whole.at("complete"), "1") << input;
    // Cuts run from 1 to size - 1, so each two-piece split has a non-empty first and last piece.
    // The 18-byte "GET / HTTP/1.0\r\n\r\n" gives 17 splits.
    for (size_t cut = 1; cut < input.size(); ++cut)
      EXPECT_EQ(parse_in_pieces(input, {cut, input.size()}), whole) << "split at " << cut << " of: " << input;
    // Cuts 1, 2, … size make every piece one byte long, so the parser resumes at every position.
    std::vector<size_t> bytewise;
    for (size_t n = 1; n <= input.size(); ++n) bytewise.push_back(n);
    EXPECT_EQ(parse_in_pieces(input, bytewise), whole) << "byte by byte: " << input;
  }
}

}  // namespace
