// Why a certificate and key named by the configuration cannot serve, told
// on "!!" lines: the file is missing or not readable, holds no PEM
// certificate or key, the key is encrypted or belongs to another
// certificate, or the certificate is expired or not yet valid. Each line
// ends with what the server does about it.
//
// OpenSSL's own load says only that it failed; these look at the files
// again, through the file layer, to name the cause.
#pragma once
#include <cstdint>

struct x509_st;

namespace qm {

// The two files of one load, as the configuration named them, with the
// lines of the file that named them (0: no line).
struct z_tls_source_t {
  const char16_t* cer = nullptr;
  const char16_t* key = nullptr;
  uint32_t cer_line = 0;
  uint32_t key_line = 0;
};

// What stands in the way of a pair of files, one fault per file at most.
enum class tls_file_fault : uint8_t {
  none,
  missing,      // no such file
  unreadable,   // the file or a folder above it cannot be read (error kept)
  not_pem,      // no PEM certificate (or key) in it
  encrypted,    // a key under a passphrase, which the server cannot ask for
  mismatch,     // the key belongs to another certificate
};
struct z_tls_diagnosis_t {
  tls_file_fault cer = tls_file_fault::none;
  tls_file_fault key = tls_file_fault::none;
  uint32_t cer_error = 0;  // for unreadable
  uint32_t key_error = 0;
};

// Reads both files as the calling thread may and names what is wrong.
z_tls_diagnosis_t diagnose_tls_files(const char16_t* cer, const char16_t* key);

// One "!!" line per fault, ending with what the server does: "serving
// HTTP only", or, when a certificate was loaded before, that it stays in
// use. Nothing when the diagnosis finds no fault (the caller then reports
// OpenSSL's own reason, see report_tls_failure).
uint32_t report_tls_diagnosis(const z_tls_source_t& source, const z_tls_diagnosis_t& found, bool had_certificate);
// The diagnosis and its lines for a load that failed; with no fault found,
// one line with OpenSSL's reason.
void report_tls_failure(const z_tls_source_t& source, bool had_certificate, const char* library_reason);

// Whether cert is valid now: 1 (notBefore passed, notAfter ahead), 0 with
// one "!!" line ("expired N days ago" or "is not valid before <UTC
// date>"), or -1 when its dates cannot be read.
int check_certificate_dates(x509_st* cert, const z_tls_source_t& source);

}  // namespace qm
