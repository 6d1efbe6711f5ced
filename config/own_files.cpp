// The server's own files, published as a sequence-numbered set.
//
// The slots compare every file they open with the set while a reload may
// publish the next one; a lock there would put every open behind a reload
// that reads the file system. A reader compares in place and tells a set
// being rewritten from the sequence number: odd while a writer is at it,
// and changed when one has come and gone meanwhile; it then compares
// again. Every field is atomic (sequentially consistent), so a reader never
// reads a torn value, and a comparison made between two equal even
// sequence numbers saw one whole set.
#include "config/own_files.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace qm {

namespace {

struct z_published_t {
  std::atomic<uint32_t> sequence{0};  // odd while a set is being written
  std::atomic<uint32_t> count{0};
  std::atomic<uint64_t> device[own_file_capacity] = {};
  std::atomic<uint64_t> inode[own_file_capacity] = {};
};

z_published_t published;
std::mutex publishing;  // the first load and the reload thread, or tests, one at a time

bool holds(const z_own_files_t& set, uint64_t device, uint64_t inode) {
  for (uint32_t i = 0; i < set.count && i < own_file_capacity; ++i) {
    if (set.device[i] == device && set.inode[i] == inode) return true;
  }
  return false;
}

// The comparison within whatever set is there; the caller checks that it stayed.
bool published_holds(uint64_t device, uint64_t inode) {
  uint32_t count = published.count.load();
  for (uint32_t i = 0; i < count && i < own_file_capacity; ++i) {
    if (published.device[i].load() == device && published.inode[i].load() == inode) return true;
  }
  return false;
}

}  // namespace

void add_own_file(z_own_files_t& set, uint64_t device, uint64_t inode) {
  if (set.count >= own_file_capacity || holds(set, device, inode)) return;
  set.device[set.count] = device;
  set.inode[set.count] = inode;
  ++set.count;
}

bool add_own_path(z_own_files_t& set, const char16_t* path) {
  if (path == nullptr || path[0] == 0) return false;
  os::file_identity identity;
  if (os::path_identity(path, identity) != 0) return false;
  add_own_file(set, identity.device, identity.inode);
  return true;
}

void publish_own_files(const z_own_files_t& set) {
  std::lock_guard<std::mutex> guard(publishing);
  uint32_t sequence = published.sequence.load();
  published.sequence.store(sequence + 1);
  uint32_t count = set.count < own_file_capacity ? set.count : own_file_capacity;
  for (uint32_t i = 0; i < own_file_capacity; ++i) {
    published.device[i].store(i < count ? set.device[i] : 0);
    published.inode[i].store(i < count ? set.inode[i] : 0);
  }
  published.count.store(count);
  published.sequence.store(sequence + 2);
}

bool is_own_file(const os::file_identity& identity) {
  for (;;) {
    uint32_t before = published.sequence.load();
    if ((before & 1) == 0) {
      bool found = published_holds(identity.device, identity.inode);
      if (published.sequence.load() == before) return found;
    }
    std::this_thread::yield();  // a writer is a few stores from done
  }
}

}  // namespace qm
