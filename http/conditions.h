// What a request asks of the representation it gets: its preconditions and
// a byte range. Every responder (files, listing pages, built-in resources)
// decides them here, by the same rules, in the order of RFC 9110 section
// 13.2.2:
//
//   1. If-Match: 412 unless one of its tags matches the representation's by
//      strong comparison ("*" matches any current representation);
//   2. without If-Match, If-Unmodified-Since: 412 when the representation
//      changed after the date (whole seconds; a value that is no HTTP date,
//      or a representation without a date, is ignored);
//   3. If-None-Match: when one of its tags matches by weak comparison (or it
//      is "*"), 304 for GET and HEAD, 412 for any other method;
//   4. without If-None-Match, If-Modified-Since, for GET and HEAD: 304 when
//      the representation's last change, in whole seconds, is not after the
//      date (a value that is no HTTP date, or a date later than now, is
//      ignored);
//   5. If-Range, only with a Range: the range counts only when the field
//      holds the representation's strong tag, or a date exactly equal to its
//      Last-Modified; otherwise the whole representation is sent with 200.
//
// Ranges (RFC 9110 §14): only the first range of a "bytes" Range
// counts. "A-B" is clamped to the end, "A-" runs to the end, "-N" is the last
// N bytes. A range whose last byte precedes its first is invalid and the
// header is ignored (200, the whole representation). A range that starts at
// or past the end, "-0", or any range of an empty representation is not
// satisfiable: 416, with no content.
//
// Request fields arrive lower-cased, and the tags this server makes are lower
// case (z_etag), so tags compare byte for byte.
#pragma once
#include <cstdint>

#include "content/header.h"

namespace qm {

struct Z_REQUEST;

struct z_range_answer {
  uint32_t status;  // status_200, status_206, status_304, status_412 or status_416
  z_range range;    // the bytes sent (for 200 the whole, which is {0, ~0} when empty)
};

// What identifies the representation answered. A listing page has neither:
// its tag is absent and its Last-Modified is only the time it was made.
struct z_validators {
  const z_etag* etag = nullptr;          // null, or size 0: no tag
  const uint64_t* last_write = nullptr;  // the Last-Modified sent, as a FILETIME; null: none
};

// Steps 1 to 4: status_200 to go on, else status_304 or status_412.
uint32_t check_preconditions(const Z_REQUEST& request, const z_validators& validators);

// Whether the request carries a range to apply (a valid "bytes" range).
bool range_requested(const Z_REQUEST& request);
// Step 5 and the range: the status (200, 206 or 416) and the part sent for
// a representation of size bytes.
z_range_answer answer_range(const Z_REQUEST& request, uint64_t size, const z_validators& validators);
// The same for a representation without validators: an If-Range never holds.
z_range_answer answer_range(const Z_REQUEST& request, uint64_t size);
// Steps 1 to 5 and the range, for a file: 412, 304, or what answer_range says.
z_range_answer answer_conditions(const Z_REQUEST& request, uint64_t size, const z_validators& validators);

// Step 4 alone: whether a representation last changed at last_write
// (FILETIME) is not modified since the request's If-Modified-Since.
bool not_modified_since(const Z_REQUEST& request, uint64_t last_write);

// Whether a field value, "*" or a list of entity tags, matches tag: by weak
// comparison (W/ ignored on either side) or strong (neither side weak). "*"
// matches any representation. A malformed element ends the list unmatched.
bool etag_list_matches(const char* list, const z_etag& tag, bool weak);

// The strong tag of a file in one state: what tells it from every other
// file and from every other state of itself, its device, inode, size and
// last write in nanoseconds, in hexadecimal: "\"803-1a2b-3e8-17c3f0e1a2b3c4d5\"".
void make_file_etag(z_etag& tag, uint64_t device, uint64_t inode, uint64_t size, int64_t write_ns);
// Copies a quoted tag made elsewhere (a built-in resource's); an empty tag
// when it is null or does not fit.
void set_etag(z_etag& tag, const char* text);

}  // namespace qm
