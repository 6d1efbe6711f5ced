// UTF-8 encoding and decoding of one code point, shared by every text conversion.
#pragma once
#include <cstdint>

namespace qm::os {

// Writes the UTF-8 form of code_point (at most 4 bytes) at out; the bytes
// written, or 0 (nothing written) when they do not fit in room.
uint32_t encode_utf8(uint32_t code_point, char* out, uint64_t room);

// Reads one code point of NUL-terminated UTF-8 text at p (which must not be
// at the NUL) and moves p past it. A byte that does not begin a valid,
// shortest-form sequence of a scalar value gives U+FFFD and is passed alone,
// so every byte string has exactly one reading and a NUL is never crossed.
uint32_t decode_utf8(const char*& p);

// A name on disk need not be UTF-8. The units U+DC80..U+DCFF stand for the
// bytes 0x80..0xFF that begin no valid sequence: no valid UTF-8 text
// decodes to a lone low surrogate, so such a unit names its byte and
// nothing else, and the file layer writes it back as that byte.
inline constexpr char16_t raw_byte_base = 0xDC00;
inline bool is_raw_byte_unit(char16_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// NUL-terminated UTF-8 text to UTF-16 (pairs above U+FFFF), every byte that
// begins no valid shortest-form sequence of a scalar value kept as its raw
// byte unit (*raw is then set). capacity counts the terminator; one unit
// per input byte always suffices. The units written without the
// terminator, or 0 when they do not fit (out then holds an empty text).
uint64_t utf8_to_utf16_keeping_bytes(const char* text, char16_t* out, uint64_t capacity, bool* raw);

// What utf16_to_utf8_keeping_bytes writes for a raw byte unit.
enum class raw_byte_as : uint8_t {
  byte,         // the byte itself: the name's bytes on disk, as a link must name them
  replacement,  // U+FFFD: valid UTF-8 text to show
};

// NUL-terminated UTF-16 to UTF-8, the way back of utf8_to_utf16_keeping_bytes:
// pairs become four-byte forms, raw byte units become what `how` says, and
// any other unpaired surrogate (which no name read from disk holds) is left
// out. room counts the NUL; three bytes per unit always suffice. The bytes
// written without the NUL, or 0 when they do not fit (out then holds an
// empty text).
uint64_t utf16_to_utf8_keeping_bytes(const char16_t* text, char* out, uint64_t room, raw_byte_as how);

}  // namespace qm::os
