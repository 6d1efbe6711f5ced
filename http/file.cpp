// The file handle.
#include "http/file.h"

#include "os/error.h"

namespace qm {

uint32_t open_flags = 0;
bool file_quiet_open = false;
bool file_no_console_names = false;

bool open_refused(uint32_t error) { return error == os::err_access_denied || error == os::err_not_permitted; }

uint32_t Z_FILE::open(const char16_t* path, uint32_t access, uint32_t disposition, uint32_t flags) {
  if (opened) return file_already_open;
  flags |= open_flags | os::file_attribute_normal;
  // Only an open that may write qualifies for the retry below.
  const bool writes = (access & (os::generic_write | os::generic_all)) != 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    os::set_last_error(0);
    error = 0;
    bool existed = false;
    uint32_t result = os::file_open(handle, path, access, disposition, flags, &existed);
    if (result == 0) {
      opened = true;
      // A success still leaves os::err_exists in error when the file was already there, so callers
      // can tell a new file from a reused one.
      if (disposition == os::create_always || disposition == os::open_always) error = existed ? os::err_exists : 0;
      return 0;
    }
    // A create_always write that fails other than with err_not_found is tried once more as
    // open_existing; on that second pass the disposition no longer matches, so a second failure
    // returns here.
    if (!(writes && disposition == os::create_always && result != os::err_not_found)) {
      error = result;
      return result;
    }
    disposition = os::open_existing;
  }
  return error;
}

bool Z_FILE::read_info() {
  uint32_t result = os::file_info(handle, &size, &last_write, &is_directory);
  if (result == 0) return true;
  error = result;
  size = 0;
  last_write = 0;
  is_directory = false;
  return false;
}

bool Z_FILE::seek(uint64_t position) {
  uint32_t result = os::file_seek(handle, position);
  if (result == 0) return true;
  error = result;
  return false;
}

void Z_FILE::close() {
  // A borrowed descriptor belongs to the slot's file cache, which closes it itself; resetting
  // borrowed makes the next open own its descriptor.
  if (opened && !borrowed) os::file_close(handle);
  borrowed = false;
  handle = os::file_descriptor{};
  opened = false;
  error = 0;
  size = 0;
  last_write = 0;
  is_directory = false;
  device = 0;
  inode = 0;
  write_ns = 0;
}

}  // namespace qm
