// The connection channel and the process's server TLS context.
//
// Context changes never edit a context that slots use. Every change (options,
// groups, certificate) builds a fresh context from the recorded settings,
// completes it, and only then publishes it under ctx_lock; the old one stays
// alive, through OpenSSL's reference count, for as long as SSL objects made
// from it exist. SSL objects are made from a reference taken under ctx_lock,
// so a reload never frees a context while SSL_new reads it, and a failed
// change leaves the published context exactly as it was.
#include "core/tls.h"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "content/header.h"
#include "core/pressure.h"
#include "core/tls_files.h"
#include "core/turns.h"
#include "core/worker.h"
#include "os/error.h"
#include "os/output.h"
#include "os/time.h"

namespace qm {

std::atomic<bool> tls_ready{false};
std::atomic<bool> cert_valid{false};
std::atomic<bool> tls_report{false};
std::atomic<uint8_t> no_weak_ciphers{0};

namespace {

// The published context; read and replaced only under ctx_lock.
SSL_CTX* server_ctx = nullptr;
std::mutex ctx_lock;
// Every reference that may be the last one to a context or to its
// certificate is dropped under release_lock, so each free is ordered after
// every earlier use on other threads in a way the thread sanitizer can see
// (OpenSSL's own counts are invisible to it).
std::mutex release_lock;
// Serialises the operations that build and publish contexts, so that each
// builds on the settings the previous one left.
std::mutex change_lock;
// The group list last applied (an index into group_lists), -1 for OpenSSL's.
int applied_groups = -1;

constexpr uint64_t name_room = 65536;
constexpr int max_ssl_write = 0x30000;  // one encrypted batch per send
// A BIO's buffer larger than this is given back while its session waits.
constexpr size_t trim_above = 16384;

// AES-GCM first: it is the cheaper one wherever the CPU has AES
// instructions; a client that prefers ChaCha20 (a phone without them) still
// gets it (SSL_OP_PRIORITIZE_CHACHA). The suites offered are the same set.
const char* const cipher_lists[2] = {
    "ECDHE+AESGCM:CHACHA20:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128",
    "ECDHE+AESGCM:CHACHA20:!CBC:!SHA1:!CAMELLIA:!AES128",
};
// TLS_AES_128_GCM_SHA256 is the one suite every TLS 1.3 client must offer
// (RFC 8446 §9.1): last, so that it is chosen only when the client
// has neither of the others. The TLS 1.2 lists keep AES-128 out.
const char* const tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// The ALPN name of the one protocol served, as a length-prefixed entry.
constexpr unsigned char alpn_http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

struct z_group_list_t {
  char16_t value[4];
  int nids[5];
  int count;
};
// No list contains prime256v1.
const z_group_list_t group_lists[4] = {
    {u"256", {NID_X25519, NID_secp384r1, NID_X448, NID_secp521r1, NID_secp256k1}, 5},
    {u"384", {NID_secp384r1, NID_X448, NID_secp521r1}, 3},
    {u"448", {NID_X448, NID_secp521r1}, 2},
    {u"521", {NID_secp521r1}, 1},
};

// ---- the server context ----------------------------------------------------

void release_context(SSL_CTX* ctx) {
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> guard(release_lock);
  SSL_CTX_free(ctx);
}

void release_ssl(SSL* ssl) {
  std::lock_guard<std::mutex> guard(release_lock);
  SSL_free(ssl);
}

// An address literal names no DNS entry: the certificate must hold it among
// its IP addresses. X509_check_ip_asc wants it alone and NUL-terminated.
bool covers_address(X509* cert, const char* text, uint64_t size) {
  char address[64];
  if (size == 0 || size >= sizeof address) return false;
  std::memcpy(address, text, size);
  address[size] = '\0';
  return X509_check_ip_asc(cert, address, 0) == 1;
}

bool dotted(const char* host, uint64_t size) {
  if (size == 0) return false;
  for (uint64_t i = 0; i < size; ++i)
    if ((host[i] < '0' || host[i] > '9') && host[i] != '.') return false;
  return true;
}

// "[...]" is an IPv6 address; a dotted IPv4 one counts when either the DNS
// names (where older certificates hold it) or the IP addresses hold it.
bool certificate_covers(X509* cert, const char* host, uint64_t size) {
  if (size >= 2 && host[0] == '[' && host[size - 1] == ']') {
    return std::memchr(host + 1, ':', size - 2) != nullptr && covers_address(cert, host + 1, size - 2);
  }
  if (X509_check_host(cert, host, size, 0, nullptr) == 1) return true;
  return dotted(host, size) && covers_address(cert, host, size);
}

void release_certificate(X509* cert) {
  std::lock_guard<std::mutex> guard(release_lock);
  X509_free(cert);
}

SSL_CTX* published_context() {
  std::lock_guard<std::mutex> guard(ctx_lock);
  return server_ctx;
}

// Publishes ctx (may be null) and drops the process's reference to the old one.
void publish_context(SSL_CTX* ctx) {
  SSL_CTX* old = nullptr;
  {
    std::lock_guard<std::mutex> guard(ctx_lock);
    old = server_ctx;
    server_ctx = ctx;
  }
  release_context(old);
}

// A reference to the published context for SSL_new, or null.
SSL_CTX* acquire_context() {
  std::lock_guard<std::mutex> guard(ctx_lock);
  if (server_ctx != nullptr) SSL_CTX_up_ref(server_ctx);
  return server_ctx;
}

// RFC 7301: a client that offers "http/1.1" gets it. One that offers only
// protocols not served here (h2 alone) goes on without ALPN, as a client
// that offered none, instead of losing the handshake to a
// no_application_protocol alert: it then speaks HTTP/1.1 or gives up itself.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* offered,
                unsigned int offered_size, void*) {
  unsigned int at = 0;
  while (at < offered_size) {
    const unsigned int length = offered[at];
    if (length == 0 || length > offered_size - at - 1) break;  // a malformed list offers nothing more
    if (length + 1 == sizeof alpn_http11 && std::memcmp(offered + at, alpn_http11, sizeof alpn_http11) == 0) {
      *out = offered + at + 1;
      *out_size = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += length + 1;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

void apply_options_to(SSL_CTX* ctx, uint8_t selector) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, cipher_lists[selector != 0 ? 1 : 0]);
  SSL_CTX_set_ciphersuites(ctx, tls13_suites);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  SSL_CTX_set_security_level(ctx, 2);
  // A session that waits for its next request keeps no read or write
  // buffer: thousands of idle connections cost their state alone.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
}

void apply_groups_to(SSL_CTX* ctx, int index) {
  if (index < 0) return;
  const z_group_list_t& list = group_lists[index];
  SSL_CTX_set1_groups(ctx, list.nids, list.count);
}

// A new context with the recorded options and groups; null when OpenSSL
// cannot make one.
SSL_CTX* build_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  apply_options_to(ctx, no_weak_ciphers.load());
  apply_groups_to(ctx, applied_groups);
  return ctx;
}

// Gives to the certificate, chain and key of from (which is never edited,
// since slots may use it); true when from has none or they were taken.
bool copy_identity(SSL_CTX* from, SSL_CTX* to) {
  X509* cert = SSL_CTX_get0_certificate(from);
  if (cert == nullptr) return true;
  EVP_PKEY* key = SSL_CTX_get0_privatekey(from);
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(from, &chain);
  return SSL_CTX_use_cert_and_key(to, cert, key, chain, 1) == 1;
}

// Rebuilds the published context with the recorded settings and its own
// identity; false, the published context staying, when that cannot be done.
bool rebuild_context() {
  SSL_CTX* current = published_context();
  if (current == nullptr) return false;
  SSL_CTX* fresh = build_context();
  if (fresh == nullptr) return false;
  if (!copy_identity(current, fresh)) {
    SSL_CTX_free(fresh);
    return false;
  }
  publish_context(fresh);
  return true;
}

int find_group_list(const char16_t* value) {
  if (value == nullptr) return -1;
  for (int i = 0; i < 4; ++i) {
    const char16_t* want = group_lists[i].value;
    int k = 0;
    while (want[k] != 0 && value[k] == want[k]) ++k;
    if (want[k] == 0 && value[k] == 0) return i;
  }
  return -1;
}

// OpenSSL's reason for the last failure of this thread, or "".
const char* library_reason(char* out, size_t room) {
  unsigned long code = ERR_peek_last_error();
  out[0] = 0;
  if (code != 0) ERR_error_string_n(code, out, room);
  ERR_clear_error();
  return out;
}

// Loads and checks the chain and key into ctx; false (with its "!!" lines
// when tls_report is set) on failure.
bool load_identity(SSL_CTX* ctx, const char* cer, const char* key, const z_tls_source_t& source) {
  // A key under a passphrase fails instead of waiting for one at a terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  bool loaded = SSL_CTX_use_certificate_chain_file(ctx, cer) == 1 &&
                SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (loaded) return true;
  char reason[256];
  library_reason(reason, sizeof reason);
  if (tls_report.load()) report_tls_failure(source, tls_ready.load(), reason);
  return false;
}

// Sets cert_valid when the certificate is valid now; an expired one, or
// one not valid yet, is still served and only reported.
void check_expiry(SSL_CTX* ctx, const z_tls_source_t& source) {
  if (check_certificate_dates(SSL_CTX_get0_certificate(ctx), source) == 1) cert_valid = true;
}

// ---- the channel -----------------------------------------------------------

bool take_reference(Z_TLS& tls) {
  if (tls.reference_count.fetch_add(1) > 0) return true;
  tls.reference_count.fetch_sub(1);
  return false;
}

void drop_reference(Z_TLS& tls, SSL* ssl) {
  if (tls.reference_count.fetch_sub(1) != 1) return;
  SSL_shutdown(ssl);
  release_ssl(ssl);
}

// lock_event is a binary lock; a closed event (slot destruction) fails.
bool lock(Z_TLS& tls) { return os::event_wait(tls.lock_event, os::wait_forever) == os::wait_result::signaled; }
void unlock(Z_TLS& tls) { os::event_set(tls.lock_event); }

int clamp_int(uint64_t size) { return static_cast<int>(std::min<uint64_t>(size, INT_MAX)); }

// The worker gives its turn away before it blocks (core/turns.h).
void before_waiting(Z_TLS& tls) {
  if (tls.turn != nullptr) yield_turn(*tls.turn);
}

// Receives on so, repeating interrupted calls; sock_error keeps the failure.
// Without wait, nothing there is a failure with err_would_block; with it,
// what is there already is taken without waiting, and only a receive that
// must wait gives the turn away first.
int64_t receive_raw(Z_TLS& tls, void* buffer, uint64_t size, bool wait) {
  // A failure of an earlier call must not pass for this receive's.
  os::set_last_error(os::err_none);
  tls.sock_error = 0;
  int64_t result = os::socket_recv_nowait(tls.so, buffer, size);
  if (result < 0 && os::last_error() == os::err_would_block && wait) {
    before_waiting(tls);
    os::set_last_error(os::err_none);
    result = os::socket_recv_within(tls.so, buffer, size, tls.receive_timeout_ms);
  }
  if (result <= 0) tls.sock_error = result == 0 ? 0 : os::last_error();
  return result;
}

// One send of every byte: what the socket takes at once, then, with the
// turn given away, the rest as room comes, failing after the send timeout
// without progress.
int64_t send_raw(Z_TLS& tls, const void* bytes, uint64_t count) {
  const char* p = static_cast<const char*>(bytes);
  os::set_last_error(os::err_none);
  int64_t first = os::socket_send_nowait(tls.so, p, count);
  if (first == static_cast<int64_t>(count)) return first;
  if (first < 0 && os::last_error() != os::err_would_block && os::last_error() != os::err_no_buffers) {
    tls.send_error = os::last_error();
    return first;
  }
  const uint64_t done = first > 0 ? static_cast<uint64_t>(first) : 0;
  before_waiting(tls);
  os::set_last_error(os::err_none);
  int64_t result = os::socket_send_within(tls.so, p + done, count - done, send_timeout_ms);
  if (result < 0) {
    tls.send_error = os::last_error();
    return result;
  }
  return static_cast<int64_t>(count);
}

// Sends everything OpenSSL has written during the handshake, through p_recv,
// with the lock held on entry and exit and released around each send. False
// when a send failed.
bool flush_handshake(Z_TLS& tls, SSL* ssl, bool& locked) {
  BIO* wbio = SSL_get_wbio(ssl);
  while (BIO_ctrl_pending(wbio) > 0) {
    int n = BIO_read(wbio, tls.p_recv, clamp_int(tls.p_recv_size));
    if (n <= 0) {
      tls.ssl_error = SSL_get_error(ssl, n);
      return true;
    }
    unlock(tls);
    locked = false;
    int64_t sent = send_raw(tls, tls.p_recv, static_cast<uint64_t>(n));
    // The lock is taken back even after a failed send: the slot's lock
    // outlives the connection, and a lost lock would hang its next one.
    locked = lock(tls);
    if (!locked || sent <= 0) {
      tls.ssl_error = -1;
      return false;
    }
  }
  return true;
}

// A handshake that failed leaves its alert in the write BIO: protocol_version
// for a client below TLS 1.2, handshake_failure when no suite or group is
// shared. It is sent, best effort and never waiting, so that the client
// learns why instead of meeting a bare close; a socket without room loses it.
void send_failure_alert(Z_TLS& tls, SSL* ssl) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(SSL_get_wbio(ssl), &mem);
  if (mem == nullptr || mem->length == 0 || tls.so == os::invalid_socket) return;
  if (os::socket_send_nowait(tls.so, mem->data, mem->length) < 0) tls.send_error = os::last_error();
  mem->length = 0;
}

// Every round's receive waits only for what is left of the handshake's time.
bool time_left_for_handshake(Z_TLS& tls) {
  if (tls.handshake_deadline_ns == 0) return true;
  int64_t left_ms = (tls.handshake_deadline_ns - os::monotonic_ns()) / 1000000;
  if (left_ms <= 0) return false;
  tls.receive_timeout_ms = static_cast<uint32_t>(std::min<int64_t>(left_ms, INT32_MAX));
  return true;
}

// One round: feeds received bytes to the session and runs SSL_accept as
// far as they go, sending what it answers. The lock is taken and given
// back. 1 when finished, 0 when it wants more bytes, -1 on failure.
int handshake_round(Z_TLS& tls, SSL* ssl, const char* bytes, uint64_t count) {
  if (!lock(tls)) {
    tls.ssl_error = -1;
    return -1;
  }
  bool locked = true;
  int outcome = -1;
  ERR_clear_error();
  int written = count == 0 ? 1 : BIO_write(SSL_get_rbio(ssl), bytes, static_cast<int>(count));
  if (written <= 0) {
    tls.ssl_error = SSL_get_error(ssl, written);
  } else {
    tls.ssl_error = 0;
    int accepted = SSL_accept(ssl);
    if (accepted <= 0) tls.ssl_error = SSL_get_error(ssl, accepted);
    const bool going_on = tls.ssl_error == 0 || tls.ssl_error == SSL_ERROR_WANT_READ;
    bool flushed = going_on && flush_handshake(tls, ssl, locked);
    if (!going_on) send_failure_alert(tls, ssl);
    // A finished handshake stands even when its last flight (session
    // tickets) could not be sent: the next send meets that failure.
    if (accepted == 1) outcome = 1;
    else if (flushed && tls.ssl_error == SSL_ERROR_WANT_READ) outcome = 0;
  }
  if (locked) unlock(tls);
  return outcome;
}

// The handshake rounds with receives that wait; the last round's outcome.
int run_handshake(Z_TLS& tls, SSL* ssl) {
  int outcome = SSL_is_init_finished(ssl) ? 1 : 0;
  while (outcome == 0) {
    if (!time_left_for_handshake(tls)) {
      tls.ssl_error = 0;
      return -1;
    }
    int64_t received = receive_raw(tls, tls.p_recv, static_cast<uint64_t>(clamp_int(tls.p_recv_size)), true);
    if (received <= 0) {
      tls.ssl_error = 0;
      return -1;
    }
    outcome = handshake_round(tls, ssl, tls.p_recv, static_cast<uint64_t>(received));
  }
  return outcome;
}

// The handshake rounds on the bytes there now, never waiting.
int run_handshake_nowait(Z_TLS& tls, SSL* ssl, uint64_t first) {
  int outcome = handshake_round(tls, ssl, tls.p_recv, first);
  while (outcome == 0) {
    int64_t received = receive_raw(tls, tls.p_recv, static_cast<uint64_t>(clamp_int(tls.p_recv_size)), false);
    if (received < 0 && tls.sock_error == os::err_would_block) return 0;
    if (received <= 0) {
      tls.ssl_error = 0;
      return -1;
    }
    outcome = handshake_round(tls, ssl, tls.p_recv, static_cast<uint64_t>(received));
  }
  return outcome;
}

// The TLS half of recv; the lock and a reference are held on entry, and the
// lock is not held on exit.
int64_t read_tls(Z_TLS& tls, SSL* ssl, void* buffer, uint64_t size, bool wait) {
  int room = clamp_int(size);
  for (;;) {
    ERR_clear_error();
    int result = SSL_read(ssl, buffer, room);
    if (result > 0) {
      unlock(tls);
      return result;
    }
    tls.ssl_error = SSL_get_error(ssl, result);
    unlock(tls);
    if (tls.ssl_error != SSL_ERROR_WANT_READ) return result;
    // The raw bytes share the caller's buffer with the plaintext.
    int64_t raw = receive_raw(tls, buffer, static_cast<uint64_t>(room), wait);
    if (raw <= 0) {
      tls.ssl_error = 0;
      return result;
    }
    if (!lock(tls)) {
      tls.ssl_error = -1;
      return -1;
    }
    int written = BIO_write(SSL_get_rbio(ssl), buffer, static_cast<int>(raw));
    if (written <= 0) {
      tls.ssl_error = SSL_get_error(ssl, written);
      unlock(tls);
      return result;
    }
  }
}

// Sends the write BIO's bytes with the lock released, then empties the BIO in
// place so that its buffer serves the next batch. The lock is held on entry
// and, when this returns true, on exit.
bool send_write_bio(Z_TLS& tls, BIO* wbio, BUF_MEM* mem, int64_t& sent) {
  // A receive that runs SSL_read meanwhile would append to this buffer and
  // could move it under the send: the BIO refuses writes until it is empty.
  BIO_set_flags(wbio, BIO_FLAGS_MEM_RDONLY);
  unlock(tls);
  sent = send_raw(tls, mem->data, mem->length);
  if (!lock(tls)) return false;
  BIO_clear_flags(wbio, BIO_FLAGS_MEM_RDONLY);
  mem->length = 0;
  BIO_set_shutdown(wbio, 0);
  BIO_set_mem_buf(wbio, mem, BIO_CLOSE);
  return true;
}

// The TLS half of send; the lock and a reference are held on entry, and the
// lock is not held on exit.
int64_t write_tls(Z_TLS& tls, SSL* ssl, const char* bytes, uint64_t count) {
  BIO* wbio = SSL_get_wbio(ssl);
  uint64_t done = 0;
  for (;;) {
    int batch = static_cast<int>(std::min<uint64_t>(count - done, max_ssl_write));
    ERR_clear_error();
    int written = SSL_write(ssl, bytes + done, batch);
    if (written <= 0) {
      tls.ssl_error = SSL_get_error(ssl, written);
      unlock(tls);
      return written;
    }
    done += static_cast<uint64_t>(written);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(wbio, &mem);
    if (mem == nullptr) {
      tls.ssl_error = SSL_get_error(ssl, written);
      os::out("tls.send::tls_bio_get_mem_ptr  %i\n", tls.ssl_error);
      unlock(tls);
      return written;
    }
    int64_t sent = 0;
    if (!send_write_bio(tls, wbio, mem, sent)) {
      tls.ssl_error = -1;
      return -1;
    }
    if (sent <= 0) {
      tls.ssl_error = 0;
      unlock(tls);
      return sent;
    }
    if (done == count) {
      unlock(tls);
      return static_cast<int64_t>(count);
    }
  }
}

}  // namespace

// ---- the context operations --------------------------------------------------

bool create_server_context() {
  std::lock_guard<std::mutex> changing(change_lock);
  os::out("%s\n", OPENSSL_VERSION_TEXT);
  cert_valid = false;
  applied_groups = -1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    os::out("cannot create server SSL context\n\n");
    return false;
  }
  apply_options_to(ctx, no_weak_ciphers.load());
  publish_context(ctx);
  return true;
}

bool server_context_exists() { return published_context() != nullptr; }

void free_server_context() {
  std::lock_guard<std::mutex> changing(change_lock);
  publish_context(nullptr);
}

void apply_tls_options(uint8_t selector) {
  std::lock_guard<std::mutex> changing(change_lock);
  no_weak_ciphers = selector;
  rebuild_context();
}

void set_groups(const char16_t* value) {
  int index = find_group_list(value);
  if (index < 0) return;
  std::lock_guard<std::mutex> changing(change_lock);
  if (published_context() == nullptr) return;
  int previous = applied_groups;
  applied_groups = index;
  // The published context keeps the old groups when no new one can be made.
  if (!rebuild_context()) applied_groups = previous;
}

int load_certificate(const char16_t* cer, const char16_t* key, uint32_t cer_line, uint32_t key_line) {
  std::lock_guard<std::mutex> changing(change_lock);
  const z_tls_source_t source{cer, key, cer_line, key_line};
  if (published_context() == nullptr) return -1;
  static char cer_name[name_room];
  static char key_name[name_room];
  if (utf16_to_utf8(cer_name, name_room, cer) == 0) return -1;
  if (utf16_to_utf8(key_name, name_room, key) == 0) return -1;
  SSL_CTX* fresh = build_context();
  if (fresh == nullptr) return -1;
  if (!load_identity(fresh, cer_name, key_name, source)) {
    SSL_CTX_free(fresh);
    return -1;
  }
  publish_context(fresh);
  tls_ready = true;
  check_expiry(fresh, source);
  return 0;
}

bool server_certificate_covers(const char* host, uint64_t size) {
  if (host == nullptr) return false;
  X509* cert = nullptr;
  {
    // The reference keeps the certificate alive when a reload frees its context.
    std::lock_guard<std::mutex> guard(ctx_lock);
    if (server_ctx != nullptr) cert = SSL_CTX_get0_certificate(server_ctx);
    if (cert != nullptr) X509_up_ref(cert);
  }
  if (cert == nullptr) return false;
  bool covers = certificate_covers(cert, host, size);
  release_certificate(cert);
  return covers;
}

// ---- the channel operations --------------------------------------------------

void channel_init(Z_TLS& tls) {
  tls.so = os::invalid_socket;
  tls.receive_timeout_ms = request_timeout_ms;
  tls.reference_count = 0;
  os::event_create(tls.lock_event, false, true);
}

bool channel_start_tls(Z_TLS& tls) {
  SSL_CTX* ctx = acquire_context();
  if (ctx == nullptr) return false;
  SSL* ssl = SSL_new(ctx);
  release_context(ctx);  // the SSL object holds its own reference
  BIO* read_bio = BIO_new(BIO_s_mem());
  BIO* write_bio = BIO_new(BIO_s_mem());
  if (ssl == nullptr || read_bio == nullptr || write_bio == nullptr) {
    BIO_free(read_bio);
    BIO_free(write_bio);
    if (ssl != nullptr) release_ssl(ssl);
    return false;
  }
  SSL_set_bio(ssl, read_bio, write_bio);
  tls.read_bio = read_bio;
  tls.write_bio = write_bio;
  tls.reference_count.exchange(1);
  tls.sock_error = 0;
  tls.send_error = 0;
  tls.ssl_error = 0;
  tls.ssl = ssl;
  return true;
}

namespace {

// A session that ends says so with close_notify, so that the client can tell
// a complete response from a cut connection. Best effort and never waiting:
// a peer that does not read loses only the alert. Skipped while a send has
// bytes in flight in the write BIO, and once the slot is being destroyed
// (the lock fails).
void send_close_notify(Z_TLS& tls, SSL* ssl) {
  if (tls.so == os::invalid_socket || SSL_is_init_finished(ssl) != 1) return;
  if ((SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0 || !lock(tls)) return;
  BIO* wbio = SSL_get_wbio(ssl);
  if (BIO_ctrl_pending(wbio) == 0) {
    ERR_clear_error();
    SSL_shutdown(ssl);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(wbio, &mem);
    if (mem != nullptr && mem->length > 0) os::socket_send_nowait(tls.so, mem->data, mem->length);
    ERR_clear_error();
  }
  unlock(tls);
}

}  // namespace

void channel_release(Z_TLS& tls) {
  SSL* ssl = tls.ssl;
  tls.ssl = nullptr;
  tls.read_bio = nullptr;
  tls.write_bio = nullptr;
  if (ssl != nullptr) {
    send_close_notify(tls, ssl);
    drop_reference(tls, ssl);
  }
  if (tls.so != os::invalid_socket) {
    os::socket_shutdown(tls.so);
    os::socket_close(tls.so);
    tls.so = os::invalid_socket;
  }
}

bool channel_seal(Z_TLS& tls, const void* bytes, uint64_t count) {
  SSL* ssl = tls.ssl;
  if (ssl == nullptr || !lock(tls)) return false;
  const char* p = static_cast<const char*>(bytes);
  uint64_t done = 0;
  bool sealed = true;
  while (done < count) {
    int batch = static_cast<int>(std::min<uint64_t>(count - done, max_ssl_write));
    ERR_clear_error();
    int written = SSL_write(ssl, p + done, batch);
    if (written <= 0) {
      tls.ssl_error = SSL_get_error(ssl, written);
      sealed = false;
      break;
    }
    done += static_cast<uint64_t>(written);
  }
  unlock(tls);
  return sealed;
}

int channel_flush_nowait(Z_TLS& tls, uint64_t& sent) {
  SSL* ssl = tls.ssl;
  if (ssl == nullptr || !lock(tls)) return -1;
  BIO* wbio = SSL_get_wbio(ssl);
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(wbio, &mem);
  int outcome = 1;
  while (mem != nullptr && sent < mem->length) {
    os::set_last_error(os::err_none);
    int64_t n = os::socket_send_nowait(tls.so, mem->data + sent, mem->length - sent);
    if (n < 0) {
      uint32_t error = os::last_error();
      outcome = error == os::err_would_block || error == os::err_no_buffers ? 0 : -1;
      if (outcome < 0) tls.send_error = error;
      break;
    }
    sent += static_cast<uint64_t>(n);
  }
  if (outcome == 1 && mem != nullptr) {
    // Emptied in place: its buffer takes the next records.
    mem->length = 0;
    BIO_set_shutdown(wbio, 0);
    BIO_set_mem_buf(wbio, mem, BIO_CLOSE);
    sent = 0;
  }
  unlock(tls);
  return outcome;
}

namespace {

// A memory BIO keeps the room it once grew to. An empty one that grew large
// (the records of a large response) gets a fresh, empty buffer, and the
// old one is freed.
void trim_bio(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  if (mem == nullptr || mem->length != 0 || mem->max <= trim_above) return;
  BUF_MEM* fresh = BUF_MEM_new();
  if (fresh == nullptr) return;
  BIO_set_close(bio, BIO_CLOSE);
  BIO_set_mem_buf(bio, fresh, BIO_CLOSE);
}

}  // namespace

void channel_trim(Z_TLS& tls) {
  if (tls.ssl == nullptr || !lock(tls)) return;
  trim_bio(SSL_get_rbio(tls.ssl));
  trim_bio(SSL_get_wbio(tls.ssl));
  unlock(tls);
}

void end_parked_session(ssl_st* ssl, os::socket_t so) {
  if (ssl == nullptr) return;
  if (so != os::invalid_socket && SSL_is_init_finished(ssl) == 1 && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
    ERR_clear_error();
    SSL_shutdown(ssl);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(SSL_get_wbio(ssl), &mem);
    if (mem != nullptr && mem->length > 0) os::socket_send_nowait(so, mem->data, mem->length);
    ERR_clear_error();
  }
  release_ssl(ssl);
}

void channel_attach(Z_TLS& tls, os::socket_t so, ssl_st* ssl, bio_st* read_bio, bio_st* write_bio) {
  tls.so = so;
  tls.sock_error = 0;
  tls.send_error = 0;
  tls.ssl_error = 0;
  tls.read_bio = read_bio;
  tls.write_bio = write_bio;
  tls.reference_count.exchange(ssl != nullptr ? 1 : 0);
  tls.ssl = ssl;
}

void channel_detach(Z_TLS& tls, ssl_st*& ssl, bio_st*& read_bio, bio_st*& write_bio) {
  ssl = tls.ssl;
  read_bio = tls.read_bio;
  write_bio = tls.write_bio;
  tls.ssl = nullptr;
  tls.read_bio = nullptr;
  tls.write_bio = nullptr;
  tls.reference_count.exchange(0);
  tls.so = os::invalid_socket;
}

void channel_destroy(Z_TLS& tls) {
  if (tls.lock_event.created) os::event_close(tls.lock_event);
  channel_release(tls);
}

int Z_TLS::handshake() {
  ssl_error = -1;
  SSL* current = ssl;
  if (current == nullptr || !take_reference(*this)) return -1;
  int outcome = -1;
  if (p_recv == nullptr || p_recv_size == 0) {
    os::out("p_recv or p_recv_size not set\n");
  } else {
    outcome = run_handshake(*this, current);
  }
  drop_reference(*this, current);
  return outcome == 1 ? 0 : -1;
}

int Z_TLS::handshake_nowait(uint64_t first) {
  ssl_error = -1;
  SSL* current = ssl;
  if (current == nullptr || p_recv == nullptr || first > p_recv_size || !take_reference(*this)) return -1;
  int outcome = run_handshake_nowait(*this, current, first);
  drop_reference(*this, current);
  return outcome == 1 ? 0 : outcome == 0 ? 1 : -1;
}

int64_t Z_TLS::recv(void* buffer, uint64_t size, bool wait) {
  SSL* current = ssl;
  if (current == nullptr) return receive_raw(*this, buffer, size, wait);
  if (!take_reference(*this)) {
    ssl_error = -1;
    return -1;
  }
  int64_t result = -1;
  if (lock(*this)) {
    result = read_tls(*this, current, buffer, size, wait);
  } else {
    ssl_error = -1;
  }
  drop_reference(*this, current);
  return result;
}

int64_t Z_TLS::send(const void* bytes, uint64_t count) {
  SSL* current = ssl;
  if (current == nullptr) return send_raw(*this, bytes, count);
  if (!take_reference(*this)) {
    ssl_error = -1;
    return -1;
  }
  int64_t result = -1;
  if (lock(*this)) {
    result = write_tls(*this, current, static_cast<const char*>(bytes), count);
  } else {
    ssl_error = -1;
  }
  drop_reference(*this, current);
  return result;
}

}  // namespace qm
