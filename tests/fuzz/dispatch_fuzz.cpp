// libFuzzer driver for the dispatch path: parse a request, resolve its
// target against a small fixture tree, and open the resolved path through a
// slot's file cache that already holds live entries. Every test run replays
// the corpus through it (replay_main.cpp); the fuzzer is built with clang in
// a build folder of its own (README, "Fuzzing"):
//   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQM_FUZZ=ON
//   cmake --build build-fuzz --target dispatch_fuzz
//   build-fuzz/tests/dispatch_fuzz -dict=tests/fuzz/dispatch.dict tests/fuzz/dispatch_corpus
//
// The input is the request, placed so that its NUL is the last byte before a
// PROT_NONE page; the path buffer (8192 units, as a slot has) also ends at
// one. The fixture is made once under /tmp (always there, so that the long
// names of the corpus give the same path lengths on every machine): every
// file holds its own path below the fixture folder, so a file opened through
// the cache shows whether it is the one the path names.
//
// Only a successful resolution is held to the path's invariants; any other
// outcome (refused, too long, redirected) is accepted as long as nothing
// outside the request's own bytes moved and the sanitizers saw nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/lists.h"
#include "content/mime.h"
#include "http/dispatch.h"
#include "http/file.h"
#include "http/file_cache.h"
#include "http/request.h"
#include "os/file.h"
#include "os/text.h"

namespace {

using namespace qm;

constexpr size_t kMaxInput = 12 * 1024;
constexpr uint64_t kPathUnits = 8192;  // a slot's path buffer
// "/tmp/qm_dispatch_XXXXXX/www": the corpus's long names are cut to it.
constexpr const char* kBaseTemplate = "/tmp/qm_dispatch_XXXXXX";

void fail(const char* what) {
  std::fprintf(stderr, "dispatch_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Bytes that end exactly at a PROT_NONE page.
char* guarded(size_t bytes) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t data = (bytes + page - 1) / page * page;
  void* p = mmap(nullptr, data + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  check(p != MAP_FAILED, "mmap");
  char* guard = static_cast<char*>(p) + data;
  check(mprotect(guard, page, PROT_NONE) == 0, "mprotect");
  return guard - bytes;
}

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

bool is_pair(const char16_t* p, const char16_t* end) {
  return p[0] >= 0xD800 && p[0] <= 0xDBFF && p + 1 < end && p[1] >= 0xDC00 && p[1] <= 0xDFFF;
}

// UTF-16 to the bytes the file layer makes of a path: UTF-8, a raw byte
// unit as its byte; false for any other unpaired surrogate (refused there).
bool narrow(const char16_t* p, const char16_t* end, std::string& out) {
  out.clear();
  for (; p < end; ++p) {
    uint32_t cp = *p;
    if (is_pair(p, end)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00u);
      ++p;
    } else if (os::is_raw_byte_unit(*p)) {
      out += static_cast<char>(cp - os::raw_byte_base);
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return false;
    } else if (cp == u'\\') {
      cp = '/';
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return true;
}

// The tree: a root with files, folders, names that are no UTF-8 (a Latin-1
// byte, an overlong '.') and names of 254 to 257 units in all (around the
// cache's 256), a relative virtual directory under it, an absolute one
// beside it, and a file above the root that must never be reached. The
// extension list refuses exe and bat.
struct Fixture {
  std::string base;
  std::u16string root, docs_prefix, media_prefix;
  std::vector<std::u16string> kept;  // what the cache holds before each lookup

  Fixture() {
    std::vector<char> name(kBaseTemplate, kBaseTemplate + std::strlen(kBaseTemplate) + 1);
    check(mkdtemp(name.data()) != nullptr, "mkdtemp");
    base = name.data();
    std::atexit([] { std::filesystem::remove_all(get().base); });
    for (const char* file : {"www/index.html", "www/a.txt", "www/A", "www/noext", "www/run.exe", "www/x.bat",
                             "www/sub/b.txt", "www/sub/deeper/c.js", "www/\xc3\xa9.txt", "www/sub/\xf0\x9f\x8e\xb5.mp3",
                             "www/lat\xe9.txt", "www/sub/\xc0\xae",
                             "www/reldocs/doc.txt", "www/reldocs/docs/inner.txt", "media/m.txt", "media/sub/n.txt",
                             "secret.txt"})
      write(file);
    std::filesystem::create_directories(base + "/www/empty");
    std::string folder = "www/long/";
    for (uint64_t units = 254; units <= 257; ++units)
      write(folder + std::string(units - base.size() - 1 - folder.size(), 'p'));
    root = widen(base + "/www");
    docs_prefix = root + u"/reldocs";
    media_prefix = widen(base + "/media");
    configure();
    for (const char* file : {"www/a.txt", "www/reldocs/doc.txt", "media/m.txt"}) kept.push_back(widen(base + "/" + file));
    kept.push_back(widen(base + "/" + folder + std::string(255 - base.size() - 1 - folder.size(), 'p')));
  }

  // Never destroyed: the removal at exit still needs the base.
  static Fixture& get() {
    static Fixture* fixture = new Fixture;
    return *fixture;
  }

  // A file whose bytes are its own path below base.
  void write(const std::string& relative) const {
    std::filesystem::path path = base + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << relative;
  }

  void configure() const {
    release_vdirs(vdirs);
    check(root.size() < root_capacity, "root too long");
    std::memcpy(vdirs.root, root.c_str(), (root.size() + 1) * sizeof(char16_t));
    vdirs.root_length = root.size();
    std::u16string block = u"docs|reldocs\r\nmedia|" + media_prefix + u"\r\n";
    check(parse_vdir_block(vdirs, block.c_str()) == 0, "vdir block");
    check(parse_ext_block(ext_list, u"exe\r\nbat\r\n", true) == 0, "ext block");
  }
};

bool is_separator(char16_t c) { return c == u'/' || c == u'\\'; }

bool starts_with(const char16_t* p, uint64_t size, const std::u16string& prefix) {
  return size == prefix.size() && std::equal(prefix.begin(), prefix.end(), p);
}

// Strict decoding leaves no unpaired surrogate but the raw byte units, and
// says so when it kept any.
void check_units(const Z_PATH& path) {
  bool raw = false;
  for (const char16_t* p = path.rest; p < path.end; ++p) {
    if (is_pair(p, path.end)) {
      ++p;
      continue;
    }
    raw = raw || os::is_raw_byte_unit(*p);
    check(os::is_raw_byte_unit(*p) || *p < 0xD800 || *p > 0xDFFF, "unpaired surrogate in the path");
  }
  check(!raw || path.raw_bytes, "raw byte units without raw_bytes");
}

// After the prefix: a separator first, and no segment that is "." or "..".
void check_segments(const char16_t* rest, const char16_t* end) {
  check(rest < end && is_separator(*rest), "rest does not start with a separator");
  const char16_t* segment = rest + 1;
  for (const char16_t* p = segment;; ++p) {
    if (p == end || is_separator(*p)) {
      uint64_t length = static_cast<uint64_t>(p - segment);
      bool dot = length >= 1 && segment[0] == u'.';
      check(!(dot && (length == 1 || (length == 2 && segment[1] == u'.'))), "dot segment after the prefix");
      if (p == end) return;
      segment = p + 1;
    }
  }
}

bool ends_with_refused_extension(const char16_t* rest, const char16_t* end) {
  for (const char* ext : {".exe", ".bat"}) {
    if (end - rest < 4) return false;
    bool same = true;
    for (int i = 0; i < 4; ++i) {
      char16_t c = end[i - 4];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      same = same && c == static_cast<char16_t>(ext[i]);
    }
    if (same) return true;
  }
  return false;
}

void check_resolved(const Z_PATH& path, const Fixture& fixture) {
  const char16_t* limit = path.buffer + kPathUnits;
  check(path.end != nullptr && path.end >= path.buffer && path.end < limit, "end outside the buffer");
  check(*path.end == u'\0', "no NUL at end");
  for (const char16_t* p = path.buffer; p < path.end; ++p) check(*p != u'\0', "NUL before end");
  check(path.rest == path.buffer + path.prefix_size, "rest is not after the prefix");
  check(path.rest_size == static_cast<uint64_t>(path.end - path.rest), "rest_size");
  check(starts_with(path.buffer, path.prefix_size, fixture.root) ||
            starts_with(path.buffer, path.prefix_size, fixture.docs_prefix) ||
            starts_with(path.buffer, path.prefix_size, fixture.media_prefix),
        "prefix is neither the root nor a virtual directory");
  check_segments(path.rest, path.end);
  check_units(path);
  check(path.type < mime_type_count, "type out of the table");
  if (ends_with_refused_extension(path.rest, path.end)) check(path.type == mime_blocked, "refused extension typed");
}

// A redirect has put the '/' into the target in place.
void check_redirect(const Z_REQUEST& request) {
  const char* target = request.target;
  check(target != nullptr && target[0] == '/', "redirect target does not start with '/'");
  check(target[1] != '/' && target[1] != '\\', "redirect target starts with two slashes");
  check(std::strlen(target) == request.target_size, "redirect target size");
  check(request.path_size <= request.target_size && target[request.path_size - 1] == '/', "redirect path lacks its '/'");
}

void fill(Z_FILE_CACHE& cache, const Fixture& fixture) {
  clear_file_cache(cache);
  for (const std::u16string& path : fixture.kept) {
    Z_FILE file;
    check(open_through_cache(cache, file, path.c_str(), os::flag_backup_semantics) == 0, "fixture file");
  }
}

// Every kept entry is a short, terminated path that still names the file
// its descriptor reads (the fixture never changes).
void check_cache(const Z_FILE_CACHE& cache) {
  for (const z_cached_file_t& entry : cache.entries) {
    if (entry.handle.fd < 0) continue;
    check(entry.units < cached_path_units && entry.path[entry.units] == u'\0', "entry length");
    for (uint64_t i = 0; i < entry.units; ++i) check(entry.path[i] != u'\0', "NUL inside an entry");
    os::file_identity named, open;
    check(os::path_identity(entry.path, named) == 0 && named == entry.identity, "entry's path names another file");
    check(os::file_identity_of(entry.handle, open) == 0 && open == entry.identity, "entry's descriptor changed");
  }
}

// What the cache opened is the file the path names: same identity, and for
// a file its bytes are its own path below the fixture folder.
void check_opened(Z_FILE& file, const Z_PATH& path, const Fixture& fixture) {
  os::file_identity named, open;
  check(os::path_identity(path.buffer, named) == 0, "opened path no longer names a file");
  check(os::file_identity_of(file.handle, open) == 0 && open == named, "opened another file than the path names");
  check(file.is_directory == named.is_directory && file.size == named.size, "size or kind of the opened file");
  if (file.is_directory) return;
  std::string expected;
  check(narrow(path.buffer, path.end, expected), "opened a path with an unpaired surrogate");
  check(expected.compare(0, fixture.base.size() + 1, fixture.base + "/") == 0, "opened outside the fixture");
  expected.erase(0, fixture.base.size() + 1);
  char bytes[512];
  int64_t got = os::file_read(file.handle, bytes, sizeof bytes);
  check(got == static_cast<int64_t>(expected.size()) && std::memcmp(bytes, expected.data(), expected.size()) == 0,
        "the file's bytes are not its path");
}

void look_up(Z_FILE_CACHE& cache, const Z_PATH& path, const Fixture& fixture) {
  fill(cache, fixture);
  check_cache(cache);
  Z_FILE file;
  if (open_through_cache(cache, file, path.buffer, os::flag_backup_semantics) == 0) check_opened(file, path, fixture);
  file.close();
  check_cache(cache);
}

// Resolves the parsed request's target into path. Resolution writes only
// into the target's own bytes (the slash of a redirect), never before it
// nor from the body or the next request on.
int resolve_in_place(Z_PATH& path, Z_REQUEST& request, char* start, char* end) {
  std::vector<char> before(start, end);
  uint64_t head = static_cast<uint64_t>(request.target - start);
  uint64_t tail = request.body_start ? static_cast<uint64_t>(request.body_start - start) : head;
  int result = resolve_path(path, request);
  check(std::memcmp(before.data(), start, head) == 0, "bytes before the target changed");
  if (request.body_start == nullptr) check(std::memcmp(before.data(), start, before.size()) == 0, "request changed");
  check(std::memcmp(before.data() + tail, start + tail, before.size() - tail) == 0, "bytes after the head changed");
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static Fixture& fixture = Fixture::get();
  static char* request_end = guarded(kMaxInput + 1) + kMaxInput + 1;
  static char16_t* units = reinterpret_cast<char16_t*>(guarded(kPathUnits * sizeof(char16_t)));
  static Z_FILE_CACHE cache;

  char* start = request_end - 1 - size;
  std::memcpy(start, data, size);
  start[size] = '\0';
  Z_REQUEST request;
  clear_request(request);
  parse_request(request, start, size, request_end);
  if (!request.complete || !request.valid || request.target == nullptr) return 0;

  Z_PATH path{};
  path.buffer = units;
  path.capacity = kPathUnits;
  if (resolve_in_place(path, request, start, request_end) != 0) {
    if (path.redirect) check_redirect(request);
    return 0;  // refused: nothing more to hold it to
  }
  check(path.redirect == 0, "redirect on success");
  check_resolved(path, fixture);
  look_up(cache, path, fixture);
  return 0;
}
