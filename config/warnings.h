// What the configuration reader says about the lines it reads.
//
// The reading rules stay as they are; these only tell, on "!!" lines that
// name the line of the file, where a line does not do what it seems to: a
// key the reader does not know, a blank that keeps a key from being
// recognised, a line without "=" that swallows the key line below it, a
// boolean spelled in a way the reader takes otherwise than meant, and a
// value the reader ignores, with what it uses instead.
#pragma once
#include <cstdint>

#include "config/config.h"

namespace qm {

// One key line as the reader has cut it.
struct z_key_line_t {
  const char16_t* key = nullptr;    // up to the '=': may span lines after a line without '='
  const char16_t* value = nullptr;  // to the end of its line
  bool has_block = false;           // a block follows
  uint32_t line = 0;                // the line the key begins on
  uint32_t last_line = 0;           // the line of its '=' (differs when the key spans lines)
};

// What a value that is ignored leaves in force, for the warning's "instead".
struct z_in_force_t {
  uint16_t port = 80;
  const char16_t* root = u"";
};

// Room that every warning fits in (long texts from the file are cut).
inline constexpr uint32_t warning_room = 512;

// The warning about the key of a line (unknown, blank beside it, a line
// without '=' before it, a block where none is read or none where one is
// needed): true with the text (no "!! " and no line break) in out. row is
// the key's row of config_keys, or -1.
bool key_warning(const z_key_line_t& line, int32_t row, char* out, uint32_t room);

// The warning about the value of a recognised key: a boolean not spelled
// 1, yes, true, + or 0, no, false, -; a value that is ignored or read
// otherwise than written; blanks at either end of a name.
bool value_warning(config_key_id id, const z_key_line_t& line, const z_in_force_t& in_force, char* out,
                   uint32_t room);

// Text after the last key line that holds no '=' (text points at its first
// character, not a line break): nothing of it is read.
bool trailing_text_warning(const char16_t* text, char* out, uint32_t room);

}  // namespace qm
