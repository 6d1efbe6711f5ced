// The access log: escaping and the combined line; a running server's log
// file (every answered or refused request one well-formed line, the file
// followed after a rename and a reload, many clients at once); and the
// opener, which opens the log again after the rights have been lowered.
#include "core/access_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/engine.h"
#include "os/log_file.h"
#include "os/privileges.h"
#include "os/thread.h"
#include "os/time.h"
#include "platform/service.h"
#include "tests/support/client.h"
#include "tests/support/server.h"

namespace qm {
namespace {

// Sizes the buffer eight bytes past room and fills it with '#', so any write beyond room shows up
// as a changed '#'. Only the n bytes access_escape reports are returned. For example, with room 6
// the buffer holds 14 bytes, and bytes 6 to 13 must still read "########".
std::string escaped(const std::string& text, uint32_t room, int64_t space_at = -1) {
  std::string out(room + 8, '#');
  uint32_t n = access_escape(out.data(), room, text.data(), text.size(), space_at);
  EXPECT_LE(n, room);
  EXPECT_EQ(out.substr(room), std::string(8, '#')) << "nothing written past room";
  return out.substr(0, n);
}

// Cut rows, traced from the wanted values: "abcdefg" is seven bytes in room 6, so three bytes plus
// the three-byte "..." fill it exactly. In room 8, "ab" followed by the four-byte \x22 and then
// "..." would need 9 bytes, so the whole escape is dropped and "ab..." (5 bytes) is kept.
TEST(AccessEscape, BytesThatCouldForgeAFieldOrALineAreHex) {
  struct row {
    const char* label;
    std::string text;
    uint32_t room;
    std::string want;
  };
  const row rows[] = {
      {"plain text stays", "GET /a.txt?x=1 HTTP/1.1", 1024, "GET /a.txt?x=1 HTTP/1.1"},
      {"a quote", "say \"hi\"", 64, "say \\x22hi\\x22"},
      {"a backslash", "a\\b", 64, "a\\x5Cb"},
      {"CR and LF cannot end the line", "a\r\nb", 64, "a\\x0D\\x0Ab"},
      {"tab, escape, DEL", "\t\x1b\x7f", 64, "\\x09\\x1B\\x7F"},
      {"NUL", std::string("a\0b", 3), 64, "a\\x00b"},
      {"UTF-8 bytes", "caf\xc3\xa9 \xe2\x82\xac", 64, "caf\\xC3\\xA9 \\xE2\\x82\\xAC"},
      {"a Latin-1 byte", "caf\xe9", 64, "caf\\xE9"},
      {"all of it fits exactly", "abcdef", 6, "abcdef"},
      {"one byte over: cut with the mark", "abcdefg", 6, "abc..."},
      {"an escape is never split by the cut", "ab\"cdefgh", 8, "ab..."},
      {"an escape that fits exactly", "ab\"", 6, "ab\\x22"},
      {"empty", "", 16, ""},
  };
  // SCOPED_TRACE puts the row's label on any failure inside the loop, so a failing row is named.
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(escaped(r.text, r.room), r.want);
  }
}

TEST(AccessEscape, OnlyTheMethodsCutIsASpace) {
  // The parser ends a method it has read with a NUL; any other NUL is the client's.
  std::string line("GET\0/a\0b HTTP/1.1", 17);
  // With space_at 3, only the NUL at index 3 becomes a space; the NUL at index 6 is still written
  // as \x00.
  EXPECT_EQ(escaped(line, 64, 3), "GET /a\\x00b HTTP/1.1");
  // Without space_at (default -1), no position is special, so both NULs are escaped.
  EXPECT_EQ(escaped(line, 64), "GET\\x00/a\\x00b HTTP/1.1");
}

TEST(AccessTime, UtcSecondsAsTheCombinedFormatWritesThem) {
  const std::pair<int64_t, const char*> rows[] = {
      {0, "01/Jan/1970:00:00:00 +0000"},
      {971186136, "10/Oct/2000:13:55:36 +0000"},
      {951782400, "29/Feb/2000:00:00:00 +0000"},
      {4102444799, "31/Dec/2099:23:59:59 +0000"},
  };
  // Every date in the table formats to 26 characters, "dd/Mon/yyyy:hh:mm:ss +0000"; only those 26
  // bytes are compared.
  for (const auto& [seconds, want] : rows) {
    SCOPED_TRACE(want);
    char out[32] = {};
    EXPECT_EQ(access_time(out, sizeof out, seconds), 26u);
    EXPECT_EQ(std::string(out, 26), want);
  }
  // 25 bytes is one short of the 26 the text needs, so the call must return 0.
  char small[25];
  EXPECT_EQ(access_time(small, sizeof small, 0), 0u) << "no room, nothing written";
}

// Copies at most room - 1 bytes and writes no terminator. A text as long as room loses its last
// byte. The byte left over stays as the caller's zeroed note left it.
uint32_t copy_text(char* out, uint32_t room, const std::string& text) {
  uint32_t n = text.size() < room ? static_cast<uint32_t>(text.size()) : room - 1;
  std::memcpy(out, text.data(), n);
  return n;
}

// Fills a note the way the tests expect the server to: the peer is copied raw, while request,
// referer and agent are escaped into their own rooms. Each returned size is narrowed to uint16_t.
z_access_note note_of(const std::string& peer, const std::string& request, const std::string& referer,
                      const std::string& agent, uint16_t status) {
  z_access_note note{};
  note.peer_size = static_cast<uint16_t>(copy_text(note.peer, sizeof note.peer, peer));
  note.request_size = static_cast<uint16_t>(access_escape(note.request, access_request_room, request.data(), request.size()));
  note.referer_size = static_cast<uint16_t>(access_escape(note.referer, access_header_room, referer.data(), referer.size()));
  note.agent_size = static_cast<uint16_t>(access_escape(note.agent, access_header_room, agent.data(), agent.size()));
  note.status = status;
  return note;
}

// Uses a fixed time string of 26 bytes, so the expected lines can be written out in full. If
// access_format returns 0, the result is an empty string.
std::string line_of(const z_access_note& note, uint64_t body) {
  std::string out(access_line_max, '\0');
  const char time[] = "13/Dec/2026:06:19:19 +0000";
  uint32_t n = access_format(out.data(), access_line_max, note, time, 26, body);
  return out.substr(0, n);
}

// One combined line: peer, time, request, status, bytes, referer, agent.
const std::regex combined_line(
    R"re(^([0-9a-f.:]+|-) - - \[(\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d \+0000)\] )re"
    R"re("((?:[ !#-\[\]-~]|\\x[0-9A-F]{2})*)" (\d{3}) (\d+) "((?:[ !#-\[\]-~]|\\x[0-9A-F]{2})*)" )re"
    R"re("((?:[ !#-\[\]-~]|\\x[0-9A-F]{2})*)"$)re");

// Empty referer, agent and peer fields are all written as "-". In the forged row, the quote and LF
// in the referer are escaped, so the only newline left is the one that ends the line.
TEST(AccessLine, TheCombinedFormat) {
  struct row {
    const char* label;
    z_access_note note;
    uint64_t body;
    std::string want;
  };
  const row rows[] = {
      {"IPv4, no referer", note_of("192.0.2.7", "GET /a.txt HTTP/1.1", "", "curl/8.5.0", 200), 1234,
       "192.0.2.7 - - [13/Dec/2026:06:19:19 +0000] \"GET /a.txt HTTP/1.1\" 200 1234 \"-\" \"curl/8.5.0\"\n"},
      {"IPv6 and a referer", note_of("2001:db8::7", "HEAD / HTTP/1.1", "https://example.com/", "", 304), 0,
       "2001:db8::7 - - [13/Dec/2026:06:19:19 +0000] \"HEAD / HTTP/1.1\" 304 0 \"https://example.com/\" \"-\"\n"},
      {"no address known", note_of("", "x", "", "", 400), 11,
       "- - - [13/Dec/2026:06:19:19 +0000] \"x\" 400 11 \"-\" \"-\"\n"},
      {"the largest byte count", note_of("::1", "GET / HTTP/1.1", "", "", 206), 18446744073709551615ull,
       "::1 - - [13/Dec/2026:06:19:19 +0000] \"GET / HTTP/1.1\" 206 18446744073709551615 \"-\" \"-\"\n"},
      {"a forged line stays inside its field",
       note_of("::1", "GET / HTTP/1.1", "x\" 200 5 \"-\" \"-\"\n1.2.3.4 - - [", "", 200), 5,
       "::1 - - [13/Dec/2026:06:19:19 +0000] \"GET / HTTP/1.1\" 200 5 "
       "\"x\\x22 200 5 \\x22-\\x22 \\x22-\\x22\\x0A1.2.3.4 - - [\" \"-\"\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string line = line_of(r.note, r.body);
    EXPECT_EQ(line, r.want);
    // The final '\n' is cut off before matching, because combined_line ends at the agent's closing
    // quote.
    EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - 1), combined_line));
  }
}

TEST(AccessLine, TheLongestFieldsStillMakeOneWellFormedLine) {
  // Each quote escapes to the four bytes \x22, so every field far overruns its room.
  const std::string worst(5000, '"');  // every byte escaped: four times its size
  z_access_note note = note_of("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", worst, worst, worst, 200);
  // The request is filled to room - 1 with whole four-byte escapes and then the "..." mark.
  EXPECT_EQ(note.request_size, access_request_room - 1) << "whole escapes, then the mark";
  std::string line = line_of(note, 18446744073709551615ull);
  ASSERT_FALSE(line.empty());
  EXPECT_LE(line.size(), access_line_max);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - 1), combined_line));
  // The cut shows in the request field as a last whole \x22, then the mark, then the closing quote
  // and the status.
  EXPECT_NE(line.find("\\x22...\" 200 "), std::string::npos) << line.substr(0, 80);
  // The room is one byte less than access_line_max, and access_format returns 0 even though time
  // and body are empty. The full maximum room is needed before anything is written.
  char small[access_line_max - 1];
  EXPECT_EQ(access_format(small, sizeof small, note, "", 0, 0), 0u) << "short room writes nothing";
}

// ------------------------------------------------------- a running server

std::string read_file(const std::string& path) {
  // A file that does not exist reads as an empty string, which lines_of turns into no lines.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// getline also returns a last piece that has no '\n' after it, so an unfinished line still counts
// here. The busy test checks the file's last byte separately for that reason.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Polls every 10 ms for ms / 10 rounds, then checks one last time. For example, 10000 ms gives
// 1000 polls. The caller gets the final result of done().
bool wait_until(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    os::sleep_ms(10);
  }
  return done();
}

// Sends bytes on a connection of its own and reads until the server closes.
std::string exchange(uint16_t port, const std::string& bytes) {
  // An empty reply stands for a failed connect or send as well as for a silent server; the caller
  // treats any empty reply as a failure.
  test::client c;
  if (!c.connect_to(port) || !c.send_all(bytes)) return "";
  return c.read_until_close();
}

struct logged_server {
  std::string folder;
  std::string log;
  test::server server;
  std::u16string program;

  // Builds a site with a 5-byte a.txt and a 1 MiB big.bin, and a qm.ini whose log path is
  // relative. The test reads the log at folder/logs/access.log.
  explicit logged_server(const char* tag) {
    folder = test::temp_folder(tag);
    test::run("mkdir -p '" + folder + "/www' '" + folder + "/logs'");
    write_file(folder + "/www/a.txt", "hello");
    write_file(folder + "/www/big.bin", std::string(1 << 20, 'b'));
    write_file(folder + "/qm.ini", "root=" + folder + "/www\r\naccess_log=logs/access.log\r\n");
    log = folder + "/logs/access.log";
    // Each byte of the folder path becomes one char16_t, which gives the right UTF-16 text only
    // for ASCII paths.
    program = std::u16string(folder.begin(), folder.end()) + u"/qm";
    // The override keeps a pointer into program, so this object must outlive start().
    config_executable_override = program.c_str();
  }
  bool start() {
    bool started = server.start();
    // The override is cleared whether or not the server started, so later tests do not see it.
    config_executable_override = nullptr;
    return started;
  }
  // The log's lines once it holds count of them (the sweep writes them
  // within about a second).
  std::vector<std::string> lines(const std::string& path, size_t count) {
    // The wait's result is ignored: after 10 s, whatever lines exist are returned, and the
    // caller's count check reports any that are missing.
    wait_until([&] { return lines_of(read_file(path)).size() >= count; }, 10000);
    return lines_of(read_file(path));
  }
  // Renames the log and has the server reload; true once it has opened the
  // file again.
  bool rotate(const std::string& to) {
    if (std::rename(log.c_str(), to.c_str()) != 0) return false;
    os::event_set(z_service.reload_event);
    // Success means the log path exists again, that is, the server has created the file anew after
    // the reload event.
    return wait_until([&] { return ::access(log.c_str(), F_OK) == 0; }, 10000);
  }
};

struct logged_request {
  const char* label;
  std::string bytes;
  std::string request;  // the request field as logged
  std::string status;
  // Rows that leave body empty (the 404, 400 and 505 replies) skip the byte-count check. Their
  // logged count is still compared, using the count measured from the reply.
  std::string body;  // "" when any count will do
  std::string referer;
  std::string agent;
};

TEST(AccessLogServer, EachRequestOneLineAndTheFileFollowedAfterARename) {
  logged_server s("access");
  ASSERT_TRUE(s.start());
  const std::string long_agent(3000, 'A');
  const std::vector<logged_request> rows = {
      {"a file, agent and referer as sent", "GET /a.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0 (X11) \"Q\"\r\n"
       "Referer: http://ex.com/a\\b\r\nConnection: close\r\n\r\n",
       "GET /a.txt HTTP/1.1", "200", "5", "http://ex.com/a\\x5Cb", "Mozilla/5.0 (X11) \\x22Q\\x22"},
      {"HEAD sends no body", "HEAD /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HEAD /a.txt HTTP/1.1",
       "200", "0", "-", "-"},
      {"a range", "GET /a.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=1-2\r\nConnection: close\r\n\r\n",
       "GET /a.txt HTTP/1.1", "206", "2", "-", "-"},
      {"missing", "GET /nothing?q=%22 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "GET /nothing?q=%22 HTTP/1.1", "404", "", "-", "-"},
      {"a streamed file: the bytes sent", "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "GET /big.bin HTTP/1.1", "200", "1048576", "-", "-"},
      {"a raw Latin-1 byte", "GET /caf\xe9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "GET /caf\\xE9 HTTP/1.1", "400", "", "-", "-"},
      {"an unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", "BREW /pot HTTP/1.1", "400", "", "-", "-"},
      {"another major version", "GET /a.txt HTTP/2.0\r\nHost: x\r\n\r\n", "GET /a.txt HTTP/2.0", "505", "", "-", "-"},
      {"a control byte in the agent", "GET /a.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: a\x01z\r\nConnection: close\r\n\r\n",
       "GET /a.txt HTTP/1.1", "200", "5", "-", "a\\x01z"},
      {"a long agent is cut", "GET /a.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: " + long_agent + "\r\nConnection: close\r\n\r\n",
       "GET /a.txt HTTP/1.1", "200", "5", "-", std::string(access_header_room - 3, 'A') + "..."},
      {"a request without version", "GET /a.txt\r\n", "GET /a.txt", "200", "5", "-", "-"},
  };
  // Lines leave each slot's buffer in its own time: each row's line is
  // looked for among them all.
  std::multiset<std::string> want;
  for (const logged_request& r : rows) {
    std::string reply = exchange(s.server.port(), r.bytes);
    ASSERT_FALSE(reply.empty()) << r.label;
    const bool head = r.bytes.rfind("HEAD ", 0) == 0;
    const size_t end = reply.find("\r\n\r\n");
    // The body is whatever follows the blank line; HEAD counts as 0. A reply with no header end
    // counts whole. For example, "GET /a.txt\r\n" gets back just "hello", which is 5 bytes.
    const size_t body = head ? 0 : end == std::string::npos ? reply.size() : reply.size() - end - 4;
    if (!r.body.empty()) {
      EXPECT_EQ(std::to_string(body), r.body) << r.label;
    }
    // The key joins peer, request, status, bytes, referer and agent with '|', in the order of the
    // regex groups compared below.
    want.insert("127.0.0.1|" + r.request + "|" + r.status + "|" + std::to_string(body) + "|" + r.referer + "|" +
                r.agent);
  }
  std::vector<std::string> lines = s.lines(s.log, rows.size());
  ASSERT_EQ(lines.size(), rows.size()) << read_file(s.log);
  std::multiset<std::string> got;
  for (const std::string& line : lines) {
    std::smatch m;
    // Groups: 1 is the peer, 3 the request, 4 the status, 5 the bytes, 6 the referer and 7 the
    // agent. Group 2, the time, is left out because it varies.
    ASSERT_TRUE(std::regex_match(line, m, combined_line)) << line;
    got.insert(m[1].str() + "|" + m[3].str() + "|" + m[4].str() + "|" + m[5].str() + "|" + m[6].str() + "|" +
               m[7].str());
  }
  EXPECT_EQ(got, want);

  // logrotate's way: rename, then reload; the new file takes the next lines.
  // A line finished while the reload switches files may still go to the
  // renamed one: requests go on until one shows in the new file.
  const std::string rotated = s.log + ".1";
  ASSERT_TRUE(s.rotate(rotated));
  const std::string after = "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  size_t after_sent = 0;
  // Sends at most eight /after requests. Each waits up to 2 s for a line to appear in the new
  // file, and the loop stops once one does.
  for (int i = 0; i < 8 && lines_of(read_file(s.log)).empty(); ++i) {
    exchange(s.server.port(), after);
    ++after_sent;
    wait_until([&] { return !lines_of(read_file(s.log)).empty(); }, 2000);
  }
  s.server.stop();
  std::vector<std::string> renamed = lines_of(read_file(rotated));
  std::vector<std::string> fresh = lines_of(read_file(s.log));
  ASSERT_FALSE(fresh.empty()) << "no line reached the new file";
  // Lines across the two files must equal the requests sent: none lost and none written twice.
  EXPECT_EQ(renamed.size() + fresh.size(), rows.size() + after_sent);
  // Every line in the new file must come from an /after request, which answers 404.
  for (const std::string& line : fresh) EXPECT_NE(line.find("\"GET /after HTTP/1.1\" 404 "), std::string::npos) << line;
  EXPECT_GE(renamed.size(), rows.size()) << "the renamed file keeps its lines";
}

// Many clients at once, keep-alive, lines of many lengths, while the log is
// rotated twice: every request has exactly one whole line, in one file.
TEST(AccessLogServer, ManyClientsAtOnceLeaveOnlyWholeLines) {
  logged_server s("access-busy");
  ASSERT_TRUE(s.start());
  // 64 clients times 60 keep-alive requests makes 3840 lines in all.
  constexpr int clients = 64;
  constexpr int requests = 60;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      test::client c;
      if (!c.connect_to(s.server.port())) return;
      for (int i = 0; i < requests; ++i) {
        // Targets of many lengths, so lines end anywhere in a buffer.
        std::string target = "/a.txt?c" + std::to_string(t) + "r" + std::to_string(i) + "&" +
                             std::string(static_cast<size_t>((t * 37 + i * 101) % 700), 'p');
        // A failed send or an empty reply ends this client early; the count check after the join
        // then fails.
        if (!c.send_all("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n") || c.read_response().empty()) return;
        ++answered;
      }
    });
  }
  // The first rotation comes after more than 1280 answers, and the second after more than 2560.
  // The wait results are ignored, so a slow server is rotated anyway.
  wait_until([&] { return answered.load() > clients * requests / 3; }, 60000);
  ASSERT_TRUE(s.rotate(s.log + ".1"));
  wait_until([&] { return answered.load() > clients * requests * 2 / 3; }, 60000);
  ASSERT_TRUE(s.rotate(s.log + ".2"));
  for (std::thread& t : threads) t.join();
  s.server.stop();

  ASSERT_EQ(answered.load(), clients * requests);
  std::set<std::string> seen;
  size_t lines = 0;
  for (const char* suffix : {".1", ".2", ""}) {
    std::string text = read_file(s.log + suffix);
    // Each file must be empty or end in '\n', so no half-written line is left at the end of any of
    // the three files.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << suffix;
    for (const std::string& line : lines_of(text)) {
      ++lines;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, combined_line)) << line.substr(0, 200);
      EXPECT_EQ(m[4], "200");
      std::string request = m[3];
      // The part before '&', such as "GET /a.txt?c1r2", is unique per request, so a second insert
      // of the same tag means a duplicated line.
      std::string tag = request.substr(0, request.find('&'));
      EXPECT_TRUE(seen.insert(tag).second) << "twice: " << tag;
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>(clients * requests));
}

// ------------------------------------------------------------ the opener

// In a child process that lowers itself as the server does (as root: the
// account nobody; every capability, no-new-privileges, Landlock): the log
// cannot be opened for writing any more, but the opener started before
// still hands out a fresh descriptor of it, also after a rename.
TEST(AccessLogOpener, OpensTheLogAgainAfterTheRightsAreLowered) {
  std::string folder = test::temp_folder("opener");
  const std::string log = folder + "/access.log";
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The opener is started before any right is dropped; every later opener_open depends on it.
    os::z_opener opener;
    if (os::opener_start(opener, log.c_str()) != 0) ::_exit(10);
    // Failing to drop the bounding capabilities is fatal only when running as root.
    if (os::drop_bounding_capabilities() != 0 && os::running_as_root()) ::_exit(11);
    if (os::running_as_root() && os::drop_to_account() != 0) ::_exit(12);
    os::drop_all_capabilities();
    os::set_no_new_privileges();
    // The child exits with 0 or 1 depending on whether Landlock was applied. Each earlier _exit
    // code from 10 to 16 names the step that failed.
    const bool landlock = os::deny_file_writes() == os::landlock_result::applied;
    uint32_t error = 0;
    int direct = os::log_open(log.c_str(), error);
    // Once Landlock is applied, opening the log directly must fail; if it opens, the child exits
    // with 13.
    if (landlock && direct >= 0) ::_exit(13);
    int first = os::opener_open(opener, 5000, error);
    if (first < 0 || os::log_write(first, "first\n", 6) != 0) ::_exit(14);
    char byte = 'r';
    // Tells the parent that "first" has been written, then blocks until the parent has renamed the
    // file.
    if (::write(to_parent[1], &byte, 1) != 1 || ::read(to_child[0], &byte, 1) != 1) ::_exit(15);
    // This second descriptor must point at a newly made file at the old path, not at the renamed
    // one.
    int second = os::opener_open(opener, 5000, error);
    if (second < 0 || os::log_write(second, "second\n", 7) != 0) ::_exit(16);
    os::opener_stop(opener);
    ::_exit(landlock ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  // The rename happens between the child's two opener_open calls, so "first" stays in .1 and
  // "second" goes to a new file.
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_TRUE(code == 0 || code == 1) << "the child failed at step " << code;
  // Exit code 1 means Landlock did not apply, so the direct-open check was skipped. The test still
  // passes, with a printed note.
  if (code == 1) std::printf("note: Landlock not available; the lowering was partial\n");
  EXPECT_EQ(read_file(log + ".1"), "first\n");
  EXPECT_EQ(read_file(log), "second\n");
  // The parent closes all four pipe ends; the child's copies were released when it exited.
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

}  // namespace
}  // namespace qm
