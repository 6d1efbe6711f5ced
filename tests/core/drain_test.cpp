// What a stop lets finish, against the running server: idle connections
// close, a head in the middle comes in and is answered with "close", a
// parked stream is sent to its end, and the drain ends at its grace or at a
// second stop.
#include "core/drain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/config.h"
#include "core/engine.h"
#include "os/output.h"
#include "os/thread.h"
#include "platform/service.h"
#include "tests/support/client.h"
#include "tests/support/server.h"

namespace qm::test {
namespace {

constexpr uint64_t big_size = 48ull << 20;  // far more than the sockets hold

const std::string get_small = "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string get_big = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class Drain : public ::testing::Test {
 protected:
  // A server whose .ini sets stop_grace to grace, over a small and a big file.
  void start(uint32_t grace) {
    folder_ = temp_folder("drain");
    run("mkdir -p '" + folder_ + "/www' && printf 'hello\\n' > '" + folder_ + "/www/a.txt' && truncate -s " +
        std::to_string(big_size) + " '" + folder_ + "/www/big.bin'");
    std::ofstream(folder_ + "/qm.ini") << "root=" << folder_ << "/www\r\nstop_grace=" << grace << "\r\n";
    program_ = widen(folder_ + "/qm");
    config_executable_override = program_.c_str();
    ASSERT_TRUE(server_.start());
    config_executable_override = nullptr;
  }
  void TearDown() override {
    if (stopper_.joinable()) stopper_.join();
    server_.stop();
    draining = false;
    run("rm -rf '" + folder_ + "'");
  }
  // Stops the server on a thread of its own, its output (the drain's lines)
  // into a file; returns once the drain has begun or the stop is over.
  void stop_meanwhile() {
    out_path_ = folder_ + "/stop.txt";
    int fd = ::open(out_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    os::set_out_descriptor(fd);
    stopped_ = false;
    stopper_ = std::thread([this, fd] {
      server_.stop();
      os::set_out_descriptor(1);
      ::close(fd);
      stopped_ = true;
    });
    for (int i = 0; i < 5000 && !draining.load() && !stopped_; ++i) os::sleep_ms(1);
  }
  // The lines of the stop, once it is over.
  std::string stop_lines() {
    stopper_.join();
    return read_file(out_path_);
  }
  // A request for the big file whose answer is not read yet: its stream
  // waits parked for room.
  void start_big_download(client& c) {
    ASSERT_TRUE(c.connect_to(server_.port(), 10000));
    ASSERT_TRUE(c.send_all(get_big));
    os::sleep_ms(200);
  }

  server server_;
  std::string folder_;
  std::u16string program_;
  std::string out_path_;
  std::thread stopper_;
  std::atomic<bool> stopped_{false};
};

TEST_F(Drain, IdleConnectionsCloseWhileHeadsAndStreamsFinish) {
  start(30);
  client idle, head, big;
  ASSERT_TRUE(idle.connect_to(server_.port()));
  ASSERT_TRUE(idle.send_all(get_small));
  ASSERT_EQ(status_line(idle.read_response()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(head.connect_to(server_.port()));
  ASSERT_TRUE(head.send_all("GET /a.txt HTTP/1.1\r\nHost: x\r\n"));
  start_big_download(big);

  stop_meanwhile();
  ASSERT_TRUE(draining.load());
  char byte;
  EXPECT_EQ(idle.read_some(&byte, 1), 0) << "a kept-alive idle connection is closed without an answer";

  ASSERT_TRUE(head.send_all("\r\n"));
  std::string answer = head.read_response();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << "a head under way is finished";
  EXPECT_EQ(header_value(answer, "Connection"), "close");
  EXPECT_EQ(head.body(), "hello\n");
  EXPECT_EQ(head.read_some(&byte, 1), 0) << "and its connection closed after the answer";

  std::string streamed = big.read_response();
  EXPECT_EQ(status_line(streamed), "HTTP/1.1 200 OK");
  EXPECT_EQ(big.body().size(), big_size) << "a stream under way is sent to its end";
  EXPECT_EQ(big.read_some(&byte, 1), 0);

  std::string lines = stop_lines();
  EXPECT_NE(lines.find(":: draining "), std::string::npos) << lines;
  EXPECT_NE(lines.find(": 0 connections cut"), std::string::npos) << lines;
}

TEST_F(Drain, GraceOfZeroCutsAtOnce) {
  start(0);
  client big;
  start_big_download(big);
  stop_meanwhile();
  std::string lines = stop_lines();
  big.read_response();
  EXPECT_LT(big.body().size(), big_size) << "the stream is cut";
  EXPECT_EQ(lines.find("draining"), std::string::npos) << lines;
}

TEST_F(Drain, DrainEndsAtItsGraceOrASecondStop) {
  const struct {
    const char* label;
    uint32_t grace;
    bool second_stop;
    const char* line;
  } rows[] = {
      {"the grace passes", 1, false, "!! stop_grace of 1 s passed: 1 connections cut"},
      {"a second stop", 30, true, "!! stopped again after "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    start(row.grace);
    {
      client big;  // never reads its answer
      start_big_download(big);
      stop_meanwhile();
      ASSERT_TRUE(draining.load());
      if (row.second_stop) z_service.stop_requests.fetch_add(1);
      std::string lines = stop_lines();
      EXPECT_NE(lines.find(row.line), std::string::npos) << lines;
      EXPECT_NE(lines.find("1 connections cut"), std::string::npos) << lines;
    }
    TearDown();
  }
}

}  // namespace
}  // namespace qm::test
