/*
 * Tests the file layer that takes UTF-16 paths on a POSIX system: open, info, seek, read, write,
 * delete, folder enumeration in both file-system order and sorted order, publishing new files and
 * opening logs. Each TEST_F gets a fresh mkdtemp folder from temp_folder, which the fixture
 * removes with rm -rf at the end. Bytes that are not UTF-8 travel as raw byte units, so
 * utf8_to_utf16_keeping_bytes and utf16_to_utf8_keeping_bytes must give the same bytes back for a
 * name on disk. SortedEnumeration builds a few hundred names so that sorted enumeration can be
 * checked against compare_names for several buffer sizes.
 */
#include "os/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "os/error.h"
#include "os/memory.h"
#include "os/name_order.h"
#include "os/text.h"
#include "os/time.h"

namespace qm::os {
namespace {

// Widens each byte to one unit, so it is meant for ASCII paths.
std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Narrows each unit to a char, dropping any high bits; used only on names known to be ASCII.
std::string ascii(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

// A fresh temporary folder for each test, removed at its end.
struct temp_folder : ::testing::Test {
  std::string path;
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates the folder, which gives each test its own
    // folder.
    char name[] = "/tmp/qm_file_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    path = name;
  }
  // rm -rf removes files, subfolders and links alike; the path is single-quoted for the shell.
  void TearDown() override { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string at(const std::string& name) const { return path + "/" + name; }
  // Opening with "wb" creates the file or empties an existing one, so the file then holds exactly
  // these bytes.
  void write(const std::string& name, const std::string& bytes) const {
    FILE* f = std::fopen(at(name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

using File = temp_folder;

// A name on disk that is no UTF-8 is reached through its raw byte units,
// byte for byte, and a lone surrogate of any other kind names nothing.
TEST_F(File, NamesThatAreNoUtf8AreReachedByTheirBytes) {
  const std::string names[] = {"caf\xe9.txt", "\xc0\xae", "\xed\xa0\x80x", "a\xf4\x90\x80\x80", "\xff\xfe\x80",
                               "gr\xc3\xbc\xc3\x9f\xe9"};
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    write(name, name);
    // One unit per byte of the full path, plus the slash and the terminator.
    std::u16string units(name.size() + path.size() + 2, u'\0');
    bool raw = false;
    // raw comes back true when at least one byte had to be kept as a raw unit.
    uint64_t n = utf8_to_utf16_keeping_bytes(at(name).c_str(), units.data(), units.size(), &raw);
    ASSERT_GT(n, 0u);
    EXPECT_TRUE(raw);
    file_descriptor file;
    // The file's contents are its own name, so reading them back proves the raw units reached this
    // very file.
    ASSERT_EQ(file_open(file, units.c_str(), generic_read, open_existing, 0, nullptr), 0u);
    std::string bytes(name.size(), '\0');
    EXPECT_EQ(file_read(file, bytes.data(), bytes.size()), static_cast<int64_t>(name.size()));
    EXPECT_EQ(bytes, name);
    file_close(file);
  }
  file_identity identity;
  std::u16string high_alone = u16(path + "/x") + u"\xD800";
  // A lone high surrogate is refused with a nonzero error instead of naming some file.
  EXPECT_NE(path_identity(high_alone.c_str(), identity), 0u);
  std::u16string low_not_raw = u16(path + "/x") + u"\xDC10";
  EXPECT_NE(path_identity(low_not_raw.c_str(), identity), 0u);
  // One unit per byte is always room enough; one fewer is not.
  char16_t tight[4];
  // Three bytes need three units plus a terminator, which is exactly 4; four bytes would need 5,
  // so the call returns 0 and leaves an empty string.
  EXPECT_EQ(utf8_to_utf16_keeping_bytes("\xe9\xe9\xe9", tight, 4, nullptr), 3u);
  EXPECT_EQ(utf8_to_utf16_keeping_bytes("\xe9\xe9\xe9\xe9", tight, 4, nullptr), 0u);
  EXPECT_EQ(tight[0], u'\0');
}

// The folder enumeration gives such a name as its raw byte units, and the
// way back to UTF-8 gives either the very bytes (a link, a path) or text
// with U+FFFD for each stray byte (what a page shows).
TEST_F(File, EnumeratedNamesThatAreNoUtf8KeepTheirBytes) {
  struct {
    const char* label;
    const char* name;
    const char* shown;
  } rows[] = {
      {"a Latin-1 letter", "caf\xe9.txt", "caf\xef\xbf\xbd.txt"},
      {"an overlong dot", "\xc0\xae", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"an encoded surrogate", "\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
      {"valid UTF-8 around a stray byte", "gr\xc3\xbc\xe9\xf0\x9f\x98\x80", "gr\xc3\xbc\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"valid UTF-8 alone", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  // Every name gets the same one-byte content; only the names matter here.
  for (const auto& row : rows) write(row.name, "x");
  std::u16string pattern = u16(path + "/*");
  dir_handle handle;
  dir_entry entry;
  std::vector<std::pair<std::string, std::string>> got;  // (bytes, shown) per name
  for (uint32_t e = dir_open(handle, pattern.c_str(), &entry); e == 0; e = dir_next(handle, &entry)) {
    // Room for 256 units at up to three bytes each, plus the terminator.
    char bytes[256 * 3 + 1];
    char shown[256 * 3 + 1];
    // Byte mode must return the name's own bytes; replacement mode returns U+FFFD for each stray
    // byte.
    ASSERT_GT(utf16_to_utf8_keeping_bytes(entry.name, bytes, sizeof bytes, raw_byte_as::byte), 0u);
    ASSERT_GT(utf16_to_utf8_keeping_bytes(entry.name, shown, sizeof shown, raw_byte_as::replacement), 0u);
    got.emplace_back(bytes, shown);
  }
  dir_close(handle);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Enumeration order is not fixed here, so each expected pair is looked up in the list.
    EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(std::string(row.name), std::string(row.shown))),
              got.end());
  }
  // The bytes need no more room than the name; the text needs three bytes
  // for each stray one; a unit that names no character is left out.
  char out[8];
  // In byte mode "a" plus the raw E9 unit gives 2 bytes, which fit in 3 with the terminator. In
  // replacement mode it gives 1+3 = 4 bytes, so 4 is too small (0 and an empty string) and 5 is
  // enough.
  EXPECT_EQ(utf16_to_utf8_keeping_bytes(u"a\xDCE9", out, 3, raw_byte_as::byte), 2u);
  EXPECT_STREQ(out, "a\xe9");
  EXPECT_EQ(utf16_to_utf8_keeping_bytes(u"a\xDCE9", out, 4, raw_byte_as::replacement), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(utf16_to_utf8_keeping_bytes(u"a\xDCE9", out, 5, raw_byte_as::replacement), 4u);
  // The lone D800 and the DC10 unit name no character and are dropped, which leaves "ab" and a
  // length of 2.
  EXPECT_EQ(utf16_to_utf8_keeping_bytes(u"a\xD800" u"b\xDC10", out, sizeof out, raw_byte_as::byte), 2u);
  EXPECT_STREQ(out, "ab");
}

TEST_F(File, OpenInfoSeekReadWithBackslashes) {
  write("data.bin", "0123456789");
  file_descriptor file;
  // A backslash works as a separator, so this reaches the same data.bin.
  std::u16string windows_path = u16(path + "\\data.bin");
  ASSERT_EQ(file_open(file, windows_path.c_str(), generic_read, open_existing, 0, nullptr), 0u);
  uint64_t size = 0, when = 0;
  bool folder = true;
  ASSERT_EQ(file_info(file, &size, &when, &folder), 0u);
  EXPECT_EQ(size, 10u);
  EXPECT_FALSE(folder);
  // The write time must lie after the Unix epoch and no more than 10000000 ticks past
  // utc_now_filetime().
  EXPECT_GT(when, filetime_unix_epoch);
  EXPECT_LE(when, utc_now_filetime() + 10000000);
  char buffer[16] = {};
  // Ten bytes and a seek to 7 leave 3 to read, "789"; the next read returns 0 at the end.
  ASSERT_EQ(file_seek(file, 7), 0u);
  EXPECT_EQ(file_read(file, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(file_read(file, buffer, sizeof buffer), 0) << "the end of the file";
  ASSERT_EQ(file_seek(file, 2), 0u);
  EXPECT_EQ(file_read(file, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "2345");
  file_close(file);
  // Closing resets fd to -1, and file_info on the closed descriptor then fails.
  EXPECT_EQ(file.fd, -1);
  EXPECT_NE(file_info(file, &size, &when, &folder), 0u);
}

TEST_F(File, DispositionsReportWhatWasThere) {
  struct {
    const char* label;
    uint32_t disposition;
    bool file_there;
    uint32_t expected;
    bool existed;
    uint64_t size_after;
  } cases[] = {
      {"open existing, missing", open_existing, false, err_not_found, false, 0},
      {"open existing, present", open_existing, true, 0, false, 5},
      {"create new, missing", create_new, false, 0, false, 0},
      {"create new, present", create_new, true, err_exists, false, 5},
      {"create always, missing", create_always, false, 0, false, 0},
      {"create always, present empties it", create_always, true, 0, true, 0},
      {"open always, missing", open_always, false, 0, false, 0},
      {"open always, present keeps it", open_always, true, 0, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove(at("f").c_str());
    if (c.file_there) write("f", "hello");
    file_descriptor file;
    // Starts existed at the opposite of the expected value, so the check below proves file_open
    // wrote it.
    bool existed = !c.existed;
    std::u16string name = u16(at("f"));
    EXPECT_EQ(file_open(file, name.c_str(), generic_read | generic_write, c.disposition, 0, &existed), c.expected);
    // A refused open leaves nothing to inspect or close.
    if (c.expected != 0) continue;
    EXPECT_EQ(existed, c.existed);
    // The sentinel 99 shows that file_info really wrote the size.
    uint64_t size = 99;
    EXPECT_EQ(file_info(file, &size, nullptr, nullptr), 0u);
    EXPECT_EQ(size, c.size_after);
    file_close(file);
  }
}

TEST_F(File, WriteThenReadBackAndDelete) {
  file_descriptor file;
  std::u16string name = u16(at("w.txt"));
  ASSERT_EQ(file_open(file, name.c_str(), generic_write, create_always, 0, nullptr), 0u);
  EXPECT_EQ(file_write(file, "abc", 3), 3);
  // Each write advances the position, so the file ends up with 6 bytes, "abcdef".
  EXPECT_EQ(file_write(file, "def", 3), 3) << "writes continue at the position";
  file_close(file);
  ASSERT_EQ(file_open(file, name.c_str(), generic_read, open_existing, flag_sequential_scan, nullptr), 0u);
  char buffer[8];
  EXPECT_EQ(file_read(file, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  file_close(file);
  EXPECT_EQ(file_delete(name.c_str()), 0u);
  // Deleting again reports err_not_found.
  EXPECT_EQ(file_delete(name.c_str()), err_not_found);
}

TEST_F(File, FolderOpensForReadingAndReportsDirectory) {
  file_descriptor file;
  std::u16string name = u16(path);
  // Opened with flag_backup_semantics; file_info then reports it as a folder.
  ASSERT_EQ(file_open(file, name.c_str(), generic_read, open_existing, flag_backup_semantics, nullptr), 0u);
  bool folder = false;
  EXPECT_EQ(file_info(file, nullptr, nullptr, &folder), 0u);
  EXPECT_TRUE(folder);
  file_close(file);
}

// Bytes that tell their own offset, so a misplaced chunk shows where it came from.
std::vector<unsigned char> offset_bytes(uint64_t size) {
  std::vector<unsigned char> bytes(size);
  // Each byte comes from its offset, multiplied and shifted, so a chunk placed at the wrong offset
  // fails the comparison.
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  return bytes;
}

TEST_F(File, UncachedReadsGiveTheSameBytes) {
  // 8 MiB + 1: with 256 KiB chunks that is 32 full reads, then a 1-byte read, then 0.
  const uint64_t size = (8u << 20) + 1;
  const uint64_t chunk = 256u << 10;
  auto expected = offset_bytes(size);
  {
    FILE* f = std::fopen(at("big").c_str(), "wb");
    std::fwrite(expected.data(), 1, expected.size(), f);
    std::fclose(f);
  }
  std::u16string name = u16(at("big"));
  // The buffer is aligned to the page size for reads opened with flag_no_buffering.
  auto* buffer = static_cast<unsigned char*>(aligned_allocate(chunk, page_size()));
  ASSERT_NE(buffer, nullptr);
  // Each row starts at a different rung of the uncached ladder.
  struct {
    const char* label;
    uint8_t mode;
  } rows[] = {{"dontcache first", 0}, {"direct", 1}, {"buffered then dropped", 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    file_descriptor file;
    ASSERT_EQ(file_open(file, name.c_str(), generic_read, open_existing, flag_no_buffering | flag_sequential_scan,
                        nullptr),
              0u);
    // Setting uncached_mode directly picks the rung each row starts on; the check below requires
    // that it never decreases.
    file.uncached_mode = row.mode;
    std::vector<unsigned char> got;
    for (;;) {
      int64_t n = file_read(file, buffer, chunk);
      ASSERT_GE(n, 0) << "error " << last_error() << " at " << got.size() << ", mode " << int(file.uncached_mode);
      if (n == 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == expected);
    EXPECT_GE(file.uncached_mode, row.mode) << "the ladder only steps down";
    // After the last read, position equals the file size.
    EXPECT_EQ(file.position, size);
    file_close(file);
  }
  aligned_free(buffer);
}

TEST_F(File, DirectoryEnumerationIncludesDotsFirstAndAttributes) {
  write("a.txt", "12345");
  std::system(("mkdir '" + at("sub") + "'").c_str());
  // Enough names that the file system's own order would mix the dots in.
  std::set<std::string> expected{".", "..", "a.txt", "sub"};
  for (int i = 0; i < 24; ++i) {
    std::string name = "n" + std::to_string(i);
    write(name, "x");
    expected.insert(name);
  }
  // Both separators must give the same listing.
  for (const char* pattern : {"/*", "\\*"}) {
    SCOPED_TRACE(pattern);
    dir_handle handle;
    dir_entry entry;
    std::u16string full = u16(path + pattern);
    ASSERT_EQ(dir_open(handle, full.c_str(), &entry), 0u);
    std::set<std::string> names;
    std::vector<std::string> order;
    uint32_t result = 0;
    do {
      std::string name = ascii(entry.name);
      EXPECT_TRUE(names.insert(name).second) << name << " came back twice";
      order.push_back(name);
      if (name == "a.txt") {
        EXPECT_FALSE(entry.is_directory);
        EXPECT_EQ(entry.size, 5u);
        EXPECT_GT(entry.last_write, filetime_unix_epoch);
      }
      if (name == "sub" || name == "." || name == "..") {
        EXPECT_TRUE(entry.is_directory) << name;
      }
    } while ((result = dir_next(handle, &entry)) == 0);
    // A normal end is reported as err_no_more_files, not as 0.
    EXPECT_EQ(result, err_no_more_files);
    dir_close(handle);
    EXPECT_EQ(names, expected);
    ASSERT_GE(order.size(), 2u);
    // The dots come first, whatever the file system's own order.
    EXPECT_EQ(order[0], ".");
    EXPECT_EQ(order[1], "..");
  }
  dir_handle missing;
  dir_entry entry;
  std::u16string absent = u16(at("absent/*"));
  // A missing folder gives err_not_found and leaves the handle closed.
  EXPECT_EQ(dir_open(missing, absent.c_str(), &entry), err_not_found);
  EXPECT_FALSE(missing.open);
}

// ---- Enumeration in name order ----

// The UTF-16 units a system name comes back as: a byte that is no UTF-8
// as its raw byte unit.
std::u16string units_of(const std::string& name) {
  // One unit per byte is always room enough; the string is then cut to the returned length.
  std::u16string out(name.size() + 1, u'\0');
  out.resize(utf8_to_utf16_keeping_bytes(name.c_str(), out.data(), out.size(), nullptr));
  return out;
}

struct listed {
  std::u16string name;
  bool is_directory;
  bool restarts_order;
};

// Collects each entry until dir_open or dir_next returns nonzero, and reports that code through
// result.
std::vector<listed> enumerate(const std::string& folder, const dir_options& options, uint32_t* result) {
  std::vector<listed> out;
  dir_handle handle;
  dir_entry entry;
  std::u16string pattern = u16(folder + "/*");
  uint32_t e = dir_open(handle, pattern.c_str(), &entry, options);
  for (; e == 0; e = dir_next(handle, &entry)) out.push_back({entry.name, entry.is_directory, entry.restarts_order});
  *result = e;
  dir_close(handle);
  return out;
}

// The order that sorted enumeration must follow.
bool before(const std::u16string& a, const std::u16string& b) { return compare_names(a.c_str(), b.c_str()) < 0; }

// A few hundred names in mixed case and scripts, some of them folders, two
// that are not UTF-8 and differ only in such a byte, a link to a folder and a
// dangling link.
struct SortedEnumeration : temp_folder {
  // The dots lead the folder list, and the sort below leaves them in place.
  std::vector<std::u16string> folders{u".", u".."}, files;

  void SetUp() override {
    temp_folder::SetUp();
    const char* stems[] = {"\xC3\x84pfel", "\xC3\xA4pfel", "Apfel", "apfel", "APFEL", "Zebra", "zebra",
                           "\xC3\xA9" "coute", "Ecoute", "\xCE\x91\xCE\x9B\xCE\xA6\xCE\x91",
                           "\xCE\xB1\xCE\xBB\xCF\x86\xCE\xB1", "\xCF\x89\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1",
                           "\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0",
                           "\xD1\x8F\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBA\xD0\xBE", "\xE6\x97\xA5\xE6\x9C\xAC",
                           "\xF0\x9F\x98\x80 smile", "file9", "file10", "_notes", ".hidden", "a b",
                           "\xC3\x9F", "SS"};
    int n = 0;
    std::string a_folder;
    for (const char* stem : stems) {
      // Thirteen names per stem. Because 7 and 13 share no factor, k*7%13 for k = 0..12 gives each
      // of 0..12 once; for example k=1 gives "-7" and k=2 gives "_1". So 24 stems give 312 unique
      // names.
      for (int k = 0; k < 13; ++k, ++n) {
        std::string name = std::string(stem) + (k % 2 ? "-" : "_") + std::to_string(k * 7 % 13);
        // Every seventh name, at n = 3, 10, 17 and so on, is a folder; a_folder keeps the last one
        // as the link target.
        if (n % 7 == 3) {
          ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0) << name;
          a_folder = name;
          folders.push_back(units_of(name));
        } else {
          write(name, "x");
          files.push_back(units_of(name));
        }
      }
    }
    // Two names that differ only in their final non-UTF-8 byte; each must come back on its own.
    for (const char* name : {"bad\xFE", "bad\xFF"}) {
      write(name, "x");
      files.push_back(units_of(name));
    }
    // The link to a folder is expected among the folders, and the dangling link among the files.
    ASSERT_EQ(::symlink(at(a_folder).c_str(), at("link to folder").c_str()), 0);
    folders.push_back(u"link to folder");
    ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling link").c_str()), 0);
    files.push_back(u"dangling link");
  }
};

TEST_F(SortedEnumeration, EveryNameOnceInOrderWhateverTheBuffer) {
  ASSERT_GT(files.size() + folders.size(), 300u);
  // One buffer, large enough for every row; each row passes only part of it through names_size.
  std::vector<char> buffer(dir_names_limit + 100);
  struct {
    const char* label;
    uint32_t size;
    dir_kinds kinds;
  } rows[] = {
      {"one read holds the folder", dir_names_limit + 100, dir_kinds::all},
      {"a small buffer: several reads", 2048, dir_kinds::all},
      {"the smallest buffer", dir_names_minimum, dir_kinds::all},
      {"folders only", dir_names_minimum, dir_kinds::folders},
      {"files only", dir_names_minimum, dir_kinds::files},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    dir_options options;
    options.kinds = row.kinds;
    options.names = buffer.data();
    options.names_size = row.size;
    uint32_t result = 0;
    std::vector<listed> got = enumerate(path, options, &result);
    EXPECT_EQ(result, err_no_more_files);
    std::vector<std::u16string> want;
    if (row.kinds != dir_kinds::files) want.insert(want.end(), folders.begin(), folders.end());
    if (row.kinds != dir_kinds::folders) want.insert(want.end(), files.begin(), files.end());
    // The two dots stay first, so sorting starts after them unless the row lists files only.
    size_t dots = row.kinds == dir_kinds::files ? 0 : 2;
    std::sort(want.begin() + dots, want.end(), before);
    std::vector<std::u16string> names;
    for (const listed& entry : got) {
      names.push_back(entry.name);
      // With the default options every read is sorted, so no entry starts a new run.
      EXPECT_FALSE(entry.restarts_order);
      if (row.kinds != dir_kinds::all) {
        EXPECT_EQ(entry.is_directory, row.kinds == dir_kinds::folders);
      }
    }
    // Sorted, complete, nothing twice ("bad\xFE" and "bad\xFF" each come, as their own bytes).
    EXPECT_TRUE(names == want) << got.size() << " names, " << want.size() << " expected";
  }
}

TEST_F(SortedEnumeration, PastTheSortedReadsTheRestComesInOrderedRuns) {
  // The smallest allowed buffer forces many reads, so only the first sorted_reads of them can give
  // a global order.
  std::vector<char> buffer(dir_names_minimum);
  std::vector<std::u16string> want(files);
  std::sort(want.begin(), want.end(), before);
  for (uint32_t reads : {1u, 3u}) {
    SCOPED_TRACE(reads);
    dir_options options;
    options.kinds = dir_kinds::files;
    options.names = buffer.data();
    options.names_size = static_cast<uint32_t>(buffer.size());
    options.sorted_reads = reads;
    uint32_t result = 0;
    std::vector<listed> got = enumerate(path, options, &result);
    EXPECT_EQ(result, err_no_more_files);
    // The sorted reads give the smallest names; a full buffer holds at least
    // 10 of these names after dropping a quarter of it.
    size_t prefix = 0;
    while (prefix < got.size() && got[prefix].name == want[prefix]) ++prefix;
    // prefix counts the leading names that match the fully sorted list.
    EXPECT_GE(prefix, 10u * reads);
    // Then runs, each in order, each after the first marked.
    size_t restarts = 0;
    // A marked entry starts a new run and is not compared with the one before it; within a run,
    // names must not go backwards.
    for (size_t i = 1; i < got.size(); ++i) {
      if (got[i].restarts_order) {
        ++restarts;
        continue;
      }
      EXPECT_FALSE(before(got[i].name, got[i - 1].name)) << "out of order within a run at " << i;
    }
    EXPECT_FALSE(got.empty() || got[0].restarts_order);
    EXPECT_GE(restarts, 1u);
    std::vector<std::u16string> names;
    for (const listed& entry : got) names.push_back(entry.name);
    // Sorted, the union must equal want exactly: no name is missing and none comes twice.
    std::sort(names.begin(), names.end(), before);
    EXPECT_TRUE(names == want) << "every name once: " << got.size() << " of " << want.size();
  }
}

TEST_F(SortedEnumeration, BufferBelowTheMinimumIsRefused) {
  // One byte below dir_names_minimum: the open fails with EINVAL and yields no entries.
  std::vector<char> buffer(dir_names_minimum - 1);
  dir_options options;
  options.names = buffer.data();
  options.names_size = static_cast<uint32_t>(buffer.size());
  uint32_t result = 0;
  EXPECT_TRUE(enumerate(path, options, &result).empty());
  EXPECT_EQ(result, static_cast<uint32_t>(EINVAL));
}

TEST_F(File, NoEntryOfTheKindAskedForLeavesNothingOpen) {
  ASSERT_EQ(::mkdir(at("only a folder").c_str(), 0755), 0);
  std::vector<char> buffer(dir_names_minimum);
  std::u16string pattern = u16(path + "/*");
  // Checks both file-system order (no buffer) and sorted order.
  for (char* names : {static_cast<char*>(nullptr), buffer.data()}) {
    dir_options options;
    options.kinds = dir_kinds::files;
    options.names = names;
    options.names_size = static_cast<uint32_t>(buffer.size());
    dir_handle handle;
    dir_entry entry;
    EXPECT_EQ(dir_open(handle, pattern.c_str(), &entry, options), err_no_more_files);
    // When no entry of the kind asked for exists, the open fails and leaves the handle closed.
    EXPECT_FALSE(handle.open) << (names != nullptr ? "sorted" : "file system order");
  }
}

TEST_F(File, PublishNewWritesWholeFilesAndNeverReplaces) {
  std::u16string unit = u16(at("web.service"));
  // Creates the file with mode 0644 and the given 6 bytes.
  ASSERT_EQ(file_publish_new(unit.c_str(), "first\n", 6, 0644), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(at("web.service").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_size, 6);
  // A second publish at the same name is refused with err_exists and leaves the first content in
  // place.
  EXPECT_EQ(file_publish_new(unit.c_str(), "second\n", 7, 0644), err_exists);
  file_descriptor file;
  ASSERT_EQ(file_open(file, unit.c_str(), generic_read, open_existing, 0, nullptr), 0u);
  char bytes[16] = {};
  EXPECT_EQ(file_read(file, bytes, sizeof bytes), 6);
  file_close(file);
  EXPECT_STREQ(bytes, "first\n") << "the file that was there stays";
  std::set<std::string> names;
  dir_handle handle;
  dir_entry entry;
  std::u16string pattern = u16(path + "/*");
  for (uint32_t e = dir_open(handle, pattern.c_str(), &entry); e == 0; e = dir_next(handle, &entry)) {
    names.insert(ascii(entry.name));
  }
  dir_close(handle);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "web.service"})) << "no temporary file is left";
  std::u16string missing = u16(at("no/such/web.service"));
  // A missing parent folder gives err_not_found.
  EXPECT_EQ(file_publish_new(missing.c_str(), "x", 1, 0644), err_not_found);
}

TEST_F(File, LogsAreOpenedForAppending) {
  write("web.log", "first run\n");
  std::u16string log = u16(at("web.log"));
  // Returns a raw descriptor; the write lands after the existing content.
  int fd = file_open_log(log.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "second run\n", 11), 11);
  ::close(fd);
  file_descriptor file;
  ASSERT_EQ(file_open(file, log.c_str(), generic_read, open_existing, 0, nullptr), 0u);
  char bytes[64] = {};
  file_read(file, bytes, sizeof bytes);
  file_close(file);
  EXPECT_STREQ(bytes, "first run\nsecond run\n");
  std::u16string refused = u16(at("none/web.log"));
  // Failure gives -1 and sets last_error() to err_not_found.
  EXPECT_EQ(file_open_log(refused.c_str()), -1);
  EXPECT_EQ(last_error(), err_not_found);
  std::u16string folder = u16(path);
  // 0 means the folder accepts writes; a missing path gives a nonzero code.
  EXPECT_EQ(folder_writable(folder.c_str()), 0u);
  EXPECT_NE(folder_writable(refused.c_str()), 0u);
}

TEST(FilePaths, ExecutablePathAndNonAsciiNames) {
  char16_t exe[4096];
  // Returns the length and writes a terminator at exe[length]; the path is absolute.
  uint32_t length = executable_path(exe, 4096);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(exe[0], u'/');
  EXPECT_EQ(exe[length], 0);
  EXPECT_EQ(executable_path(exe, 2), 0u) << "a path that does not fit gives 0";

  char folder[] = "/tmp/qm_name_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Includes a character outside the basic plane, so the name holds a surrogate pair that must
  // come back unchanged.
  std::u16string name = u16(folder) + u"/\u00e9t\u00e9\U0001F600";
  file_descriptor file;
  ASSERT_EQ(file_open(file, name.c_str(), generic_write, create_new, 0, nullptr), 0u);
  file_close(file);
  dir_handle handle;
  dir_entry entry;
  std::u16string pattern = u16(folder) + u"/*";
  ASSERT_EQ(dir_open(handle, pattern.c_str(), &entry), 0u);
  bool found = false;
  do found = found || std::u16string(entry.name) == u"\u00e9t\u00e9\U0001F600";
  while (dir_next(handle, &entry) == 0);
  dir_close(handle);
  EXPECT_TRUE(found) << "names come back as the same UTF-16";
  EXPECT_EQ(file_delete(name.c_str()), 0u);
  // The folder is empty by now, so remove can delete it.
  std::remove(folder);
}

}  // namespace
}  // namespace qm::os
