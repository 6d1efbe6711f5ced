// Static file transmission: index files, variants, ranges, conditional
// requests, streams of large files, and the favicon fallback.
#pragma once
#include <cstdint>

#include "http/file.h"
#include "http/file_cache.h"

namespace qm {

struct Z_TASK;
struct Z_PATH;

// One transmission; lives for one send_file call.
struct Z_TRANSFER {
  Z_FILE h_file;
  bool range = false;  // the request carries a usable bytes range
  bool accepts_br = false;
  bool accepts_gzip = false;
  bool accepts_webp = false;
  bool found = false;  // a file or a variant was opened and its information read
  bool chosen_br = false;
  bool chosen_gzip = false;
  bool chosen_webp = false;
  bool is_directory = false;
  uint64_t remaining = 0;   // the size once opened; then the bytes still to read
  uint64_t last_write = 0;  // FILETIME
  uint32_t open_result = 0; // the last open's result, or a failed read's error
  Z_PATH* path = nullptr;
  Z_FILE_CACHE* files = nullptr;  // the slot's kept files; null: every file is opened afresh
};

// Ranged reads start at multiples of this, and a body sent whole is read at
// this offset of the half, leaving room for the header in front.
inline constexpr uint64_t chunk_alignment = 65536;

// Answers a GET or HEAD whose path was resolved into the slot's Z_PATH; true
// when the answer was sent, or its body is left in the slot's stream
// (Z_TASK::stream, active) for the worker to finish.
bool send_file(Z_TASK& task);

// Opens the resolved path, with the index files.
void open_file(Z_TRANSFER& transfer);
// Opens the path, or a better variant of it, into h_file; the plain open's
// result. The path is the same afterwards.
uint32_t open_variants(Z_TRANSFER& transfer, uint32_t access, uint32_t disposition, uint32_t flags);
// Reads at most size bytes into destination; the count (never above
// remaining), or -1 after a read error (printed, error in open_result).
int64_t read_chunk(Z_TRANSFER& transfer, char* destination, uint64_t size);

}  // namespace qm
