// The check of a configuration (quillmere -t): everything a start needs,
// looked at as the start would, without serving and without writing.
//
// The .ini file is read as a start reads it (a missing one is not created:
// the built-in default it would be created from is read instead), with its
// "!!" lines about keys and values; the certificate and key are loaded as a
// start loads them; the port is bound and let go again; then, as the
// account that serves the files (nobody, when started as root), the root and
// every virtual directory are checked, and the .ini, certificate and key
// files that a reload reads again. Every problem is a "!!" line that names
// the line of the file where it has one.
#pragma once
#include <cstdint>

namespace qm {

// Runs the check; the exit code: 0 when the server would start and serve
// as configured, 1 when not. Warnings about the file alone do not fail it.
int check_configuration(const char16_t* program_path);

// The plain line for a port that cannot be bound ("!! port 8080 is already
// in use", "!! port 80 needs root or CAP_NET_BIND_SERVICE"), with "line N: "
// after "!! " when line is not 0.
void print_port_failure(uint16_t port, uint32_t error, uint32_t line);
// The same text without "!! " and line break, into out.
const char* port_failure_text(uint16_t port, uint32_t error, char* out, uint32_t room);

}  // namespace qm
