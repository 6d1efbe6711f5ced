// Preconditions, If-Range and ranges, for every responder.
#include "http/conditions.h"

#include <cstring>

#include "http/request.h"
#include "os/time.h"

namespace qm {

namespace {

// Last-Modified values are FILETIMEs in 100 ns ticks, so ten million of them make one second.
constexpr uint64_t ticks_per_second = 10000000;

// HTTP dates carry whole seconds only, so both sides are truncated before any comparison: a write
// at 12.7 s and a date of 12 s compare as equal.
uint64_t whole_seconds(uint64_t file_time) { return file_time / ticks_per_second; }

z_range_answer unsatisfiable() { return {status_416, {0, 0}}; }

// For an empty representation, size - 1 wraps, giving the {0, ~0} range the header describes.
z_range_answer whole(uint32_t status, uint64_t size) { return {status, {0, size - 1}}; }

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// A size larger than the buffer counts as no tag, so the memcmp below never reads past text.
bool has_tag(const z_etag& tag) { return tag.size > 0 && tag.size <= sizeof tag.text; }

const z_etag& tag_of(const z_validators& validators) {
  // A reference to this empty tag must outlive the call, hence static; has_tag rejects it, so no
  // tag ever matches it.
  static constexpr z_etag no_tag{};
  return validators.etag != nullptr ? *validators.etag : no_tag;
}

// etagc of RFC 9110 §8.8.3: any visible byte but '"', and obs-text.
bool is_etag_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // This rejects '"' (0x22), DEL and every byte below 0x21, space and NUL included, and accepts
  // every byte from 0x80 up.
  return u == 0x21 || (u >= 0x23 && u != 0x7F);
}

// One entity tag read at p: from its opening quote to its closing one.
struct z_tag_view {
  const char* start;
  uint64_t size;
  bool weak;
};

// Reads [W/]"..." at p and moves p past it; false for anything else.
bool read_tag(const char*& p, z_tag_view& view) {
  view.weak = (p[0] == 'w' || p[0] == 'W') && p[1] == '/';
  if (view.weak) p += 2;
  if (*p != '"') return false;
  const char* start = p++;
  // The value must be NUL-terminated: the loop stops only at a quote or at a byte that is not an
  // etag character.
  for (; *p != '"'; ++p)
    if (!is_etag_char(*p)) return false;  // the NUL that ends the value included
  ++p;
  view.start = start;
  // The size counts both quotes, as z_etag text does; "ab" in quotes gives 4.
  view.size = static_cast<uint64_t>(p - start);
  return true;
}

bool same_opaque_tag(const z_tag_view& view, const z_etag& tag) {
  return has_tag(tag) && view.size == tag.size && std::memcmp(view.start, tag.text, tag.size) == 0;
}

// If-Range (step 5): the strong tag, or the exact Last-Modified date.
bool if_range_holds(const Z_REQUEST& request, const z_validators& validators) {
  if (request.if_range == nullptr) return true;
  const char* p = skip_blanks(request.if_range);
  // A value opening with a quote or W/ is read as a tag; anything else is read as a date.
  if (*p == '"' || ((p[0] == 'w' || p[0] == 'W') && p[1] == '/')) {
    z_tag_view view{};
    // A weak tag, or any byte after the tag other than blanks, makes If-Range fail, so the whole
    // representation is sent.
    if (!read_tag(p, view) || view.weak || *skip_blanks(p) != '\0') return false;
    return same_opaque_tag(view, tag_of(validators));
  }
  uint64_t date = 0;
  if (validators.last_write == nullptr || !parse_http_date(p, &date)) return false;
  return whole_seconds(*validators.last_write) == whole_seconds(date);
}

// If-Unmodified-Since (step 2): whether the representation changed after
// the date.
bool changed_since_unmodified(const Z_REQUEST& request, const z_validators& validators) {
  if (request.if_unmodified_since == nullptr || validators.last_write == nullptr) return false;
  uint64_t date = 0;
  if (!parse_http_date(request.if_unmodified_since, &date)) return false;
  // The comparison is strict, so a change within the same second as the date still passes.
  return whole_seconds(*validators.last_write) > whole_seconds(date);
}

bool is_get_or_head(const Z_REQUEST& request) {
  return request.method == method_get || request.method == method_head;
}

}  // namespace

bool etag_list_matches(const char* list, const z_etag& tag, bool weak) {
  if (list == nullptr) return false;
  const char* p = skip_blanks(list);
  // A lone "*" matches even when the representation has no tag; "* x" matches nothing.
  if (*p == '*') return *skip_blanks(p + 1) == '\0';
  for (;;) {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;  // empty elements count for nothing
    if (*p == '\0') return false;
    z_tag_view view{};
    if (!read_tag(p, view)) return false;
    if ((weak || !view.weak) && same_opaque_tag(view, tag)) return true;
    p = skip_blanks(p);
    // After a tag, only a comma or the end may follow, so two tags separated by a blank alone end
    // the list unmatched.
    if (*p != ',' && *p != '\0') return false;
  }
}

uint32_t check_preconditions(const Z_REQUEST& request, const z_validators& validators) {
  const z_etag& tag = tag_of(validators);
  if (request.if_match != nullptr) {
    // When If-Match is present, If-Unmodified-Since is never consulted, whatever the If-Match
    // result.
    if (!etag_list_matches(request.if_match, tag, false)) return status_412;
  } else if (changed_since_unmodified(request, validators)) {
    return status_412;
  }
  if (request.if_none_match != nullptr) {
    // When If-None-Match is present, If-Modified-Since is ignored even when none of its tags
    // match.
    if (etag_list_matches(request.if_none_match, tag, true)) return is_get_or_head(request) ? status_304 : status_412;
  } else if (validators.last_write != nullptr && not_modified_since(request, *validators.last_write)) {
    return status_304;
  }
  return status_200;
}

bool range_requested(const Z_REQUEST& request) {
  if (request.range_unit != 1 || (!request.range_start_given && !request.range_end_given)) return false;
  // "bytes=100-99" is no range at all.
  return !(request.range_start_given && request.range_end_given && request.range_end < request.range_start);
}

z_range_answer answer_range(const Z_REQUEST& request, uint64_t size, const z_validators& validators) {
  if (!range_requested(request) || !if_range_holds(request, validators)) return whole(status_200, size);
  if (size == 0) return unsatisfiable();
  const uint64_t last_byte = size - 1;
  if (!request.range_start_given) {
    uint64_t suffix = request.range_end;
    if (suffix == 0) return unsatisfiable();
    // Size 1000: "-300" gives {700, 999}, and "-5000" gives {0, 999}.
    return {status_206, {suffix >= size ? 0 : size - suffix, last_byte}};
  }
  uint64_t first = request.range_start;
  if (first >= size) return unsatisfiable();
  // Size 1000: "500-2000" is clamped to {500, 999}, and "500-" gives the same.
  if (!request.range_end_given || request.range_end > last_byte) return {status_206, {first, last_byte}};
  return {status_206, {first, request.range_end}};
}

z_range_answer answer_range(const Z_REQUEST& request, uint64_t size) {
  // With empty validators, a tag in If-Range matches nothing and a date finds no last_write, so
  // any If-Range yields 200.
  return answer_range(request, size, z_validators{});
}

z_range_answer answer_conditions(const Z_REQUEST& request, uint64_t size, const z_validators& validators) {
  const uint32_t precondition = check_preconditions(request, validators);
  // A 304 or 412 takes the whole range, and any Range is never looked at.
  if (precondition != status_200) return whole(precondition, size);
  return answer_range(request, size, validators);
}

bool not_modified_since(const Z_REQUEST& request, uint64_t last_write) {
  if (request.if_modified_since == nullptr) return false;
  if (!is_get_or_head(request)) return false;
  uint64_t since = 0;
  if (!parse_http_date(request.if_modified_since, &since)) return false;
  // A date later than the current UTC time is ignored rather than trusted.
  if (since > os::utc_now_filetime()) return false;
  return whole_seconds(last_write) <= whole_seconds(since);
}

void make_file_etag(z_etag& tag, uint64_t device, uint64_t inode, uint64_t size, int64_t write_ns) {
  // A negative write_ns becomes a large unsigned value, so it still prints as at most 16 hex
  // digits.
  const uint64_t fields[] = {device, inode, size, static_cast<uint64_t>(write_ns)};
  // A quote, four fields of at most 16 digits with a '-' after all but the
  // last, and a quote: 69 bytes, within etag_room.
  static_assert(2 + 4 * 16 + 3 <= etag_room);
  char* p = tag.text;
  *p++ = '"';
  for (uint64_t i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '-';
    // write_hex returns how many digits it wrote, which moves p past them.
    p += write_hex(p, fields[i]);
  }
  *p++ = '"';
  tag.size = static_cast<uint64_t>(p - tag.text);
}

void set_etag(z_etag& tag, const char* text) {
  tag.size = 0;
  if (text == nullptr) return;
  const uint64_t size = std::strlen(text);
  // An empty or oversized text leaves size 0, meaning no tag; the copy is not NUL-terminated.
  if (size == 0 || size > sizeof tag.text) return;
  std::memcpy(tag.text, text, size);
  tag.size = size;
}

}  // namespace qm
