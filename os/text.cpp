// UTF-8 encoding and decoding of one code point.
#include "os/text.h"

namespace qm::os {

// The length comes from the value alone: below 0x80 one byte, below 0x800 two, below 0x10000
// three, else four. Nothing is written unless all of them fit, so a caller needs to test only the
// return for 0. Example: U+20AC needs 3 bytes, E2 82 AC.
uint32_t encode_utf8(uint32_t cp, char* out, uint64_t room) {
  uint32_t need = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  if (room < need) return 0;
  auto* p = reinterpret_cast<unsigned char*>(out);
  switch (need) {
    case 1: p[0] = static_cast<unsigned char>(cp); break;
    case 2:
      p[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      p[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    case 3:
      p[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      p[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    default:
      p[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      p[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      p[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
  return need;
}

uint32_t decode_utf8(const char*& p) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  const unsigned char lead = bytes[0];
  // The high bits of the lead byte give the count of continuation bytes. A stray continuation byte
  // (10xxxxxx), or a lead of 0xF8 or above, gives -1 and is read as U+FFFD.
  const int extra = lead < 0x80 ? 0
                    : (lead & 0xE0) == 0xC0 ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : -1;
  uint32_t cp = 0xFFFD;
  int used = 1;
  if (extra >= 0) {
    // The lead keeps 6 - extra of its low bits: the mask 0x3F >> extra is 0x1F, 0x0F or 0x07.
    // Example: for E2 82 AC, 0xE2 & 0x0F = 2, then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C
    // = 0x20AC.
    uint32_t value = extra == 0 ? lead : lead & (0x3Fu >> extra);
    int i = 1;
    // A NUL is no continuation byte, so the loop stops at the text's end.
    for (; i <= extra && (bytes[i] & 0xC0) == 0x80; ++i) value = (value << 6) | (bytes[i] & 0x3Fu);
    // The smallest value each length may carry. A value below it is an overlong form, such as C0
    // 80 for 0, and is rejected, so its bytes are passed one at a time.
    static const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
    // The sequence is accepted only if every continuation byte is there, the form is the shortest,
    // the value is within Unicode and it is no surrogate. Otherwise only the lead byte is used.
    if (i > extra && value >= least[extra] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
      cp = value;
      used = extra + 1;
    }
  }
  p += used;
  return cp;
}

uint64_t utf8_to_utf16_keeping_bytes(const char* text, char16_t* out, uint64_t capacity, bool* raw) {
  if (raw != nullptr) *raw = false;
  if (text == nullptr || out == nullptr || capacity == 0) return 0;
  uint64_t at = 0;
  for (const char* p = text; *p != 0;) {
    const char* lead = p;
    uint32_t cp = decode_utf8(p);
    // U+FFFD itself is three bytes; a byte passed alone was no sequence.
    if (cp == 0xFFFD && p == lead + 1) {
      // This always lands in 0xDC80..0xDCFF: an ASCII byte never decodes to U+FFFD, so the lead
      // here is 0x80 or above.
      cp = raw_byte_base + static_cast<unsigned char>(*lead);
      if (raw != nullptr) *raw = true;
    }
    const uint64_t need = cp >= 0x10000 ? 2 : 1;
    // One unit stays free for the terminator. With capacity 3 and one unit already written, a pair
    // (need 2) would reach 3, so the call fails and out becomes empty.
    if (at + need >= capacity) {
      out[0] = 0;
      return 0;
    }
    if (need == 2) {
      // Example: U+1F600 - 0x10000 = 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D and the low
      // unit is 0xDC00 + 0x200 = 0xDE00.
      out[at++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out[at++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out[at++] = static_cast<char16_t>(cp);
    }
  }
  out[at] = 0;
  return at;
}

namespace {

// The code point of the unit at p, moving p past a pair; raw byte units and
// lone surrogates come back as they are.
uint32_t next_code_point(const char16_t*& p) {
  const uint32_t unit = *p++;
  // The low unit is read only after the high one. At the last unit it is the terminator, which
  // lies outside DC00..DFFF, so a high surrogate at the end comes back alone and p is not moved
  // past the NUL.
  if (unit < 0xD800 || unit > 0xDBFF || *p < 0xDC00 || *p > 0xDFFF) return unit;
  return 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(*p++) - 0xDC00);
}

}  // namespace

uint64_t utf16_to_utf8_keeping_bytes(const char16_t* text, char* out, uint64_t room, raw_byte_as how) {
  if (text == nullptr || out == nullptr || room == 0) return 0;
  uint64_t at = 0;
  for (const char16_t* p = text; *p != 0;) {
    const char16_t unit = *p;
    uint32_t cp = next_code_point(p);
    uint32_t written = 0;
    if (is_raw_byte_unit(unit) && how == raw_byte_as::byte) {
      // The comparison keeps one byte free for the NUL.
      written = at + 1 < room ? 1 : 0;
      if (written == 1) out[at] = static_cast<char>(unit - raw_byte_base);
    } else {
      // Without this, a raw unit in replacement mode would meet the lone-surrogate test below and
      // be dropped.
      if (is_raw_byte_unit(unit)) cp = 0xFFFD;
      else if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // names no character
      // room - 1 - at keeps the NUL's byte out of what encode_utf8 may fill. at always stays below
      // room, so the subtraction never wraps.
      written = encode_utf8(cp, out + at, room - 1 - at);
    }
    // A write that does not fit empties the whole output instead of leaving a cut text.
    if (written == 0) {
      out[0] = 0;
      return 0;
    }
    at += written;
  }
  out[at] = 0;
  return at;
}

}  // namespace qm::os
