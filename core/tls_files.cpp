// Why a certificate and key cannot serve.
#include "core/tls_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/error.h"
#include "os/file.h"
#include "os/output.h"

namespace qm {

namespace {

// A PEM file of a certificate chain or a key is a few KiB; more than this
// is read only as far as this.
constexpr uint64_t pem_read_limit = 1 << 20;
// Room for each file name as printed. The text line gets three times this, so it holds both names
// and the wording around them.
constexpr uint32_t shown_room = 4096;

// The file's bytes (heap, free()), or null with the error.
char* read_whole(const char16_t* path, uint64_t& size, uint32_t& error) {
  os::file_descriptor file;
  size = 0;
  // With open_existing, a file that is not there fails here, and fault_of_open turns its error
  // into missing rather than unreadable.
  error = os::file_open(file, path, os::generic_read, os::open_existing, 0, nullptr);
  if (error != 0) return nullptr;
  // One buffer of pem_read_limit (1,048,576 bytes) is taken whatever the file's size. A single
  // read fills at most that much, so a larger file is judged on its first MiB only.
  char* bytes = static_cast<char*>(std::malloc(pem_read_limit));
  int64_t read = bytes != nullptr ? os::file_read(file, bytes, pem_read_limit) : -1;
  if (read < 0) {
    // When malloc failed, last_error says nothing about it, so err_no_memory is given instead.
    // Either way the caller gets null with error set.
    error = bytes != nullptr ? os::last_error() : os::err_no_memory;
    std::free(bytes);
    bytes = nullptr;
  } else {
    // An empty file still returns a buffer, with size 0. It then parses to nothing and is reported
    // as not_pem.
    size = static_cast<uint64_t>(read);
  }
  os::file_close(file);
  return bytes;
}

// A key under a passphrase is refused here rather than asked for: a
// server has nobody to ask.
int no_passphrase(char*, int, int, void*) { return 0; }

tls_file_fault fault_of_open(uint32_t error) {
  // Every open error other than not-found counts as unreadable, and its code is kept for the
  // message.
  return error == os::err_not_found ? tls_file_fault::missing : tls_file_fault::unreadable;
}

bool mentions_encryption(const char* bytes, uint64_t size) {
  static const char marker[] = "ENCRYPTED";
  const uint64_t n = sizeof marker - 1;
  // The bound i + n <= size keeps the compare inside the buffer. With n = 9, a buffer of 8 bytes
  // or fewer makes no pass at all.
  for (uint64_t i = 0; i + n <= size; ++i) {
    if (std::memcmp(bytes + i, marker, n) == 0) return true;
  }
  return false;
}

X509* parse_certificate(const char* bytes, uint64_t size) {
  // The int cast cannot overflow, since read_whole never returns more than pem_read_limit bytes.
  BIO* bio = BIO_new_mem_buf(bytes, static_cast<int>(size));
  if (bio == nullptr) return nullptr;
  // no_passphrase returns 0, so an encrypted PEM fails to parse here instead of prompting on a
  // console.
  X509* cert = PEM_read_bio_X509(bio, nullptr, no_passphrase, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* parse_key(const char* bytes, uint64_t size) {
  BIO* bio = BIO_new_mem_buf(bytes, static_cast<int>(size));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
  BIO_free(bio);
  return key;
}

const char* tail_of(bool had_certificate) {
  return had_certificate ? "the certificate loaded before stays in use" : "serving HTTP only";
}

void print_line(uint32_t line, const char* text, const char* tail) {
  if (line != 0) {
    os::out("!! line %u: %s; %s\n", line, text, tail);
  } else {
    os::out("!! %s; %s\n", text, tail);
  }
}

// "certificate /path is missing", and the like, into out.
void describe(char* out, uint32_t room, const char* what, const char* path, tls_file_fault fault, uint32_t error,
              const char* other_path) {
  char reason[256];
  switch (fault) {
    case tls_file_fault::missing:
      std::snprintf(out, room, "%s %s is missing", what, path);
      break;
    case tls_file_fault::unreadable:
      std::snprintf(out, room, "%s %s is not readable: %s", what, path, os::error_text(error, reason, sizeof reason));
      break;
    case tls_file_fault::not_pem:
      std::snprintf(out, room, "%s %s holds no PEM %s", what, path,
                    std::strcmp(what, "key") == 0 ? "private key" : "certificate");
      break;
    case tls_file_fault::encrypted:
      std::snprintf(out, room, "%s %s is encrypted, and the server cannot ask for its passphrase", what, path);
      break;
    case tls_file_fault::mismatch:
      std::snprintf(out, room, "%s %s does not match the certificate %s", what, path, other_path);
      break;
    case tls_file_fault::none:
      // none leaves the text empty; both callers describe only real faults.
      out[0] = 0;
      break;
  }
}

// From now to notBefore or notAfter, in days and seconds; false when the
// time cannot be read.
bool diff_from_now(const ASN1_TIME* time, int& days, int& seconds) {
  days = 0;
  seconds = 0;
  // With from null, ASN1_TIME_diff measures from the current time, so positive days or seconds
  // mean the time lies ahead. Both stay 0 on failure.
  return time != nullptr && ASN1_TIME_diff(&days, &seconds, nullptr, time) == 1;
}

void format_utc(const ASN1_TIME* time, char* out, uint32_t room) {
  std::tm t{};
  // A date that cannot be split into fields still gives a readable sentence.
  if (ASN1_TIME_to_tm(time, &t) != 1) {
    std::snprintf(out, room, "a later date");
    return;
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(out, room, "%04d-%02d-%02d %02d:%02d:%02d UTC", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
}

// The two names and a line of text, on the heap: a reload runs on a
// thread with a small stack.
struct z_message_room_t {
  char cer[shown_room];
  char key[shown_room];
  // 3 × 4096 = 12,288 bytes, so the whole struct is 20,480 bytes, too much for a small stack.
  char text[3 * shown_room];
};

z_message_room_t* message_room(const z_tls_source_t& source) {
  auto* room = static_cast<z_message_room_t*>(std::malloc(sizeof(z_message_room_t)));
  if (room == nullptr) return nullptr;
  os::u16_arg(source.cer, room->cer, sizeof room->cer);
  os::u16_arg(source.key, room->key, sizeof room->key);
  return room;
}

}  // namespace

z_tls_diagnosis_t diagnose_tls_files(const char16_t* cer, const char16_t* key) {
  z_tls_diagnosis_t found;
  uint64_t cer_size = 0, key_size = 0;
  // Both files are read and parsed before any fault is chosen, so one diagnosis can name a fault
  // in each file.
  char* cer_bytes = read_whole(cer, cer_size, found.cer_error);
  char* key_bytes = read_whole(key, key_size, found.key_error);
  X509* cert = cer_bytes != nullptr ? parse_certificate(cer_bytes, cer_size) : nullptr;
  EVP_PKEY* pkey = key_bytes != nullptr ? parse_key(key_bytes, key_size) : nullptr;
  if (cer_bytes == nullptr) {
    found.cer = fault_of_open(found.cer_error);
  } else if (cert == nullptr) {
    found.cer = tls_file_fault::not_pem;
  }
  if (key_bytes == nullptr) {
    found.key = fault_of_open(found.key_error);
  } else if (pkey == nullptr) {
    // A key that does not parse counts as encrypted only when its text holds the ENCRYPTED marker
    // of an encrypted PEM key.
    found.key = mentions_encryption(key_bytes, key_size) ? tls_file_fault::encrypted : tls_file_fault::not_pem;
  } else if (cert != nullptr && X509_check_private_key(cert, pkey) != 1) {
    found.key = tls_file_fault::mismatch;
  }
  // These OpenSSL frees accept null, so the paths where parsing failed need no checks.
  EVP_PKEY_free(pkey);
  X509_free(cert);
  std::free(cer_bytes);
  std::free(key_bytes);
  ERR_clear_error();  // the parsing failures above are no one else's
  return found;
}


uint32_t report_tls_diagnosis(const z_tls_source_t& source, const z_tls_diagnosis_t& found, bool had_certificate) {
  z_message_room_t* room = message_room(source);
  // Without memory nothing is printed and 0 lines are reported.
  if (room == nullptr) return 0;
  uint32_t lines = 0;
  if (found.cer != tls_file_fault::none) {
    describe(room->text, sizeof room->text, "certificate", room->cer, found.cer, found.cer_error, nullptr);
    print_line(source.cer_line, room->text, tail_of(had_certificate));
    ++lines;
  }
  if (found.key != tls_file_fault::none) {
    // The certificate's name is passed for the mismatch wording, the only case that uses it.
    describe(room->text, sizeof room->text, "key", room->key, found.key, found.key_error, room->cer);
    print_line(source.key_line, room->text, tail_of(had_certificate));
    ++lines;
  }
  std::free(room);
  return lines;
}

void report_tls_failure(const z_tls_source_t& source, bool had_certificate, const char* library_reason) {
  // The fallback runs only when the files show no fault. For example, both parse and match but the
  // library still refused them: one line then carries its reason, on the certificate's line.
  if (report_tls_diagnosis(source, diagnose_tls_files(source.cer, source.key), had_certificate) != 0) return;
  z_message_room_t* room = message_room(source);
  if (room == nullptr) return;
  std::snprintf(room->text, sizeof room->text, "certificate %s and key %s do not load: %s", room->cer, room->key,
                library_reason != nullptr && library_reason[0] != 0 ? library_reason : "unknown reason");
  print_line(source.cer_line, room->text, tail_of(had_certificate));
  std::free(room);
}

int check_certificate_dates(x509_st* cert, const z_tls_source_t& source) {
  if (cert == nullptr) return -1;
  int days = 0, seconds = 0;
  const ASN1_TIME* not_before = X509_get0_notBefore(cert);
  // early holds only when notBefore is readable and strictly ahead. An unreadable notBefore is
  // treated as passed, and notAfter decides.
  const bool early = diff_from_now(not_before, days, seconds) && (days > 0 || seconds > 0);
  if (!early) {
    if (!diff_from_now(X509_get0_notAfter(cert), days, seconds)) return -1;
    // Here notAfter is not ahead. For example, 3 days and 2 hours past gives days −3 and prints
    // "expired 3 days ago"; within the last day days is 0.
    if (days > 0 || seconds > 0) return 1;
  }
  z_message_room_t* room = message_room(source);
  // Without memory the certificate is still reported as not valid now (0), but no line is printed.
  if (room == nullptr) return 0;
  if (early) {
    char date[64];
    format_utc(not_before, date, sizeof date);
    std::snprintf(room->text, sizeof room->text, "certificate %s is not valid before %s", room->cer, date);
  } else {
    std::snprintf(room->text, sizeof room->text, "certificate %s expired %i days ago", room->cer, -days);
  }
  // Unlike the file faults, the certificate still serves, and this tail says so.
  print_line(source.cer_line, room->text, "HTTPS is served with it, without the HTTPS upgrade and HSTS");
  std::free(room);
  return 0;
}

}  // namespace qm
