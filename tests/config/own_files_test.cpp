// The set of the server's own files: what it holds, what it tells apart,
// and that a reader never sees a set half published.
#include "config/own_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.h"

namespace qm {
namespace {

std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

os::file_identity identity_of(const std::string& path) {
  os::file_identity identity;
  EXPECT_EQ(os::path_identity(widen(path).c_str(), identity), 0u) << path;
  return identity;
}

struct OwnFiles : ::testing::Test {
  std::string folder = test::temp_folder("own");
  std::string at(const std::string& name) const { return folder + "/" + name; }
  void TearDown() override {
    publish_own_files(z_own_files_t{});
    test::run("rm -rf '" + folder + "'");
  }
};

// A file is the server's own by what it is, not by the name that reaches it.
TEST_F(OwnFiles, TheFileCountsWhateverNameReachesIt) {
  write_file(at("key.pem"), "KEY");
  write_file(at("copy.pem"), "KEY");
  write_file(at("other.txt"), "other");
  ASSERT_EQ(::symlink(at("key.pem").c_str(), at("link.pem").c_str()), 0);
  ASSERT_EQ(::link(at("key.pem").c_str(), at("hard.pem").c_str()), 0);

  z_own_files_t own;
  ASSERT_TRUE(add_own_path(own, widen(at("link.pem")).c_str())) << "a link names the file it points to";
  publish_own_files(own);
  struct row {
    const char* label;
    const char* name;
    bool own;
  } rows[] = {{"the file itself", "key.pem", true},
              {"a symbolic link to it", "link.pem", true},
              {"a hard link to it", "hard.pem", true},
              {"a copy is another file", "copy.pem", false},
              {"an unrelated file", "other.txt", false},
              {"the folder", "", false}};
  for (const row& r : rows) {
    EXPECT_EQ(is_own_file(identity_of(at(r.name))), r.own) << r.label;
  }
}

TEST_F(OwnFiles, WhatCannotBeStatedIsLeftOutAndEachFileCountsOnce) {
  z_own_files_t own;
  EXPECT_FALSE(add_own_path(own, widen(at("missing.pem")).c_str()));
  EXPECT_FALSE(add_own_path(own, u""));
  EXPECT_FALSE(add_own_path(own, nullptr));
  EXPECT_EQ(own.count, 0u);

  std::vector<std::string> names;
  for (uint32_t i = 0; i <= own_file_capacity; ++i) {
    names.push_back(at("f" + std::to_string(i)));
    write_file(names.back(), "x");
  }
  EXPECT_TRUE(add_own_path(own, widen(names[0]).c_str()));
  EXPECT_TRUE(add_own_path(own, widen(names[0]).c_str()));
  EXPECT_EQ(own.count, 1u) << "a file named twice (the certificate and key in one file) counts once";
  for (const std::string& name : names) add_own_path(own, widen(name).c_str());
  EXPECT_EQ(own.count, own_file_capacity) << "a full set takes no more";
  publish_own_files(own);
  EXPECT_TRUE(is_own_file(identity_of(names[own_file_capacity - 1])));
  EXPECT_FALSE(is_own_file(identity_of(names[own_file_capacity])));

  publish_own_files(z_own_files_t{});
  EXPECT_FALSE(is_own_file(identity_of(names[0]))) << "the next set replaces the last";
}

// While sets are published one after another, a file in every set is always
// found and a file in none never is: no reader sees a set half written
// (such as a count of 0, or the files of one set beside the count of another).
TEST_F(OwnFiles, ReadersSeeWholeSetsWhileTheyArePublished) {
  std::vector<os::file_identity> files;
  for (int i = 0; i < 4; ++i) {
    write_file(at("f" + std::to_string(i)), "x");
    files.push_back(identity_of(at("f" + std::to_string(i))));
  }
  const os::file_identity& always = files[0];
  const os::file_identity& never = files[1];
  z_own_files_t first, second;
  add_own_file(first, always.device, always.inode);
  add_own_file(first, files[2].device, files[2].inode);
  add_own_file(second, files[3].device, files[3].inode);
  add_own_file(second, always.device, always.inode);

  publish_own_files(first);  // before the first reader looks
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        if (!is_own_file(always) || is_own_file(never)) ++wrong;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) publish_own_files(i % 2 == 0 ? first : second);
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qm
