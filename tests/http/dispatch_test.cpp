// Path resolution, target decoding, the slash redirect of a virtual directory
// and the HTTPS upgrade, on requests parsed from text as the receive loop has
// them.
#include "http/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/lists.h"
#include "content/mime.h"
#include "core/engine.h"
#include "core/tls.h"
#include "http/request.h"

namespace {

using namespace qm;

// A request parsed in place in its own receive buffer, with room after it.
struct ParsedRequest {
  // Zero-filled receive bytes: the request text, the extra room, and one more zero byte after
  // them.
  std::vector<char> buffer;
  // Its pointer fields refer into buffer, so they are tied to this object's storage.
  Z_REQUEST request{};
  // Start of the receive buffer; the Upgrade tests read the Location that upgrade_to_https writes
  // here.
  char* start = nullptr;

  explicit ParsedRequest(const std::string& text, size_t room = 256) : buffer(text.size() + room + 1, '\0') {
    std::memcpy(buffer.data(), text.data(), text.size());
    start = buffer.data();
    clear_request(request);
    // The parser is given the text's length and the buffer's end separately, so the room after the
    // text lies within the range it is handed.
    parse_request(request, start, text.size(), buffer.data() + buffer.size());
  }
};

// A minimal GET with the Host "h", which the redirect test later checks is left intact.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"; }

// The document root and the virtual directories, restored after each test.
class Resolution : public ::testing::Test {
 protected:
  // vdirs is global configuration: the root text is saved before release_vdirs, and "/srv/www" is
  // set so that every expected path starts with it.
  void SetUp() override {
    saved_root_.assign(vdirs.root, vdirs.root_length);
    release_vdirs(vdirs);
    set_root(u"/srv/www");
  }
  // Drops whatever use_vdirs or a test loaded, then puts back the root that was in force before.
  void TearDown() override {
    release_vdirs(vdirs);
    set_root(saved_root_);
  }

  // Writes root.size() + 1 units, so the terminator is copied too; root_length counts units
  // without it.
  static void set_root(const std::u16string& root) {
    std::memcpy(vdirs.root, root.c_str(), (root.size() + 1) * sizeof(char16_t));
    vdirs.root_length = root.size();
  }
  // Two entries, each a name then a target. "docs" maps to the relative "manual", which the tests
  // show resolving under the root; "media" maps to the absolute "/mnt/media", which takes the
  // root's place.
  static void use_vdirs() { ASSERT_EQ(parse_vdir_block(vdirs, u"docs|manual\r\nmedia|/mnt/media\r\n"), 0); }

  // What one resolve_path call leaves behind: its result, 0 or -1, the path text on success, and
  // the Z_PATH flags copied out.
  struct Outcome {
    int result;
    std::u16string path;  // the whole path on success
    uint8_t redirect;
    uint32_t type;
    uint8_t too_long;
    uint8_t raw_bytes;
    uint8_t hidden;
    uint8_t lists_dot_names;
  };

  // capacity is in char16_t units. Filling them with '#' first means any unit resolve_path did not
  // write stays visibly wrong.
  Outcome resolve(ParsedRequest& parsed, uint64_t capacity = default_path_length) {
    units_.assign(capacity, u'#');
    Z_PATH path{};
    path.buffer = units_.data();
    path.capacity = capacity;
    int result = resolve_path(path, parsed.request);
    Outcome out{result, {}, path.redirect, path.type, path.too_long, path.raw_bytes, path.hidden, path.lists_dot_names};
    // On success the path runs from buffer to end and is NUL-terminated there. It splits at
    // prefix_size into the prefix (root or virtual directory) and rest, and rest_size must equal
    // rest's length.
    if (result == 0) {
      out.path.assign(path.buffer, path.end);
      EXPECT_EQ(*path.end, u'\0');
      EXPECT_EQ(path.rest, path.buffer + path.prefix_size);
      EXPECT_EQ(path.rest_size, static_cast<uint64_t>(path.end - path.rest));
    }
    return out;
  }

  // The root in force before the test, put back in TearDown.
  std::u16string saved_root_;
  // Backing storage for the Z_PATH buffer of the latest resolve call.
  std::vector<char16_t> units_;
};

struct PathCase {
  const char* label;
  std::string target;
  std::u16string expected;  // after the root "/srv/www"
};

TEST_F(Resolution, DecodesAndNormalisesUnderTheRoot) {
  // Dot-dot does not climb above the root, so /../../x gives /x. Encoded slashes and backslashes
  // split segments like '/', and a trailing '.' or '..' leaves a trailing slash. An escape is
  // decoded only with two hex digits, %ff and %FF stay as their three characters, and a decoded
  // NUL ends the path, so /a%00b gives /a. Only the part before '?' counts.
  const PathCase cases[] = {
      {"plain", "/index.html", u"/index.html"},
      {"root", "/", u"/"},
      {"dot and dot-dot", "/a/./b/../c", u"/a/c"},
      {"dot-dot above the root", "/../../x", u"/x"},
      {"encoded slashes act as separators", "/a%2F..%2Fb", u"/b"},
      {"backslash is a separator", "/a\\b", u"/a/b"},
      {"empty segment dropped", "/a//b", u"/a/b"},
      {"trailing dot keeps the directory", "/a/.", u"/a/"},
      {"trailing dot-dot keeps the directory", "/a/b/..", u"/a/"},
      {"only dot-dots", "/..", u"/"},
      {"hex upper", "/%41", u"/A"},
      {"hex lower", "/%4a", u"/J"},
      {"no hex digits keep the percent", "/%zz", u"/%zz"},
      {"one hex digit keeps the percent", "/%4", u"/%4"},
      {"percent at the end", "/a%", u"/a%"},
      {"%ff stays literal", "/%ff", u"/%ff"},
      {"%FF stays literal", "/%FF", u"/%FF"},
      {"decoded NUL ends the text", "/a%00b", u"/a"},
      {"UTF-8 decoded to UTF-16", "/%C3%A9", u"/\u00e9"},
      {"traversal", "/../../etc/passwd", u"/etc/passwd"},
      {"encoded traversal", "/%2e%2e/%2e%2e/etc/passwd", u"/etc/passwd"},
      {"encoded backslash traversal", "/a%5c..%5c..%5cetc/passwd", u"/etc/passwd"},
      {"mixed traversal", "/a/..\\..%2f%2E%2E/etc", u"/etc"},
      {"query not part of the path", "/a/b?x=../../y", u"/a/b"},
      {"dotted names are ordinary", "/...//.a/..b", u"/.../.a/..b"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.label);
    ParsedRequest parsed(get(c.target));
    ASSERT_TRUE(parsed.request.valid);
    Outcome out = resolve(parsed);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.path, u"/srv/www" + c.expected);
    EXPECT_EQ(out.redirect, 0);
  }
}

TEST_F(Resolution, TypeComesOnlyFromThePartTakenFromTheTarget) {
  // A root with a dot and a backslash; the type still comes only from the part taken from the
  // target, so "/readme" is an octet stream rather than a "site" file.
  set_root(u"C:\\web.site");
  ParsedRequest readme(get("/readme"));
  Outcome out = resolve(readme);
  ASSERT_EQ(out.result, 0);
  EXPECT_EQ(out.path, u"C:\\web.site/readme");
  EXPECT_EQ(out.type, mime_octet_stream);

  // A folder target takes the HTML type.
  ParsedRequest folder(get("/a/"));
  EXPECT_EQ(resolve(folder).type, mime_html);
}

TEST_F(Resolution, VirtualDirectoriesServeFromTheirPrefix) {
  use_vdirs();
  // The name must be the whole first segment. It is matched after decoding, so "/%64ocs" finds
  // docs, but case is kept, so "/Docs" and "/docsx" fall through to the root. Dot-dot stops at the
  // virtual directory's own prefix, and an empty first segment, as in //docs, matches no virtual
  // directory.
  struct Case {
    const char* label;
    std::string target;
    std::u16string expected;
  } cases[] = {
      {"relative vdir under the root", "/docs/guide.txt", u"/srv/www/manual/guide.txt"},
      {"relative vdir, its folder", "/docs/", u"/srv/www/manual/"},
      {"absolute vdir alone", "/media/a/../song.mp3", u"/mnt/media/song.mp3"},
      {"dot-dot stops at the vdir", "/media/../../etc/passwd", u"/mnt/media/etc/passwd"},
      {"encoded name matches", "/%64ocs/x", u"/srv/www/manual/x"},
      {"case differs: not the vdir", "/Docs/x", u"/srv/www/Docs/x"},
      {"longer name: not the vdir", "/docsx/y", u"/srv/www/docsx/y"},
      {"empty first segment: not a vdir", "//docs", u"/srv/www/docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ParsedRequest parsed(get(c.target));
    Outcome out = resolve(parsed);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.path, c.expected);
  }
}

// Dot names are judged on the decoded, normalised path, so no spelling of
// the target walks around the rule; "/.well-known" counts only under the
// document root.
TEST_F(Resolution, DotNamesAreRefusedUnlessAllowed) {
  use_vdirs();
  // refused marks paths with a segment starting with '.' after decoding and normalising, whatever
  // the encoding or separator; '.' and '..' are steps, not names. "/.well-known" and what lies
  // below it are exempt only as the first segment under the root; deeper, in another case, longer,
  // or inside a virtual directory, they are refused like any dot name.
  struct Case {
    const char* label;
    std::string target;
    bool refused;          // with hidden_files off; with it on nothing is
    bool lists_dot_names;  // with hidden_files off; with it on every listing does
  } cases[] = {
      {"dot file at the root", "/.hidden", true, false},
      {"dot file in a folder", "/sub/.hidden", true, false},
      {"file in a dot folder", "/.dir/file", true, false},
      {"dot folder itself", "/.dir/", true, false},
      {"dot folder deep down", "/a/b/.git/config", true, false},
      {"encoded dot", "/%2edir/file", true, false},
      {"encoded dot, upper case", "/%2Essh/id_ed25519", true, false},
      {"dot-dot into a dot folder", "/sub/../.dir/file", true, false},
      {"single dot before a dot folder", "/a/./.ssh", true, false},
      {"encoded slash before a dot name", "/sub%2f.hidden", true, false},
      {"encoded backslash before a dot name", "/sub%5c.hidden", true, false},
      {"backslash before a dot name", "/sub\\.hidden", true, false},
      {"three dots is a name", "/...", true, false},
      {"dot-dot is the way up", "/a/..", false, false},
      {"dot inside a name", "/a.b/c.txt", false, false},
      {"the root", "/", false, false},
      {"well-known file", "/.well-known/acme-challenge/t0k3n", false, true},
      {"well-known folder", "/.well-known/", false, true},
      {"well-known without its slash", "/.well-known", false, true},
      {"dot name below well-known", "/.well-known/.inner", false, true},
      {"encoded well-known", "/%2ewell-known/x", false, true},
      {"dot-dot into well-known", "/sub/../.well-known/x", false, true},
      {"longer name is no well-known", "/.well-knownx/y", true, false},
      {"well-known in another case", "/.Well-Known/x", true, false},
      {"well-known deeper down", "/sub/.well-known/x", true, false},
      {"dot file in a virtual directory", "/media/.hidden", true, false},
      {"dot folder in a relative virtual directory", "/docs/.git/HEAD", true, false},
      {"well-known in a virtual directory", "/media/.well-known/x", true, false},
      {"virtual directory file", "/media/song.mp3", false, false},
  };
  // Each row runs with hidden_files off and then on. hidden is expected only when it is off and
  // the row is refused; lists_dot_names is expected when it is on, or for a well-known path.
  for (bool allowed : {false, true}) {
    effective.hidden_files = allowed;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (allowed ? ", allowed" : ", denied"));
      ParsedRequest parsed(get(c.target));
      ASSERT_TRUE(parsed.request.valid);
      Outcome out = resolve(parsed);
      ASSERT_EQ(out.result, 0);
      EXPECT_EQ(out.hidden != 0, !allowed && c.refused);
      EXPECT_EQ(out.lists_dot_names != 0, allowed || c.lists_dot_names);
    }
  }
  // effective is global and the fixture's TearDown leaves it alone, so it is set back to off here
  // for later tests.
  effective.hidden_files = false;
}

TEST_F(Resolution, VirtualDirectoryWithoutSlashRedirects) {
  use_vdirs();
  // location is the expected rewritten target, and query is the expected query text after the
  // move.
  struct Case {
    const char* label;
    std::string target;
    std::string location;
    std::string query;
  } cases[] = {
      {"bare name", "/docs", "/docs/", ""},
      {"with query", "/docs?x=1", "/docs/?x=1", "x=1"},
      {"empty query", "/media?", "/media/?", ""},
      {"absolute form", "http://host/docs?a", "/docs/?a", "a"},
  };
  // A tab in the query makes the target unfit for a Location: resolution fails without setting
  // redirect.
  ParsedRequest control(get("/docs?a\tb"));
  ASSERT_TRUE(control.request.valid);
  Outcome refused = resolve(control);
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.redirect, 0) << "a control byte in the target never reaches a Location";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ParsedRequest parsed(get(c.target));
    // The path size before resolution, to compare with the size after the inserted slash.
    uint64_t path_size = parsed.request.path_size;
    Outcome out = resolve(parsed);
    EXPECT_EQ(out.result, -1);
    EXPECT_EQ(out.redirect, 1);
    EXPECT_EQ(std::string(parsed.request.target), c.location);
    EXPECT_EQ(parsed.request.target_size, c.location.size());
    EXPECT_EQ(parsed.request.path_size, path_size + 1);
    EXPECT_EQ(std::string(parsed.request.query ? parsed.request.query : ""), c.query);
    // A Location starting with "//" would be read as a network-path reference naming another host,
    // so the rewritten target must not start that way.
    EXPECT_NE(std::string(parsed.request.target).rfind("//", 0), 0u);
    // The host header after the target is untouched by the move.
    EXPECT_EQ(std::string(parsed.request.host), "h");
  }
}

TEST_F(Resolution, SlashRedirectNeverWritesIntoTheNextRequest) {
  use_vdirs();
  // No version and a bare LF: the byte after the target's end starts the next request.
  std::string text = "GET /docs\nGET /x HTTP/1.1\r\n\r\n";
  // "GET " is 4 bytes and "/docs" 5, so the target ends at offset 9, where the '\n' sits, and the
  // next request starts at 10; a slash inserted at 9 would push into it.
  ParsedRequest parsed(text);
  ASSERT_TRUE(parsed.request.valid);
  Outcome out = resolve(parsed);
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.redirect, 0) << "no room: answered 500, not redirected";
  // The bytes from offset 10 onward must be exactly as they were sent.
  EXPECT_EQ(std::string(parsed.start + 10), "GET /x HTTP/1.1\r\n\r\n");
}

TEST(CollapseLeadingSlashes, LocationsNeverStartWithTwoSlashes) {
  struct Case {
    const char* label;
    const char* text;
    const char* expected;
  } cases[] = {
      {"single slash kept", "/docs/", "/docs/"},
      {"double slash", "//evil.example/", "/evil.example/"},
      {"slash backslash", "/\\evil.example/", "/evil.example/"},
      {"long run", "/\\//\\\\x", "/x"},
      {"only slashes", "///", "/"},
      {"later doubles stay", "/a//b", "/a//b"},
  };
  // A leading run of '/' and '\\' comes back as a single '/', as the cases show; doubled slashes
  // after the first other character stay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text = c.text;
    EXPECT_STREQ(collapse_leading_slashes(text.data()), c.expected);
  }
}

// A target that does not fit behind its prefix is too long (414); a prefix
// that does not fit by itself is the configuration's fault (500).
TEST_F(Resolution, PathThatDoesNotFitFails) {
  use_vdirs();
  // Capacity counts units, including the terminator. A 10-unit root plus "/abcd" is 15 and fits
  // 16, but plus "/abcdef" is 17, too long. For "docs", the 10-unit root plus "/manual" is already
  // 17, so the prefix fails with too_long 0. With an 8-unit root the prefix is 15 and only "/x"
  // overflows. "/mnt/media/x" is 12 units and ignores the 20-unit root.
  struct Case {
    const char* label;
    std::u16string root;
    std::string target;
    uint64_t capacity;
    int result;
    uint8_t too_long;
  } cases[] = {
      {"root as long as the buffer", std::u16string(16, u'r'), "/a", 16, -1, 0},
      {"root fits, target does not", std::u16string(10, u'r'), "/abcdef", 16, -1, 1},
      {"root and target just fit", std::u16string(10, u'r'), "/abcd", 16, 0, 0},
      {"relative vdir path does not fit", std::u16string(10, u'r'), "/docs/x", 16, -1, 0},
      {"relative vdir path fits, the rest does not", std::u16string(8, u'r'), "/docs/x", 16, -1, 1},
      {"absolute vdir ignores the long root", std::u16string(20, u'r'), "/media/x", 16, 0, 0},
      {"long root in a real buffer", std::u16string(8000, u'r'), "/" + std::string(300, 'a'), 8192, -1, 1},
      {"decoded target over 8191 bytes", u"/r", "/" + std::string(8191, 'a'), 8192 * 2, -1, 1},
  };
  // The last row shows a second limit: 8192 decoded bytes exceed the 8191 that url_decode takes,
  // so even 16384 units is too long.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    set_root(c.root);
    ParsedRequest parsed(get(c.target));
    Outcome out = resolve(parsed, c.capacity);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.redirect, 0);
    EXPECT_EQ(out.too_long, c.too_long);
  }
}

// Bytes that are no UTF-8 never turn into another character: each stays
// itself as a raw byte unit (U+DC80 + byte - 0x80), which names only a file
// with that byte in its name; nothing is dropped, and no '.', '/' or NUL
// comes out of an overlong form.
TEST_F(Resolution, MalformedUtf8KeepsItsBytes) {
  // Each byte of a malformed sequence becomes its own raw unit: %80 gives 0xDC80, and %c0%ae gives
  // 0xDCC0 0xDCAE. No '.' appears, so the overlong dot-dots stay a name. A sequence cut short by
  // 'x' keeps its lead and continuation bytes as raw units, and raw_bytes is set whenever one
  // appears.
  const struct {
    const char* label;
    std::string target;
    std::u16string expected;  // after the root "/srv/www"
    uint8_t raw;
  } cases[] = {
      {"two-byte character", "/%C3%A9", u"/\u00e9", 0},
      {"four-byte character", "/%F0%9F%8E%B5", u"/\U0001F3B5", 0},
      {"U+FFFD itself", "/%EF%BF%BD", u"/\uFFFD", 0},
      {"stray continuation byte", "/sm%80all.txt", u"/sm\xDC80" u"all.txt", 1},
      {"overlong '.'", "/%c0%aesecret", u"/\xDCC0\xDCAEsecret", 1},
      {"overlong dot-dots do not climb", "/a/%c0%ae%c0%ae/b", u"/a/\xDCC0\xDCAE\xDCC0\xDCAE/b", 1},
      {"overlong '/' is no separator", "/sub%c0%afnumbers.txt", u"/sub\xDCC0\xDCAFnumbers.txt", 1},
      {"overlong NUL does not cut", "/small.txt%c0%80.html", u"/small.txt\xDCC0\xDC80.html", 1},
      {"three-byte overlong", "/%e0%80%ae", u"/\xDCE0\xDC80\xDCAE", 1},
      {"surrogate", "/%ed%a0%80", u"/\xDCED\xDCA0\xDC80", 1},
      {"above U+10FFFF", "/%f4%90%80%80", u"/\xDCF4\xDC90\xDC80\xDC80", 1},
      {"five-byte form", "/%f8%88%80%80%80", u"/\xDCF8\xDC88\xDC80\xDC80\xDC80", 1},
      {"missing continuation", "/%e2%82x", u"/\xDCE2\xDC82x", 1},
      {"Latin-1 byte", "/caf%e9.txt", u"/caf\xDCE9.txt", 1},
      {"Latin-1 byte sent raw", "/caf\xe9.txt", u"/caf\xDCE9.txt", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ParsedRequest parsed(get(c.target));
    ASSERT_TRUE(parsed.request.valid);
    Outcome out = resolve(parsed);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.path, u"/srv/www" + c.expected);
    EXPECT_EQ(out.raw_bytes, c.raw);
  }
  // The extension of "x.tx%80t" is no "txt", and a virtual directory's name
  // is never matched through an alias.
  ASSERT_EQ(parse_ext_block(ext_list, u"txt", false), 0);  // only txt is served
  // "x.tx%80t" has the extension "tx", a raw unit and "t", which is not "txt". With only txt
  // served it is blocked; with txt refused it is not refused, and it is served as an octet stream.
  ParsedRequest odd(get("/x.tx%80t"));
  EXPECT_EQ(resolve(odd).type, mime_blocked);
  ASSERT_EQ(parse_ext_block(ext_list, u"txt", true), 0);  // txt is refused
  ParsedRequest odd_again(get("/x.tx%80t"));
  EXPECT_EQ(resolve(odd_again).type, mime_octet_stream);
  // The extension list is released so later tests do not inherit it.
  release_ext_list(ext_list);
  use_vdirs();
  // "do%80cs" carries a raw unit, so it does not match "docs" and resolves under the root.
  ParsedRequest alias(get("/do%80cs/x"));
  Outcome out = resolve(alias);
  EXPECT_EQ(out.path, u"/srv/www/do\xDC80" u"cs/x");
}

// url_decode returns the number of units written, not counting the terminator, and 0 on failure.
// Decoded text is capped at 8191 bytes, counted after decoding, and needs one more unit for its
// terminator. Empty input, or a decoded NUL in first place, fails.
TEST(UrlDecode, LimitsAndResults) {
  std::vector<char16_t> out(9000);
  struct Case {
    const char* label;
    std::string text;
    uint64_t units;
    uint64_t result;
  } cases[] = {
      {"8191 bytes decode", std::string(8191, 'a'), 9000, 8191},
      {"8192 bytes fail", std::string(8192, 'a'), 9000, 0},
      {"8191 decoded from escapes", std::string(8190, 'a') + "%41", 9000, 8191},
      {"8192 decoded from escapes", std::string(8191, 'a') + "%41", 9000, 0},
      {"empty fails", "", 16, 0},
      {"decoded NUL first fails", "%00abc", 16, 0},
      {"fits with its terminator", "abc", 4, 3},
      {"no room for the terminator", "abc", 3, 0},
      {"no units", "abc", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(url_decode(out.data(), c.units, c.text.c_str()), c.result);
  }
  // %41 gives 'A' and %62 gives 'b'; %ff stays three units, "%4" keeps two because only one hex
  // digit follows, and the last '%' stays: 1 + 1 + 3 + 2 + 1 = 8.
  ASSERT_EQ(url_decode(out.data(), 16, "%41%62%ff%4%"), 8u);
  EXPECT_EQ(std::u16string(out.data()), u"Ab%ff%4%");
}

// A control byte in the path, as it is or decoded, names no file: 400.
TEST(TargetControl, RawAndDecodedControlBytesAreRefused) {
  // The check looks at the raw bytes and decodes each %XX escape once. "%2500" decodes to the
  // characters "%00", not to a NUL, so it passes. %20 is a space and allowed, while DEL, 0x1f and
  // NUL are refused in either form.
  struct Case {
    const char* label;
    const char* target;
    bool refused;
  } cases[] = {
      {"plain", "/a b.txt", false},
      {"escaped blank", "/a%20b.txt", false},
      {"decoded NUL inside", "/a%20b.txt%00.html", true},
      {"decoded NUL first", "/%00.txt", true},
      {"unit separator", "/a%1fb", true},
      {"upper-case hex", "/a%1Fb", true},
      {"DEL", "/a%7f", true},
      {"tab as it is", "/a\tb", true},
      {"escape as it is", "/a\x1b[31m", true},
      {"raw DEL", "/a\x7f", true},
      {"%20 is no control", "/%20", false},
      {"UTF-8 bytes", "/m%C3%BCsik", false},
      {"%FF stays literal", "/%ff", false},
      {"broken escapes", "/%4%g0%", false},
      {"an escaped percent then digits", "/%2500", false},
  };
  for (const Case& c : cases) EXPECT_EQ(target_decodes_to_control(c.target), c.refused) << c.label;
  // A null target has nothing to refuse.
  EXPECT_FALSE(target_decodes_to_control(nullptr));
}

TEST(HostHash, BytesFoldedEightAtATime) {
  // A single byte gives its own value, and eight bytes give a word with the first byte lowest, as
  // the "a" and "abcdefgh" rows show. The other rows pin the folding of bytes past the eighth,
  // including one above 0x7f, to fixed values.
  struct Case {
    const char* label;
    std::string name;
    uint64_t hash;
  } cases[] = {
      {"empty", "", 0},
      {"one byte", "a", 0x61},
      {"one word", "abcdefgh", 0x6867666564636261},
      {"bytes 8 and 9 rotated and offset", "abcdefghij", 0x686766656463cdff},
      {"negative byte shifts arithmetically", "abcdefgh\xc3", 0x6867666564636265},
      {"three words", "www.example.com:1", 0xdf857b27c317b849},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(host_hash(c.name.data(), c.name.size()), c.hash);
  }
}

// The upgrade with the certificate out of the way: cert_valid is false, so
// every fresh check answers false and only a cached verdict can say true.
class Upgrade : public ::testing::Test {
 protected:
  // Saves the global upgrade_https and cert_valid before forcing them, so TearDown restores what
  // the rest of the suite runs with. The task gets a 4096-byte send buffer, whose size_write
  // OnlyWhenEveryConditionHolds later shrinks.
  void SetUp() override {
    saved_upgrade_ = effective.upgrade_https.load();
    saved_cert_ = cert_valid.load();
    effective.upgrade_https = true;
    cert_valid = false;
    task_ = std::make_unique<Z_TASK>();
    send_.assign(4096, '\0');
    task_->response.p_write = send_.data();
    task_->response.size_write = send_.size();
  }
  void TearDown() override {
    effective.upgrade_https = saved_upgrade_;
    cert_valid = saved_cert_;
  }

  // Upgrade-Insecure-Requests: 1 is one of the conditions upgrade_to_https checks; the default
  // target carries a query, so tests can see it kept in the Location.
  static std::string request_for(const std::string& host, const std::string& target = "/p?q") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUpgrade-Insecure-Requests: 1\r\n\r\n";
  }
  // Copies the parsed request into the task; the Location text is read back from parsed.start,
  // inside the ParsedRequest's own buffer.
  bool upgrade(ParsedRequest& parsed) {
    task_->request = parsed.request;
    return upgrade_to_https(*task_, parsed.start);
  }

  bool saved_upgrade_ = false;
  bool saved_cert_ = false;
  std::unique_ptr<Z_TASK> task_;
  std::vector<char> send_;
};

TEST_F(Upgrade, CachedVerdictAnswersWithoutACheck) {
  // The cache holds a host name's hash with bit 0 as the answer: setting it records a yes for
  // "host" without any certificate check. The port is not part of the hashed name, as the
  // "host:8080" request shows.
  task_->host_verdict = host_hash("host", 4) | 1;
  ParsedRequest first(request_for("host:8080"));
  ASSERT_TRUE(upgrade(first));
  EXPECT_STREQ(first.start, "https://host:8080/p?q");
  // The redirect goes out on the plain connection, with over_tls left at 0.
  EXPECT_EQ(task_->response.over_tls, 0);

  ParsedRequest again(request_for("host", "/a/b"));
  ASSERT_TRUE(upgrade(again)) << "same name, other port: the cache answers";
  EXPECT_STREQ(again.start, "https://host/a/b");
  // A cache hit leaves the stored verdict as it was.
  EXPECT_EQ(task_->host_verdict, host_hash("host", 4) | 1);

  ParsedRequest other(request_for("other"));
  EXPECT_FALSE(upgrade(other)) << "a new name is checked, and cert_valid is false";
  // A fresh check stores the new name's hash with bit 0 clear, a cached no that replaces the yes
  // for "host".
  EXPECT_EQ(task_->host_verdict, host_hash("other", 5) & ~uint64_t{1});
  EXPECT_EQ(std::string(other.request.target), "/p") << "no redirect leaves the request as it was";

  ParsedRequest back(request_for("host"));
  EXPECT_FALSE(upgrade(back)) << "the cache now holds the other name";
}

// Each block breaks one condition while the cached yes for "host" would otherwise allow the
// upgrade.
TEST_F(Upgrade, OnlyWhenEveryConditionHolds) {
  ParsedRequest plain(request_for("host"));
  task_->host_verdict = host_hash("host", 4) | 1;
  effective.upgrade_https = false;
  EXPECT_FALSE(upgrade(plain)) << "upgrade_https off";
  effective.upgrade_https = true;

  ParsedRequest no_header("GET /p HTTP/1.1\r\nHost: host\r\n\r\n");
  EXPECT_FALSE(upgrade(no_header)) << "no Upgrade-Insecure-Requests";

  ParsedRequest control(request_for("host", "/p?a\tb"));
  ASSERT_TRUE(control.request.valid);
  EXPECT_FALSE(upgrade(control)) << "a control byte in the target never reaches a Location";

  ParsedRequest small(request_for("host"));
  task_->response.size_write = 3;
  EXPECT_FALSE(upgrade(small)) << "Host longer than a send half";
}

// Only a host[:port] reaches a Location. The cache is primed with a yes:
// for the right name where the Host is good, for a name that a careless
// split would give where it is not, so that a refusal comes from the Host's
// form alone. An IPv6 address keeps its brackets, its port follows the ']',
// and the cache holds it whole.
TEST_F(Upgrade, OnlyAHostAndPortIsRedirected) {
  struct Case {
    const char* label;
    std::string host;
    std::string name;  // what the verdict is cached for
    bool redirected;
  } cases[] = {
      {"name and port", "host:8080", "host", true},
      {"dotted address and port", "127.0.0.1:8443", "127.0.0.1", true},
      {"bracketed address and port", "[::1]:8443", "[::1]", true},
      {"bracketed address alone", "[::1]", "[::1]", true},
      {"bracketed address with an IPv4 tail", "[::ffff:192.0.2.7]:80", "[::ffff:192.0.2.7]", true},
      {"bracketed address cut at its first ':'", "[::1]:8443", "[", false},
      {"bracket not closed", "[::1:8443", "[", false},
      {"text after the bracket", "[::1]x", "[", false},
      {"no ':' in the brackets", "[127.0.0.1]", "[127.0.0.1]", false},
      {"letters beyond hex in the brackets", "[::g]", "[", false},
      {"bracket inside a name", "ho[st]:80", "ho[st]", false},
      {"port that is no number", "host:80x", "host", false},
      {"second port", "host:80:81", "host", false},
      {"port alone", ":8080", "", false},
      {"slash", "ho/st", "ho/st", false},
      {"at sign", "user@host", "user@host", false},
      {"space", "ho st", "ho st", false},
      {"quote", "ho\"st", "ho\"st", false},
      {"tab", "ho\tst", "ho\tst", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ParsedRequest parsed(request_for(c.host));
    ASSERT_TRUE(parsed.request.valid);
    // Bit 0 set: a cached yes for exactly this name, so a false result comes from the Host text
    // itself and not from a certificate check.
    task_->host_verdict = host_hash(c.name.data(), c.name.size()) | 1;
    EXPECT_EQ(upgrade(parsed), c.redirected);
    if (c.redirected) {
      EXPECT_EQ(std::string(parsed.start), "https://" + c.host + "/p?q");
    }
  }
}

}  // namespace
