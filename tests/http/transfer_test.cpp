/*
 * Runs send_file end to end and checks what reaches the wire. Each test writes fixture files under
 * a fresh temporary root and builds a request text. The fixture's run parses that text, fills the
 * response path with root plus target, classifies its type and dot rule, calls send_file, and
 * finishes any stream left active. It then splits what the test wire captured into status line,
 * header and body. The global settings in effective and the published own-file set are shared
 * between tests: TearDown resets min_gz and list_directories, and each test that publishes own
 * files publishes an empty set when it ends.
 */
#include "http/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/own_files.h"
#include "content/mime.h"
#include "content/resources.h"
#include "core/engine.h"
#include "http/conditions.h"
#include "http/dispatch.h"
#include "os/event.h"
#include "os/memory.h"
#include "os/privileges.h"
#include "tests/support/wire.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Size of each of the two halves of the send block: SetUp allocates twice this and gives the
// response one half as its write window, and BodiesOnBothSidesOfOneHalf sizes its files around it.
constexpr uint64_t half_size = 262144;
// Capacity in char16_t units of the path buffer that run fills; root, target and a terminating
// zero must fit in it.
constexpr uint32_t path_units = 8192;

// Every byte tells its offset: no two windows of a fixture look alike, so a
// misplaced skip or a lost chunk shows in the bytes.
char pattern_byte(uint64_t offset) {
  // The value depends only on offset, so pattern(first, n) equals bytes first to first+n-1 of
  // pattern(0, size); ranged bodies are compared on that basis.
  uint64_t x = offset * 0x9E3779B97F4A7C15ull;
  return static_cast<char>((x >> 29) ^ (offset >> 16));
}

// Builds size bytes as they sit in a fixture starting at offset first, e.g. pattern(900, 100) is
// the expected body of bytes 900-999 of a file made with pattern(0, 1000).
std::string pattern(uint64_t first, uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = pattern_byte(first + i);
  return bytes;
}

// Widens each char to one char16_t, which is right only for ASCII text such as the temporary root
// and the test targets.
std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// utimensat takes any 64-bit time; the library clocks would overflow for
// times far from now.
void set_mtime(const std::string& path, int64_t unix_seconds, int64_t nanoseconds = 0) {
  // Entry 0 is the access time and entry 1 the modification time; both get the same seconds and
  // nanoseconds.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = unix_seconds;
  times[0].tv_nsec = times[1].tv_nsec = nanoseconds;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// What one run produced: result is send_file's return value, raw is every byte sent, head is the
// status line and header lines ending in one CRLF, and body is what follows the blank line.
struct z_reply {
  bool result = false;
  std::string raw;
  std::string head;
  std::string body;
  // Matches a whole line preceded by CRLF, so the status line never matches and a prefix of a
  // longer value does not; the last header line matches because head keeps its closing CRLF.
  bool has_header(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
  // Returns the value of the first header with this name, or an empty string when it is absent,
  // which is why tests expect "" for headers that must not be sent.
  std::string value(const std::string& name) const {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the CRLF, the name, the colon and the space: for "Vary" the value starts 8 characters
    // after the match.
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  // The first line up to its CRLF, e.g. "HTTP/1.1 200 OK"; empty when the reply had no head, as
  // with a simple request.
  std::string status() const { return head.substr(0, head.find("\r\n")); }
};

// A slot with real halves and a channel whose other end records what it is
// sent.
struct Transfer : ::testing::Test {
  // The slot whose request and response halves run fills; its stream is closed in TearDown.
  std::unique_ptr<Z_TASK> task{new Z_TASK()};
  char* block = nullptr;
  // Records everything the response sends; take() hands over the bytes collected so far.
  std::unique_ptr<test::wire> out;
  std::string sent;
  std::vector<char16_t> path_buffer = std::vector<char16_t>(path_units);
  // Holds the request text with zero padding; it is a member so its bytes stay in place while the
  // request parsed from them is used.
  std::vector<char> recv;
  std::string root;

  void SetUp() override {
    // mkdtemp replaces the six X characters and creates the directory, so each test gets a root of
    // its own.
    char name[] = "/tmp/qm_transfer_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = name;
    // Two halves in one block aligned to 4096 bytes.
    block = static_cast<char*>(os::aligned_allocate(2 * half_size, 4096));
    ASSERT_NE(block, nullptr);
    Z_RESPONSE& response = task->response;
    // The write window starts at the block's beginning and spans one half, the room a response may
    // fill before it is sent.
    response.send_base = block;
    response.p_write = block;
    response.size_write = half_size;
    // Made after the response's send fields are set, since the wire is built on that response.
    out = std::make_unique<test::wire>(response);
  }

  void TearDown() override {
    // Releases in reverse of SetUp: stream first, then the wire, then the block the response wrote
    // into.
    stream_close(task->stream);
    out.reset();
    os::aligned_free(block);
    // These globals are set by some tests; clearing them keeps later tests on the defaults.
    effective.min_gz = false;
    effective.list_directories = false;
    // Removes the whole tree, including each row's folder; FilesThatMayNotBeOpenedAreForbidden
    // restores modes before this runs.
    std::system(("rm -rf '" + root + "'").c_str());
  }

  // Creates missing parent folders, so names such as "r/app.js" work; a failed ASSERT here returns
  // only from this helper.
  void make(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    FILE* f = std::fopen((root + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // The tag a file below root must be sent with, from its stat.
  std::string tag_of(const std::string& name) const {
    struct stat info {};
    if (::stat((root + "/" + name).c_str(), &info) != 0) return "no such file";
    z_etag tag{};
    make_file_etag(tag, info.st_dev, info.st_ino, static_cast<uint64_t>(info.st_size),
                   info.st_mtim.tv_sec * 1000000000ll + info.st_mtim.tv_nsec);
    return std::string(tag.text, tag.size);
  }
  // Writes the file, then sets its access and modification times to the given Unix seconds and
  // nanoseconds.
  void make(const std::string& name, const std::string& bytes, int64_t mtime, int64_t nanoseconds = 0) const {
    make(name, bytes);
    set_mtime(root + "/" + name, mtime, nanoseconds);
  }

  // Parses text as the request, resolves its target below root and runs
  // send_file; the path must come back as it was.
  z_reply run(const std::string& text, int32_t forced_type = -1) {
    // The text goes into recv and is followed by 16 zero bytes; parse_request gets the text length
    // and the last padding byte as its limit.
    recv.assign(text.begin(), text.end());
    recv.resize(text.size() + 16, '\0');
    Z_REQUEST& request = task->request;
    // Clears the fields left by the previous run before the new request is parsed into the same
    // slot.
    clear_request(request);
    parse_request(request, recv.data(), text.size(), recv.data() + recv.size() - 1);
    // A request that fails to parse fails the test and returns an empty reply with result false.
    EXPECT_TRUE(request.valid) << text;
    z_reply reply;
    if (!request.valid) return reply;
    Z_PATH& path = task->response.path;
    // Full path is root followed by the target: with a root of 23 units and target "/a.txt",
    // prefix_size is 23, rest_size is 6 and end is buffer + 29.
    std::u16string full = u16(root) + u16(request.target);
    full.copy(path_buffer.data(), full.size());
    // The terminating zero lets the check after send_file read the buffer as a zero-terminated
    // string.
    path_buffer[full.size()] = 0;
    path.buffer = path_buffer.data();
    path.prefix_size = root.size();
    path.rest = path.buffer + root.size();
    path.end = path.buffer + full.size();
    path.rest_size = full.size() - root.size();
    path.capacity = path_units;
    // A forced type, such as mime_blocked, overrides the type looked up from the rest of the path.
    path.type = forced_type >= 0 ? static_cast<uint32_t>(forced_type) : lookup_mime_type(path.rest, path.end);
    // The dot rule is judged on the part below root with the current hidden_files setting; refused
    // marks the path hidden.
    const z_dot_rule dots = dot_rule(path.rest, path.end, true, effective.hidden_files.load());
    path.hidden = dots.refused;
    path.lists_dot_names = dots.lists_dot_names;
    sent.clear();
    // The test expects false for a missing file and true for 200, 206, 304, 412 and 416 answers.
    reply.result = send_file(*task);
    // A stream the socket could not take at once is the worker's to finish.
    if (task->stream.active) {
      uint32_t error = 0;
      Z_RESPONSE& response = task->response;
      // A stream left active is driven to its end here, and the test expects it to be done in this
      // one call.
      EXPECT_EQ(stream_finish(task->stream, *response.channel, response.p_write, response.size_write, error),
                stream_state::done);
      stream_close(task->stream);
    }
    // Collects both what send_file sent and what stream_finish sent.
    sent = out->take();
    // send_file must hand the path back with the same text and the same end.
    EXPECT_EQ(std::u16string(path.buffer), full) << "path restored";
    EXPECT_EQ(path.end, path.buffer + full.size());
    reply.raw = sent;
    size_t end = sent.find("\r\n\r\n");
    // Splits only a reply that starts with a status line and has a blank line; anything else, such
    // as the answer to a simple request, is all body.
    if (sent.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
      // end + 2 keeps the CRLF of the last header line in head, and end + 4 starts the body after
      // the blank line.
      reply.head = sent.substr(0, end + 2);
      reply.body = sent.substr(end + 4);
    } else {
      reply.body = sent;
    }
    return reply;
  }

  z_reply get(const std::string& target, const std::string& headers = "") {
    // Sends keep-alive, so tests can check that the Connection header and the slot's keep_alive
    // follow it.
    return run("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n" + headers + "\r\n");
  }
};

// A 1000-byte text file sent whole, then the same file for HEAD on a closing connection.
TEST_F(Transfer, WholeFileAndHead) {
  make("a.txt", pattern(0, 1000));
  z_reply reply = get("/a.txt");
  EXPECT_TRUE(reply.result);
  EXPECT_EQ(reply.status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.value("Content-Length"), "1000");
  EXPECT_EQ(reply.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.value("ETag"), tag_of("a.txt"));
  EXPECT_TRUE(reply.has_header("Accept-Ranges: bytes"));
  EXPECT_TRUE(reply.has_header("Connection: keep-alive"));
  EXPECT_EQ(reply.value("Vary"), "") << "no Vary without min_gz";
  EXPECT_EQ(reply.body, pattern(0, 1000));

  // HEAD gives the same Content-Length but sends no body, and the Connection header follows the
  // request's close.
  reply = run("HEAD /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.value("Content-Length"), "1000");
  EXPECT_EQ(reply.body, "") << "HEAD sends the header only";
  EXPECT_TRUE(reply.has_header("Connection: close"));
}

// The range rule itself has its table in conditions_test; these rows check
// that the transfer sends what it says.
TEST_F(Transfer, RangesOnSmallFile) {
  // A 1000-byte fixture; every row's expected body is the pattern slice from first to last.
  make("k.bin", pattern(0, 1000));
  struct row {
    const char* label;
    const char* range;
    const char* status;
    uint64_t first;
    uint64_t last;
  };
  // Rows include a suffix of 100 bytes of a 1000-byte file, giving bytes 900-999; an end past the
  // file clamped to 999; and an end before its start, which is no range, so the whole file comes
  // with 200.
  const row rows[] = {
      {"first hundred", "0-99", "206 Partial Content", 0, 99},
      {"open end", "900-", "206 Partial Content", 900, 999},
      {"suffix", "-100", "206 Partial Content", 900, 999},
      {"first byte", "0-0", "206 Partial Content", 0, 0},
      {"end clamped", "500-5000", "206 Partial Content", 500, 999},
      {"suffix longer than file", "-5000", "206 Partial Content", 0, 999},
      {"last byte", "999-999", "206 Partial Content", 999, 999},
      {"end before start: no range", "600-500", "200 OK", 0, 999},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    z_reply reply = get("/k.bin", std::string("Range: bytes=") + r.range + "\r\n");
    // For the 200 row, first 0 and last 999 give size 1000, the whole file.
    uint64_t size = r.last - r.first + 1;
    EXPECT_EQ(reply.status(), std::string("HTTP/1.1 ") + r.status);
    // Content-Range is expected only on a 206; for 200 value() must return an empty string.
    bool partial = reply.status().find("206") != std::string::npos;
    EXPECT_EQ(reply.value("Content-Range"),
              partial ? "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/1000" : "");
    EXPECT_EQ(reply.value("Content-Length"), std::to_string(size));
    EXPECT_EQ(reply.body, pattern(r.first, size));
  }
  // Not satisfiable: the size, and nothing of the file.
  for (const char* range : {"1000-", "4000-5000", "-0"}) {
    SCOPED_TRACE(range);
    z_reply reply = get("/k.bin", std::string("Range: bytes=") + range + "\r\n");
    EXPECT_EQ(reply.status(), "HTTP/1.1 416 Requested Range Not Satisfiable");
    EXPECT_EQ(reply.value("Content-Range"), "bytes */1000");
    EXPECT_EQ(reply.value("Content-Length"), "0");
    // raw is the head plus the two bytes of the blank line, so no byte of the file follows.
    EXPECT_EQ(reply.raw.size(), reply.head.size() + 2) << "no content after the header";
    EXPECT_TRUE(reply.result);
    // A 416 keeps the connection open.
    EXPECT_EQ(task->request.keep_alive, 1) << "the connection goes on";
  }
}

// Ranges around 2^31 and 2^32 on sparse files, through the whole transfer:
// every size's last bytes, and bytes that straddle each boundary.
TEST_F(Transfer, RangesAroundTwoAndFourGiB) {
  // Sizes one below, at and one above 2^31 and 2^32, where a 32-bit count of bytes would wrap.
  const uint64_t sizes[] = {(1ull << 31) - 1, 1ull << 31, (1ull << 31) + 1,
                            (1ull << 32) - 1, 1ull << 32, (1ull << 32) + 1};
  // ftruncate sets a file's size without writing its bytes, so files of several GiB take almost no
  // disk; pwrite then places each mark at its offset.
  auto sparse = [this](const std::string& name, uint64_t size, std::vector<std::pair<uint64_t, std::string>> marks) {
    int fd = ::open((root + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const auto& [at, bytes] : marks)
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  for (uint64_t size : sizes) {
    std::string name = "s" + std::to_string(size) + ".bin";
    SCOPED_TRACE(name);
    // The last four bytes of each file are "WXYZ", so every row's body shows whether the right
    // offset was read.
    sparse(name, size, {{size - 4, "WXYZ"}});
    const std::string total = "/" + std::to_string(size);
    struct row {
      std::string range, content_range, body;
    };
    // A suffix of four bytes, an open end two bytes before the end, and an end 100 bytes past the
    // file, which is clamped to size - 1.
    const row rows[] = {
        {"-4", "bytes " + std::to_string(size - 4) + "-" + std::to_string(size - 1) + total, "WXYZ"},
        {std::to_string(size - 2) + "-", "bytes " + std::to_string(size - 2) + "-" + std::to_string(size - 1) + total,
         "YZ"},
        {std::to_string(size - 4) + "-" + std::to_string(size + 100),
         "bytes " + std::to_string(size - 4) + "-" + std::to_string(size - 1) + total, "WXYZ"},
    };
    for (const row& r : rows) {
      z_reply reply = get("/" + name, "Range: bytes=" + r.range + "\r\n");
      EXPECT_EQ(reply.status(), "HTTP/1.1 206 Partial Content") << r.range;
      EXPECT_EQ(reply.value("Content-Range"), r.content_range) << r.range;
      EXPECT_EQ(reply.body, r.body) << r.range;
    }
    // A range starting exactly at the size selects nothing and gets 416 with the total in
    // Content-Range.
    z_reply past = get("/" + name, "Range: bytes=" + std::to_string(size) + "-\r\n");
    EXPECT_EQ(past.status(), "HTTP/1.1 416 Requested Range Not Satisfiable");
    EXPECT_EQ(past.value("Content-Range"), "bytes */" + std::to_string(size));
    EXPECT_EQ(past.body, "");
  }
  // Two bytes past 4 GiB so the second mark fits; each four-byte mark sits two bytes before a
  // boundary and two after it.
  const uint64_t size = (1ull << 32) + 2;
  sparse("straddle.bin", size, {{(1ull << 31) - 2, "abcd"}, {(1ull << 32) - 2, "efgh"}});
  struct row {
    uint64_t first;
    const char* body;
  };
  // Each range covers one mark exactly, so a wrong offset near 2^31 or 2^32 shows in the body.
  for (const row& r : {row{(1ull << 31) - 2, "abcd"}, row{(1ull << 32) - 2, "efgh"}}) {
    z_reply reply = get("/straddle.bin", "Range: bytes=" + std::to_string(r.first) + "-" +
                                             std::to_string(r.first + 3) + "\r\n");
    EXPECT_EQ(reply.value("Content-Range"), "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + 3) +
                                                "/" + std::to_string(size));
    EXPECT_EQ(reply.body, r.body);
  }
}

// A range counts bytes of the file itself, whichever codings the client takes.
TEST_F(Transfer, RangesAreOfTheFileItselfNeverOfAVariant) {
  // Variants are looked for only with min_gz on.
  effective.min_gz = true;
  // The plain file is 23 bytes, and bytes 6-10 of it are "bytes"; the variants are newer, so
  // without a range they would be chosen.
  make("r/app.js", "plain bytes of the file", 1000);
  make("r/app.js.gz", "GZ variant", 2000);
  make("r/app.js.br", "BR variant", 2000);
  // Without a range the br variant is sent whole.
  z_reply whole = get("/r/app.js", "Accept-Encoding: gzip, br\r\n");
  EXPECT_EQ(whole.body, "BR variant");
  // With a range the plain file is sliced and no Content-Encoding is sent, although both codings
  // are accepted.
  z_reply part = get("/r/app.js", "Accept-Encoding: gzip, br\r\nRange: bytes=6-10\r\n");
  EXPECT_EQ(part.status(), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(part.value("Content-Encoding"), "");
  EXPECT_EQ(part.value("Content-Range"), "bytes 6-10/23");
  EXPECT_EQ(part.body, "bytes");
  // With 10-6 the range is dropped, and the gz variant is sent since only gzip is accepted.
  z_reply ignored = get("/r/app.js", "Accept-Encoding: gzip\r\nRange: bytes=10-6\r\n");
  EXPECT_EQ(ignored.status(), "HTTP/1.1 200 OK") << "an invalid range is no range";
  EXPECT_EQ(ignored.body, "GZ variant");
}

TEST_F(Transfer, RangesOnLargeFileSkipToTheirStart) {
  // 1 MiB spans four halves of 262144 bytes.
  const uint64_t size = 1048576;
  make("big.bin", pattern(0, size));
  struct row {
    const char* label;
    uint64_t first;
    uint64_t last;
  };
  // Starts just past a multiple of 65536, on one, and ranges spanning several halves or reaching
  // the file's end.
  const row rows[] = {
      {"ten bytes after an aligned read", 70000, 70009},
      {"across several halves", 130000, 700000},
      {"aligned start", 65536, 65536 + 9},
      {"to the end", 1000000, size - 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    z_reply reply =
        get("/big.bin", "Range: bytes=" + std::to_string(r.first) + "-" + std::to_string(r.last) + "\r\n");
    EXPECT_EQ(reply.status(), "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(reply.value("Content-Range"),
              "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size));
    EXPECT_EQ(reply.body.size(), r.last - r.first + 1);
    // Compared with EXPECT_TRUE so a failure does not print strings of up to hundreds of
    // kilobytes.
    EXPECT_TRUE(reply.body == pattern(r.first, r.last - r.first + 1));
  }
}

// An empty file has a valid 200 with length 0 but no satisfiable range.
TEST_F(Transfer, EmptyFile) {
  make("empty.txt", "");
  z_reply reply = get("/empty.txt");
  EXPECT_EQ(reply.status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.value("Content-Length"), "0");
  EXPECT_EQ(reply.body, "");

  reply = get("/empty.txt", "Range: bytes=0-\r\n");
  EXPECT_EQ(reply.status(), "HTTP/1.1 416 Requested Range Not Satisfiable");
  EXPECT_EQ(reply.value("Content-Range"), "bytes */0");
  EXPECT_EQ(reply.value("Content-Length"), "0");
  EXPECT_EQ(reply.body, "");
}

// The rule has its table in conditions_test; here curl's form (-z) and the
// dates a file's fraction of a second must not spoil, through the transfer.
TEST_F(Transfer, IfModifiedSinceIsATime) {
  // The modification time has six tenths of a second; Last-Modified shows whole seconds, and that
  // stamp sent back must count as not modified.
  make("m.txt", pattern(0, 300), 1638924875, 600000000);  // Wed, 08 Dec 2021 00:54:35.6 GMT
  z_reply plain = get("/m.txt");
  EXPECT_EQ(plain.value("Last-Modified"), "Wed, 08 Dec 2021 00:54:35 GMT");
  struct row {
    const char* label;
    const char* since;
    bool not_modified;
  };
  // Each date form that names the file's second or a later one gives 304; an earlier second gives
  // 200, as do a date in the future and a text that is no date.
  const row rows[] = {
      {"its own Last-Modified", "Wed, 08 Dec 2021 00:54:35 GMT", true},
      {"as written before, one-digit day and hour", "WED, 8 DEC 2021 0:54:35 GMT", true},
      {"a later date", "Thu, 09 Dec 2021 00:54:35 GMT", true},
      {"a second earlier", "Wed, 08 Dec 2021 00:54:34 GMT", false},
      {"RFC 850", "Wednesday, 08-Dec-21 00:54:35 GMT", true},
      {"asctime", "Wed Dec  8 00:54:35 2021", true},
      {"in the future", "Fri, 01 Jan 9999 00:00:00 GMT", false},
      {"no date", "yesterday", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    z_reply reply = get("/m.txt", std::string("If-Modified-Since: ") + r.since + "\r\n");
    EXPECT_EQ(reply.status(), r.not_modified ? "HTTP/1.1 304 Not Modified" : "HTTP/1.1 200 OK");
    // A 304 carries no body; a 200 carries all 300 bytes.
    EXPECT_EQ(reply.body, r.not_modified ? "" : pattern(0, 300));
  }
}

// The order itself has its table in conditions_test; here what the answers
// carry through the transfer: a 412 page, a 304 with the tag, the whole
// file for an If-Range that no longer holds, and a new tag for a file
// rewritten in place, also when its descriptor was kept by the slot.
TEST_F(Transfer, ConditionalFieldsAndTags) {
  // A 5000-byte file at a whole second, so its Last-Modified equals date exactly.
  make("c.bin", pattern(0, 5000), 1638924875);  // Wed, 08 Dec 2021 00:54:35 GMT
  const std::string tag = tag_of("c.bin");
  const std::string date = "Wed, 08 Dec 2021 00:54:35 GMT";
  struct row {
    const char* label;
    std::string headers;
    const char* status;
    // first and size say which slice of the pattern the body must be; 0 and 0 give an empty body.
    uint64_t first, size;  // of the body
  };
  // A matching If-Range date or tag keeps the range, 10 bytes from offset 10; a non-matching one
  // sends all 5000 bytes with 200.
  const row rows[] = {
      {"If-Range its date", "Range: bytes=10-19\r\nIf-Range: " + date + "\r\n", "206", 10, 10},
      {"If-Range another date", "Range: bytes=10-19\r\nIf-Range: Wed, 08 Dec 2021 00:54:36 GMT\r\n", "200", 0,
       5000},
      {"If-Range its tag", "Range: bytes=10-19\r\nIf-Range: " + tag + "\r\n", "206", 10, 10},
      {"If-Range another tag", "Range: bytes=10-19\r\nIf-Range: \"x\"\r\n", "200", 0, 5000},
      {"If-None-Match its tag", "If-None-Match: " + tag + "\r\n", "304", 0, 0},
      {"If-Match another tag", "If-Match: \"x\"\r\n", "412", 0, 0},
      {"If-Unmodified-Since before", "If-Unmodified-Since: Tue, 07 Dec 2021 00:00:00 GMT\r\n", "412", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    z_reply reply = get("/c.bin", r.headers);
    // Characters 9 to 11 are the status code after "HTTP/1.1 ".
    EXPECT_EQ(reply.status().substr(9, 3), r.status);
    EXPECT_TRUE(reply.result);
    EXPECT_EQ(reply.value("Connection"), "keep-alive");
    // A 412 is a status page containing its status text; it carries no tag and none of the file.
    if (std::string(r.status) == "412") {
      EXPECT_EQ(reply.value("ETag"), "") << "a status page carries no tag";
      EXPECT_NE(reply.body.find("412 Precondition Failed"), std::string::npos);
      continue;
    }
    // 206, 304 and 200 all carry the file's tag and Last-Modified.
    EXPECT_EQ(reply.value("ETag"), tag);
    EXPECT_EQ(reply.value("Last-Modified"), date);
    EXPECT_EQ(reply.body, pattern(r.first, r.size));
  }

  // Same bytes and size a nanosecond later: the tag includes nanoseconds, so the old tag no longer
  // matches and the whole file comes with a new tag.
  make("c.bin", pattern(0, 5000), 1638924875, 1);  // the same bytes and size, a nanosecond later
  z_reply again = get("/c.bin", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(again.status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(again.value("ETag"), tag_of("c.bin"));
  EXPECT_NE(again.value("ETag"), tag);
}

TEST_F(Transfer, DownloadAndSimpleRequest) {
  make("file.bin", pattern(0, 5000));
  make("page.htm", pattern(0, 700));
  // The download query makes even an .htm file go out as application/octet-stream, with the same
  // bytes.
  z_reply download = get("/page.htm?download");
  EXPECT_EQ(download.value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(download.body, pattern(0, 700));

  // A request line without a version is a simple request: the answer is the file's bytes with no
  // status line or header.
  z_reply simple = run("GET /file.bin\n");
  EXPECT_TRUE(simple.result);
  EXPECT_EQ(simple.head, "");
  EXPECT_TRUE(simple.raw == pattern(0, 5000)) << "the bytes alone, no status line or header";
}

TEST_F(Transfer, NotFoundBlockedAndFavicon) {
  // The content "secret" must never reach the wire for this file.
  make("blocked.cfg", "secret");
  z_reply missing = get("/nothing.txt");
  // A missing file makes send_file return false while the 404 still keeps the connection open.
  EXPECT_FALSE(missing.result);
  EXPECT_EQ(missing.status(), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(missing.has_header("Connection: keep-alive")) << "a 404 keeps the connection";
  EXPECT_EQ(task->request.keep_alive, 1);

  // Type mime_blocked is forced, and the file then answers 404 as if it were missing.
  z_reply blocked = run("GET /blocked.cfg HTTP/1.1\r\nHost: x\r\n\r\n", mime_blocked);
  EXPECT_EQ(blocked.status(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(blocked.body.find("secret"), std::string::npos);

  // With no favicon.ico under root the built-in icon is sent; once the file exists, its own bytes
  // win.
  z_reply icon = get("/favicon.ico");
  EXPECT_TRUE(icon.result);
  EXPECT_EQ(icon.status(), "HTTP/1.1 200 OK");
  EXPECT_EQ(icon.body.size(), favicon_resource()->size) << "the built-in icon";

  make("favicon.ico", "own icon");
  EXPECT_EQ(get("/favicon.ico").body, "own icon");
}

TEST_F(Transfer, IndexFilesAndDirectories) {
  // With both index files present, index.htm is served; with only index.html, that one is.
  make("both/index.htm", "htm");
  make("both/index.html", "html");
  make("html/index.html", "html only");
  fs::create_directories(root + "/none");
  EXPECT_EQ(get("/both/").body, "htm");
  EXPECT_EQ(get("/html/").body, "html only");

  // A folder without an index file answers 404 while listing is off.
  z_reply off = get("/none/");
  EXPECT_EQ(off.status(), "HTTP/1.1 404 Not Found") << "listing switched off";

  effective.list_directories = true;
  z_reply listed = get("/none/");
  EXPECT_EQ(listed.status(), "HTTP/1.1 200 OK");
  // After a listing the response must no longer be marked in_config_use.
  EXPECT_FALSE(task->response.in_config_use) << "the gate is left after the listing";
}

// Each row gets its own folder; times are Unix seconds (and nanoseconds).
TEST_F(Transfer, VariantsWithMinGz) {
  // A fixture file: name within the row's folder, content, and modification time in seconds and
  // nanoseconds.
  struct file {
    const char* name;
    const char* bytes;
    int64_t mtime;
    int64_t nanoseconds = 0;
  };
  struct row {
    const char* label;
    std::vector<file> files;
    const char* target;
    const char* headers;
    const char* body;
    const char* encoding;
    const char* type;
  };
  // Accepts both codings; rows that test one coding or the Accept field give their own headers.
  const char* both = "Accept-Encoding: gzip, br\r\n";
  // A variant is served only when it is not older than the plain file, br before gz, and never a
  // coding the client did not accept or refused with q=0. A .min. file is used when no compressed
  // variant is, never .min.min. A .webp is used only when Accept names it, and only for a
  // lower-case extension. A br whose time has the plain file's whole seconds counts as fresh,
  // while a gz keeps nanoseconds, and a full second older is stale.
  const std::vector<row> rows = {
      {"br newer", {{"app.js", "plain", 1000}, {"app.js.br", "BR", 2000}, {"app.js.gz", "GZ", 2000}},
       "/app.js", both, "BR", "br", "application/javascript; charset=utf-8"},
      {"br as old", {{"app.js", "plain", 1000}, {"app.js.br", "BR", 1000}}, "/app.js", both, "BR", "br",
       "application/javascript; charset=utf-8"},
      {"br older, gz tried", {{"app.js", "plain", 1000}, {"app.js.br", "BR", 500}, {"app.js.gz", "GZ", 1000}},
       "/app.js", both, "GZ", "gzip", "application/javascript; charset=utf-8"},
      {"br only accepted never gets gz",
       {{"app.js", "plain", 1000}, {"app.js.br", "BR", 500}, {"app.js.gz", "GZ", 1000}}, "/app.js",
       "Accept-Encoding: br\r\n", "plain", "", "application/javascript; charset=utf-8"},
      {"no compressed, minified", {{"app.js", "plain", 1000}, {"app.min.js", "MIN", 1000}}, "/app.js", both,
       "MIN", "", "application/javascript; charset=utf-8"},
      {"stale minified ignored", {{"site.css", "plain", 1000}, {"site.min.css", "MIN", 10}}, "/site.css", both,
       "plain", "", "text/css; charset=utf-8"},
      {"never min.min", {{"site.min.css", "plain", 1000}, {"site.min.min.css", "MINMIN", 2000}},
       "/site.min.css", both, "plain", "", "text/css; charset=utf-8"},
      {"plain missing, gz served", {{"app.js.gz", "GZ", 1000}}, "/app.js", "Accept-Encoding: gzip\r\n", "GZ",
       "gzip", "application/javascript; charset=utf-8"},
      {"webp accepted", {{"photo.png", "PNG", 1000}, {"photo.png.webp", "WEBP", 1000}}, "/photo.png",
       "Accept: image/webp,*/*\r\n", "WEBP", "", "image/webp"},
      {"webp not accepted", {{"photo.png", "PNG", 1000}, {"photo.png.webp", "WEBP", 1000}}, "/photo.png",
       "Accept: image/png\r\n", "PNG", "", "image/png"},
      {"stale webp", {{"photo.png", "PNG", 1000}, {"photo.png.webp", "WEBP", 999}}, "/photo.png",
       "Accept: image/webp\r\n", "PNG", "", "image/png"},
      {"upper-case extension", {{"photo.PNG", "PNG", 1000}, {"photo.PNG.webp", "WEBP", 2000}}, "/photo.PNG",
       "Accept: image/webp\r\n", "PNG", "", "image/png"},
      {"already compressed", {{"app.js.gz", "GZ", 1000}, {"app.js.gz.br", "BRGZ", 2000}}, "/app.js.gz",
       both, "GZ", "", "application/gzip"},
      {"brotli -k keeps whole seconds of its source", {{"app.js", "plain", 1000, 700000000}, {"app.js.br", "BR", 1000}},
       "/app.js", both, "BR", "br", "application/javascript; charset=utf-8"},
      {"gzip keeps the nanoseconds", {{"app.js", "plain", 1000, 700000000}, {"app.js.gz", "GZ", 1000, 700000000}},
       "/app.js", "Accept-Encoding: gzip\r\n", "GZ", "gzip", "application/javascript; charset=utf-8"},
      {"a second older is stale", {{"app.js", "plain", 1001}, {"app.js.br", "BR", 1000, 999999999}}, "/app.js",
       both, "plain", "", "application/javascript; charset=utf-8"},
      {"gzip refused with q=0", {{"app.js", "plain", 1000}, {"app.js.gz", "GZ", 2000}}, "/app.js",
       "Accept-Encoding: gzip;q=0\r\n", "plain", "", "application/javascript; charset=utf-8"},
      {"x-gzip is gzip", {{"app.js", "plain", 1000}, {"app.js.gz", "GZ", 2000}}, "/app.js",
       "Accept-Encoding: x-gzip\r\n", "GZ", "gzip", "application/javascript; charset=utf-8"},
      {"a longer name is no coding", {{"app.js", "plain", 1000}, {"app.js.gz", "GZ", 2000}, {"app.js.br", "BR", 2000}},
       "/app.js", "Accept-Encoding: x-gzipped, xbrowser\r\n", "plain", "", "application/javascript; charset=utf-8"},
      {"webp refused with q=0", {{"photo.png", "PNG", 1000}, {"photo.png.webp", "WEBP", 1000}}, "/photo.png",
       "Accept: image/webp;q=0, */*\r\n", "PNG", "", "image/png"},
  };
  // Variants are sought only with min_gz set, so it is turned on for all rows.
  effective.min_gz = true;
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    // Each row gets its own folder, so files from one row are never candidates in another.
    std::string folder = "/row" + std::to_string(index++);
    for (const file& f : r.files) make(folder.substr(1) + "/" + f.name, f.bytes, f.mtime, f.nanoseconds);
    z_reply reply = get(folder + r.target, r.headers);
    EXPECT_EQ(reply.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, r.body);
    EXPECT_EQ(reply.value("Content-Encoding"), r.encoding);
    // The Content-Type of the application/gzip row is not checked.
    if (std::strcmp(r.type, "application/gzip") != 0) {
      EXPECT_EQ(reply.value("Content-Type"), r.type);
    }
    // With min_gz on, Vary is sent even when the plain file itself is served.
    EXPECT_EQ(reply.value("Vary"), "Accept-Encoding, Accept");
    // The tag is the served file's own: a variant's is not the plain file's.
    for (const file& f : r.files) {
      if (f.bytes == r.body) {
        EXPECT_EQ(reply.value("ETag"), tag_of(folder.substr(1) + "/" + f.name));
      }
    }
    // Checks that tag and coding set for one answer do not carry over to the next use of the slot.
    EXPECT_EQ(task->response.etag.size, 0u) << "the tag does not stick to the slot";
    EXPECT_EQ(task->response.encoding_br + task->response.encoding_gzip, 0)
        << "Content-Encoding does not stick to the slot";
  }

  // With min_gz off, a newer br variant is ignored and the plain file is sent.
  effective.min_gz = false;
  make("off/app.js", "plain", 1000);
  make("off/app.js.br", "BR", 2000);
  z_reply off = get("/off/app.js", both);
  EXPECT_EQ(off.body, "plain") << "variants only with min_gz";
}

// The server's own files (config/own_files.h) are answered as a blocked
// file is, 404, and where the server picks among files (index files,
// variants) it passes over them.
TEST_F(Transfer, TheServersOwnFilesAreNotFound) {
  // own is the single file recorded as the server's own for the row; body is null when the row
  // checks only that the key bytes are not leaked.
  struct row {
    const char* label;
    std::vector<std::pair<const char*, const char*>> files;  // name, bytes ("->name": a link to it)
    const char* own;
    const char* target;
    const char* headers;
    const char* status;
    const char* body;
  };
  const char* both = "Accept-Encoding: gzip, br\r\nAccept: image/webp\r\n";
  const char* not_found = "HTTP/1.1 404 Not Found";
  // The own file and any link to it are 404, while a link to an ordinary file is served. Where the
  // server picks among files, an own index.htm, .br, .min. or .webp file is passed over for the
  // next choice.
  const std::vector<row> rows = {
      {"the file", {{"key.pem", "KEY"}}, "key.pem", "/key.pem", "", not_found, nullptr},
      {"a symbolic link to it", {{"key.pem", "KEY"}, {"link.pem", "->key.pem"}}, "key.pem", "/link.pem", "",
       not_found, nullptr},
      {"a link to an ordinary file", {{"key.pem", "KEY"}, {"page.txt", "page"}, {"link.txt", "->page.txt"}},
       "key.pem", "/link.txt", "", "HTTP/1.1 200 OK", "page"},
      {"index.htm passed over", {{"index.htm", "HTM"}, {"index.html", "HTML"}}, "index.htm", "/", "",
       "HTTP/1.1 200 OK", "HTML"},
      {".br passed over", {{"app.js", "plain"}, {"app.js.br", "BR"}, {"app.js.gz", "GZ"}}, "app.js.br", "/app.js",
       both, "HTTP/1.1 200 OK", "GZ"},
      {"minified passed over", {{"site.css", "plain"}, {"site.min.css", "MIN"}}, "site.min.css", "/site.css", both,
       "HTTP/1.1 200 OK", "plain"},
      {"webp passed over", {{"photo.png", "PNG"}, {"photo.png.webp", "WEBP"}}, "photo.png.webp", "/photo.png", both,
       "HTTP/1.1 200 OK", "PNG"},
  };
  effective.min_gz = true;
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string folder = "row" + std::to_string(index++);
    for (const auto& [name, bytes] : r.files) {
      std::string path = root + "/" + folder + "/" + name;
      // A name whose content starts with "->" becomes a symbolic link to the name that follows,
      // relative to the row's folder.
      if (bytes[0] == '-' && bytes[1] == '>') {
        ASSERT_EQ(::symlink(bytes + 2, path.c_str()), 0) << path;
      } else {
        make(folder + "/" + name, bytes);
      }
    }
    z_own_files_t own;
    // The own file is recorded by its full path, then published so send_file sees the set.
    ASSERT_TRUE(add_own_path(own, u16(root + "/" + folder + "/" + r.own).c_str()));
    publish_own_files(own);
    z_reply reply = get("/" + folder + r.target, r.headers);
    EXPECT_EQ(reply.status(), r.status);
    if (r.body != nullptr) {
      EXPECT_EQ(reply.body, r.body);
    } else {
      EXPECT_EQ(reply.body.find("KEY"), std::string::npos);
      EXPECT_TRUE(reply.has_header("Connection: keep-alive")) << "answered as any missing file";
    }
  }
  // Publishes an empty set so later tests have no own files.
  publish_own_files(z_own_files_t{});
}

// Runs body on a thread of its own that holds no capability: root then reads
// only what the modes let it, as the server's threads do once lowered.
// False when the capabilities could not be dropped.
template <typename Body>
bool without_capabilities(Body body) {
  // dropped is written on the thread and read after join, which orders the write before the read.
  bool dropped = false;
  std::thread thread([&] {
    dropped = os::drop_all_capabilities() == 0;
    if (dropped) body();
  });
  thread.join();
  return dropped;
}

// What is there but may not be opened is refused (403); what is missing,
// a dot name, or one of the server's own files is not found (404), even
// when it may not be opened either; a variant never stands in for a file
// that is withheld, and a withheld variant leaves the file itself.
TEST_F(Transfer, FilesThatMayNotBeOpenedAreForbidden) {
  // locked files are made mode 000 only after a first request has already been served.
  struct row {
    const char* label;
    std::vector<std::pair<const char*, const char*>> files;  // name, bytes
    std::vector<const char*> locked;  // made mode 000 after the first request
    const char* target;
    const char* status;
    const char* body;  // checked for 200
    const char* own = nullptr;  // recorded as one of the server's own files
  };
  const char* ok = "HTTP/1.1 200 OK";
  const char* forbidden = "HTTP/1.1 403 Forbidden";
  const char* not_found = "HTTP/1.1 404 Not Found";
  // An unreadable file or a folder that may not be searched gives 403, even for a missing name
  // inside that folder. Missing names, names below a file, dot files and own files give 404 even
  // when locked. An unreadable variant falls back to the next choice, but an unreadable plain file
  // is 403 even with a readable variant.
  const std::vector<row> rows = {
      {"unreadable file", {{"f.txt", "F"}}, {"f.txt"}, "/f.txt", forbidden, nullptr},
      {"missing file", {{"f.txt", "F"}}, {}, "/g.txt", not_found, nullptr},
      {"below a file", {{"f.txt", "F"}}, {}, "/f.txt/x", not_found, nullptr},
      {"folder that may not be searched", {{"d/f.txt", "F"}}, {"d"}, "/d/f.txt", forbidden, nullptr},
      {"missing file in such a folder", {{"d/f.txt", "F"}}, {"d"}, "/d/none.txt", forbidden, nullptr},
      {"that folder itself", {{"d/f.txt", "F"}}, {"d"}, "/d/", forbidden, nullptr},
      {"unreadable index.htm", {{"i/index.htm", "HTM"}, {"i/index.html", "HTML"}}, {"i/index.htm"}, "/i/",
       forbidden, nullptr},
      {"unreadable .br falls back to .gz", {{"app.js", "plain"}, {"app.js.br", "BR"}, {"app.js.gz", "GZ"}},
       {"app.js.br"}, "/app.js", ok, "GZ"},
      {"unreadable .min. falls back to the file", {{"site.css", "plain"}, {"site.min.css", "MIN"}},
       {"site.min.css"}, "/site.css", ok, "plain"},
      {"unreadable file with a variant", {{"app.js", "plain"}, {"app.js.gz", "GZ"}}, {"app.js"}, "/app.js",
       forbidden, nullptr},
      {"unreadable dot file", {{".secret", "S"}}, {".secret"}, "/.secret", not_found, nullptr},
      {"unreadable own file", {{"key.pem", "KEY"}}, {"key.pem"}, "/key.pem", not_found, nullptr, "key.pem"},
  };
  // A mode 000 probe: if it still opens without capabilities, locking files cannot cause a 403 and
  // the test is skipped.
  std::string probe = root + "/probe";
  make("probe", "x");
  ::chmod(probe.c_str(), 0);
  bool readable = true;
  auto probe_open = [&] {
    int fd = ::open(probe.c_str(), O_RDONLY);
    readable = fd >= 0;
    if (fd >= 0) ::close(fd);
  };
  if (!without_capabilities(probe_open) || readable)
    GTEST_SKIP() << "this account reads a file of mode 000 even without capabilities";
  effective.min_gz = true;
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string folder = "row" + std::to_string(index++);
    for (const auto& [name, bytes] : r.files) make(folder + "/" + name, bytes);
    z_own_files_t own;
    if (r.own != nullptr) {
      ASSERT_TRUE(add_own_path(own, u16(root + "/" + folder + "/" + r.own).c_str()));
    }
    publish_own_files(own);
    const std::string headers = "Accept-Encoding: gzip, br\r\n";
    // Served once first, so that a kept descriptor has to notice the change.
    without_capabilities([&] { get("/" + folder + r.target, headers); });
    // Locking happens on the main thread, which keeps its capabilities.
    for (const char* name : r.locked) ::chmod((root + "/" + folder + "/" + name).c_str(), 0);
    z_reply reply;
    // Fails the test if capabilities could not be dropped for this request.
    ASSERT_TRUE(without_capabilities([&] { reply = get("/" + folder + r.target, headers); }));
    EXPECT_EQ(reply.status(), r.status);
    if (r.body != nullptr) {
      EXPECT_EQ(reply.body, r.body);
    }
    // Compares pointers, which holds because each row takes its status from these same variables.
    if (r.status == forbidden) {
      EXPECT_TRUE(reply.has_header("Connection: keep-alive")) << "a 403 keeps the connection";
      EXPECT_EQ(task->request.keep_alive, 1);
    }
    // Modes are restored so the row's files can be removed in TearDown.
    for (const char* name : r.locked) ::chmod((root + "/" + folder + "/" + name).c_str(), 0755);
  }
  publish_own_files(z_own_files_t{});
}

TEST_F(Transfer, VaryOnConditionalAndPartialAnswers) {
  effective.min_gz = true;
  make("v.txt", pattern(0, 100), 1638924875);
  // With min_gz on, Vary is sent on a 206 and on a 304 too.
  EXPECT_EQ(get("/v.txt", "Range: bytes=0-9\r\n").value("Vary"), "Accept-Encoding, Accept");
  z_reply cached = get("/v.txt", "If-Modified-Since: Wed, 08 Dec 2021 00:54:35 GMT\r\n");
  EXPECT_EQ(cached.status(), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(cached.value("Vary"), "Accept-Encoding, Accept");
}

// A body that fits one half behind its header leaves with it in one send;
// a larger one streams from its file: either way the bytes are the file's,
// whole or ranged, on both sides of the boundary.
TEST_F(Transfer, BodiesOnBothSidesOfOneHalf) {
  // The room one half leaves for a body behind its header; a body of at most this many bytes goes
  // out with the header in one send.
  const uint64_t room = half_size - chunk_alignment;
  struct row {
    const char* label;
    uint64_t size;
    uint64_t first;  // of the range; ~0: no range
    uint64_t last;
  };
  // Sizes one byte under, at and one over that room, then 9 MiB (9437184 bytes) whole and with
  // ranges inside one half, across many halves and to the end.
  const row rows[] = {
      {"one byte under a half's room", room - 1, ~0ull, 0},
      {"a half's room", room, ~0ull, 0},
      {"one byte over", room + 1, ~0ull, 0},
      {"9 MiB", 9437184, ~0ull, 0},
      {"a range inside one half", 9437184, 5000000, 5100000},
      {"a range across many halves", 9437184, 70000, 3000000},
      {"a range to the end", 9437184, 9000000, ~0ull},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    make("big.bin", pattern(0, r.size));
    std::string extra;
    if (r.first != ~0ull) {
      // A last of ~0 leaves the range open-ended, e.g. "bytes=9000000-".
      extra = "Range: bytes=" + std::to_string(r.first) + "-" + (r.last == ~0ull ? "" : std::to_string(r.last)) + "\r\n";
    }
    z_reply reply = get("/big.bin", extra);
    EXPECT_TRUE(reply.result);
    uint64_t first = r.first == ~0ull ? 0 : r.first;
    // No range means the whole file; an open end runs to size - 1: for the last row, 9000000 to
    // 9437183 gives Content-Length 437184.
    uint64_t last = r.first == ~0ull || r.last == ~0ull ? r.size - 1 : r.last;
    EXPECT_EQ(reply.value("Content-Length"), std::to_string(last - first + 1));
    EXPECT_TRUE(reply.body == pattern(first, last - first + 1)) << "bytes " << first << "-" << last;
  }
}

TEST_F(Transfer, OddModificationTimes) {
  struct row {
    const char* label;
    int64_t mtime;
  };
  // Times at zero and before it, given as negative Unix seconds.
  const row rows[] = {
      {"the Unix epoch", 0},
      {"before 1970", -1000000000},
      {"before 1601", -12000000000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    make("old.txt", pattern(0, 50), r.mtime);
    z_reply reply = get("/old.txt");
    EXPECT_EQ(reply.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, pattern(0, 50));
    std::string stamp = reply.value("Last-Modified");
    EXPECT_NE(stamp, "");
    // The Last-Modified printed for such a time must read back as the same time, so sending it
    // again gives 304.
    EXPECT_EQ(get("/old.txt", "If-Modified-Since: " + stamp + "\r\n").status(), "HTTP/1.1 304 Not Modified");
  }
}

}  // namespace
}  // namespace qm
