// The service's unit file.
#include "platform/unit_file.h"

#include <cstdio>
#include <cstring>

namespace qm {

namespace {

// The manager's limit for a whole unit name, ".service" included.
constexpr uint64_t unit_name_max = 255;
// Added to a name's length by unit_name_valid so that the name with ".service" after it stays
// within unit_name_max. A name of 247 characters gives 255 and is accepted; one of 248 is refused.
constexpr uint64_t service_suffix_length = 8;  // ".service"

// Appends pieces to a caller's buffer of room bytes and keeps a NUL after the last piece that fit.
// Once a piece does not fit, full is set and every later put is dropped. A builder can therefore
// put all its pieces without checking each one and call finish once at the end.
struct text_out {
  char* at;
  uint64_t room;  // left, NUL included
  uint64_t length = 0;
  bool full = false;

  void put(const char* text, uint64_t size) {
    // The text needs one byte for the NUL after it, so a piece of exactly room bytes is refused.
    // With room 4, "abc" fits and leaves 1; a single character after it makes the writer full.
    if (full || size >= room) {
      full = true;
      return;
    }
    std::memcpy(at, text, size);
    at += size;
    room -= size;
    length += size;
    *at = 0;
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  // Writes the one byte from the parameter's own copy; the size is given, so no NUL is looked for
  // after it.
  void put(char c) { put(&c, 1); }
};

bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == ':';
}

// Writes one byte of a quoted word so that the manager hands it on unchanged. '$' is doubled only
// in arguments. Backslash, quote, newline and tab become two-character escapes, and '%' is
// doubled. Other control bytes and 0x7F become "\xNN", so byte 0x01 gives "\x01". Every other
// byte, including those above 0x7F, is copied as it is.
void put_escaped(text_out& out, unsigned char c, bool program_path) {
  if (c == '$' && !program_path) {
    out.put("$$");  // no variable expansion
    return;
  }
  switch (c) {
    case '\\': out.put("\\\\"); return;
    case '"': out.put("\\\""); return;
    case '\n': out.put("\\n"); return;
    case '\t': out.put("\\t"); return;
    case '%': out.put("%%"); return;   // no specifier expansion
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    // "\xNN" takes five bytes with its NUL, so eight are always enough.
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out.put(hex);
    return;
  }
  out.put(static_cast<char>(c));
}

// A builder's result: the length written, or 0 when any piece was dropped, so a cut-off text is
// never reported with a length.
uint64_t finish(const text_out& out) { return out.full ? 0 : out.length; }

// ------------------------------------------------------------- reading

const char* skip_blanks(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  return p;
}

// Also drops '\r', so a line ending in CRLF compares the same as one ending in LF.
const char* trim_end(const char* begin, const char* end) {
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
  return end;
}

// True only when both the length and the bytes match: "Typ" and "Types" are not "Type".
bool same(const char* begin, const char* end, const char* word) {
  uint64_t length = std::strlen(word);
  return static_cast<uint64_t>(end - begin) == length && std::memcmp(begin, word, length) == 0;
}

// A 32-bit number in decimal or, after "0x", hexadecimal; false for anything else.
bool parse_number(const char* begin, const char* end, uint32_t& value) {
  uint32_t base = 10;
  // The prefix needs at least one character after it, so "0x" alone stays in base 10 and is
  // refused at the 'x'. "0x110" is read as 1*256 + 1*16 + 0 = 272. Neither a sign nor a blank is
  // accepted; the caller trims the value first.
  if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
    base = 16;
    begin += 2;
  }
  if (begin == end) return false;
  uint64_t number = 0;
  for (const char* p = begin; p < end; ++p) {
    uint32_t digit;
    if (*p >= '0' && *p <= '9') {
      digit = static_cast<uint32_t>(*p - '0');
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      digit = static_cast<uint32_t>(*p - 'a' + 10);
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      digit = static_cast<uint32_t>(*p - 'A' + 10);
    } else {
      return false;
    }
    if (digit >= base) return false;
    number = number * base + digit;
    // Checked after every digit, while the 64-bit number can still take one more step: the largest
    // value before a step, 0xFFFFFFFF, times 16 plus 15 does not overflow. So "4294967296" is
    // refused at its last digit.
    if (number > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

// Stores only a value that parses, so a bad value leaves its field as it was: 0 and not found, or
// an earlier line's value. A later line with the same key overrides an earlier one, and any other
// key is ignored.
void take_value(z_unit_values& values, const char* key, const char* key_end, const char* value,
                const char* value_end) {
  uint32_t number = 0;
  if (!parse_number(value, value_end, number)) return;
  if (same(key, key_end, "Type")) {
    values.type = number;
    values.type_found = true;
  } else if (same(key, key_end, "_console_pid")) {
    values.console_pid = number;
  } else if (same(key, key_end, "_console_sid")) {
    values.console_sid = number;
  }
}

}  // namespace

bool unit_name_valid(const char* name) {
  uint64_t length = 0;
  for (; name[length] != 0; ++length) {
    if (!name_character(name[length])) return false;
  }
  // An empty name is refused; "web" gives 3 + 8 = 11, well inside the limit.
  return length > 0 && length + service_suffix_length <= unit_name_max;
}

// Returns the length including both quotes, so a word of n plain bytes needs n + 3 bytes of room,
// the NUL included.
uint64_t quote_unit_argument(char* out, uint64_t room, const char* argument, bool program_path) {
  if (out == nullptr || room == 0) return 0;
  *out = 0;
  text_out text{out, room};
  text.put('"');
  for (const char* p = argument; *p != 0; ++p) put_escaped(text, static_cast<unsigned char>(*p), program_path);
  text.put('"');
  return finish(text);
}

uint64_t unit_command_line(char* out, uint64_t room, const char* executable, const char* service_name) {
  if (out == nullptr || room == 0) return 0;
  uint64_t first = quote_unit_argument(out, room, executable, true);
  // The space after the first word needs one byte, and the second word needs room of its own.
  // out[first] holds the NUL left by the first call, and the space replaces it. For "/usr/bin/qm"
  // and "web" the result is the two words "/usr/bin/qm" and "-d:web", each in quotes, with one
  // space between them.
  if (first == 0 || first + 1 >= room) return 0;
  out[first] = ' ';
  // Any name that unit_name_valid accepts (at most 247 characters) fits after "-d:"; a longer one
  // makes the result 0.
  char name_argument[300];
  int length = std::snprintf(name_argument, sizeof name_argument, "-d:%s", service_name);
  if (length < 0 || length >= static_cast<int>(sizeof name_argument)) return 0;
  uint64_t second = quote_unit_argument(out + first + 1, room - first - 1, name_argument, false);
  return second == 0 ? 0 : first + 1 + second;
}

uint64_t build_unit_file(char* out, uint64_t room, const char* command_line, const z_unit_values& values,
                         const char* socket_unit, uint32_t stop_timeout_s) {
  if (out == nullptr || room == 0) return 0;
  *out = 0;
  char numbers[160];
  // Type is written in hexadecimal with its "0x", which parse_number reads back, so 0x110 stays
  // 0x110 from install to the next start.
  std::snprintf(numbers, sizeof numbers, "Type=0x%x\n_console_pid=%u\n_console_sid=%u\n", values.type,
                values.console_pid, values.console_sid);
  char timeout[64];
  std::snprintf(timeout, sizeof timeout, "TimeoutStopSec=%u\n", stop_timeout_s);
  text_out text{out, room};
  text.put(
      "# Written by the install command of quillmere (-di), with its socket unit;\n"
      "# its remove command (-du) disables both and deletes them.\n"
      "[Unit]\n"
      "Description=Lightning fast web server designed for streaming and static content\n"
      "After=network.target\n"
      "Wants=network.target\n"
      "Requires=");
  text.put(socket_unit);
  text.put("\nAfter=");
  text.put(socket_unit);
  text.put(
      "\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=");
  text.put(command_line);
  text.put(
      "\n"
      "ExecReload=/bin/kill -HUP $MAINPID\n"
      "# A stop drains the connections for stop_grace seconds (the .ini's, as it\n"
      "# was at install), and the teardown takes a few more.\n");
  text.put(timeout);
  text.put(
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n"
      "\n"
      "# The service's own values, read at every start. Type: 0x10 a service of its\n"
      "# own process, 0x110 an interactive one (its output on /dev/console).\n"
      "# _console_pid: a process whose terminal shows the output instead of the log\n"
      "# (while _console_sid is 0).\n"
      "[");
  // The values section is written last, so it runs to the end of the file. Its "Type" is not the
  // "Type=notify" of [Service]: read_unit_values takes keys only from inside this section.
  text.put(unit_values_section);
  text.put("]\n");
  text.put(numbers);
  return finish(text);
}

uint64_t build_socket_file(char* out, uint64_t room, const char* service_unit, uint16_t port, uint32_t backlog) {
  if (out == nullptr || room == 0) return 0;
  *out = 0;
  char listen[128];
  std::snprintf(listen, sizeof listen, "ListenStream=%u\nBindIPv6Only=both\nBacklog=%u\n", port, backlog);
  text_out text{out, room};
  text.put(
      "# Written by the install command of quillmere (-di) beside the service that\n"
      "# takes its listening socket from here. The socket stays open while the\n"
      "# service restarts, so that clients wait in its queue instead of being\n"
      "# refused. Its remove command (-du) disables both and deletes them. The\n"
      "# port is the .ini's, as it was at install: to change it, change both.\n"
      "[Unit]\n"
      "Description=Listening socket of ");
  text.put(service_unit);
  text.put(
      "\n"
      "\n"
      "[Socket]\n");
  text.put(listen);
  text.put(
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n");
  return finish(text);
}

// Walks the text line by line without needing a NUL at its end. A header line switches the section
// on only when it names exactly unit_values_section, and any other header switches it off. Inside
// the section, lines starting with '#' or ';' and lines without '=' are skipped. The key is
// trimmed on the right and the value on the left, so "  Type = 0x110\r" gives the key "Type" and
// the value "0x110".
z_unit_values read_unit_values(const char* text, uint64_t size) {
  z_unit_values values;
  const char* end = text + size;
  bool in_section = false;
  for (const char* line = text; line < end;) {
    const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
    if (line_end == nullptr) line_end = end;
    const char* p = skip_blanks(line, line_end);
    const char* q = trim_end(p, line_end);
    if (p < q && *p == '[') {
      in_section = q[-1] == ']' && same(p + 1, q - 1, unit_values_section);
    } else if (in_section && p < q && *p != '#' && *p != ';') {
      const char* equals = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(q - p)));
      if (equals != nullptr) take_value(values, p, trim_end(p, equals), skip_blanks(equals + 1, q), q);
    }
    // When the last line has no '\n', line_end is end and this steps one byte past it; that ends
    // the loop, and the pointer is never read.
    line = line_end + 1;
  }
  return values;
}

}  // namespace qm
