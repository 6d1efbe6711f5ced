// The check of a configuration (quillmere -t).
#include "core/check.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "config/lists.h"
#include "config/served.h"
#include "core/engine.h"
#include "core/tls.h"
#include "os/error.h"
#include "os/file.h"
#include "os/output.h"
#include "os/privileges.h"
#include "os/socket.h"

namespace qm {

namespace {

constexpr uint32_t shown_room = 4096;

// "!! " and, when known, "line N: ".
void print_prefix(uint32_t line) {
  // A line of 0 means the problem has no place in the file, so only "!! " comes before the text.
  if (line != 0) {
    os::out("!! line %u: ", line);
  } else {
    os::out("!! ");
  }
}

// Says what a start does with the file; false when it cannot be read.
bool say_what_is_read(const char16_t* path, bool creatable) {
  char shown[shown_room];
  os::u16_arg(path, shown, sizeof shown);
  os::out(":: checking %s\n", shown);
  os::file_identity identity;
  // Only the file's identity is asked for; the file is not opened here, so readability is tested
  // later by file_was_read and check_reread.
  uint32_t error = os::path_identity(path, identity);
  if (error == 0) return true;
  // A missing file that a start would create counts as no problem, since the built-in default is
  // read in its place.
  if (error == os::err_not_found && creatable) {
    os::out(":: %s does not exist: a start creates it from the built-in default, which is checked in its place "
            "(nothing is written now)\n", shown);
    return true;
  }
  char text[256];
  os::out("!! %s %s: a start serves with the built-in settings\n", shown,
          error == os::err_not_found ? "does not exist, and is not created there"
                                     : os::error_text(error, text, sizeof text));
  // Any error other than a missing file (a denied path, for example) returns false and becomes a
  // problem. A missing, non-creatable file only prints its line and returns true.
  return error == os::err_not_found;
}

// The .ini named but not readable (a start then serves the built-in settings).
bool file_was_read(const Z_SOCKET& engine) {
  // When the built-in default was read, there is no file to open.
  if (config_lines.default_read) return true;
  if (engine.ini_path == nullptr || engine.ini_path[0] == 0) return false;
  Z_FILE file;
  // The file is opened and closed at once: only whether it can be opened matters.
  bool opened = file.open(engine.ini_path, os::generic_read, os::open_existing, 0) == 0;
  file.close();
  return opened;
}

uint32_t try_port(uint16_t port) {
  os::z_sockaddr address = os::any_address(port);
  // The socket is made with the default type and protocol on the any address of the port, so the
  // test binds the way the listener would.
  os::socket_t so = os::socket_create(address.family, default_cso_type, default_cso_protocol);
  if (so == os::invalid_socket) return os::last_error();
  // As the listener binds it: a port left in TIME_WAIT by a stopped server is free.
  os::socket_set_int(so, os::socket_option::reuse_address, 1);
  uint32_t error = os::socket_bind(so, address) == 0 ? 0 : os::last_error();
  // The socket is closed right after the bind, so a start that follows finds the port free again.
  os::socket_close(so);
  return error;
}

// The certificate and key were named: they must load and be valid now.
bool tls_serves() {
  // With no certificate or key named, plain HTTP is no problem.
  if (!config_lines.tls_asked) return true;
  return config_lines.tls_loaded && cert_valid.load();
}

// Nobody's rights, when started as root, as the serving threads have.
void become_serving_account() {
  // An account that is not root already has the serving rights.
  if (!os::running_as_root()) return;
  uint32_t error = os::drop_to_account();
  // A failed switch is only a message and is not counted, so the folders are then checked with
  // root's rights.
  if (error == 0) return;
  char text[256];
  os::out("!! the folders are checked as root: could not switch to %s (%s)\n", os::unprivileged_account,
          os::error_text(error, text, sizeof text));
}

// A file a reload reads again, with the serving account's rights.
void check_reread(const char16_t* path, const char* what, uint32_t line, const char* account, uint32_t& warnings) {
  if (path == nullptr || path[0] == 0) return;
  Z_FILE file;
  uint32_t error = file.open(path, os::generic_read, os::open_existing, 0);
  file.close();
  // Both success and a missing file stay silent; only a file that exists but cannot be opened by
  // this account adds a warning.
  if (error == 0 || error == os::err_not_found) return;
  char shown[shown_room], text[256];
  print_prefix(line);
  os::out("%s %s is not readable for %s: %s; a reload could not read it again\n", what,
          os::u16_arg(path, shown, sizeof shown), account, os::error_text(error, text, sizeof text));
  ++warnings;
}

void summarise(uint32_t problems, uint32_t warnings, uint16_t port) {
  if (problems == 0) {
    os::out(":: the server would start and serve %s on port %u", tls_ready.load() ? "HTTP and HTTPS" : "HTTP",
            static_cast<unsigned>(port));
    // For example, 0 problems and 2 warnings end the line with " (2 warnings above)".
    if (warnings != 0) os::out(" (%u warning%s above)", warnings, warnings == 1 ? "" : "s");
    os::out("\n");
    return;
  }
  os::out("!! the check found %u problem%s: the server would not start and serve as configured\n", problems,
          problems == 1 ? "" : "s");
}

}  // namespace

const char* port_failure_text(uint16_t port, uint32_t error, char* out, uint32_t room) {
  const unsigned number = port;
  if (error == os::err_address_in_use) {
    std::snprintf(out, room, "port %u is already in use", number);
  } else if (error == os::err_access_denied || error == os::err_not_permitted) {
    std::snprintf(out, room, "port %u needs root or CAP_NET_BIND_SERVICE", number);
  } else {
    char text[256];
    std::snprintf(out, room, "port %u cannot be bound: %s", number, os::error_text(error, text, sizeof text));
  }
  return out;
}

void print_port_failure(uint16_t port, uint32_t error, uint32_t line) {
  char text[320];
  print_prefix(line);
  os::out("%s\n", port_failure_text(port, error, text, sizeof text));
}

int check_configuration(const char16_t* program_path) {
  // This is set before the configuration is read, so that config and the TLS setup see a check and
  // not a start.
  config_check_only = true;
  create_server_context();  // says which OpenSSL, as a start does first
  auto* path = static_cast<char16_t*>(std::malloc(config_path_capacity * sizeof(char16_t)));
  // If the path buffer cannot be had, the check fails with exit code 1 and prints nothing.
  if (path == nullptr) return 1;
  bool creatable = false;
  config_file_path(path, program_path, creatable);
  uint32_t problems = say_what_is_read(path, creatable) ? 0 : 1;
  std::free(path);

  // The engine's settings only: nothing is built, nothing serves.
  static Z_SOCKET engine;
  config(engine, program_path);
  // This is counted only when say_what_is_read found no problem, so one unreadable file is never
  // counted twice.
  if (problems == 0 && !file_was_read(engine)) ++problems;
  uint32_t warnings = config_lines.warnings;
  if (!tls_serves()) ++problems;
  // The port is bound before the rights are lowered, as at a start, so a port below 1024 works for
  // root.
  if (uint32_t error = try_port(engine.port); error != 0) {
    print_port_failure(engine.port, error, config_lines.port);
    ++problems;
  }

  become_serving_account();
  char account[256];
  os::effective_account(account, sizeof account);
  // The .ini line numbers of the virtual directories are passed only when one was recorded for
  // each of them; otherwise the report names no lines.
  const bool lines_known = config_lines.vdir_count == vdirs.count;
  problems += report_served_folders(config_lines.root, lines_known ? config_lines.vdirs : nullptr);
  // The .ini is re-read only when a real file was read, not the built-in default.
  if (!config_lines.default_read) check_reread(engine.ini_path, "the .ini file", 0, account, warnings);
  if (config_lines.tls_loaded) {
    check_reread(tls_names.cer, "certificate", config_lines.tls_cer, account, warnings);
    check_reread(tls_names.key, "key", config_lines.tls_key, account, warnings);
  }
  summarise(problems, warnings, engine.port);
  return problems == 0 ? 0 : 1;
}

}  // namespace qm
