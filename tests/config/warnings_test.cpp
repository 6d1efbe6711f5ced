// What the reader says about a key line: one table of lines as the reader
// cuts them, each with the warning it must give (or none).
#include "config/warnings.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// One row of the table: a key line as the reader cuts it, the block flag, and the exact text the
// warnings of that line must join to.
struct warning_row {
  const char* label;
  const char16_t* key;
  const char16_t* value;
  bool has_block;
  std::string expected;  // empty: no warning
};

// The warnings of one line, in the order the reader prints them.
std::string warnings_for(const warning_row& row) {
  z_key_line_t line;
  line.key = row.key;
  line.value = row.value;
  line.has_block = row.has_block;
  line.line = 3;
  line.last_line = 5;
  // The settings already in force; the texts "the port stays 8080" and "the root stays /srv/www"
  // come from these two values, not from the row.
  const z_in_force_t in_force{8080, u"/srv/www"};
  std::string said;
  // One buffer serves both calls; each warning is appended to said before the next call can write
  // over it.
  char text[warning_room];
  // A negative index marks a key the table does not know; the key warning is still asked for with
  // it, but no value warning is, since config_keys has no entry to give an id.
  int32_t row_index = find_config_key(row.key);
  // The key warning is always asked for first, so when a line has both, such as a block on min_gz
  // spelled "on", the key's text leads.
  if (key_warning(line, row_index, text, sizeof text)) said += text;
  if (row_index >= 0 && value_warning(config_keys[row_index].id, line, in_force, text, sizeof text)) {
    // Two warnings are joined by " | " only when both are given; a single warning stands alone and
    // none leaves the string empty, matching rows whose expected text is "".
    if (!said.empty()) said += " | ";
    said += text;
  }
  return said;
}

// Each row is checked on its own, so one wrong text names its label and does not stop the rows
// after it.
TEST(ConfigWarnings, EachLineSaysWhatTheReaderMakesOfIt) {
  // The tail every boolean warning ends with, listing the spellings the reader takes for on and
  // for off; it is added to each boolean row's text.
  const std::string knows = ": the reader knows 1, yes, true, + and 0, no, false, -";
  const warning_row rows[] = {
      // keys
      {"a known key", u"port", u"8080", false, ""},
      {"unknown key", u"prot", u"8080", false, "unknown key \"prot\": the line is not read"},
      {"another case", u"Port", u"8080", false,
       "unknown key \"Port\" (keys match exactly, case included: port): the line is not read"},
      {"blank before =", u"root ", u"/srv/www", false, "\"root \" has a blank before \"=\": it is not read as root"},
      {"tab before =", u"port\t", u"81", false, "\"port\t\" has a blank before \"=\": it is not read as port"},
      {"blank at the start", u" port", u"81", false, "\" port\" begins with a blank: it is not read as port"},
      {"a comment", u"# port", u"81", false, ""},
      {"an indented comment", u"  # port", u"81", false, ""},
      {"an empty key", u"", u"81", false, "unknown key \"\": the line is not read"},
      {"a line without = before root", u"# my media server\r\nroot", u"/srv/www", false,
       "\"# my media server\" has no \"=\": it joins the line below, and \"root\" on line 5 is not read"},
      {"a line of blanks before port", u"   \nport", u"81", false,
       "\"   \" has no \"=\": it joins the line below, and \"port\" on line 5 is not read"},
      {"two lines without =, then an empty one", u"a\r\nb\r\n\r\nport", u"81", false,
       "\"a\" has no \"=\": it joins the line below, and \"port\" on line 5 is not read"},
      {"a block after a key that takes none", u"port", u"81", true,
       "port takes no block: the block after it is not read"},
      {"ext without its block", u"ext", u"allow", false,
       "ext has no block (a line \"{\" right below it): the line does nothing"},
      {"vdir without its block", u"vdir", u"", false,
       "vdir has no block (a line \"{\" right below it): the line does nothing"},
      {"ext_no_ext needs no block", u"ext_no_ext", u"block", false, ""},
      // booleans
      {"boolean 1", u"list_directories", u"1", false, ""},
      {"boolean yes", u"min_gz", u"yes", false, ""},
      {"boolean false", u"upgrade_https", u"false", false, ""},
      {"boolean -", u"upgrade_hsts", u"-", false, ""},
      {"boolean on", u"list_directories", u"on", false, "list_directories \"on\" is read as off" + knows},
      {"boolean Yes", u"min_gz", u"Yes", false, "min_gz \"Yes\" is read as off" + knows},
      {"boolean t", u"tls_no_weak_ciphers", u"t", false, "tls_no_weak_ciphers \"t\" is read as on" + knows},
      {"boolean with a blank", u"upgrade_https", u" 1", false, "upgrade_https \" 1\" is read as off" + knows},
      {"boolean empty", u"upgrade_hsts", u"", false, "upgrade_hsts \"\" is read as off" + knows},
      // values ignored, or read otherwise than written
      {"port 65535", u"port", u"65535", false,
       "port \"65535\" is ignored (it must be 1 to 65534): the port stays 8080"},
      {"port 0", u"port", u"0", false, "port \"0\" is ignored (it must be 1 to 65534): the port stays 8080"},
      {"port with blanks", u"port", u" 81 ", false, ""},
      {"port with letters after it", u"port", u"8080x", false, "port \"8080x\" is read as 8080"},
      {"max_connections below", u"max_connections", u"10", false, "max_connections 10 is below 64: 64 is used"},
      {"max_connections above", u"max_connections", u"2000000", false,
       "max_connections 2000000 is above 1048576: 1048576 is used"},
      {"max_connections not a number", u"max_connections", u"many", false,
       "max_connections \"many\" is ignored (it must be 64 to 1048576)"},
      {"max_connections as written", u"max_connections", u"4096", false, ""},
      {"root empty", u"root", u"", false, "root is empty: ignored, the root stays /srv/www"},
      {"root with a blank first", u"root", u" /srv/www", false,
       "the value of root begins with a blank: it is read as \" /srv/www\""},
      {"root with a blank last", u"root", u"/srv/www ", false,
       "the value of root ends with a blank: it is read as \"/srv/www \""},
      {"tls_key with a blank last", u"tls_key", u"key.pem ", false,
       "the value of tls_key ends with a blank: it is read as \"key.pem \""},
      {"tls_min_bits_ec 512", u"tls_min_bits_ec", u"512", false,
       "tls_min_bits_ec \"512\" is ignored (256, 384, 448 or 521): the key-exchange groups stay as they were"},
      {"tls_min_bits_ec 384", u"tls_min_bits_ec", u"384", false, ""},
      {"ext Block", u"ext", u"Block", true, "ext \"Block\" is read as allow (the reader knows allow and block)"},
      {"ext no", u"ext", u"no", true, "ext \"no\" is read as block (the reader knows allow and block)"},
      {"ext allow", u"ext", u"allow", true, ""},
      {"ext_no_ext 1", u"ext_no_ext", u"1", false,
       "ext_no_ext \"1\" is read as allow (the reader knows allow and block)"},
      {"hidden_files allow", u"hidden_files", u"allow", false, ""},
      {"hidden_files deny", u"hidden_files", u"deny", false, ""},
      {"hidden_files yes", u"hidden_files", u"yes", false, ""},
      {"hidden_files Allow", u"hidden_files", u"Allow", false,
       "hidden_files \"Allow\" is read as deny (the reader knows allow and deny)"},
      {"hidden_files on", u"hidden_files", u"on", false,
       "hidden_files \"on\" is read as deny (the reader knows allow and deny)"},
      {"hidden_files true-ish", u"hidden_files", u"tomorrow", false,
       "hidden_files \"tomorrow\" is read as allow (the reader knows allow and deny)"},
      {"user", u"user", u"www-data", false, "user has no effect: a server started as root serves as nobody"},
      {"vdir with a value", u"vdir", u"media", true, "the value of vdir is ignored: its entries come from its block"},
      {"both: a block on a boolean spelled on", u"min_gz", u"on", true,
       "min_gz takes no block: the block after it is not read | min_gz \"on\" is read as off" + knows},
  };
  // The label is streamed into the failure message because several rows share a key and only the
  // label tells them apart.
  for (const warning_row& row : rows) EXPECT_EQ(warnings_for(row), row.expected) << row.label;
}

// Text left at the end of the input with no "=" gets its own warning, since there is no line below
// for it to join.
TEST(ConfigWarnings, TextWithoutEqualsAtTheEnd) {
  char text[warning_room];
  // Only the part before the first line break, "the end", is quoted in the warning.
  EXPECT_TRUE(trailing_text_warning(u"the end\r\nmore", text, sizeof text));
  EXPECT_STREQ(text, "\"the end\" has no \"=\", nor has any line after it: it is not read");
  // Empty text gives no warning and returns false, leaving text unread.
  EXPECT_FALSE(trailing_text_warning(u"", text, sizeof text));
}

// A key too long to quote is cut: of 200 characters the warning shows the first 60 and then "...".
TEST(ConfigWarnings, LongTextIsCut) {
  std::u16string key(200, u'k');
  // Only key and value are set; the key warning under test reads no other field for an unknown
  // key.
  z_key_line_t line;
  line.key = key.c_str();
  line.value = u"";
  char text[warning_room];
  // Index -1 stands for an unknown key, as find_config_key would give for it, so the unknown-key
  // text is the one that is cut.
  ASSERT_TRUE(key_warning(line, -1, text, sizeof text));
  EXPECT_EQ(std::string(text), "unknown key \"" + std::string(60, 'k') + "...\": the line is not read");
}

}  // namespace
}  // namespace qm
