// The files a slot served lately.
#include "http/file_cache.h"

#include <algorithm>

#include "config/own_files.h"
#include "os/error.h"

namespace qm {

namespace {

uint64_t units_of(const char16_t* path) {
  uint64_t n = 0;
  while (path[n] != 0) ++n;
  return n;
}

// Lengths first: a request path may be far longer than an entry's array,
// and neither is read past its own end.
z_cached_file_t* find(Z_FILE_CACHE& cache, const char16_t* path, uint64_t units) {
  if (units >= cached_path_units) return nullptr;
  for (z_cached_file_t& entry : cache.entries) {
    if (entry.handle.fd < 0 || entry.units != units) continue;
    if (std::equal(path, path + units, entry.path)) return &entry;
  }
  return nullptr;
}

void give_up(z_cached_file_t& entry) {
  os::file_close(entry.handle);
  entry.path[0] = 0;
  entry.units = 0;
  entry.used = 0;
}

// A free entry, or the one used longest ago (closed first).
z_cached_file_t& room(Z_FILE_CACHE& cache) {
  z_cached_file_t* oldest = &cache.entries[0];
  for (z_cached_file_t& entry : cache.entries) {
    if (entry.handle.fd < 0) return entry;
    if (entry.used < oldest->used) oldest = &entry;
  }
  give_up(*oldest);
  return *oldest;
}

void take_identity(Z_FILE& file, const os::file_identity& identity) {
  file.size = identity.size;
  file.last_write = os::identity_last_write(identity);
  file.is_directory = identity.is_directory;
  file.device = identity.device;
  file.inode = identity.inode;
  file.write_ns = identity.write_ns;
}

void lend(Z_FILE& file, z_cached_file_t& entry, Z_FILE_CACHE& cache) {
  file.handle = entry.handle;
  file.handle.position = 0;
  file.opened = true;
  file.borrowed = true;
  file.error = 0;
  take_identity(file, entry.identity);
  entry.used = ++cache.clock;
}

// Opens and inspects without the cache; keeps a regular file when its path fits.
uint32_t open_and_keep(Z_FILE_CACHE& cache, Z_FILE& file, const char16_t* path, uint64_t units, uint32_t flags) {
  os::file_identity identity;
  uint32_t result = open_served_file(file, path, os::generic_read, os::open_existing, flags, identity);
  if (result != 0) return result;
  if (identity.is_directory || units >= cached_path_units || identity.size > cached_file_limit) return 0;
  z_cached_file_t& entry = room(cache);
  std::copy(path, path + units + 1, entry.path);
  entry.units = units;
  entry.handle = file.handle;
  entry.identity = identity;
  entry.used = ++cache.clock;
  file.borrowed = true;  // the cache closes it
  return 0;
}

// One of the server's own files that this account may not open (a key of
// mode 0600) is missing all the same, not refused: a 403 would tell that
// it is there.
bool names_own_file(const char16_t* path) {
  os::file_identity identity;
  return os::path_identity(path, identity) == 0 && is_own_file(identity);
}

}  // namespace

uint32_t open_through_cache(Z_FILE_CACHE& cache, Z_FILE& file, const char16_t* path, uint32_t flags) {
  if (file.opened) return file_already_open;
  const uint64_t units = units_of(path);
  if (z_cached_file_t* entry = find(cache, path, units)) {
    os::file_identity now;
    uint32_t result = os::path_identity(path, now);
    // A kept file that a reload has made one of the server's own is opened
    // afresh below, and refused there.
    if (result == 0 && now == entry->identity && !is_own_file(now)) {
      lend(file, *entry, cache);
      return 0;
    }
    give_up(*entry);
    if (result != 0) {
      file.error = result;
      return result;  // gone, or no longer reachable
    }
  }
  return open_and_keep(cache, file, path, units, flags);
}

uint32_t open_served_file(Z_FILE& file, const char16_t* path, uint32_t access, uint32_t disposition, uint32_t flags,
                          os::file_identity& identity) {
  uint32_t result = file.open(path, access, disposition, flags);
  if (result != 0) {
    if (open_refused(result) && names_own_file(path)) file.error = result = os::err_not_found;
    return result;
  }
  result = os::file_identity_of(file.handle, identity);
  // A file that cannot be told from the server's own is not served either.
  if (result == 0 && is_own_file(identity)) result = os::err_not_found;
  if (result != 0) {
    file.close();
    file.error = result;
    return result;
  }
  take_identity(file, identity);
  return 0;
}

void clear_file_cache(Z_FILE_CACHE& cache) {
  for (z_cached_file_t& entry : cache.entries) {
    if (entry.handle.fd >= 0) give_up(entry);
  }
  cache.clock = 0;
}

}  // namespace qm
