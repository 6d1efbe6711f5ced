/*
 * Checks the HTTP conditional-request rules in isolation: the Range answer for a body of a given
 * size, the If-Modified-Since shortcut, the full precondition order followed by If-Range, and how
 * file entity tags are built and stored. Requests are either parsed from text by parse_request or
 * filled in field by field. They are then passed to answer_range, not_modified_since or
 * answer_conditions along with a body size and, where needed, a tag and a last-write time. Most
 * tests walk a table of rows under SCOPED_TRACE, so a failure names its row. Each helper keeps its
 * text in a static buffer, so a request must be used before the next call to that helper
 * overwrites the text its fields point into.
 */
#include "http/conditions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/request.h"
#include "os/time.h"

namespace qm {
namespace {

// The request as the parser leaves it for "Range: bytes=<ranges>".
Z_REQUEST with_range(const char* ranges) {
  Z_REQUEST r;
  clear_request(r);
  // The request line and Host field make the text a complete request, and the blank line after the
  // Range field ends the header block.
  std::string text = std::string("GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=") + ranges + "\r\n\r\n";
  // Static so that the parsed fields, which point into this text, stay readable after return; the
  // next call to with_range overwrites them.
  static char buffer[256];
  // Zeroing first leaves the bytes after the copied text as NUL, which supplies the terminator
  // that the copied text itself lacks.
  std::memset(buffer, 0, sizeof buffer);
  std::memcpy(buffer, text.data(), text.size());
  // The parser is given the text's length and the buffer's end separately, so the zeroed bytes
  // beyond the text stay inside the range it is handed.
  parse_request(r, buffer, text.size(), buffer + sizeof buffer);
  return r;
}

// These are 2^31 and 2^32 bytes, where a size or offset stops fitting a signed or an unsigned
// 32-bit integer; the rows below put ranges just under, across and just past each of them.
constexpr uint64_t gib2 = 1ull << 31;
constexpr uint64_t gib4 = 1ull << 32;

// One table for every responder's range rule.
TEST(Conditions, RangeRule) {
  // One expected outcome: the status answer_range should give and, for 206, the inclusive first
  // and last byte offsets of the part sent.
  struct row {
    const char* label;
    const char* ranges;  // null: no Range header
    uint64_t size;
    uint32_t status;
    uint64_t first, last;  // for 206
  };
  // A suffix counts from the end, so -100 of 1000 bytes is 900-999 and -5000 is cut to the whole
  // 0-999. A start at or past the size, or an empty suffix, gives 416, while "100-99" and "-" are
  // treated as no range and give 200. In the "4 GiB + 1" row the suffix of 4294967297 bytes equals
  // the size, so the answer is 0 to 2^32.
  const row rows[] = {
      {"no range", nullptr, 1000, status_200, 0, 999},
      {"first hundred", "0-99", 1000, status_206, 0, 99},
      {"open end", "900-", 1000, status_206, 900, 999},
      {"suffix", "-100", 1000, status_206, 900, 999},
      {"suffix longer than the file", "-5000", 1000, status_206, 0, 999},
      {"end clamped", "500-5000", 1000, status_206, 500, 999},
      {"one byte", "0-0", 1000, status_206, 0, 0},
      {"last byte", "999-999", 1000, status_206, 999, 999},
      {"first of several", "5-9, 20-30", 1000, status_206, 5, 9},
      {"end before start is no range", "100-99", 1000, status_200, 0, 999},
      {"start at the end", "1000-", 1000, status_416, 0, 0},
      {"start past the end", "4000-5000", 1000, status_416, 0, 0},
      {"empty suffix", "-0", 1000, status_416, 0, 0},
      {"any range of an empty file", "0-", 0, status_416, 0, 0},
      {"suffix of an empty file", "-5", 0, status_416, 0, 0},
      {"no numbers", "-", 1000, status_200, 0, 999},
      {"2 GiB - 1: last byte", "-1", gib2 - 1, status_206, gib2 - 2, gib2 - 2},
      {"2 GiB: across 2^31", "2147483646-2147483649", gib2 + 2, status_206, gib2 - 2, gib2 + 1},
      {"2 GiB + 1: from 2^31", "2147483648-", gib2 + 1, status_206, gib2, gib2},
      {"2 GiB: start at the end", "2147483648-", gib2, status_416, 0, 0},
      {"4 GiB - 1: last byte", "4294967294-", gib4 - 1, status_206, gib4 - 2, gib4 - 2},
      {"4 GiB: across 2^32", "4294967295-4294967296", gib4 + 1, status_206, gib4 - 1, gib4},
      {"4 GiB + 1: suffix past 2^32", "-4294967297", gib4 + 1, status_206, 0, gib4},
      {"4 GiB: start at the end", "4294967296-", gib4, status_416, 0, 0},
      {"beyond 64 bits", "99999999999999999999999-", gib4, status_416, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    // Rows without a Range still go through the parser with an empty byte list; clearing
    // range_unit below then leaves the request with no range unit.
    Z_REQUEST request = r.ranges ? with_range(r.ranges) : with_range("");
    if (!r.ranges) request.range_unit = 0;
    z_range_answer a = answer_range(request, r.size);
    EXPECT_EQ(a.status, r.status);
    // The test expects range_requested to be true for both 206 and 416 rows, and false wherever
    // the answer is 200, including the malformed "100-99" and "-".
    EXPECT_EQ(range_requested(request), r.status != status_200);
    if (r.status == status_206) {
      EXPECT_EQ(a.range.first, r.first);
      EXPECT_EQ(a.range.last, r.last);
    }
    // A 200 answer still carries a range spanning the whole body; the size check avoids size - 1
    // on an empty body, where the unsigned value would wrap to the largest uint64_t.
    if (r.status == status_200 && r.size > 0) {
      EXPECT_EQ(a.range.first, 0u);
      EXPECT_EQ(a.range.last, r.size - 1);
    }
  }
}

// Builds the request directly instead of parsing it: only the method and If-Modified-Since are
// set, and a null date leaves the field null, so the request has no such header. The date is
// copied into a static buffer, so the pointer stays valid until the next call.
Z_REQUEST with_since(const char* since, uint32_t method = method_get) {
  Z_REQUEST r;
  clear_request(r);
  r.method = method;
  static char value[128];
  std::snprintf(value, sizeof value, "%s", since);
  r.if_modified_since = since != nullptr ? value : nullptr;
  return r;
}

// One table for every responder's If-Modified-Since rule.
TEST(Conditions, IfModifiedSinceRule) {
  // One second in the units that unix_to_filetime returns is 10,000,000 units, so each unit is 100
  // ns; adding second - 1 keeps a time inside the same second.
  const uint64_t second = 10000000;
  // Whole seconds since the Unix epoch with zero nanoseconds, so this time sits exactly on a
  // second boundary.
  const uint64_t dec_8_2021 = os::unix_to_filetime(1638924875, 0);  // Wed, 08 Dec 2021 00:54:35 GMT
  struct row {
    const char* label;
    const char* since;
    uint32_t method;
    uint64_t last_write;
    bool not_modified;
  };
  // Dates are written in lower case and still match, in all three date forms. Only GET and HEAD
  // qualify: the same date with POST gives false. A write 10,000,000 units after the date falls in
  // the next second and counts as modified, while one unit less does not. A date one day later
  // counts as not modified, but one in year 9999 does not.
  const row rows[] = {
      {"same second", "wed, 08 dec 2021 00:54:35 gmt", method_get, dec_8_2021, true},
      {"a fraction later in the same second", "wed, 08 dec 2021 00:54:35 gmt", method_get,
       dec_8_2021 + second - 1, true},
      {"changed a second later", "wed, 08 dec 2021 00:54:35 gmt", method_get, dec_8_2021 + second, false},
      {"a later date", "thu, 09 dec 2021 00:00:00 gmt", method_get, dec_8_2021, true},
      {"HEAD too", "wed, 08 dec 2021 00:54:35 gmt", method_head, dec_8_2021, true},
      {"not for POST", "wed, 08 dec 2021 00:54:35 gmt", method_post, dec_8_2021, false},
      {"no header", nullptr, method_get, dec_8_2021, false},
      {"no date", "yesterday", method_get, dec_8_2021, false},
      {"in the future", "fri, 01 jan 9999 00:00:00 gmt", method_get, dec_8_2021, false},
      {"RFC 850", "wednesday, 08-dec-21 00:54:35 gmt", method_get, dec_8_2021, true},
      {"asctime", "wed dec  8 00:54:35 2021", method_get, dec_8_2021, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    // Each row builds a fresh request, and not_modified_since reads it before with_since is called
    // again.
    EXPECT_EQ(not_modified_since(with_since(r.since, r.method), r.last_write), r.not_modified);
  }
}


// ---- preconditions and If-Range, in the order of RFC 9110 §13.2.2 ----

// The request as the parser leaves it for method, target "/" and the given
// header lines (each ending in CR LF); its fields point into a buffer that
// the next call reuses.
Z_REQUEST parsed(const char* method, const std::string& fields) {
  Z_REQUEST r;
  clear_request(r);
  // The fields already end in CR LF, so the final CR LF adds the blank line that ends the header
  // block.
  std::string text = std::string(method) + " / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n";
  static char buffer[1024];
  std::memset(buffer, 0, sizeof buffer);
  // Text that would not fit is left unparsed: r stays as clear_request set it, and the caller's
  // valid check decides what follows.
  if (text.size() >= sizeof buffer) return r;
  std::memcpy(buffer, text.data(), text.size());
  parse_request(r, buffer, text.size(), buffer + sizeof buffer);
  return r;
}

// Every row uses the same representation: 1000 bytes, the tag made from device 0x803, inode
// 0x1a2b, size 1000 and write_ns, and the last write half a second into 00:54:35. Each row's
// status therefore comes from its header fields alone.
TEST(Conditions, PreconditionsThenIfRangeInOrder) {
  // Wed, 08 Dec 2021 00:54:35 GMT and half a second: dates compare in whole seconds.
  const int64_t write_ns = 1638924875 * 1000000000ll + 500000000;
  // This is the same instant as write_ns, half a second past the whole second, in filetime units.
  // A date naming 00:54:35 must still equal it, because dates compare in whole seconds.
  const uint64_t last_write = os::unix_to_filetime(1638924875, 500000000);
  z_etag tag{};
  make_file_etag(tag, 0x803, 0x1a2b, 1000, write_ns);
  // The tag text includes its quotes, as the FileTagsNameEveryField rows show, so it can be
  // spliced into a field unchanged.
  const std::string t(tag.text, tag.size);
  const std::string date = "Wed, 08 Dec 2021 00:54:35 GMT";
  // One second before the file's second; later is the next day.
  const std::string earlier = "Wed, 08 Dec 2021 00:54:34 GMT";
  const std::string later = "Thu, 09 Dec 2021 00:00:00 GMT";
  // Asks for the first ten bytes, so a 206 answer covers bytes 0 to 9.
  const std::string range = "Range: bytes=0-9\r\n";
  struct row {
    const char* label;
    const char* method;
    std::string fields;
    uint32_t status;
  };
  // If-Match compares strongly, so W/ plus the tag fails with 412; If-None-Match compares weakly,
  // so the same W/ form gives 304. A matching If-None-Match answers 304 to GET and HEAD but 412 to
  // POST. If-Range must be exactly the strong tag or the exact date. With "bytes=1000-" on 1000
  // bytes, a failing If-Range turns the 416 into a whole 200, while a matching one keeps the 416.
  const row rows[] = {
      {"no fields", "GET", "", status_200},
      // 1. If-Match: strong comparison
      {"If-Match its tag", "GET", "If-Match: " + t + "\r\n", status_200},
      {"If-Match another tag", "GET", "If-Match: \"other\"\r\n", status_412},
      {"If-Match *", "GET", "If-Match: *\r\n", status_200},
      {"If-Match its tag in a list", "GET", "If-Match: \"a\", " + t + " ,\"b\"\r\n", status_200},
      {"If-Match its tag made weak", "GET", "If-Match: W/" + t + "\r\n", status_412},
      {"If-Match without quotes", "GET", "If-Match: other\r\n", status_412},
      {"If-Match empty", "GET", "If-Match:\r\n", status_412},
      {"If-Match fails before If-None-Match", "GET", "If-Match: \"other\"\r\nIf-None-Match: " + t + "\r\n",
       status_412},
      // 2. If-Unmodified-Since, only without If-Match
      {"If-Unmodified-Since a second before", "GET", "If-Unmodified-Since: " + earlier + "\r\n", status_412},
      {"If-Unmodified-Since its second", "GET", "If-Unmodified-Since: " + date + "\r\n", status_200},
      {"If-Unmodified-Since later", "GET", "If-Unmodified-Since: " + later + "\r\n", status_200},
      {"If-Unmodified-Since no date", "GET", "If-Unmodified-Since: soon\r\n", status_200},
      {"If-Unmodified-Since ignored beside If-Match", "GET",
       "If-Match: " + t + "\r\nIf-Unmodified-Since: " + earlier + "\r\n", status_200},
      {"If-Unmodified-Since fails before If-None-Match", "GET",
       "If-Unmodified-Since: " + earlier + "\r\nIf-None-Match: " + t + "\r\n", status_412},
      // 3. If-None-Match: weak comparison
      {"If-None-Match its tag", "GET", "If-None-Match: " + t + "\r\n", status_304},
      {"If-None-Match its tag made weak", "GET", "If-None-Match: W/" + t + "\r\n", status_304},
      {"If-None-Match *", "GET", "If-None-Match: *\r\n", status_304},
      {"If-None-Match its tag in a list", "GET", "If-None-Match: \"a\",\t" + t + "\r\n", status_304},
      {"If-None-Match another tag", "GET", "If-None-Match: \"other\"\r\n", status_200},
      {"If-None-Match HEAD", "HEAD", "If-None-Match: " + t + "\r\n", status_304},
      {"If-None-Match POST", "POST", "Content-Length: 0\r\nIf-None-Match: " + t + "\r\n", status_412},
      {"If-None-Match before the range", "GET", range + "If-None-Match: " + t + "\r\n", status_304},
      // 4. If-Modified-Since, only without If-None-Match
      {"If-Modified-Since its second", "GET", "If-Modified-Since: " + date + "\r\n", status_304},
      {"If-Modified-Since a second before", "GET", "If-Modified-Since: " + earlier + "\r\n", status_200},
      {"If-Modified-Since ignored beside a failing If-None-Match", "GET",
       "If-None-Match: \"other\"\r\nIf-Modified-Since: " + date + "\r\n", status_200},
      {"If-None-Match decides over If-Modified-Since", "GET",
       "If-None-Match: " + t + "\r\nIf-Modified-Since: " + earlier + "\r\n", status_304},
      // 5. If-Range: strong tag, or the exact date; a mismatch sends it whole
      {"range alone", "GET", range, status_206},
      {"If-Range its tag", "GET", range + "If-Range: " + t + "\r\n", status_206},
      {"If-Range another tag", "GET", range + "If-Range: \"other\"\r\n", status_200},
      {"If-Range its tag made weak", "GET", range + "If-Range: W/" + t + "\r\n", status_200},
      {"If-Range its tag and more", "GET", range + "If-Range: " + t + ", \"b\"\r\n", status_200},
      {"If-Range its date", "GET", range + "If-Range: " + date + "\r\n", status_206},
      {"If-Range a date before", "GET", range + "If-Range: " + earlier + "\r\n", status_200},
      {"If-Range a later date", "GET", range + "If-Range: " + later + "\r\n", status_200},
      {"If-Range neither", "GET", range + "If-Range: yesterday\r\n", status_200},
      {"If-Range without a range", "GET", "If-Range: " + t + "\r\n", status_200},
      {"If-Range mismatch beats 416", "GET", "Range: bytes=1000-\r\nIf-Range: \"other\"\r\n", status_200},
      {"If-Range match keeps 416", "GET", "Range: bytes=1000-\r\nIf-Range: " + t + "\r\n", status_416},
  };
  // Pointers to tag and last_write, which outlive the loop that uses them.
  const z_validators validators{&tag, &last_write};
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    Z_REQUEST request = parsed(r.method, r.fields);
    // Each row must parse; a row whose text did not fit the helper's buffer stops here.
    ASSERT_TRUE(request.valid);
    z_range_answer a = answer_conditions(request, 1000, validators);
    EXPECT_EQ(a.status, r.status);
    // The test expects every answer to start at byte 0: 0-9 for the range rows, 0-0 for 416, and
    // the whole 0-999 for 200, 304 and 412.
    EXPECT_EQ(a.range.first, 0u);
    EXPECT_EQ(a.range.last, r.status == status_206 ? 9u : r.status == status_416 ? 0u : 999u);
  }
}

// A representation without validators (a listing page): an If-Range never
// holds, so the whole page comes.
TEST(Conditions, IfRangeNeverHoldsWithoutValidators) {
  // A tag and a date in If-Range; answer_range gets no validators here, so it has nothing to
  // compare them with and sends all 1000 bytes with 200.
  const char* rows[] = {"If-Range: \"x\"\r\n", "If-Range: Wed, 08 Dec 2021 00:54:35 GMT\r\n"};
  for (const char* field : rows) {
    SCOPED_TRACE(field);
    Z_REQUEST request = parsed("GET", std::string("Range: bytes=0-9\r\n") + field);
    EXPECT_EQ(answer_range(request, 1000).status, status_200);
  }
  // The same Range without If-Range still gives 206, so the 200 above comes from If-Range alone.
  EXPECT_EQ(answer_range(parsed("GET", "Range: bytes=0-9\r\n"), 1000).status, status_206);
}

// A file's tag is its device, inode, size and nanosecond time in hex: each
// field tells states apart, and even the widest tag fits its buffer.
TEST(Conditions, FileTagsNameEveryField) {
  // The four inputs to make_file_etag and the exact text expected back, quotes included.
  struct row {
    const char* label;
    uint64_t device, inode, size;
    int64_t write_ns;
    const char* tag;
  };
  // Fields print in lower-case hex without leading zeros, so size 1000 prints as 3e8 and a zero
  // field as a single 0. A write_ns of -1 prints as sixteen f's, its bits taken as unsigned. The
  // last row differs from the first only in its final digit, one nanosecond.
  const row rows[] = {
      {"small", 0x803, 0x1a2b, 1000, 0x17c3f0e1a2b3c4d5, "\"803-1a2b-3e8-17c3f0e1a2b3c4d5\""},
      {"zeros", 0, 0, 0, 0, "\"0-0-0-0\""},
      {"widest", ~0ull, ~0ull, ~0ull, -1,
       "\"ffffffffffffffff-ffffffffffffffff-ffffffffffffffff-ffffffffffffffff\""},
      {"a nanosecond later", 0x803, 0x1a2b, 1000, 0x17c3f0e1a2b3c4d6, "\"803-1a2b-3e8-17c3f0e1a2b3c4d6\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    z_etag tag{};
    // Each row builds its tag from fresh zero-initialised storage.
    make_file_etag(tag, r.device, r.inode, r.size, r.write_ns);
    EXPECT_EQ(std::string(tag.text, tag.size), r.tag);
  }
}

TEST(Conditions, TagsCopiedOnlyWhenTheyFit) {
  z_etag tag{};
  // A quoted tag that fits is copied as is, quotes included.
  set_etag(tag, "\"abc\"");
  EXPECT_EQ(std::string(tag.text, tag.size), "\"abc\"");
  // One character more than etag_room leaves the tag empty rather than cut short; a null source
  // below leaves it empty as well.
  set_etag(tag, std::string(etag_room + 1, 'a').c_str());
  EXPECT_EQ(tag.size, 0u);
  set_etag(tag, nullptr);
  EXPECT_EQ(tag.size, 0u);
}

}  // namespace
}  // namespace qm
