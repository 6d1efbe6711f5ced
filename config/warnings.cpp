// What the configuration reader says about the lines it reads.
#include "config/warnings.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "config/lists.h"
#include "core/engine.h"
#include "os/output.h"

namespace qm {

namespace {

// Texts from the file are shown up to this many units.
constexpr uint32_t shown_units = 60;

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }
bool is_break(char16_t c) { return c == u'\r' || c == u'\n'; }

uint64_t units_of(const char16_t* text) {
  uint64_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// True only when both strings match through their terminating NULs: the loop stops at the end of a
// or at the first differing unit, and the last compare tells a prefix ("po" against "port") from a
// match.
bool same(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// length units at text, as UTF-8 in out, cut with "..." when long.
const char* shown(const char16_t* text, uint64_t length, char* out, uint32_t room) {
  // part has room for shown_units units, the three dots and a NUL, so a 100-unit text becomes its
  // first 60 units and "...", 64 units in all.
  char16_t part[shown_units + 4];
  uint64_t n = length < shown_units ? length : shown_units;
  std::memcpy(part, text, n * sizeof(char16_t));
  if (n < length) part[n++] = u'.', part[n++] = u'.', part[n++] = u'.';
  part[n] = 0;
  return os::u16_arg(part, out, room);
}

const char* shown(const char16_t* text, char* out, uint32_t room) { return shown(text, units_of(text), out, room); }

// An id with no row in config_keys gives an empty string rather than a null, so the result can
// always go into a format.
const char* name_of(config_key_id id, char* out, uint32_t room) {
  for (const z_config_key_t& key : config_keys) {
    if (key.id == id) return os::u16_arg(key.name, out, room);
  }
  out[0] = 0;
  return out;
}

// ext_no_ext may carry a block but does not need one; ext and vdir do nothing without one, which
// needs_block reports.
bool takes_block(config_key_id id) {
  return id == config_key_id::ext || id == config_key_id::ext_no_ext || id == config_key_id::vdir;
}
bool needs_block(config_key_id id) { return id == config_key_id::ext || id == config_key_id::vdir; }

// The keys whose values are read as booleans; value_warning checks these before any per-key case.
bool is_bool_key(config_key_id id) {
  switch (id) {
    case config_key_id::list_directories:
    case config_key_id::min_gz:
    case config_key_id::tls_no_weak_ciphers:
    case config_key_id::upgrade_hsts:
    case config_key_id::upgrade_https:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- keys

// A line without '=' before the key line: the key holds both.
bool joined_warning(const z_key_line_t& line, char* out, uint32_t room) {
  // first counts the units before the first line break; with none, the key lies on one line and
  // there is nothing to say. last ends up just past the final '\n', at the text on the '=' line.
  // Example: key "foo\r\nport" shows "foo" and hides "port", with last_line the line of "port".
  const char16_t* key = line.key;
  uint64_t first = 0;
  while (key[first] != 0 && !is_break(key[first])) ++first;
  if (key[first] == 0) return false;
  const char16_t* last = key + first;
  for (const char16_t* p = last; *p != 0; ++p) {
    if (*p == u'\n') last = p + 1;
  }
  char bare[256], hidden[256];
  std::snprintf(out, room, "\"%s\" has no \"=\": it joins the line below, and \"%s\" on line %u is not read",
                shown(key, first, bare, sizeof bare), shown(last, hidden, sizeof hidden), line.last_line);
  return true;
}

// The key without the blanks at its ends, into out (room units).
void trimmed(const char16_t* key, char16_t* out, uint64_t room) {
  // n is clamped to room - 1, so out always ends with a NUL and a longer key is cut.
  uint64_t start = 0, end = units_of(key);
  while (start < end && is_blank(key[start])) ++start;
  while (end > start && is_blank(key[end - 1])) --end;
  uint64_t n = end - start < room - 1 ? end - start : room - 1;
  std::memcpy(out, key + start, n * sizeof(char16_t));
  out[n] = 0;
}

// A known key in another case ("Port"): its row, or -1.
int32_t row_ignoring_case(const char16_t* key) {
  // Only the key's ASCII capitals are lowered, and the result is compared with the name as stored;
  // a row matches only when both strings end together.
  for (uint32_t row = 0; row < config_key_count; ++row) {
    const char16_t* a = key;
    const char16_t* b = config_keys[row].name;
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    while (*a != 0 && lower(*a) == *b) ++a, ++b;
    if (*a == 0 && *b == 0) return static_cast<int32_t>(row);
  }
  return -1;
}

bool unknown_key_warning(const z_key_line_t& line, char* out, uint32_t room) {
  char16_t bare[64];
  // bare is the key without its end blanks, cut to 63 units; a leading '#' in it marks the line as
  // a comment.
  trimmed(line.key, bare, 64);
  if (bare[0] == u'#') return false;  // a key broken on purpose: a comment
  char key[256], name[64];
  shown(line.key, key, sizeof key);
  // A trimmed key that is known means the blanks at its ends kept it from matching. The trailing
  // blank is tested first, so a key with blanks on both sides is reported as having a blank before
  // "=".
  int32_t row = find_config_key(bare);
  if (row >= 0 && is_blank(line.key[units_of(line.key) - 1])) {
    std::snprintf(out, room, "\"%s\" has a blank before \"=\": it is not read as %s", key,
                  os::u16_arg(config_keys[row].name, name, sizeof name));
  } else if (row >= 0) {
    std::snprintf(out, room, "\"%s\" begins with a blank: it is not read as %s", key,
                  os::u16_arg(config_keys[row].name, name, sizeof name));
  } else if ((row = row_ignoring_case(bare)) >= 0) {
    std::snprintf(out, room, "unknown key \"%s\" (keys match exactly, case included: %s): the line is not read", key,
                  os::u16_arg(config_keys[row].name, name, sizeof name));
  } else {
    std::snprintf(out, room, "unknown key \"%s\": the line is not read", key);
  }
  return true;
}

// --------------------------------------------------------------- values

enum class spelling { on, off, other };

// Matching is exact and case-sensitive: "Yes", " 1" or "on" all come out as other.
spelling bool_spelling(const char16_t* value) {
  for (const char16_t* on : {u"1", u"yes", u"true", u"+"}) {
    if (same(value, on)) return spelling::on;
  }
  for (const char16_t* off : {u"0", u"no", u"false", u"-"}) {
    if (same(value, off)) return spelling::off;
  }
  return spelling::other;
}

// Blanks, an optional sign, digits, blanks: a number as written.
bool plain_number(const char16_t* value) {
  // Example: " +80 " is a plain number; "80x", "+" and "" are not.
  const char16_t* p = value;
  while (is_blank(*p)) ++p;
  if (*p == u'+' || *p == u'-') ++p;
  const char16_t* digits = p;
  while (*p >= u'0' && *p <= u'9') ++p;
  if (p == digits) return false;
  while (is_blank(*p)) ++p;
  return *p == 0;
}

bool port_warning(const char16_t* value, const z_in_force_t& in_force, char* out, uint32_t room) {
  char shown_value[256];
  // The range test comes first, so an out-of-range value is reported as ignored even when written
  // plainly; a value in range gets a warning only when it is not written as a plain number,
  // showing what parse_decimal made of it.
  int32_t port = parse_decimal(value);
  if (port < 1 || port > 65534) {
    std::snprintf(out, room, "port \"%s\" is ignored (it must be 1 to 65534): the port stays %u",
                  shown(value, shown_value, sizeof shown_value), static_cast<unsigned>(in_force.port));
    return true;
  }
  if (plain_number(value)) return false;
  std::snprintf(out, room, "port \"%s\" is read as %d", shown(value, shown_value, sizeof shown_value), port);
  return true;
}

bool connections_warning(const char16_t* value, char* out, uint32_t room) {
  char shown_value[256];
  shown(value, shown_value, sizeof shown_value);
  // The cases are tried in order: not positive means ignored, then clamped to either bound, and
  // only a value in range is checked for how it was written.
  int32_t count = parse_decimal(value);
  if (count <= 0) {
    std::snprintf(out, room, "max_connections \"%s\" is ignored (it must be %u to %u)", shown_value,
                  least_max_connections, most_max_connections);
  } else if (static_cast<uint32_t>(count) < least_max_connections) {
    std::snprintf(out, room, "max_connections %d is below %u: %u is used", count, least_max_connections,
                  least_max_connections);
  } else if (static_cast<uint32_t>(count) > most_max_connections) {
    std::snprintf(out, room, "max_connections %d is above %u: %u is used", count, most_max_connections,
                  most_max_connections);
  } else if (!plain_number(value)) {
    std::snprintf(out, room, "max_connections \"%s\" is read as %d", shown_value, count);
  } else {
    return false;
  }
  return true;
}

// A name whose ends are blanks: the blanks are part of it.
bool name_blank_warning(const char* key, const char16_t* value, char* out, uint32_t room) {
  // An empty value, or one with no blank at either end, gives no warning; when both ends are
  // blank, "begins" is the word used.
  uint64_t n = units_of(value);
  if (n == 0 || (!is_blank(value[0]) && !is_blank(value[n - 1]))) return false;
  char shown_value[256];
  std::snprintf(out, room, "the value of %s %s with a blank: it is read as \"%s\"", key,
                is_blank(value[0]) ? "begins" : "ends", shown(value, shown_value, sizeof shown_value));
  return true;
}

bool root_warning(const char16_t* value, const z_in_force_t& in_force, char* out, uint32_t room) {
  char root[256];
  uint64_t n = units_of(value);
  // An empty root or one of root_capacity units or more is ignored, and the warning shows the root
  // in force instead; otherwise only end blanks are reported.
  if (n == 0 || n >= root_capacity) {
    std::snprintf(out, room, "root is %s: ignored, the root stays %s",
                  n == 0 ? "empty" : "longer than 65535 characters", shown(in_force.root, root, sizeof root));
    return true;
  }
  return name_blank_warning("root", value, out, room);
}

bool mode_warning(const char* key, const z_key_line_t& line, char* out, uint32_t room) {
  // Only "allow" and "block", exactly as written, pass; anything else is shown with what
  // parse_block_mode reads it as.
  if (same(line.value, u"allow") || same(line.value, u"block")) return false;
  char shown_value[256];
  std::snprintf(out, room, "%s \"%s\" is read as %s (the reader knows allow and block)", key,
                shown(line.value, shown_value, sizeof shown_value), parse_block_mode(line.value) ? "block" : "allow");
  return true;
}

// allow and deny as written, or a bool spelled as the reader knows it.
bool hidden_files_warning(const char16_t* value, char* out, uint32_t room) {
  // Any spelling bool_spelling knows passes here too; other text is shown with what parse_allow
  // reads it as.
  if (same(value, u"allow") || same(value, u"deny") || bool_spelling(value) != spelling::other) return false;
  char shown_value[256];
  std::snprintf(out, room, "hidden_files \"%s\" is read as %s (the reader knows allow and deny)",
                shown(value, shown_value, sizeof shown_value), parse_allow(value) ? "allow" : "deny");
  return true;
}

}  // namespace

bool key_warning(const z_key_line_t& line, int32_t row, char* out, uint32_t room) {
  // The joined-line check comes first: a key that spans lines holds text from two lines, so
  // reporting it as unknown would hide the line that is really lost. Block checks run only for a
  // known key.
  if (joined_warning(line, out, room)) return true;
  if (row < 0) return unknown_key_warning(line, out, room);
  config_key_id id = config_keys[row].id;
  char name[64];
  os::u16_arg(config_keys[row].name, name, sizeof name);
  if (line.has_block && !takes_block(id)) {
    std::snprintf(out, room, "%s takes no block: the block after it is not read", name);
    return true;
  }
  if (!line.has_block && needs_block(id)) {
    std::snprintf(out, room, "%s has no block (a line \"{\" right below it): the line does nothing", name);
    return true;
  }
  return false;
}

bool value_warning(config_key_id id, const z_key_line_t& line, const z_in_force_t& in_force, char* out,
                   uint32_t room) {
  char name[64], shown_value[256];
  name_of(id, name, sizeof name);
  const char16_t* value = line.value;
  // Boolean keys get one shared message, which names every spelling the reader knows and what this
  // value turned into.
  if (is_bool_key(id)) {
    if (bool_spelling(value) != spelling::other) return false;
    std::snprintf(out, room, "%s \"%s\" is read as %s: the reader knows 1, yes, true, + and 0, no, false, -", name,
                  shown(value, shown_value, sizeof shown_value), parse_bool(value) ? "on" : "off");
    return true;
  }
  switch (id) {
    case config_key_id::port: return port_warning(value, in_force, out, room);
    case config_key_id::max_connections: return connections_warning(value, out, room);
    case config_key_id::root: return root_warning(value, in_force, out, room);
    case config_key_id::tls_cer:
    case config_key_id::tls_key: return name_blank_warning(name, value, out, room);
    case config_key_id::tls_min_bits_ec:
      // Only the four sizes written exactly pass; " 256" or "0256" is reported as ignored.
      for (const char16_t* size : {u"256", u"384", u"448", u"521"}) {
        if (same(value, size)) return false;
      }
      std::snprintf(out, room,
                    "tls_min_bits_ec \"%s\" is ignored (256, 384, 448 or 521): the key-exchange groups stay as they were",
                    shown(value, shown_value, sizeof shown_value));
      return true;
    // An ext line without a block already has its warning from key_warning, so the mode is checked
    // only when a block follows.
    case config_key_id::ext: return line.has_block && mode_warning(name, line, out, room);
    case config_key_id::ext_no_ext: return mode_warning(name, line, out, room);
    case config_key_id::hidden_files: return hidden_files_warning(value, out, room);
    case config_key_id::user:
      // Any user line is reported, whatever its value.
      std::snprintf(out, room, "user has no effect: a server started as root serves as nobody");
      return true;
    case config_key_id::vdir:
      // An empty value after vdir is the expected form; any text there is reported.
      if (value[0] == 0) return false;
      std::snprintf(out, room, "the value of vdir is ignored: its entries come from its block");
      return true;
    default: return false;
  }
}

bool trailing_text_warning(const char16_t* text, char* out, uint32_t room) {
  const char16_t* p = text;
  // Empty text, or text that starts with a line break, gives no warning; otherwise only the units
  // up to the first break are shown.
  if (*p == 0 || is_break(*p)) return false;
  uint64_t n = 0;
  while (p[n] != 0 && !is_break(p[n])) ++n;
  char shown_text[256];
  std::snprintf(out, room, "\"%s\" has no \"=\", nor has any line after it: it is not read",
                shown(p, n, shown_text, sizeof shown_text));
  return true;
}

}  // namespace qm
