// The configuration reader: locating and creating the file, decoding, the
// line and block syntax, every key, and a reload under load.
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/lists.h"
#include "config/own_files.h"
#include "content/resources.h"
#include "core/engine.h"
#include "core/tls.h"
#include "os/file.h"
#include "os/output.h"
#include "os/thread.h"
#include "platform/service.h"
#include "tests/support/client.h"
#include "tests/support/server.h"

namespace qm {
namespace {

// Shared by every ConfigReader, ConfigTls and ConfigLocate test. Each TearDown frees its ini_path
// and sets it to null, so the next point_at or locate_config starts without a path.
Z_SOCKET reader_engine;  // static: the slots are large

// Widens byte by byte, so only ASCII text keeps its characters. narrow does the reverse and keeps
// each unit's low byte, which is why every path and name compared here is ASCII.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string narrow(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// ASCII text as UTF-16 bytes, little or big endian, with or without a mark.
std::string utf16_bytes(const std::string& text, bool big_endian, bool mark) {
  std::string out;
  if (mark) out += big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (unsigned char c : text) {
    if (big_endian) out += '\0';
    out += static_cast<char>(c);
    if (!big_endian) out += '\0';
  }
  return out;
}

// Frees the engine's previous path, then stores a malloc'ed UTF-16 copy with its terminator.
// ini_dir_length counts up to and including the last '/', so "/tmp/c/qm.ini" gives 7. Relative TLS
// names are resolved against that folder, as ConfigTls expects.
void point_at(Z_SOCKET& engine, const std::string& path) {
  std::free(engine.ini_path);
  std::u16string wide = widen(path);
  engine.ini_path = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
  std::memcpy(engine.ini_path, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  engine.ini_dir_length = path.rfind('/') + 1;
}

// Frees the lists and clears the root and TLS names that loads leave in globals, so each test or
// row starts from the same state. The copies take sizeof of the literal, so the terminator is
// included.
void reset_settings_state() {
  release_vdirs(vdirs);
  release_ext_list(ext_list);
  ext_list.block_listed = 0;
  ext_list.no_ext_block = 0;
  vdirs.root_length = 0;
  vdirs.root[0] = 0;
  std::memcpy(tls_names.cer, u"quillmere.pem", sizeof u"quillmere.pem");
  std::memcpy(tls_names.key, u"quillmere.pem", sizeof u"quillmere.pem");
}

class ConfigReader : public ::testing::Test {
 protected:
  // A fresh folder for each test; ini_ is the file that load writes and points the engine at.
  void SetUp() override {
    folder_ = test::temp_folder("config");
    ini_ = folder_ + "/qm.ini";
    reset_settings_state();
  }
  void TearDown() override {
    std::free(reader_engine.ini_path);
    reader_engine.ini_path = nullptr;
    reset_settings_state();
    test::run("rm -rf '" + folder_ + "'");
  }
  // Writes bytes as the .ini file and loads it.
  int load(const std::string& bytes) {
    // The file is written before the engine is pointed at it, so config reads these bytes. The
    // result is config's return value, which the rows expect to be 0.
    write_bytes(ini_, bytes);
    point_at(reader_engine, ini_);
    return config(reader_engine, u"qm");
  }
  // Standard output of a load.
  std::string load_capturing(const std::string& bytes) {
    std::string path = folder_ + "/out.txt";
    // Output goes to the file only for this one load and is set back to 1 before the file is read,
    // so warnings from other loads are not captured.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    os::set_out_descriptor(fd);
    load(bytes);
    os::set_out_descriptor(1);
    ::close(fd);
    return read_bytes(path);
  }
  std::string folder_;
  std::string ini_;
};

// Strictly ascending names also rule out duplicates, and every key must be found at its own index.
// "Port" (another case), "ex" (a prefix of a key) and "ext_" must not be found.
TEST(ConfigKeys, TableIsSortedAndEveryKeyIsFound) {
  for (uint32_t i = 0; i < config_key_count; ++i) {
    if (i > 0) {
      EXPECT_LT(std::u16string(config_keys[i - 1].name), std::u16string(config_keys[i].name)) << i;
    }
    EXPECT_EQ(find_config_key(config_keys[i].name), static_cast<int32_t>(i)) << narrow(config_keys[i].name);
  }
  EXPECT_EQ(find_config_key(u"Port"), -1);
  EXPECT_EQ(find_config_key(u"ex"), -1);
  EXPECT_EQ(find_config_key(u"ext_"), -1);
}

TEST(ConfigValues, BooleansPortsAndModes) {
  struct row {
    const char16_t* value;
    bool boolean;
  } bools[] = {{u"yes", true}, {u"Yes", false}, {u"+", true}, {u"on", false}, {u"true", true},
               {u"True", false}, {u"1", true},  {u"0", false}, {u"", false},  {u" yes", false}};
  // Only the exact lowercase words yes and true, '+' and '1' are true; "Yes", "on", "True" and a
  // value with a leading blank are false.
  for (const row& r : bools) EXPECT_EQ(parse_bool(r.value), r.boolean) << narrow(r.value);

  // parse_decimal skips leading blanks, takes an optional sign, stops at the first non-digit and
  // saturates at the int32 limits. With no digit at the start it gives 0.
  EXPECT_EQ(parse_decimal(u" \t8080x"), 8080);
  EXPECT_EQ(parse_decimal(u"-1"), -1);
  EXPECT_EQ(parse_decimal(u"+7"), 7);
  EXPECT_EQ(parse_decimal(u"99999999999"), 2147483647);
  EXPECT_EQ(parse_decimal(u"-99999999999"), -2147483647 - 1);
  EXPECT_EQ(parse_decimal(u"x1"), 0);

  // parse_block_mode counts "block", the empty value, "0" and "no" as blocking. "allow", another
  // case, a trailing blank and "1" are not.
  EXPECT_TRUE(parse_block_mode(u"block"));
  EXPECT_TRUE(parse_block_mode(u""));
  EXPECT_TRUE(parse_block_mode(u"0"));
  EXPECT_TRUE(parse_block_mode(u"no"));
  EXPECT_FALSE(parse_block_mode(u"allow"));
  EXPECT_FALSE(parse_block_mode(u"Block"));
  EXPECT_FALSE(parse_block_mode(u"block "));
  EXPECT_FALSE(parse_block_mode(u"1"));
}

// What a load leaves; -1 (or empty) means "not checked".
struct expected_settings {
  // port, root and list_directories are checked in every row, so these defaults must be what a
  // load leaves when its text names none of them.
  int port = 80;
  std::string root = "/srv/www";
  int list_directories = 0;
  int ext_count = -1;
  int block_listed = -1;
  int no_ext_block = -1;
  int vdir_count = -1;
};

struct syntax_row {
  const char* label;
  const char* before;  // loaded first when not null
  const char* text;
  expected_settings expected;
};

// Each helper sets only the fields its rows check; every other field keeps the default that a load
// without that key should leave.
expected_settings port_is(int port) {
  expected_settings e;
  e.port = port;
  return e;
}
expected_settings ext_is(int count, int block_listed, int no_ext_block = -1) {
  expected_settings e;
  e.ext_count = count;
  e.block_listed = block_listed;
  e.no_ext_block = no_ext_block;
  return e;
}
expected_settings vdirs_are(int count, int port = 80) {
  expected_settings e;
  e.vdir_count = count;
  e.port = port;
  return e;
}
expected_settings listing(int on) {
  expected_settings e;
  e.list_directories = on;
  return e;
}
expected_settings port_and_listing(int port, int on) {
  expected_settings e;
  e.port = port;
  e.list_directories = on;
  return e;
}
expected_settings root_is(const std::string& root) {
  expected_settings e;
  e.root = root;
  return e;
}

// A block of three extensions, with its braces in the first column and its entry indented, the
// layout the reader needs.
const char three_words[] = "{\r\n\tkey p7b pem\r\n}\r\n";

TEST_F(ConfigReader, LinesBlocksAndKeys) {
  const std::string block_ext = std::string("ext=block\r\n") + three_words;
  const std::string allow_ext = std::string("ext=allow\r\n") + three_words;
  // A row with before loads that text first, so it checks what a second load keeps or changes.
  // 4294967376 is 2^32 + 80, so the port row cannot tell saturation from wrap-around; the
  // stop_grace row with the same number expects the cap. A line without '=' joins the next one and
  // hides "port=8080". A brace closes a block only when it stands alone in the first column, and
  // an unclosed block takes every line after it.
  const syntax_row rows[] = {
      {"port 65535 refused", nullptr, "port=65535\r\n", port_is(80)},
      {"port 0 refused", nullptr, "port=0\r\n", port_is(80)},
      {"port -1 refused", nullptr, "port=-1\r\n", port_is(80)},
      {"port read by its digits", nullptr, "port= 8080x\r\n", port_is(8080)},
      {"port 65534 accepted", nullptr, "port=65534", port_is(65534)},
      {"port saturates and is refused", nullptr, "port=4294967376\r\n", port_is(80)},
      {"later line overrides", nullptr, "port=81\r\nport=82\r\n", port_is(82)},
      {"LF-only lines", nullptr, "port=81\nlist_directories=1\nport=82\n", port_and_listing(82, 1)},
      {"key with leading blank ignored", nullptr, " port=8080\r\n", port_is(80)},
      {"key in another case ignored", nullptr, "Port=8080\r\n", port_is(80)},
      {"blank before = ignored", nullptr, "port =8080\r\n", port_is(80)},
      {"bare comment kills the next key", nullptr, "# a note\r\nport=8080\r\nport=81\r\n", port_is(81)},
      {"hash comment hides its block", nullptr, "# ext=block\r\n{\r\n\tkey\r\n}\r\n", ext_is(0, 0)},
      {"ext=block", nullptr, block_ext.c_str(), ext_is(3, 1)},
      {"ext=allow", nullptr, allow_ext.c_str(), ext_is(3, 0)},
      {"ext without block changes nothing", block_ext.c_str(), "ext=allow\r\nuser=x\r\n", ext_is(3, 1)},
      {"ext_no_ext without block sets only the flag", allow_ext.c_str(), "ext_no_ext=block\r\n", ext_is(3, 0, 1)},
      {"ext_no_ext with block replaces the list", allow_ext.c_str(), "ext_no_ext=block\r\n{\r\n\ta b\r\n}\r\n",
       ext_is(2, 1, 1)},
      {"ext_no_ext=allow clears the flag", "ext_no_ext=block\r\n", "ext_no_ext=allow\r\n", ext_is(0, -1, 0)},
      {"indented brace does not close", nullptr, "vdir=\r\n{\r\na|/x\r\n }\r\nport=8080\r\n}\r\nport=81\r\n",
       vdirs_are(1, 81)},
      {"unclosed block swallows the rest", nullptr, "vdir=\r\n{\r\na|/x\r\nb|/y\r\nport=8080\r\n",
       vdirs_are(2, 80)},
      {"brace as the last character closes", nullptr, "vdir=\r\n{\r\na|/x\r\n}", vdirs_are(1)},
      {"empty vdir block removes all", "vdir=\r\n{\r\na|/x\r\n}\r\n", "vdir=\r\n{\r\n}\r\nport=81\r\n",
       vdirs_are(0, 81)},
      {"no vdir key keeps them", "vdir=\r\n{\r\na|/x\r\n}\r\n", "port=81\r\n", vdirs_are(1, 81)},
      {"vdir without block changes nothing", "vdir=\r\n{\r\na|/x\r\n}\r\n", "vdir=\r\nport=81\r\n",
       vdirs_are(1, 81)},
      {"brace not alone on its line is no block", nullptr, "vdir=\r\n{a|/x\r\n}\r\nport=81\r\n", vdirs_are(0, 80)},
      {"boolean yes", nullptr, "list_directories=yes\r\n", listing(1)},
      {"boolean Yes", nullptr, "list_directories=Yes\r\n", listing(0)},
      {"boolean +", nullptr, "list_directories=+\r\n", listing(1)},
      {"boolean on", nullptr, "list_directories=on\r\n", listing(0)},
      {"boolean true", nullptr, "list_directories=true\r\n", listing(1)},
      {"switch off when its key is gone", "list_directories=1\r\n", "port=80\r\n", listing(0)},
      {"root replaced, CR cut", nullptr, "root=/srv/www\r\n", root_is("/srv/www")},
      {"empty root ignored", "root=/srv/www\r\n", "root=\r\n", root_is("/srv/www")},
      {"root kept when its key is gone", "root=/srv/www\r\n", "port=80\r\n", root_is("/srv/www")},
      {"value keeps its blanks", nullptr, "root= /a b \r\n", root_is(" /a b ")},
  };
  for (const syntax_row& row : rows) {
    SCOPED_TRACE(row.label);
    // Reset for each row, so a row sees only its own before and text loads.
    reset_settings_state();
    if (row.before != nullptr) load(row.before);
    ASSERT_EQ(load(row.text), 0);
    const expected_settings& e = row.expected;
    EXPECT_EQ(reader_engine.port, e.port);
    EXPECT_EQ(narrow(vdirs.root), e.root);
    EXPECT_EQ(vdirs.root_length, e.root.size());
    // The expected value is compared as a bool: 1 means on and 0 means off.
    EXPECT_EQ(effective.list_directories.load(), e.list_directories == 1);
    if (e.ext_count >= 0) {
      EXPECT_EQ(ext_list.count, static_cast<uint64_t>(e.ext_count));    }
    if (e.block_listed >= 0) {
      EXPECT_EQ(ext_list.block_listed, e.block_listed);
    }
    if (e.no_ext_block >= 0) {
      EXPECT_EQ(ext_list.no_ext_block, e.no_ext_block);    }
    if (e.vdir_count >= 0) {
      EXPECT_EQ(vdirs.count, static_cast<uint64_t>(e.vdir_count));
    }
  }
}

// Dot names are shown only when a load says so in so many words: a value
// that merely looks like a yes ("on", "Allow") or spells a refusal keeps
// them hidden, and so does a load without the key.
TEST_F(ConfigReader, HiddenFilesOnlyWhenAllowed) {
  // These rows are not reset between loads. "key gone at the reload" depends on its before load
  // turning the setting on, so the following load without the key must turn it off again.
  const struct {
    const char* label;
    const char* before;  // loaded first when not null
    const char* text;
    bool allowed;
  } rows[] = {
      {"allow", nullptr, "hidden_files=allow\r\n", true},
      {"a bool that is on", nullptr, "hidden_files=yes\r\n", true},
      {"1", nullptr, "hidden_files=1\r\n", true},
      {"deny", nullptr, "hidden_files=deny\r\n", false},
      {"block", nullptr, "hidden_files=block\r\n", false},
      {"empty", nullptr, "hidden_files=\r\n", false},
      {"Allow in capitals", nullptr, "hidden_files=Allow\r\n", false},
      {"allow with a blank", nullptr, "hidden_files=allow \r\n", false},
      {"on", nullptr, "hidden_files=on\r\n", false},
      {"no key", nullptr, "port=80\r\n", false},
      {"key gone at the reload", "hidden_files=allow\r\n", "port=80\r\n", false},
      {"later line decides", nullptr, "hidden_files=allow\r\nhidden_files=deny\r\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.before != nullptr) load(row.before);
    ASSERT_EQ(load(row.text), 0);
    EXPECT_EQ(effective.hidden_files.load(), row.allowed);
  }
}

TEST_F(ConfigReader, StopGraceIsSecondsAndZeroIsAValue) {
  // "read by its digits" follows parse_decimal's rule. A value without a leading digit, an empty
  // one or a negative one keeps the default instead of becoming 0. 4294967376 is beyond a uint32
  // and is capped at most_stop_grace_s; wrapping would give 80.
  const struct {
    const char* label;
    const char* before;
    const char* text;
    uint32_t grace;
  } rows[] = {
      {"default", nullptr, "port=80\r\n", default_stop_grace_s},
      {"seconds", nullptr, "stop_grace=45\r\n", 45},
      {"0 is the immediate stop", nullptr, "stop_grace=0\r\n", 0},
      {"read by its digits", nullptr, "stop_grace= 7s\r\n", 7},
      {"no digits ignored, not 0", nullptr, "stop_grace=abc\r\n", default_stop_grace_s},
      {"empty ignored", nullptr, "stop_grace=\r\n", default_stop_grace_s},
      {"negative ignored", nullptr, "stop_grace=-5\r\n", default_stop_grace_s},
      {"capped", nullptr, "stop_grace=4294967376\r\n", most_stop_grace_s},
      {"back to the default when its key is gone", "stop_grace=0\r\n", "port=80\r\n", default_stop_grace_s},
      {"commented out", nullptr, "# stop_grace=0\r\n", default_stop_grace_s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.before != nullptr) load(row.before);
    ASSERT_EQ(load(row.text), 0);
    EXPECT_EQ(reader_engine.stop_grace_s.load(), row.grace);
  }
}

TEST_F(ConfigReader, TooLongRootIsRefusedAndTheOldOneKept) {
  load("root=/srv/www\r\n");
  // "/" plus 65534 characters is 65535, which is accepted. The third load's second root is 65536
  // characters and is refused, so the root from that file's first line stays.
  std::string longest = "/" + std::string(65534, 'r');
  load("root=" + longest + "\r\n");
  EXPECT_EQ(vdirs.root_length, 65535u) << "65535 characters fit";
  load("root=/srv/www\r\nroot=/" + std::string(65535, 'r') + "\r\n");
  EXPECT_EQ(narrow(vdirs.root), "/srv/www");
}

TEST_F(ConfigReader, EveryEncodingGivesTheSameSettings) {
  const std::string text =
      "root=/srv/www\r\nport=8080\r\nlist_directories=1\r\nmin_gz=1\r\nvdir=\r\n{\r\n\tmedia|/srv/media\r\n}\r\n"
      "ext=block\r\n{\r\n\tkey p7b pem\r\n}\r\n";
  // Every form must give the same settings. In the odd byte count case, the stray last byte is
  // half a unit and must change nothing.
  const struct {
    const char* label;
    std::string bytes;
  } files[] = {
      {"UTF-8", text},
      {"UTF-8 with EF BB BF", "\xEF\xBB\xBF" + text},
      {"UTF-16LE with FF FE", utf16_bytes(text, false, true)},
      {"UTF-16BE with FE FF", utf16_bytes(text, true, true)},
      {"UTF-16LE with FF FE, odd byte count", utf16_bytes(text, false, true) + "x"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.label);
    reset_settings_state();
    ASSERT_EQ(load(file.bytes), 0);
    EXPECT_EQ(narrow(vdirs.root), "/srv/www");
    EXPECT_EQ(reader_engine.port, 8080);
    EXPECT_TRUE(effective.list_directories.load());
    EXPECT_TRUE(effective.min_gz.load());
    ASSERT_EQ(vdirs.count, 1u);
    EXPECT_EQ(narrow(vdirs.entries[0].path), "/srv/media");
    EXPECT_EQ(ext_list.count, 3u);
    EXPECT_EQ(ext_list.block_listed, 1);
  }
  // Without a mark UTF-16 is read as UTF-8: its first NUL ends the text.
  reset_settings_state();
  load(utf16_bytes(text, false, false));
  EXPECT_EQ(narrow(vdirs.root), "/srv/www") << "the built-in root";
  EXPECT_EQ(reader_engine.port, 80);
  EXPECT_EQ(vdirs.count, 0u);
  // A non-ASCII root decodes the same from UTF-8 and UTF-16.
  reset_settings_state();
  // C3 AB is UTF-8 for U+00EB; comparing the UTF-16 root checks that it decodes to one unit.
  load("root=/srv/w\xC3\xAB" "b\r\n");
  EXPECT_EQ(std::u16string(vdirs.root), u"/srv/w\u00EBb");
}

TEST_F(ConfigReader, EmptyMissingAndVanishedFilesLoadTheDefaults) {
  load("port=81\r\nlist_directories=1\r\n");
  ASSERT_EQ(reader_engine.port, 81);
  ::unlink(ini_.c_str());
  // With the file removed after a load, the next config call gives the defaults again, not the
  // previous values; loading an empty file does the same.
  ASSERT_EQ(config(reader_engine, u"qm"), 0);
  EXPECT_EQ(reader_engine.port, 80);
  EXPECT_FALSE(effective.list_directories.load());
  EXPECT_EQ(load(""), 0);
  EXPECT_EQ(reader_engine.port, 80);
  reader_engine.ini_path[0] = 0;  // no usable file at start-up
  EXPECT_EQ(config(reader_engine, u"qm"), 0);
  EXPECT_EQ(reader_engine.port, 80);
}

// A linear search of the carried resources by install path; it gives null when none matches, and
// the callers assert against that.
const z_resource_t* carried(const char* install_path) {
  for (const z_resource_t& r : resource_table) {
    if (std::strcmp(r.install_path, install_path) == 0) return &r;
  }
  return nullptr;
}

// The carried text of a configuration file, UTF-16LE ones narrowed to ASCII.
std::string carried_text(const z_resource_t& r) {
  // A file that starts with FF FE is UTF-16LE. Every second byte after the mark is kept, which is
  // right only for ASCII, and the loop condition drops an odd last byte.
  std::string bytes(reinterpret_cast<const char*>(r.data), r.size);
  if (bytes.compare(0, 2, "\xFF\xFE") != 0) return bytes;
  std::string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i];
  return text;
}

// The defaults carried for other systems, read by this reader: a bare
// comment line or a stray brace would lose settings here.
TEST_F(ConfigReader, CarriedUnixDefaultsApplyAsWritten) {
  const struct {
    const char* install_path;
    const char* root;
    uint16_t port;
    bool list_directories, min_gz, upgrade_https;
    uint64_t ext_count;
    uint8_t block_listed;
  } rows[] = {
      {"/etc/z_quillmere/z_quillmere.ini", "/srv/www", 80, false, false, true, 113, 0},
      {"/etc/z_quillmere/z_quillmere.iphone.ini", "/var/mobile/Media", 8080, true, false, false, 39, 0},
      {"/etc/z_quillmere/z_quillmere.openwrt.ini", "/mnt/sda1", 8080, true, true, false, 5, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.install_path);
    const z_resource_t* r = carried(row.install_path);
    ASSERT_NE(r, nullptr);
    reset_settings_state();
    // The carried text is loaded by the same path as an admin's file, and each row's counts are
    // what that file names.
    ASSERT_EQ(load(carried_text(*r)), 0);
    EXPECT_EQ(narrow(vdirs.root), row.root);
    EXPECT_EQ(reader_engine.port, row.port);
    EXPECT_EQ(effective.list_directories.load(), row.list_directories);
    EXPECT_EQ(effective.min_gz.load(), row.min_gz);
    EXPECT_EQ(reader_engine.upgrade_https, row.upgrade_https);
    EXPECT_FALSE(reader_engine.upgrade_hsts);
    EXPECT_EQ(vdirs.count, 0u) << "the vdir examples are comments";
    EXPECT_EQ(ext_list.count, row.ext_count);
    EXPECT_EQ(ext_list.block_listed, row.block_listed);
    EXPECT_EQ(ext_list.no_ext_block, 0);
    EXPECT_EQ(narrow(tls_names.cer), "quillmere.pem") << "TLS names are commented out";
  }
}

// Every carried configuration shows every key at the start of a line, set or
// commented out by breaking it ("# key="), so an admin finds them all.
TEST(CarriedConfigurations, EveryFileNamesEveryKey) {
  for (const char* path : {"/Program Files/z_quillmere/z_quillmere.ini", "/etc/z_quillmere/z_quillmere.ini",
                           "/etc/z_quillmere/z_quillmere.iphone.ini", "/etc/z_quillmere/z_quillmere.openwrt.ini"}) {
    SCOPED_TRACE(path);
    const z_resource_t* r = carried(path);
    ASSERT_NE(r, nullptr);
    // The leading "\n" lets a key on the file's first line match like any other. A key counts as
    // named when it starts a line, either set or after "# ".
    const std::string text = "\n" + carried_text(*r);
    for (const z_config_key_t& key : config_keys) {
      const std::string name = narrow(key.name);
      bool named = text.find("\n" + name + "=") != std::string::npos ||
                   text.find("\n# " + name + "=") != std::string::npos;
      EXPECT_TRUE(named) << name;
    }
    // blocks open and close in the first column only
    EXPECT_EQ(text.find("\t{"), std::string::npos);
    // A tab or blank before a brace makes it no brace for the reader, as LinesBlocksAndKeys shows.
    EXPECT_EQ(text.find(" }"), std::string::npos);
    EXPECT_EQ(text.find("\t}"), std::string::npos);
  }
}

class ConfigTls : public ConfigReader {
 protected:
  // Creates the server's TLS context when none exists, and a certificate for localhost whose files
  // the tests name localhost.pem and localhost.key. The ready and valid flags start false so each
  // test sees only its own loads; TearDown clears them and frees the context.
  void SetUp() override {
    ConfigReader::SetUp();
    if (!server_context_exists()) {
      ASSERT_TRUE(create_server_context());    }
    ASSERT_TRUE(test::make_certificate(folder_, "localhost", 30));
    tls_ready = false;
    cert_valid = false;
  }
  void TearDown() override {
    tls_ready = false;
    cert_valid = false;
    tls_report = false;
    free_server_context();
    ConfigReader::TearDown();
  }
};

TEST_F(ConfigTls, CertificateLoadsOnlyWhenOneFileNamesBoth) {
  load("tls_cer=localhost.pem\r\nupgrade_https=1\r\nupgrade_hsts=1\r\n");
  EXPECT_FALSE(tls_ready.load()) << "a certificate name alone loads nothing";
  EXPECT_EQ(narrow(tls_names.cer), folder_ + "/localhost.pem") << "relative names follow the .ini folder";
  EXPECT_TRUE(reader_engine.upgrade_https);
  EXPECT_FALSE(effective.upgrade_https.load()) << "no certificate, no upgrade";
  EXPECT_FALSE(effective.upgrade_hsts.load());

  // A verdict set on one task before the second load shows that a load clears them back to 0.
  reader_engine.tasks[3].host_verdict = 7;
  load("tls_cer=localhost.pem\r\ntls_key=localhost.key\r\nupgrade_https=1\r\nupgrade_hsts=1\r\n");
  EXPECT_TRUE(tls_ready.load());
  EXPECT_TRUE(cert_valid.load());
  EXPECT_TRUE(effective.upgrade_https.load());
  EXPECT_TRUE(effective.upgrade_hsts.load());
  EXPECT_EQ(reader_engine.tasks[3].host_verdict, 0u) << "host verdicts are cleared by every load";
  EXPECT_TRUE(tls_report.load());

  // The third load names no TLS file, so the certificate stays loaded; upgrade_https is missing
  // from this file, so the effective switch turns off.
  load("port=81\r\n");
  EXPECT_TRUE(tls_ready.load()) << "a file naming neither keeps the loaded certificate";
  EXPECT_FALSE(effective.upgrade_https.load()) << "the switch itself is gone";
}

TEST_F(ConfigTls, AbsoluteNamesAreTakenAsGiven) {
  // Here the key is named before the certificate; the certificate loads only once both names have
  // been read.
  load("tls_key=" + folder_ + "/localhost.key\r\ntls_cer=" + folder_ + "/localhost.pem\r\n");
  EXPECT_EQ(narrow(tls_names.key), folder_ + "/localhost.key");
  EXPECT_TRUE(tls_ready.load()) << "loaded after the second name";
  load("tls_cer=c:quillmere.pem\r\n");
  EXPECT_EQ(narrow(tls_names.cer), "c:quillmere.pem") << "a name with ':' is not resolved";
}

TEST_F(ConfigTls, TooLongNameIsReportedAndTheOldOneKept) {
  // Both names are 65536 characters, one more than allowed, so each gets its warning and the
  // default names stay. Later, "/" plus 65534 characters is exactly 65535 and fits.
  std::string out = load_capturing("tls_cer=" + std::string(65536, 'c') + "\r\ntls_key=" + std::string(65536, 'k'));
  EXPECT_EQ(out,
            "!! line 1: tls_cer is longer than a file name may be (65535 characters): ignored, the name stays as it "
            "was\n"
            "!! line 2: tls_key is longer than a file name may be (65535 characters): ignored, the name stays as it "
            "was\n");
  EXPECT_EQ(narrow(tls_names.cer), "quillmere.pem");
  EXPECT_EQ(narrow(tls_names.key), "quillmere.pem");
  EXPECT_FALSE(tls_ready.load());

  out = load_capturing("tls_cer=/" + std::string(65534, 'c') + "\r\n");
  EXPECT_EQ(out.find("longer than"), std::string::npos) << "65535 characters fit";
  EXPECT_EQ(std::u16string(tls_names.cer).size(), 65535u);
}

// False both when the path cannot be looked up and when its file is not recorded.
bool is_own(const std::string& path) {
  os::file_identity identity;
  return os::path_identity(widen(path).c_str(), identity) == 0 && is_own_file(identity);
}

// Every load records the program, the .ini file and the TLS files named as
// the server's own (never served); the files of the certificate in use stay
// so while later loads name others that do not load.
TEST_F(ConfigTls, EveryLoadRecordsTheServersOwnFiles) {
  write_bytes(folder_ + "/page.html", "page");
  write_bytes(folder_ + "/broken.pem", "not a certificate");
  ASSERT_TRUE(test::make_certificate(folder_, "second", 30));
  const std::string first_cer = folder_ + "/localhost.pem", first_key = folder_ + "/localhost.key";
  const std::string broken = folder_ + "/broken.pem";
  const std::string second_cer = folder_ + "/second.pem", second_key = folder_ + "/second.key";
  os::file_identity program;
  ASSERT_EQ(os::executable_identity(program), 0u);
  struct row {
    const char* label;
    std::string ini;
    bool loads;
    std::vector<std::string> own;
    std::vector<std::string> served;
  };
  // The rows run in order on shared state. The second keeps the first certificate's files as own
  // because that certificate stays in use, and adds the broken file it named. The third names
  // nothing, so those files stay own. The fourth loads another certificate, and the first one's
  // files are served again.
  const std::vector<row> rows = {
      {"a certificate loads", "tls_cer=localhost.pem\r\ntls_key=localhost.key\r\n", true,
       {ini_, first_cer, first_key}, {folder_ + "/page.html", broken, second_cer}},
      {"named files fail to load: both pairs", "tls_cer=broken.pem\r\ntls_key=broken.pem\r\n", false,
       {ini_, broken, first_cer, first_key}, {folder_ + "/page.html", second_cer}},
      {"names kept from before", "port=81\r\n", false, {ini_, broken, first_cer, first_key}, {second_cer}},
      {"another certificate loads: the first is served again",
       "tls_cer=second.pem\r\ntls_key=second.key\r\n", true, {ini_, second_cer, second_key},
       {first_cer, first_key, broken}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    tls_ready = false;
    load(r.ini);
    EXPECT_EQ(tls_ready.load(), r.loads);
    EXPECT_TRUE(is_own_file(program)) << "the program";
    for (const std::string& path : r.own) EXPECT_TRUE(is_own(path)) << path;
    for (const std::string& path : r.served) EXPECT_FALSE(is_own(path)) << path;
  }
  write_bytes(folder_ + "/new.ini", "port=82\r\n");
  // The rename puts a new file at the .ini path, and its identity is not recorded until the next
  // config call.
  ASSERT_EQ(::rename((folder_ + "/new.ini").c_str(), ini_.c_str()), 0);
  EXPECT_FALSE(is_own(ini_)) << "an .ini replaced since the last load is recorded at the next";
  config(reader_engine, u"qm");
  EXPECT_TRUE(is_own(ini_));
  // Publishes an empty record so later tests start with no own files.
  publish_own_files(z_own_files_t{});
}

// Every warning names the line it is about, in a file as an admin writes
// it, and the settings come out exactly as the reading rules make them.
TEST_F(ConfigReader, WarningsNameTheirLines) {
  // The first line has no '=', so it joins the second and hides its root. The third has a blank
  // before '=', and "on" is read as off. The comment inside the block is not an entry, and the
  // last line has no '=' with nothing after it. That makes four warnings.
  const std::string text =
      "# my media server\r\n"     // 1: swallows line 2
      "root=/srv/media\r\n"       // 2
      "port =81\r\n"              // 3
      "list_directories=on\r\n"   // 4
      "\r\n"                      // 5
      "vdir=\r\n"                 // 6
      "{\r\n"                     // 7
      "\tmusic|/srv/music\r\n"     // 8
      "\t# not this one\r\n"      // 9
      "\tdocs|docs\r\n"            // 10
      "}\r\n"                     // 11
      "port=8080\r\n"             // 12
      "stray text\r\n";           // 13
  std::string out = load_capturing(text);
  EXPECT_EQ(out,
            "!! line 1: \"# my media server\" has no \"=\": it joins the line below, and \"root\" on line 2 is not "
            "read\n"
            "!! line 3: \"port \" has a blank before \"=\": it is not read as port\n"
            "!! line 4: list_directories \"on\" is read as off: the reader knows 1, yes, true, + and 0, no, false, -\n"
            "!! line 13: \"stray text\" has no \"=\", nor has any line after it: it is not read\n");
  EXPECT_EQ(config_lines.warnings, 4u);
  // The reading rules themselves are unchanged.
  EXPECT_EQ(narrow(vdirs.root), "/srv/www") << "the swallowed root is not read";
  EXPECT_EQ(config_lines.root, 0u);
  EXPECT_EQ(reader_engine.port, 8080);
  EXPECT_EQ(config_lines.port, 12u);
  EXPECT_FALSE(effective.list_directories.load());
  // The entries come out ordered by name, docs before music, and config_lines.vdirs gives each
  // one's source line in that order, 10 and 8. config_lines.root is 0 because no root line was
  // read.
  ASSERT_EQ(vdirs.count, 2u);
  ASSERT_EQ(config_lines.vdir_count, 2u);
  EXPECT_EQ(narrow(vdirs.entries[0].dir), "docs");
  EXPECT_EQ(config_lines.vdirs[0], 10u);
  EXPECT_EQ(narrow(vdirs.entries[1].dir), "music");
  EXPECT_EQ(config_lines.vdirs[1], 8u);

  // The same text as UTF-16 with LF alone names the same lines.
  std::string lf;
  // Removing the CRs leaves the UTF-16 version with LF endings only; its warnings must name the
  // same lines.
  for (char c : text) {
    if (c != '\r') lf += c;
  }
  EXPECT_EQ(load_capturing(utf16_bytes(lf, false, true)), out);
  // A file without faults says nothing.
  EXPECT_EQ(load_capturing("root=/srv/www\r\nport=81\r\nlist_directories=yes\r\n"), "");
  // In this clean file the root is on the first line.
  EXPECT_EQ(config_lines.root, 1u);
}

TEST_F(ConfigTls, ANameWithoutItsPartnerIsReported) {
  std::string out = load_capturing("port=81\r\ntls_cer=localhost.pem\r\n");
  EXPECT_EQ(out, "!! line 2: tls_cer without a tls_key after it: no certificate is loaded (the file must name both)\n");
  // The first two lines form a pair that loads; the third line's key has no certificate after it.
  // config_lines keeps the pair that loaded: certificate on the second line, key on the first.
  out = load_capturing("tls_key=localhost.key\r\ntls_cer=localhost.pem\r\ntls_key=localhost.key\r\n");
  EXPECT_EQ(out, "!! line 3: tls_key without a tls_cer after it: no certificate is loaded (the file must name both)\n")
      << "the pair of lines 1 and 2 loaded";
  EXPECT_TRUE(config_lines.tls_loaded);
  EXPECT_EQ(config_lines.tls_cer, 2u);
  EXPECT_EQ(config_lines.tls_key, 1u);
  // The key file named here does not exist. The warning says the earlier certificate stays in use,
  // and tls_loaded is false for this load.
  out = load_capturing("tls_cer=localhost.pem\r\ntls_key=missing.key\r\n");
  EXPECT_EQ(out, "!! line 2: key " + folder_ + "/missing.key is missing; the certificate loaded before stays in use\n");
  EXPECT_FALSE(config_lines.tls_loaded);
}

// The file is located from an executable path in a temp folder.
class ConfigLocate : public ::testing::Test {
 protected:
  // z_service is global, so its name and name_given are saved here and restored in TearDown, which
  // also clears config_executable_override.
  void SetUp() override {
    folder_ = test::temp_folder("locate");
    reset_settings_state();
    saved_name_given_ = z_service.name_given;
    std::memcpy(saved_name_, z_service.service_name, sizeof saved_name_);
  }
  void TearDown() override {
    z_service.name_given = saved_name_given_;
    std::memcpy(z_service.service_name, saved_name_, sizeof saved_name_);
    std::free(reader_engine.ini_path);
    reader_engine.ini_path = nullptr;
    config_executable_override = nullptr;
    reset_settings_state();
    test::run("rm -rf '" + folder_ + "'");
  }
  std::string folder_;
  bool saved_name_given_ = false;
  char16_t saved_name_[service_name_capacity] = {};
};

TEST_F(ConfigLocate, NamesFollowTheProgramOrTheService) {
  // Without a service name, the .ini is named after the program: the extension after the last dot
  // of the final component is replaced by ".ini", or ".ini" is appended when there is none. With
  // name_given, the service name is used instead. No file exists beforehand, so each row expects
  // one created from the default resource.
  const struct {
    const char* label;
    const char* program;  // below folder_, or absolute-free when no '/'
    bool service;
    const char* ini;  // expected, below folder_; empty: no file
  } rows[] = {
      {"extension replaced", "/qm.exe", false, "/qm.ini"},
      {"last dot only", "/qm.v2.exe", false, "/qm.v2.ini"},
      {"no extension", "/qm", false, "/qm.ini"},
      {"dot before the separator ignored", "/d.d/qm", false, "/d.d/qm.ini"},
      {"service name", "/qm.exe", true, "/marvent.quillmere.8080.ini"},
  };
  test::run("mkdir -p '" + folder_ + "/d.d'");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    z_service.name_given = row.service;
    std::memcpy(z_service.service_name, u"marvent.quillmere.8080", sizeof u"marvent.quillmere.8080");
    std::free(reader_engine.ini_path);
    reader_engine.ini_path = nullptr;
    std::u16string program = widen(folder_ + row.program);
    Z_FILE file;
    ASSERT_EQ(locate_config(reader_engine, nullptr, file, program.c_str()), 0);
    EXPECT_TRUE(file.opened);
    std::string expected = folder_ + row.ini;
    EXPECT_EQ(narrow(reader_engine.ini_path), expected);
    EXPECT_EQ(reader_engine.ini_dir_length, expected.rfind('/') + 1);
    EXPECT_EQ(read_bytes(expected).size(), default_config_resource()->size);
  }
}

TEST_F(ConfigLocate, ServiceFileIsNotCreatedWithoutAFolder) {
  z_service.name_given = true;
  std::memcpy(z_service.service_name, u"qm-no-such-service", sizeof u"qm-no-such-service");
  Z_FILE file;
  // The program path has no folder, so there is nowhere to place the service file. locate_config
  // fails, leaves an empty ini_path and creates nothing in the working folder.
  EXPECT_NE(locate_config(reader_engine, nullptr, file, u"qm-program"), 0);
  EXPECT_FALSE(file.opened);
  ASSERT_NE(reader_engine.ini_path, nullptr);
  EXPECT_EQ(reader_engine.ini_path[0], 0) << "no usable file";
  EXPECT_NE(::access("qm-no-such-service.ini", F_OK), 0);
}

TEST_F(ConfigLocate, MissingFileIsCreatedFromTheDefaultAndRead) {
  z_service.name_given = false;
  std::u16string program = widen(folder_ + "/z_quillmere");
  // With the override set, config locates its file beside this path instead of beside the running
  // executable.
  config_executable_override = program.c_str();
  ASSERT_EQ(config(reader_engine, u"ignored"), 0);

  // On Linux the Linux default, as UTF-8 without a byte-order mark.
  const z_resource_t* resource = default_config_resource();
  std::string bytes = read_bytes(folder_ + "/z_quillmere.ini");
  ASSERT_EQ(bytes.size(), resource->size);
  EXPECT_EQ(bytes.substr(0, 14), "root=/srv/www\n");
  EXPECT_EQ(std::memcmp(bytes.data(), resource->data, resource->size), 0);

  EXPECT_EQ(narrow(vdirs.root), "/srv/www");
  EXPECT_EQ(reader_engine.port, 80);
  EXPECT_TRUE(reader_engine.upgrade_https);
  EXPECT_FALSE(effective.upgrade_https.load()) << "no certificate";
  EXPECT_FALSE(reader_engine.upgrade_hsts);
  EXPECT_FALSE(effective.list_directories.load());
  EXPECT_EQ(vdirs.count, 0u);
  EXPECT_EQ(ext_list.count, 113u);
  for (const char* media : {"opus", "vtt", "srt", "m3u8", "ts", "md", "wasm", "mjs", "mp4", "webm", "flac"}) {
    EXPECT_TRUE(ext_list_contains(media)) << media;
  }
  EXPECT_EQ(ext_list.block_listed, 0);
  EXPECT_EQ(ext_list.no_ext_block, 0);

  // An existing file is read, not overwritten.
  write_bytes(folder_ + "/z_quillmere.ini", "port=81\r\n");
  // A file that already exists is read as it is and not replaced by the default.
  std::free(reader_engine.ini_path);
  reader_engine.ini_path = nullptr;
  config(reader_engine, u"ignored");
  EXPECT_EQ(reader_engine.port, 81);
  EXPECT_EQ(read_bytes(folder_ + "/z_quillmere.ini"), "port=81\r\n");
}

TEST_F(ConfigLocate, InstallReadsTheServicesListeningKeysOnly) {
  std::u16string program = widen(folder_ + "/bin/quillmere");
  config_executable_override = program.c_str();
  test::run("mkdir -p '" + folder_ + "/bin'");
  // read_unit_settings reads port, max_connections and stop_grace from "<name>.ini" beside the
  // program, under the load rules. 70000 is refused and gives 80, a table of 10 is raised to 64, 0
  // stays 0, and lines inside a block are not keys. Without a file, the default file is created
  // and gives 80, 16384 and 30.
  const struct {
    const char* label;
    const char* ini;  // web.ini beside the program; null: none
    uint16_t port;
    uint32_t connections, grace;
  } rows[] = {
      {"all three", "port=8080\r\nmax_connections=100\r\nstop_grace=5\r\n", 8080, 100, 5},
      {"load rules: refused port, small table", "port=70000\r\nmax_connections=10\r\nstop_grace=0\r\n", 80, 64, 0},
      {"keys in a block are no keys", "vdir=\r\n{\r\nport=81\r\n}\r\nport=82\r\n", 82, 16384, 30},
      {"missing: the default file, created", nullptr, 80, 16384, 30},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string ini = folder_ + "/bin/web.ini";
    ::unlink(ini.c_str());
    if (row.ini != nullptr) write_bytes(ini, row.ini);
    z_unit_settings settings = read_unit_settings(u"web");
    EXPECT_EQ(settings.port, row.port);
    EXPECT_EQ(settings.max_connections, row.connections);
    EXPECT_EQ(settings.stop_grace_s, row.grace);
    if (row.ini == nullptr) {
      EXPECT_EQ(read_bytes(ini).size(), default_config_resource()->size);
    }
  }
  // Nothing but those keys is applied: the root of the server stays.
  write_bytes(folder_ + "/bin/web.ini", "root=/elsewhere\r\nport=81\r\n");
  EXPECT_EQ(read_unit_settings(u"web").port, 81);
  // Only the three listening keys are read, so the server's root stays as it was.
  EXPECT_NE(narrow(vdirs.root), "/elsewhere");
}

TEST(ConfigReload, RunningServerTakesTheNewFileWhileServing) {
  std::string folder = test::temp_folder("reload");
  test::run("mkdir -p '" + folder + "/www'");
  write_bytes(folder + "/www/a.txt", "hello");
  const std::string ini = folder + "/qm.ini";
  write_bytes(ini, "root=" + folder + "/www\r\nlist_directories=0\r\n");
  reset_settings_state();
  std::u16string program = widen(folder + "/qm");
  config_executable_override = program.c_str();

  test::server server;
  ASSERT_TRUE(server.start());
  config_executable_override = nullptr;
  ASSERT_FALSE(effective.list_directories.load());

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::string first_failure;
  // Loops until done, counting every complete answer and keeping the first failure. first_failure
  // is written only by this thread and read after the join.
  std::thread client([&] {
    while (!done) {
      test::client c;
      std::string response;
      if (c.connect_to(server.port()) && c.send_all("GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")) {
        response = c.read_response();
      }
      // Any complete answer counts: what a request gets is dispatch's business;
      // a reload must only never lose or break one.
      if (test::status_line(response).rfind("HTTP/1.1 ", 0) == 0) {
        ++answered;
      } else if (failed++ == 0) {
        first_failure = response;
      }
    }
  });
  // Each wait is at most 10000 sleeps of 1 ms, so a stalled server fails the expectations instead
  // of hanging.
  for (int i = 0; i < 10000 && answered < 20 && failed == 0; ++i) os::sleep_ms(1);
  // The new file turns listing on, which shows when the reload thread has read it; after that, 20
  // more answers are required.
  write_bytes(ini, "root=" + folder + "/www\r\nlist_directories=1\r\n");
  os::event_set(z_service.reload_event);
  for (int i = 0; i < 10000 && !effective.list_directories.load(); ++i) os::sleep_ms(1);
  EXPECT_TRUE(effective.list_directories.load()) << "the reload took the new file";
  int after = answered + 20;
  for (int i = 0; i < 10000 && answered < after && failed == 0; ++i) os::sleep_ms(1);
  done = true;
  client.join();
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_GE(answered.load(), 40);
  server.stop();
  reset_settings_state();
  test::run("rm -rf '" + folder + "'");
}

// A reload prints the warnings about the file it reads, as a start does.
TEST(ConfigReload, AReloadSaysWhatItDoesNotRead) {
  std::string folder = test::temp_folder("reload-warnings");
  test::run("mkdir -p '" + folder + "/www'");
  const std::string ini = folder + "/qm.ini";
  write_bytes(ini, "root=" + folder + "/www\r\n");
  reset_settings_state();
  std::u16string program = widen(folder + "/qm");
  config_executable_override = program.c_str();
  test::server server;
  ASSERT_TRUE(server.start());
  config_executable_override = nullptr;

  write_bytes(ini, "root=" + folder + "/www\r\nlist_directories =1\r\nmin_gz=on\r\nport=81\r\n");
  const std::string captured = folder + "/out.txt";
  int fd = ::open(captured.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  os::set_out_descriptor(fd);
  // The counter is read before the event is set, so a change shows that this reload, not an
  // earlier one, has finished printing.
  const uint32_t before = reloads_done.load(std::memory_order_acquire);
  os::event_set(z_service.reload_event);
  // Until the reload has printed its last line, served folders included.
  for (int i = 0; i < 10000 && reloads_done.load(std::memory_order_acquire) == before; ++i) os::sleep_ms(1);
  // The reloaded file's port is in the engine once the counter has moved.
  EXPECT_EQ(server.engine().port, 81);
  os::set_out_descriptor(1);
  ::close(fd);
  std::string out = read_bytes(captured);
  EXPECT_NE(out.find("!! line 2: \"list_directories \" has a blank before \"=\": it is not read as list_directories\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("!! line 3: min_gz \"on\" is read as off"), std::string::npos) << out;
  server.stop();
  reset_settings_state();
  test::run("rm -rf '" + folder + "'");
}

}  // namespace
}  // namespace qm
