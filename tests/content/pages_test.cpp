// Status pages, the product folder (resources, about page, POST echo) and
// redirects, driven through a slot's two send halves.
#include "content/pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "content/header.h"
#include "content/resources.h"
#include "core/engine.h"
#include "http/request.h"
#include "os/event.h"
#include "os/memory.h"
#include "os/socket.h"
#include "os/time.h"
#include "tests/support/wire.h"

namespace qm {
namespace {

// Size of the 4096-aligned send block. SetUp gives its first half, 262144 bytes, to r as the write
// area. Tests that need less room lower size_write themselves.
constexpr uint64_t block_size = 524288;

// Gives each test a fresh response, request and TLS record. The functions under test write their
// output at r.p_write. Tests read it back either from that pointer, using the returned size, or
// through the wire built on r.
struct Pages : ::testing::Test {
  Z_RESPONSE r;
  Z_REQUEST request;
  Z_TLS tls;
  char* block = nullptr;
  // One byte more than the longest accepted request text, so parse can always store the
  // terminating NUL right after it.
  char recv_buffer[8192 + 1];

  // Sorts the resource groups once, before any test of the suite runs, so the served resources
  // come from the same sorted groups the resource tests check.
  static void SetUpTestSuite() { sort_resource_groups(); }

  std::unique_ptr<test::wire> out;

  // Order matters here: r's send pointers are set before the wire is built from r. The block comes
  // from the aligned allocator because TearDown returns it with aligned_free.
  void SetUp() override {
    block = static_cast<char*>(os::aligned_allocate(block_size, 4096));
    ASSERT_NE(block, nullptr);
    r.send_base = r.p_write = block;
    r.size_write = block_size / 2;
    out = std::make_unique<test::wire>(r);
  }
  void TearDown() override {
    // The wire is released before the block it was built over is freed.
    out.reset();
    os::aligned_free(block);
  }
  // Parses text as a received request; the fields point into recv_buffer.
  // With a full buffer (one byte after the text, for its NUL) a body that has not arrived
  // whole is left to its handler.
  void parse(const std::string& text, bool buffer_full = false) {
    // A text of 8192 bytes still leaves recv_buffer[8192] for the NUL. Anything longer fails the
    // test instead of overrunning the buffer.
    ASSERT_LT(text.size(), sizeof(recv_buffer));
    std::memcpy(recv_buffer, text.data(), text.size());
    recv_buffer[text.size()] = 0;
    // Several tests parse twice into the same request, so fields from the earlier request must be
    // cleared first.
    clear_request(request);
    // For an 80-byte text, buffer_full gives an end of recv_buffer + 81, just past the NUL, so
    // nothing more could fit. Otherwise the end is recv_buffer + 8192, the last byte of the
    // buffer.
    char* end = buffer_full ? recv_buffer + text.size() + 1 : recv_buffer + sizeof(recv_buffer) - 1;
    ASSERT_TRUE(parse_request(request, recv_buffer, text.size(), end));
    ASSERT_TRUE(request.valid);
  }
  // What was sent since the last look.
  std::string take_sent() { return out->take(); }
};

// The returned header keeps the CRLF CRLF of the blank line. With no blank line the whole response
// counts as header, and body_of then gives an empty string.
std::string header_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? response : response.substr(0, end + 4);
}
std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}
// Folds only ASCII A to Z, which is enough for HTTP dates.
std::string lower_case(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}
// Formats a filetime as an HTTP date. On any conversion failure it returns an empty string, so a
// comparison using it fails instead of reading an unset buffer.
std::string http_date(uint64_t filetime) {
  os::z_tm time;
  char text[32] = {};
  if (!os::filetime_to_tm(filetime, &time) || format_http_date(time, text, sizeof text) == 0) return "";
  return text;
}
// Matches a field name only when it follows CRLF and precedes colon and space, in exact case, so
// the status line is never taken for a field. For "ETag" the value starts 8 bytes after the match:
// 2 for CRLF, 4 for the name, 2 for the colon and space. A CRLF always ends the value, because
// header_of keeps the final one.
std::string header_value(const std::string& response, const std::string& name) {
  std::string head = header_of(response);
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}
// The about page wraps its sentence in the same head and tail as the HTML status pages.
std::string about_page() { return std::string(page_head) + "Enjoy the mere!" + page_tail; }

// ---- status pages ----

TEST_F(Pages, TextStatusBodyIsBannerStatusTextAndLineEnd) {
  // Writes the whole response at r.p_write and returns its byte count. The last argument selects
  // the text form, as the next test's rows show.
  uint64_t size = send_status_page(r, r.p_write, r.size_write, status_405, false, false, true);
  std::string sent(r.p_write, size);
  std::string body = std::string(text_banner) + "405 Method Not Allowed\r\n";
  EXPECT_EQ(sent.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
  EXPECT_EQ(header_value(sent, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header_value(sent, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(header_value(sent, "Connection"), "close");
  EXPECT_EQ(body_of(sent), body);
  // The banner's fourth line is empty.
  EXPECT_EQ(std::string(text_banner).substr(std::strlen(text_banner) - 4), "\r\n\r\n");
}

TEST_F(Pages, StatusPagesCarryNoDates) {
  // Each row carries a label for the failure message. Both text and HTML forms are checked, so
  // that neither puts a date field in its header.
  struct row {
    const char* label;
    uint32_t status;
    bool as_text;
  } rows[] = {{"400 text", status_400, true}, {"404 html", status_404, false}, {"500 html", status_500, false}};
  for (const row& c : rows) {
    uint64_t size = send_status_page(r, r.p_write, r.size_write, c.status, true, false, c.as_text);
    std::string head = header_of(std::string(r.p_write, size));
    EXPECT_EQ(head.find("Date:"), std::string::npos) << c.label;
    EXPECT_EQ(head.find("Expires:"), std::string::npos) << c.label;
    EXPECT_EQ(head.find("Last-Modified:"), std::string::npos) << c.label;
  }
}

// A HEAD request gets the header with the Content-Length the GET body would have, but no body
// bytes. answer_status_page sends through the slot instead of returning a size.
TEST_F(Pages, HtmlNotFoundForHeadIsHeaderWithTheFullLength) {
  parse("HEAD /missing HTTP/1.1\r\nHost: a\r\n\r\n");
  answer_status_page(r, request, status_404, true, false);
  std::string sent = take_sent();
  std::string page = std::string(page_head) + "404 Not Found" + page_tail;
  EXPECT_EQ(sent.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(header_value(sent, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header_value(sent, "Content-Length"), std::to_string(page.size()));
  EXPECT_EQ(header_value(sent, "Connection"), "keep-alive");
  EXPECT_EQ(body_of(sent), "");
}

TEST_F(Pages, StatusPageThatDoesNotFitGivesZero) {
  // full is the exact size of the response when the whole half is available.
  uint64_t full = send_status_page(r, r.p_write, r.size_write, status_404, true, false, false);
  ASSERT_GT(full, 0u);
  // The body must be shorter than the room left after the header.
  EXPECT_EQ(send_status_page(r, r.p_write, full, status_404, true, false, false), 0u);
  // A room of exactly full bytes yields 0 and one byte more yields full, so the function needs one
  // byte to spare beyond the response. 40 bytes do not even hold the header.
  EXPECT_EQ(send_status_page(r, r.p_write, full + 1, status_404, true, false, false), full);
  EXPECT_EQ(send_status_page(r, r.p_write, 40, status_404, true, false, false), 0u);
}

// The head must end with an open error cell, which the status text or the about sentence fills.
// The tail must close that cell first and end the document.
TEST_F(Pages, PageTemplateHoldsBannerButtonsAndScripts) {
  std::string head = page_head, tail = page_tail;
  EXPECT_EQ(head.rfind("<html><head><title>quillmere</title><style>", 0), 0u);
  EXPECT_NE(head.find("st_addRule"), std::string::npos);
  EXPECT_NE(head.find("<b id=\"g\" class=\"st_quillmere\">quill<span class=\"st_mere\">mere</span></b>"),
            std::string::npos);
  std::string cell = "<tr class=\"st_center\"><td colspan=\"4\" class=\"st_err\">";
  EXPECT_EQ(head.substr(head.size() - cell.size()), cell);
  for (const char* button : {"history.back();", "location.reload(true);", "location.assign('../');",
                             "location.assign('/');"})
    EXPECT_NE(tail.find(button), std::string::npos) << button;
  EXPECT_EQ(tail.rfind("</td></tr>", 0), 0u);
  EXPECT_EQ(tail.substr(tail.size() - 14), "</body></html>");
}

// ---- the product folder ----

TEST_F(Pages, ProductFolderTargetsGiveTheAboutPage) {
  // None of these targets names a carried resource exactly. The third uses an upper-case folder
  // that the lookup refuses, and the fourth only shares the folder's prefix. Each one still gets
  // the about page rather than a 404.
  const char* targets[] = {"/quillmere", "/quillmere/", "/quillmere/ICON.16/audio.png", "/quillmerex/theme.css"};
  for (const char* target : targets) {
    parse(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    serve_builtin(r, tls, request);
    std::string sent = take_sent();
    EXPECT_EQ(sent.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << target;
    EXPECT_EQ(header_value(sent, "Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(header_value(sent, "Content-Length"), std::to_string(about_page().size())) << target;
    EXPECT_EQ(body_of(sent), about_page()) << target;
  }
}

TEST_F(Pages, AboutPageForHeadIsHeaderOnlyAndForSimpleRequestBodyOnly) {
  parse("HEAD /quillmere/ HTTP/1.1\r\nHost: a\r\n\r\n");
  serve_builtin(r, tls, request);
  std::string sent = take_sent();
  EXPECT_EQ(header_value(sent, "Content-Length"), std::to_string(about_page().size()));
  EXPECT_EQ(body_of(sent), "");
  // For HEAD, everything sent is header.
  EXPECT_EQ(sent.size(), header_of(sent).size());

  parse("GET /quillmere\r\n");
  // A request line without a version parses as version -1, and such a request is answered with the
  // page bytes alone, with no status line or header.
  ASSERT_EQ(request.version, -1);
  serve_builtin(r, tls, request);
  EXPECT_EQ(take_sent(), about_page());
}

TEST_F(Pages, WebResourcesAreServedWithTypeSizeBuildDateAndTag) {
  struct row {
    const char* target;
    const char* type;
  } rows[] = {{"/quillmere/icon.16/audio.png", "image/png"},
              {"/quillmere/theme.css", "text/css; charset=utf-8"},
              {"/quillmere/media.js", "application/javascript; charset=utf-8"}};
  for (const row& c : rows) {
    // Adding 11 skips the 11-character folder prefix and leaves the lookup path, such as
    // "theme.css".
    const z_resource_t* resource = find_web_resource(c.target + 11);
    ASSERT_NE(resource, nullptr) << c.target;
    parse(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    serve_builtin(r, tls, request);
    std::string sent = take_sent();
    EXPECT_EQ(sent.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.target;
    EXPECT_EQ(header_value(sent, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(header_value(sent, "Content-Length"), std::to_string(resource->size)) << c.target;
    EXPECT_EQ(header_value(sent, "Last-Modified"), resource->last_modified) << c.target;
    EXPECT_EQ(header_value(sent, "ETag"), resource->etag) << c.target;
    // Resources are sent whole, and their header offers no byte ranges.
    EXPECT_EQ(header_of(sent).find("Accept-Ranges"), std::string::npos) << c.target;
    EXPECT_EQ(body_of(sent), std::string(reinterpret_cast<const char*>(resource->data), resource->size))
        << c.target;
  }
  // The tag is not left behind for the next response of the slot.
  EXPECT_EQ(r.etag.size, 0u);
}

// Each row is built from the resource's own date and tag. 10000000 filetime units of 100
// nanoseconds make one second, so earlier is a valid date just before the build time. The rows
// cover case folding, dates that do not parse exactly, weak tags, If-None-Match winning over a
// matching date, and both precondition fields.
TEST_F(Pages, ConditionalFieldsOnAResource) {
  const z_resource_t* css = find_web_resource("theme.css");
  ASSERT_NE(css, nullptr);
  const std::string date = css->last_modified;
  const std::string lower = lower_case(date);
  const std::string earlier = http_date(css->last_write - 10000000);
  const std::string tag = css->etag;
  struct row {
    const char* label;
    std::string fields;
    const char* status;
  } rows[] = {
      {"same date", "If-Modified-Since: " + date, "304"},
      {"same date, lower case", "If-Modified-Since: " + lower, "304"},
      {"one second earlier", "If-Modified-Since: " + earlier, "200"},
      {"date without its zone", "If-Modified-Since: " + date.substr(0, date.size() - 4), "200"},
      {"date with trailing text", "If-Modified-Since: " + date + "x", "200"},
      {"its tag", "If-None-Match: " + tag, "304"},
      {"its tag, weak", "If-None-Match: W/" + tag, "304"},
      {"another tag beats a matching date", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + date, "200"},
      {"If-Match with its tag", "If-Match: " + tag, "200"},
      {"If-Match with another tag", "If-Match: \"other\"", "412"},
      {"If-Unmodified-Since a second before", "If-Unmodified-Since: " + earlier, "412"},
  };
  for (const row& c : rows) {
    parse("GET /quillmere/theme.css HTTP/1.1\r\nHost: a\r\n" + c.fields + "\r\n\r\n");
    serve_builtin(r, tls, request);
    std::string sent = take_sent();
    // Bytes 9 to 11 of the status line, as in "HTTP/1.1 304", are the status code.
    EXPECT_EQ(sent.substr(9, 3), c.status) << c.label;
    // A 412 response carries none of the resource's fields, so its rows stop at the status.
    if (std::string(c.status) == "412") continue;
    EXPECT_EQ(header_value(sent, "ETag"), tag) << c.label;
    EXPECT_EQ(header_value(sent, "Content-Length"), std::to_string(css->size)) << c.label;
    // A 304 keeps the resource's full Content-Length and its tag, but sends no body.
    EXPECT_EQ(body_of(sent).size(), std::string(c.status) == "304" ? 0u : css->size) << c.label;
  }
}

// The half holds the file plus 100 bytes, which is too little for the header beside it. The answer
// is a plain-text 500, and keep-alive is cleared.
TEST_F(Pages, ResourceThatDoesNotFitTheHalfGives500) {
  const z_resource_t* css = find_web_resource("theme.css");
  ASSERT_NE(css, nullptr);
  r.size_write = css->size + 100;  // too small for header and file
  parse("GET /quillmere/theme.css HTTP/1.1\r\nHost: a\r\n\r\n");
  serve_builtin(r, tls, request);
  std::string sent = take_sent();
  EXPECT_EQ(sent.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
  EXPECT_EQ(header_value(sent, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(request.keep_alive, 0);
}

// ---- the POST echo ----

TEST_F(Pages, PostBodyIsEchoedAsText) {
  // The whole 10-byte body arrived with the header, and with a non-full buffer the parser reports
  // body_in_buffer as 0. serve_builtin still echoes all 10 bytes.
  parse("POST /form HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_EQ(request.body_in_buffer, 0u);
  serve_builtin(r, tls, request);
  std::string sent = take_sent();
  EXPECT_EQ(sent.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(header_value(sent, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header_value(sent, "Content-Length"), "10");
  EXPECT_EQ(body_of(sent), "0123456789");
  // A completely echoed body leaves the connection open, as the request asked.
  EXPECT_EQ(request.keep_alive, 1);
}

// A POST to a carried resource's path is answered with the resource, not with an echo of its
// 3-byte body.
TEST_F(Pages, PostToAResourcePathGetsTheResource) {
  parse("POST /quillmere/theme.css HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
  serve_builtin(r, tls, request);
  EXPECT_EQ(header_value(take_sent(), "Content-Type"), "text/css; charset=utf-8");
}

// Both an explicit zero length and a missing Content-Length get 411. The request sets keep-alive,
// and serve_builtin then clears it.
TEST_F(Pages, PostWithoutLengthGets411AndCloses) {
  const char* requests[] = {"POST /form HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
                            "POST /form HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"};
  for (const char* text : requests) {
    parse(text);
    ASSERT_EQ(request.keep_alive, 1) << text;
    serve_builtin(r, tls, request);
    std::string sent = take_sent();
    EXPECT_EQ(sent.rfind("HTTP/1.1 411 Length Required\r\n", 0), 0u) << text;
    EXPECT_EQ(body_of(sent), std::string(text_banner) + "411 Length Required\r\n") << text;
    EXPECT_EQ(header_value(sent, "Connection"), "close") << text;
    EXPECT_EQ(request.keep_alive, 0) << text;
  }
}

// A 1000-byte half cannot hold the header plus a 1000-byte echo, so the answer is 500 and the
// connection closes.
TEST_F(Pages, EchoPartTooLargeForTheHalfGives500) {
  parse("POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));
  r.size_write = 1000;
  serve_builtin(r, tls, request);
  std::string sent = take_sent();
  EXPECT_EQ(sent.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
  EXPECT_EQ(request.keep_alive, 0);
}

// A connected pair of sockets over 127.0.0.1. After bind, the listening port is read back and
// converted to network order so the client can connect to it, and accept then yields the server
// end. open returns false at the first step that fails, and the destructor closes whichever
// sockets were created.
struct socket_pair {
  os::socket_t listening = os::invalid_socket, client = os::invalid_socket, server = os::invalid_socket;
  bool open() {
    listening = os::socket_create(1, 6);
    os::z_sockaddr_in address;
    address.family = os::af_inet;
    if (!os::parse_ipv4("127.0.0.1", &address.address)) return false;
    if (os::socket_bind(listening, address) != 0 || os::socket_listen(listening, 1) != 0) return false;
    address.port = os::host_to_net16(os::socket_local_port(listening));
    client = os::socket_create(1, 6);
    if (os::socket_connect(client, address) != 0) return false;
    server = os::socket_accept(listening, nullptr);
    return server != os::invalid_socket;
  }
  ~socket_pair() {
    for (os::socket_t so : {listening, client, server})
      if (so != os::invalid_socket) os::socket_close(so);
  }
};

// tls.so points serve_builtin at the server end. The test clears it before pair closes the sockets
// at scope end, so tls never keeps a closed handle.
TEST_F(Pages, BodyRestIsReadFromTheConnectionAndSentAsItComes) {
  socket_pair pair;
  ASSERT_TRUE(pair.open());
  tls.so = pair.server;
  // Four bytes arrived with the header; six more come from the connection.
  parse("POST /form HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\n0123", true);
  ASSERT_EQ(request.body_in_buffer, 4u);
  // These bytes are sent before serve_builtin, so they are already waiting when it reads.
  ASSERT_EQ(os::socket_send(pair.client, "456789", 6), 6);
  r.size_write = 4096;  // reads of the rest are bounded by the half
  serve_builtin(r, tls, request);
  std::string sent = take_sent();
  EXPECT_EQ(header_value(sent, "Content-Length"), "10");
  EXPECT_EQ(body_of(sent), "0123456789");
  EXPECT_EQ(request.keep_alive, 1);
  tls.so = os::invalid_socket;
}

// Only 2 of the 6 missing bytes arrive before the client shuts down, so the body can never
// complete. keep_alive must then be 0, and whatever was sent is discarded.
TEST_F(Pages, BodyRestCutShortClosesTheConnection) {
  socket_pair pair;
  ASSERT_TRUE(pair.open());
  tls.so = pair.server;
  parse("POST /form HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\n0123", true);
  ASSERT_EQ(request.body_in_buffer, 4u);
  ASSERT_EQ(os::socket_send(pair.client, "45", 2), 2);
  os::socket_shutdown(pair.client);  // the peer ends before the body does
  serve_builtin(r, tls, request);
  take_sent();
  EXPECT_EQ(request.keep_alive, 0);
  tls.so = os::invalid_socket;
}

// ---- redirects ----

TEST_F(Pages, RedirectCarriesLocationAndEscapedLink) {
  // The Location field carries the target unchanged. The link in the body escapes the ampersand,
  // double quote, angle brackets and apostrophe as HTML entities, and Content-Length must count
  // the escaped body.
  parse("GET /folder HTTP/1.1\r\nHost: a\r\n\r\n");
  send_redirect(r, request, "https://a/folder/?x=1&y=\"<b>'");
  std::string sent = take_sent();
  EXPECT_EQ(sent.rfind("HTTP/1.1 302 Found\r\n", 0), 0u);
  EXPECT_EQ(header_value(sent, "Location"), "https://a/folder/?x=1&y=\"<b>'");
  EXPECT_EQ(header_value(sent, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header_of(sent).find("Date:"), std::string::npos);
  std::string body =
      "<html><head><title>302 Found</title></head><body><a href=\""
      "https://a/folder/?x=1&amp;y=&quot;&lt;b&gt;&#39;"
      "\"><h1>Moved here</h1></a></body></html>";
  EXPECT_EQ(body_of(sent), body);
  EXPECT_EQ(header_value(sent, "Content-Length"), std::to_string(body.size()));

  // A HEAD redirect is header only: the whole response equals its header.
  parse("HEAD /folder HTTP/1.1\r\nHost: a\r\n\r\n");
  send_redirect(r, request, "https://a/folder/");
  sent = take_sent();
  EXPECT_EQ(header_value(sent, "Location"), "https://a/folder/");
  EXPECT_EQ(sent.size(), header_of(sent).size());
}

// A CR LF inside the target would start a new header field, so send_redirect sends nothing at all.
TEST_F(Pages, RedirectWithLineBreakInLocationSendsNothing) {
  parse("GET /folder HTTP/1.1\r\nHost: a\r\n\r\n");
  send_redirect(r, request, "https://a/\r\nSet-Cookie: x=1");
  EXPECT_EQ(take_sent(), "");
}

}  // namespace
}  // namespace qm
