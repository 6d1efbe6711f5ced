// The server's own files: its program, the .ini file in use, and the TLS
// certificate and key.
//
// None of them is ever served, whatever path reaches it: the program's
// folder under the document root, a virtual directory that is that folder,
// a symbolic or a hard link. Every configuration load records their device
// and inode, and every file opened to be served is compared by the device
// and inode of the opened file itself (http/file_cache.h), so no name, link
// or race between a check and an open gets past it. A copy is another file.
#pragma once
#include <cstdint>

#include "os/file.h"

namespace qm {

// The program, the .ini file, the certificate and key named now, and the
// certificate and key the context in use came from (other files once a
// later load named files that did not load).
inline constexpr uint32_t own_file_capacity = 6;

struct z_own_files_t {
  uint64_t device[own_file_capacity] = {};
  uint64_t inode[own_file_capacity] = {};
  uint32_t count = 0;
};

// Adds one file to set, unless it is there already or the set is full.
void add_own_file(z_own_files_t& set, uint64_t device, uint64_t inode);
// Adds the file that path names now (stat, links followed); false, with
// nothing added, when it cannot be stat'ed: what the server cannot reach
// it cannot serve either.
bool add_own_path(z_own_files_t& set, const char16_t* path);

// Makes set the one is_own_file compares with. Loads run one at a time;
// readers never wait for a load and never see parts of two sets.
void publish_own_files(const z_own_files_t& set);

// Whether the file of identity (its device and inode) is one of the
// published own files. No system call: the identity comes from the open.
bool is_own_file(const os::file_identity& identity);

}  // namespace qm
