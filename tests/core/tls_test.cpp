// The TLS channel driven over a connected socket pair by an in-process
// OpenSSL client, and the server context's certificate loading.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/tls.h"
#include "os/output.h"
#include "os/socket.h"

namespace qm {
namespace {

// ---- certificates, made once per process -------------------------------------

// san: the subjectAltName entries; "DNS:" and the host when null.
void write_certificate(FILE* f, EVP_PKEY* key, const char* host, long not_before, long not_after,
                       const char* san = nullptr) {
  // Gives each certificate made in the process its own serial number.
  static long serial = 1;
  X509* x = X509_new();
  // The version is counted from zero, so 2 is X.509 v3, which the subjectAltName extension
  // requires.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Both times are in seconds relative to now; negative values lie in the past.
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate is signed with its own key below: a
  // self-signed certificate.
  X509_set_issuer_name(x, name);
  // With no san given, the only entry is "DNS:" followed by the host, e.g. "DNS:localhost".
  std::string names = san != nullptr ? std::string(san) : std::string("DNS:") + host;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha384());
  PEM_write_X509(f, x);
  X509_free(x);
}

struct cert_files {
  std::string dir;
  std::string cert, key, both, other_key, rsa_key, expired_days, expired_hour, future, example, addresses, missing;
  std::string encrypted_key;

  // key_a signs every certificate and is the matching key; key_b and the RSA key exist only to be
  // keys that do not match, of the same type and of another type.
  cert_files() {
    char pattern[] = "/tmp/qm_tls_XXXXXX";
    dir = mkdtemp(pattern);
    EVP_PKEY* key_a = EVP_EC_gen("P-384");
    EVP_PKEY* key_b = EVP_EC_gen("P-384");
    const long day = 86400;
    cert = write(
        "cert.pem", [&](FILE* f) { write_certificate(f, key_a, "localhost", -day, 2 * day); });
    key = write("key.pem", [&](FILE* f) { write_private_key(f, key_a); });
    both = write("both.pem", [&](FILE* f) {
      write_certificate(f, key_a, "localhost", -day, 2 * day);
      write_private_key(f, key_a);
    });
    other_key = write("other.pem", [&](FILE* f) { write_private_key(f, key_b); });
    EVP_PKEY* key_rsa = EVP_RSA_gen(2048);
    rsa_key = write("rsa.pem", [&](FILE* f) { write_private_key(f, key_rsa); });
    EVP_PKEY_free(key_rsa);
    // expired_days expired two days and an hour ago and expired_hour an hour ago; future becomes
    // valid two days from now.
    expired_days = write("expired_days.pem",
                         [&](FILE* f) { write_certificate(f, key_a, "localhost", -5 * day, -2 * day - 3600); });
    expired_hour = write("expired_hour.pem",
                         [&](FILE* f) { write_certificate(f, key_a, "localhost", -5 * day, -3600); });
    future = write("future.pem", [&](FILE* f) { write_certificate(f, key_a, "localhost", 2 * day, 5 * day); });
    // Writing with a cipher and a passphrase gives an encrypted PEM key, which the load is
    // expected to refuse.
    encrypted_key = write("encrypted.pem", [&](FILE* f) {
      static char passphrase[] = "secret";
      PEM_write_PrivateKey(f, key_a, EVP_aes_256_cbc(), nullptr, 0, nullptr, passphrase);
    });
    example = write("example.pem",
                    [&](FILE* f) { write_certificate(f, key_a, "example.org", -day, 2 * day); });
    addresses = write("addresses.pem", [&](FILE* f) {
      // The certificate names an IPv6 and an IPv4 address next to the DNS name.
      write_certificate(f, key_a, "localhost", -day, 2 * day, "DNS:localhost, IP:::1, IP:192.0.2.7");
    });
    missing = dir + "/none.pem";
    EVP_PKEY_free(key_a);
    EVP_PKEY_free(key_b);
  }
  // Removes the whole folder; the static instance in files() is destroyed only at process exit.
  ~cert_files() { std::filesystem::remove_all(dir); }

  static void write_private_key(FILE* f, EVP_PKEY* key) {
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  std::string write(const char* name, const std::function<void(FILE*)>& body) {
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    body(f);
    fclose(f);
    return path;
  }
};

// The function-local static makes the keys and files on the first call only, so they are shared by
// every test in the process.
const cert_files& files() {
  static cert_files made;
  return made;
}

std::u16string u16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// u16 widens each byte to a char16_t, which only gives the right path for ASCII text.
int load(const std::string& cer, const std::string& key) {
  return load_certificate(u16(cer).c_str(), u16(key).c_str());
}

// What body printed on standard output.
std::string printed_by(const std::function<void()>& body) {
  FILE* f = tmpfile();
  os::set_out_descriptor(fileno(f));
  body();
  os::set_out_descriptor(1);
  std::string text;
  rewind(f);
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  return text;
}

// ---- a client on its own thread ------------------------------------------------

struct client_options {
  int min_version = 0;
  int max_version = 0;
  const char* ciphers = nullptr;  // TLS 1.2 list
  const char* groups = nullptr;
};

class tls_client {
 public:
  // The thread starts in the initializer list; connected_ is declared before thread_, so it is
  // already initialized when the thread runs.
  tls_client(int fd, client_options options, std::function<void(SSL*)> body = {})
      : thread_([this, fd, options, body] { run(fd, options, body); }) {}
  // Waits for the client; true when its handshake succeeded.
  bool join() {
    thread_.join();
    return connected_;
  }

 private:
  void run(int fd, client_options options, const std::function<void(SSL*)>& body) {
    // A 5 s receive timeout makes a stalled server fail the client's reads instead of hanging the
    // test.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);  // so that the old protocols are offered at all
    if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx, options.min_version);
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx, options.max_version);
    if (options.ciphers != nullptr) SSL_CTX_set_cipher_list(ctx, options.ciphers);
    if (options.groups != nullptr) SSL_CTX_set1_groups_list(ctx, options.groups);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The body runs only after a successful handshake; with no body the client returns straight
    // after SSL_connect.
    connected_ = SSL_connect(ssl) == 1;
    if (connected_ && body) body(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // The client closes its own end; the server's end is closed by channel_release.
    close(fd);
  }
  bool connected_ = false;
  std::thread thread_;
};

// The server end of a socket pair as a slot holds it.
struct server_channel {
  Z_TLS tls;
  // 16384 bytes serve as the channel's receive buffer through p_recv; the vector lives as long as
  // the channel that points into it.
  std::vector<char> raw = std::vector<char>(16384);

  explicit server_channel(int fd) {
    channel_init(tls);
    tls.so = fd;
    tls.p_recv = raw.data();
    tls.p_recv_size = raw.size();
    // A 5 s receive timeout on the server's end keeps a silent client from blocking the handshake
    // or a recv forever.
    os::socket_set_receive_timeout(fd, 5000);
  }
  ~server_channel() { channel_destroy(tls); }
};

struct socket_pair {
  // Both ends stay -1 when socketpair fails; the struct closes neither end, which tls_client,
  // channel_release or the test closes.
  int server = -1;
  int client = -1;
  socket_pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
};

// The process's TLS state as the engine build leaves it.
class TlsTest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE makes a write to a closed peer fail with an error instead of killing the test
  // process, as the test of the unsendable reply needs.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  // Every test starts from a fresh context with no certificate, reports on, and weak ciphers
  // allowed; the version line printed on creating the context is kept for the first test.
  void SetUp() override {
    tls_ready = false;
    cert_valid = false;
    tls_report = true;
    no_weak_ciphers = 0;
    version_line = printed_by([] { ASSERT_TRUE(create_server_context()); });
  }
  void TearDown() override { free_server_context(); }
  void load_good() { ASSERT_EQ(load(files().cert, files().key), 0); }

  // Handshakes one client; true when the server's side succeeded, which the
  // client's side must agree with.
  bool handshake_with(client_options options, int32_t* server_error = nullptr) {
    socket_pair pair;
    EXPECT_GE(pair.server, 0);
    server_channel channel(pair.server);
    EXPECT_TRUE(channel_start_tls(channel.tls));
    tls_client client(pair.client, options);
    bool ok = channel.tls.handshake() == 0;
    if (server_error != nullptr) *server_error = channel.tls.ssl_error;
    // The server's end is released before the join, so a client still waiting for data sees the
    // connection closed instead of waiting out its 5 s timeout.
    channel_release(channel.tls);
    EXPECT_EQ(client.join(), ok);
    return ok;
  }

  std::string version_line;
};

TEST_F(TlsTest, ContextCreationPrintsTheLibraryVersion) {
  // Compares with the version line captured when SetUp created the context.
  EXPECT_EQ(version_line, std::string(OPENSSL_VERSION_TEXT) + "\n");
  EXPECT_TRUE(server_context_exists());
  free_server_context();
  EXPECT_FALSE(server_context_exists());
}

// selector goes to apply_tls_options and groups to set_groups; client sets the client's protocol
// range, TLS 1.2 ciphers and offered groups.
struct handshake_case {
  const char* label;
  client_options client;
  uint8_t selector;
  const char16_t* groups;  // null: OpenSSL's defaults
  bool admitted;
};

TEST_F(TlsTest, HandshakeFollowsProtocolFloorCiphersAndGroups) {
  const handshake_case cases[] = {
      {"OpenSSL's groups until a value is applied", {0, 0, nullptr, "P-256"}, 0, nullptr, true},
      {"TLS 1.2", {TLS1_2_VERSION, TLS1_2_VERSION}, 0, nullptr, true},
      {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION}, 0, nullptr, true},
      {"TLS 1.0 refused", {TLS1_VERSION, TLS1_VERSION, "DEFAULT:@SECLEVEL=0"}, 0, nullptr, false},
      {"TLS 1.1 refused", {TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"}, 0, nullptr, false},
      {"CBC suite admitted by selector 0", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384"}, 0,
       nullptr, true},
      {"CBC suite refused by selector 1", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384"}, 1,
       nullptr, false},
      {"SHA-1 suite admitted by selector 0", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA"}, 0,
       nullptr, true},
      {"SHA-1 suite refused by selector 1", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA"}, 1,
       nullptr, false},
      {"AEAD suite admitted by selector 1", {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"}, 1,
       nullptr, true},
      {"TLS 1.3 unaffected by selector 1", {TLS1_3_VERSION, TLS1_3_VERSION}, 1, nullptr, true},
      {"384 refuses X25519", {0, 0, nullptr, "X25519"}, 0, u"384", false},
      {"384 refuses P-256", {0, 0, nullptr, "P-256"}, 0, u"384", false},
      {"384 refuses X25519 over TLS 1.2", {TLS1_2_VERSION, TLS1_2_VERSION, nullptr, "X25519"}, 0, u"384", false},
      {"384 admits P-384", {0, 0, nullptr, "P-384"}, 0, u"384", true},
      {"256 admits X25519", {0, 0, nullptr, "X25519"}, 0, u"256", true},
      {"256 refuses P-256", {0, 0, nullptr, "P-256"}, 0, u"256", false},
      {"521 refuses P-384", {0, 0, nullptr, "P-384"}, 0, u"521", false},
      // Each row ends with "256" applied, which an unknown value keeps.
      {"unknown value keeps the last list", {0, 0, nullptr, "P-256"}, 0, u"255", false},
      {"unknown value keeps the last list, X25519", {0, 0, nullptr, "X25519"}, 0, u"2560", true},
  };
  // The certificate is loaded once for all rows; options and groups change between them.
  load_good();
  for (const handshake_case& row : cases) {
    SCOPED_TRACE(row.label);
    // Options and groups are changed after the certificate, as a reload does.
    apply_tls_options(row.selector);
    // A null value leaves the current list in place: OpenSSL's defaults for the first row, "256"
    // for the rows after it.
    if (row.groups != nullptr) set_groups(row.groups);
    int32_t server_error = 0;
    EXPECT_EQ(handshake_with(row.client, &server_error), row.admitted);
    // A refusal is the server's own decision, not a client that gave up.
    if (!row.admitted) {
      // SSL_ERROR_SSL marks a failure inside the TLS protocol itself on the server's side, not a
      // closed socket.
      EXPECT_EQ(server_error, SSL_ERROR_SSL);
    }
    // After every row "256" is applied, so the rows without groups run under it, and the last two
    // rows show that an unknown value keeps it: under "255" a P-256 client is refused and under
    // "2560" an X25519 client is admitted, just as under "256".
    set_groups(u"256");
  }
}

TEST_F(TlsTest, HandshakeWithoutCertificateFails) {
  // No certificate has been loaded, so the server cannot complete the handshake.
  EXPECT_FALSE(handshake_with({}));
}

// A ClientHello from a client that leaves at once: the server's reply cannot
// be sent. The slot's lock outlives the connection, so the failed handshake
// must leave it free for the slot's next client.
TEST_F(TlsTest, HandshakeWhoseReplyCannotBeSentLeavesTheLockFree) {
  load_good();
  std::string hello;
  {
    // Memory BIOs capture the ClientHello that SSL_connect writes before it stops to wait for a
    // reply; no socket is involved.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    hello.assign(data, static_cast<size_t>(length));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ASSERT_GT(hello.size(), 6u);
  socket_pair pair;
  server_channel channel(pair.server);
  ASSERT_TRUE(channel_start_tls(channel.tls));
  ASSERT_EQ(write(pair.client, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  // Closing the client right after the hello makes the server's reply write fail, with SIGPIPE
  // ignored.
  close(pair.client);
  EXPECT_NE(channel.tls.handshake(), 0);
  // A wait with a timeout of zero that returns signaled shows that the failed handshake left the
  // lock free; event_set afterwards leaves the event set for the slot's next handshake.
  EXPECT_EQ(os::event_wait(channel.tls.lock_event, 0), os::wait_result::signaled) << "the lock was kept";
  os::event_set(channel.tls.lock_event);
  channel_release(channel.tls);

  // The same slot serves its next client.
  socket_pair next;
  // The same Z_TLS is reused with a new socket, as a slot serves one client after another.
  channel.tls.so = next.server;
  os::socket_set_receive_timeout(next.server, 5000);
  ASSERT_TRUE(channel_start_tls(channel.tls));
  tls_client client(next.client, {});
  EXPECT_EQ(channel.tls.handshake(), 0);
  channel_release(channel.tls);
  EXPECT_TRUE(client.join());
}

// Each byte depends on its position, and the i >> 16 term shifts the pattern every 65536 bytes, so
// a chunk that is lost, repeated or out of place shows up in the final comparison.
std::vector<char> patterned(uint64_t size) {
  std::vector<char> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 16)) & 0xFF);
  return bytes;
}

// Loops because one SSL_read returns at most one record's data; each request is capped at 1 MiB so
// that it fits in an int. Returns false on an error or a closed connection.
bool read_exactly(SSL* ssl, char* out, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    int n = SSL_read(ssl, out + done, static_cast<int>(std::min<uint64_t>(size - done, 1 << 20)));
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// The slot's two threads at once: the send thread writes a response of
// several batches while the receive thread waits in tls.recv for the next
// request, which the client sends only after reading the whole response.
TEST_F(TlsTest, LargeResponseArrivesWholeWhileReceiveWaits) {
  const std::string first = "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string second = "GET /next HTTP/1.1\r\n\r\n";
  // 3 * 196608 + 12345 = 602169 bytes, far more than one write carries.
  const std::vector<char> response = patterned(3 * 196608 + 12345);
  load_good();
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    socket_pair pair;
    server_channel channel(pair.server);
    ASSERT_TRUE(channel_start_tls(channel.tls));
    std::vector<char> arrived(response.size());
    bool arrived_whole = false;
    // The client sends the second request only after it has read the whole response, so the
    // server's second recv waits for the whole time the sender thread is writing.
    tls_client client(pair.client, {version, version}, [&](SSL* ssl) {
      SSL_write(ssl, first.data(), static_cast<int>(first.size()));
      arrived_whole = read_exactly(ssl, arrived.data(), arrived.size());
      SSL_write(ssl, second.data(), static_cast<int>(second.size()));
      char end = 0;
      SSL_read(ssl, &end, 1);  // until the server closes
    });
    ASSERT_EQ(channel.tls.handshake(), 0);

    char buffer[4096];
    // The first request is small, and one recv is expected to return all of it.
    int64_t n = channel.tls.recv(buffer, sizeof buffer);
    ASSERT_EQ(std::string(buffer, n > 0 ? n : 0), first);

    int64_t sent = 0;
    // send and recv run on the same channel at once, one on each thread, as a slot's two threads
    // do.
    std::thread sender([&] { sent = channel.tls.send(response.data(), response.size()); });
    n = channel.tls.recv(buffer, sizeof buffer);
    sender.join();
    EXPECT_EQ(sent, static_cast<int64_t>(response.size()));
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), second);
    // Releasing closes the server's end, which ends the client's last SSL_read, so the join that
    // follows returns.
    channel_release(channel.tls);
    client.join();
    EXPECT_TRUE(arrived_whole);
    EXPECT_TRUE(arrived == response);
  }
}

// Without channel_start_tls the channel carries plain bytes both ways.
TEST_F(TlsTest, PlainChannelPassesBytesThrough) {
  socket_pair pair;
  server_channel channel(pair.server);
  const std::string text = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(write(pair.client, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  char buffer[64];
  int64_t n = channel.tls.recv(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), text);
  EXPECT_EQ(channel.tls.send("pong", 4), 4);
  char reply[8] = {};
  EXPECT_EQ(read(pair.client, reply, sizeof reply), 4);
  EXPECT_STREQ(reply, "pong");
  channel_release(channel.tls);
  // Release marks the socket invalid and closes it, so the peer's next read returns 0.
  EXPECT_EQ(channel.tls.so, os::invalid_socket);
  // The peer sees the connection closed.
  EXPECT_EQ(read(pair.client, reply, sizeof reply), 0);
  close(pair.client);
}

TEST_F(TlsTest, ReleasedChannelRefusesUse) {
  load_good();
  socket_pair pair;
  server_channel channel(pair.server);
  ASSERT_TRUE(channel_start_tls(channel.tls));
  // With a reference count of 0, handshake, recv and send each return -1 and set ssl_error to -1;
  // the count goes back to 1, as a live channel has it, before channel_release.
  channel.tls.reference_count = 0;  // as after the owner's release
  EXPECT_EQ(channel.tls.handshake(), -1);
  char buffer[16];
  EXPECT_EQ(channel.tls.recv(buffer, sizeof buffer), -1);
  EXPECT_EQ(channel.tls.send("x", 1), -1);
  EXPECT_EQ(channel.tls.ssl_error, -1);
  channel.tls.reference_count = 1;
  channel_release(channel.tls);
  close(pair.client);
}

struct load_case {
  const char* label;
  std::string cer;
  std::string key;
  bool report;
  // loaded_before becomes tls_ready before the load, and it decides which ending a failure prints:
  // "serving HTTP only" or "the certificate loaded before stays in use".
  bool loaded_before;  // a certificate was in use before this load
  int result;
  // The exact text expected on standard output.
  std::string out;
};

// Every failure names its cause on "!!" lines (standard output, nothing on
// standard error), with what the server does about it.
TEST_F(TlsTest, LoadCertificateReportsEachFailure) {
  const cert_files& f = files();
  const std::string http_only = "; serving HTTP only\n";
  const std::string kept = "; the certificate loaded before stays in use\n";
  const load_case cases[] = {
      {"certificate and key", f.cert, f.key, true, false, 0, ""},
      {"one file holding both", f.both, f.both, true, false, 0, ""},
      {"missing certificate", f.missing, f.key, true, false, -1, "!! certificate " + f.missing + " is missing" + http_only},
      {"missing certificate, silent", f.missing, f.key, false, false, -1, ""},
      {"missing certificate at a reload", f.missing, f.key, true, true, -1,
       "!! certificate " + f.missing + " is missing" + kept},
      {"folder as certificate", f.dir, f.key, true, false, -1,
       "!! certificate " + f.dir + " is not readable: Is a directory" + http_only},
      {"key file without a key", f.cert, f.cert, true, false, -1,
       "!! key " + f.cert + " holds no PEM private key" + http_only},
      {"certificate file without a certificate", f.key, f.key, true, false, -1,
       "!! certificate " + f.key + " holds no PEM certificate" + http_only},
      {"missing key", f.cert, f.missing, true, false, -1, "!! key " + f.missing + " is missing" + http_only},
      {"both missing: two lines", f.missing, f.missing, true, false, -1,
       "!! certificate " + f.missing + " is missing" + http_only + "!! key " + f.missing + " is missing" + http_only},
      {"missing key, silent", f.cert, f.missing, false, false, -1, ""},
      // OpenSSL refuses a key of the certificate's type that is not its own
      // as it loads it, and one of another type at the check: both are told
      // as the mismatch they are.
      {"other key of the same type", f.cert, f.other_key, true, false, -1,
       "!! key " + f.other_key + " does not match the certificate " + f.cert + http_only},
      {"key of another type", f.cert, f.rsa_key, true, false, -1,
       "!! key " + f.rsa_key + " does not match the certificate " + f.cert + http_only},
      {"key of another type, silent", f.cert, f.rsa_key, false, false, -1, ""},
      {"key under a passphrase", f.cert, f.encrypted_key, true, false, -1,
       "!! key " + f.encrypted_key + " is encrypted, and the server cannot ask for its passphrase" + http_only},
      {"empty names", "", "", true, false, -1, ""},
  };
  for (const load_case& row : cases) {
    SCOPED_TRACE(row.label);
    tls_ready = row.loaded_before;
    tls_report = row.report;
    int result = 1;
    ::testing::internal::CaptureStderr();
    std::string out = printed_by([&] { result = load(row.cer, row.key); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(out, row.out);
    // Success sets tls_ready and a failure leaves it as it was, so a failed reload with
    // loaded_before still ends true.
    EXPECT_EQ(tls_ready.load(), row.result == 0 || row.loaded_before);
  }
}

// The lines of the .ini file that named the two files come before the text.
TEST_F(TlsTest, LoadFailureNamesTheLinesOfItsFiles) {
  tls_ready = false;
  tls_report = true;
  std::string out = printed_by([&] {
    load_certificate(u16(files().missing).c_str(), u16(files().other_key).c_str(), 7, 9);
  });
  EXPECT_EQ(out, "!! line 7: certificate " + files().missing + " is missing; serving HTTP only\n");
  out = printed_by([&] { load_certificate(u16(files().cert).c_str(), u16(files().other_key).c_str(), 7, 9); });
  EXPECT_EQ(out, "!! line 9: key " + files().other_key + " does not match the certificate " + files().cert +
                     "; serving HTTP only\n");
}

// With no context, the load fails and tls_ready stays false.
TEST_F(TlsTest, LoadWithoutContextFails) {
  free_server_context();
  EXPECT_EQ(load(files().cert, files().key), -1);
  EXPECT_FALSE(tls_ready);
}

TEST_F(TlsTest, ExpiredCertificateIsServedButNotValid) {
  // Such a certificate still loads with a result of 0 and sets tls_ready but not cert_valid, and
  // handshakes with it succeed; whole days are counted, so two days and an hour print as 2 and an
  // hour prints as 0.
  const std::string tail = "; HTTPS is served with it, without the HTTPS upgrade and HSTS\n";
  const struct {
    const char* label;
    std::string cer;
    std::string pattern;  // what is printed, as a regular expression
  } cases[] = {
      {"two days ago", files().expired_days, "!! certificate " + files().expired_days + " expired 2 days ago" + tail},
      {"an hour ago", files().expired_hour, "!! certificate " + files().expired_hour + " expired 0 days ago" + tail},
      {"valid only from the day after tomorrow", files().future,
       "!! certificate " + files().future + " is not valid before 20[0-9][0-9]-[01][0-9]-[0-3][0-9] "
       "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] UTC" + tail},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    tls_ready = false;
    cert_valid = false;
    int result = -1;
    std::string out = printed_by([&] { result = load(row.cer, files().key); });
    EXPECT_TRUE(std::regex_match(out, std::regex(row.pattern))) << out;
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(tls_ready);
    EXPECT_FALSE(cert_valid);
    EXPECT_TRUE(handshake_with({}));
  }
  // A valid certificate sets cert_valid again after the rows have cleared it.
  load_good();
  EXPECT_TRUE(cert_valid);
}

TEST_F(TlsTest, CertificateCoversItsHostOnly) {
  // Nothing is covered before a certificate is loaded.
  EXPECT_FALSE(server_certificate_covers("localhost", 9));  // nothing loaded yet
  load_good();
  const struct {
    const char* host;
    bool covered;
  } cases[] = {{"localhost", true}, {"LOCALHOST", true}, {"example.org", false}, {"www.localhost", false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(server_certificate_covers(row.host, strlen(row.host)), row.covered);
  }
  // A length shorter than the text checks only that prefix.
  EXPECT_FALSE(server_certificate_covers("localhost", 5));
}

// Host names as the Host header gives them: an IPv6 address in brackets.
TEST_F(TlsTest, CertificateCoversItsAddresses) {
  ASSERT_EQ(load(files().addresses, files().key), 0);
  const struct {
    const char* host;
    bool covered;
  } cases[] = {
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::2]", false},
      {"[::1", false},
      {"::1", false},
      {"[]", false},
      {"[localhost]", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"192.0.2.7.example.org", false},
      {"[192.0.2.7]", false},
      {"localhost", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(server_certificate_covers(row.host, strlen(row.host)), row.covered);
  }
  // A length of 9 covers "[::1]:443" with its port; the port keeps the host from matching.
  EXPECT_FALSE(server_certificate_covers("[::1]:443", 9)) << "the name comes without its port";
  // A bracketed text of more than 70 characters, far longer than any IPv6 address, is not covered.
  std::string long_address = "[" + std::string(70, '0') + "::1]";
  EXPECT_FALSE(server_certificate_covers(long_address.data(), long_address.size()));
}

TEST_F(TlsTest, ReloadReplacesOrKeepsTheLoadedCertificate) {
  load_good();
  tls_report = false;
  // A failed reload leaves the certificate that is being served.
  EXPECT_EQ(load(files().cert, files().other_key), -1);
  EXPECT_TRUE(server_certificate_covers("localhost", 9));
  EXPECT_TRUE(handshake_with({}));
  // A good one replaces it.
  EXPECT_EQ(load(files().example, files().key), 0);
  EXPECT_TRUE(server_certificate_covers("example.org", 11));
  EXPECT_FALSE(server_certificate_covers("localhost", 9));
  EXPECT_TRUE(handshake_with({}));
}

// Reloads change the context while slots make SSL objects from it, check the
// certificate and complete handshakes; run under the thread sanitizer.
TEST_F(TlsTest, ReloadDuringConnectionsIsSafe) {
  load_good();
  std::atomic<bool> done{false};
  std::thread reload([&] {
    for (int i = 0; i < 40; ++i) {
      // Every third pass loads the file that holds both the certificate and the key, while the
      // group lists and the selector alternate, so the context changes throughout the handshakes.
      EXPECT_EQ(load(i % 3 == 0 ? files().both : files().cert, i % 3 == 0 ? files().both : files().key), 0);
      set_groups(i % 2 == 0 ? u"384" : u"256");
      apply_tls_options(static_cast<uint8_t>(i % 2));
    }
    done = true;
  });
  // Two threads keep making and freeing SSL objects from the context while it is being reloaded.
  auto slot = [&] {
    while (!done) {
      Z_TLS tls;
      channel_init(tls);
      EXPECT_TRUE(channel_start_tls(tls));
      channel_destroy(tls);
    }
  };
  std::thread slot_a(slot);
  std::thread slot_b(slot);
  std::thread checker([&] {
    while (!done) EXPECT_TRUE(server_certificate_covers("localhost", 9));
  });
  int handshakes = 0;
  // Runs at least one handshake even when the reloads finish before the loop first checks done.
  while (!done || handshakes == 0) {
    // P-384 is in both group lists; TLS 1.3 is unaffected by the selector.
    EXPECT_TRUE(handshake_with({TLS1_3_VERSION, TLS1_3_VERSION, nullptr, "P-384"}));
    ++handshakes;
  }
  reload.join();
  slot_a.join();
  slot_b.join();
  checker.join();
}

}  // namespace
}  // namespace qm
