// The service object and the command line.
//
// Set-up connects to the service manager and looks for the service's unit;
// the command letters and words then act through that connection
// (platform/service_commands.cpp), and a process that runs the server hands
// the question whether it is the service to the dispatcher thread
// (platform/service_runtime.cpp).
#include "platform/service.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "os/error.h"
#include "os/file.h"
#include "os/output.h"
#include "os/time.h"
#include "platform/service_runtime.h"
#include "platform/unit_file.h"

namespace qm {

const char16_t default_service_name[] = u"marvent.quillmere";
Z_SERVICE z_service;

namespace {

// The stack request for the dispatcher thread; thread_stack_size may raise it.
constexpr uint64_t dispatcher_stack = 65536;
// How long teardown waits for the dispatcher before it detaches it.
constexpr uint32_t dispatcher_join_ms = 5000;

// Set by the letter I. Every later i, as a letter or as the install word in the same run, then
// installs interactively too.
bool interactive_install = false;

uint32_t text_length(const char16_t* text) {
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// An empty prefix matches any text. The loop stops at the prefix's end, so text may be longer.
bool starts_with(const char16_t* text, const char16_t* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

// True only when both texts end together, so "stop" does not equal "stopped".
bool equals(const char16_t* a, const char16_t* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Copies at most service_name_capacity - 1 units and always terminates, cutting a longer name.
void copy_name(char16_t* out, const char16_t* name) {
  uint32_t i = 0;
  for (; name[i] != 0 && i + 1 < service_name_capacity; ++i) out[i] = name[i];
  out[i] = 0;
}

// The name part of "-d:<name>[:...]"; "-d:+<suffix>" appends to the default name.
void take_service_name(const char16_t* argument) {
  // Skips "-d:". Example: "-d:+.8080:i" starts from the default name and appends ".8080" to it.
  const char16_t* part = argument + 3;
  char16_t name[service_name_capacity];
  uint32_t length = 0;
  if (part[0] == u'+') {
    length = text_length(default_service_name);
    copy_name(name, default_service_name);
    ++part;
  }
  for (; *part != 0 && *part != u':'; ++part) {
    if (length + 1 >= service_name_capacity) return;  // too long: the default name stays
    char16_t c = *part;
    // Path separators become '_', so the unit names built from the name cannot carry them.
    name[length++] = (c == u'/' || c == u'\\') ? u'_' : c;
  }
  name[length] = 0;
  copy_name(z_service.service_name, name);
  z_service.name_given = true;
}

// A letter not listed does nothing here; unknown letters are reported by read_arguments instead.
void run_letter(char16_t letter) {
  switch (letter) {
    case u's': service_command(0); break;
    case u'q': service_command(1); break;
    case u'r': restart_service(); break;
    case u'P': service_command(2); break;
    case u'C': service_command(3); break;
    case u'c': service_command(6); break;
    case u'I':
      interactive_install = true;
      install_service(true);
      break;
    case u'i': install_service(interactive_install); break;
    case u'u': remove_service(); break;
    case u'h':
    case u'?': print_help(); break;
    default: break;
  }
}

struct command_word {
  const char16_t* word;
  char16_t letter;  // 0: no action
};

// Sorted; found by exact match.
constexpr command_word command_words[] = {
    {u"continue", u'C'}, {u"daemon-reload", 0}, {u"help", u'h'},     {u"install", u'i'},
    {u"pause", u'P'},    {u"reload", u'c'},     {u"remove", u'u'},   {u"restart", u'r'},
    {u"resume", u'C'},   {u"start", u's'},      {u"stop", u'q'},     {u"uninstall", u'u'},
};

// "daemon-reload" is a known word that runs nothing. A word not in the table is passed over here;
// read_arguments is what reports it.
void run_word(const char16_t* word) {
  for (const command_word& entry : command_words) {
    if (equals(entry.word, word)) {
      if (entry.letter != 0) run_letter(entry.letter);
      return;
    }
  }
}

bool is_help_argument(const char16_t* argument) {
  return equals(argument, u"-h") || equals(argument, u"--help") || equals(argument, u"-?");
}
bool is_check_argument(const char16_t* argument) { return equals(argument, u"-t") || equals(argument, u"--check"); }

bool is_command_letter(char16_t letter) {
  // The loop over the literal also visits its terminating 0, which must not match.
  for (char16_t known : u"sqrPCciIuh?") {
    if (known != 0 && letter == known) return true;
  }
  return false;
}

bool is_command_word(const char16_t* word) {
  for (const command_word& entry : command_words) {
    if (equals(entry.word, word)) return true;
  }
  return false;
}

// The first letter of -d... that is no command, outside name parts; 0 when
// every one is known.
char16_t unknown_letter(const char16_t* argument) {
  // A ':' opens a name part that runs to the next ':', and its characters are not letters.
  // Example: "-d:web:iz" skips web and returns 'z'. A name part that is never closed ends the
  // scan.
  for (const char16_t* c = argument + 2; *c != 0; ++c) {
    if (*c == u':') {
      ++c;
      while (*c != 0 && *c != u':') ++c;
      if (*c == 0) break;
      continue;
    }
    if (!is_command_letter(*c)) return *c;
  }
  return 0;
}

// -d..., read alone: true when it ends with a name part and so runs the
// server; every letter ends the process.
bool names_only(const char16_t* argument) {
  // runs ends true only when the last thing read was a name part. Traces: "-d:web:" and bare "-d"
  // give true, "-d:web:i" gives false at 'i', and "-d:web::" opens a second, empty name part and
  // gives true.
  bool runs = true;
  for (const char16_t* c = argument + 2; *c != 0; ++c) {
    runs = *c == u':';
    if (!runs) continue;
    ++c;
    while (*c != 0 && *c != u':') ++c;
    if (*c == 0) break;
  }
  return runs;
}

// The program's file name, for the help text and hints.
const char* program_name(char* out, uint32_t room) {
  char16_t path[4096];
  const char16_t* name = u"quillmere";
  // When executable_path returns nonzero, the part after the last '/' is used; otherwise the fixed
  // name stays.
  if (os::executable_path(path, 4096) != 0) {
    name = path;
    for (const char16_t* p = path; *p != 0; ++p) {
      if (*p == u'/') name = p + 1;
    }
  }
  return os::u16_arg(name, out, room);
}

// The unit's name and the UTF-8 form of the service name.
void name_the_unit() {
  // Example: the service name web gives web.service and web.socket.
  os::u16_arg(z_service.service_name, z_service.name_utf8, sizeof z_service.name_utf8);
  std::snprintf(z_service.unit_name, sizeof z_service.unit_name, "%s.service", z_service.name_utf8);
  std::snprintf(z_service.socket_name, sizeof z_service.socket_name, "%s.socket", z_service.name_utf8);
}

// Opens the service as set-up does: 0 when its unit exists, else why not.
uint32_t open_own_service() {
  // The name is checked before the manager is asked to load a unit by it.
  if (!unit_name_valid(z_service.name_utf8)) return error_invalid_name;
  return os::unit_load(z_service.manager, z_service.unit_name, z_service.unit_path, sizeof z_service.unit_path);
}

bool start_dispatcher() {
  return os::thread_start(z_service.dispatcher, os::thread_stack_size(dispatcher_stack), dispatcher_thread,
                          nullptr, "qm-service") == 0;
}

}  // namespace

// tm counts years from 1900 and months from 0, hence the offsets; tm_mon 0 prints 01.
void print_stamp() {
  os::z_tm now = os::utc_now();
  os::out("[%04d-%02d-%02d / %02d:%02d:%02d] ", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour,
          now.tm_min, now.tm_sec);
}

void service_setup(int argc, char16_t** argv) {
  copy_name(z_service.service_name, default_service_name);
  z_service.start_after_install = true;
  // A name is taken only from "-d:NAME..."; "-d::" (an empty name) and every other first argument
  // keep the default name.
  if (argc >= 2 && starts_with(argv[1], u"-d:") && argv[1][3] != 0 && argv[1][3] != u':') {
    take_service_name(argv[1]);
  }
  name_the_unit();
  // All seven events are created whatever happens below, and teardown closes all seven
  // unconditionally.
  os::event_create(z_service.listening_event, true, false);
  os::event_create(z_service.stop_event, true, false);
  os::event_create(z_service.service_stop_event, true, false);
  os::event_create(z_service.reload_event, false, false);
  os::event_create(z_service.proceed_event, true, false);
  os::event_create(z_service.handed_event, false, false);
  os::event_create(z_service.handed_done_event, false, false);
  z_service.manager_error = os::manager_connect(z_service.manager);
  // Without a manager connection the service counts as missing; the connect error itself stays in
  // manager_error.
  z_service.service_error = error_service_missing;
  if (os::manager_connected(z_service.manager)) z_service.service_error = open_own_service();
  z_service.service_open = z_service.service_error == 0;
  // A process that only runs commands is no service, whatever its name: its
  // output stays where its caller reads it.
  if (z_service.service_open && runs_server(argc, argv) && start_dispatcher()) return;
  // No service to be: nothing will wait for the service manager.
  os::event_set(z_service.service_stop_event);
  os::event_set(z_service.proceed_event);
}

void service_teardown() {
  os::event_close(z_service.listening_event);
  os::event_close(z_service.stop_event);
  os::event_close(z_service.service_stop_event);
  os::event_close(z_service.reload_event);
  os::event_close(z_service.proceed_event);
  os::event_close(z_service.handed_event);
  os::event_close(z_service.handed_done_event);
  // Closed events release every wait of the dispatcher thread.
  if (z_service.dispatcher.started && !os::thread_join(z_service.dispatcher, dispatcher_join_ms)) {
    // If the dispatcher is still running after 5000 ms it is detached, so it releases its
    // resources when it does end.
    os::thread_detach(z_service.dispatcher);
  }
  z_service.service_open = false;
  // The manager is disconnected only after the dispatcher has ended or been detached.
  os::manager_disconnect(z_service.manager);
}

bool runs_server(int argc, char16_t** argv) { return read_arguments(argc, argv).mode == run_mode::serve; }

z_arguments_t read_arguments(int argc, char16_t** argv) {
  z_arguments_t read;
  // With no arguments the record is returned as default-constructed.
  if (argc < 2) return read;
  const char16_t* first = argv[1];
  // -t and -h must stand alone. With more arguments the mode is unknown, and argv[2] is the
  // argument reported.
  auto alone = [&](run_mode mode) {
    read.mode = argc == 2 ? mode : run_mode::unknown;
    if (argc > 2) read.argument = argv[2];
    return read;
  };
  if (is_help_argument(first)) return alone(run_mode::help);
  if (is_check_argument(first)) return alone(run_mode::check);
  read.mode = run_mode::unknown;
  read.argument = first;
  // A first argument that is not -t, -h or a -d form is reported as unknown.
  if (!starts_with(first, u"-d")) return read;
  read.letter = unknown_letter(first);
  if (read.letter != 0) return read;
  const bool name_only = names_only(first);
  // A -d holding only name parts and followed by -t checks that service's settings, as in "-d:web:
  // -t".
  if (argc == 3 && name_only && is_check_argument(argv[2])) {
    read.mode = run_mode::check;
    return read;
  }
  // Every argument after the first must be a command word; the first one that is not is the one
  // reported.
  for (int i = 2; i < argc; ++i) {
    if (!is_command_word(argv[i])) {
      read.argument = argv[i];
      return read;
    }
  }
  read.argument = nullptr;
  // The server runs only for a single -d argument that ends in a name part, or for bare "-d".
  // Words or letters make it a command run: "-d:web: stop" runs commands, while "-d:web:" serves.
  read.mode = argc == 2 && name_only ? run_mode::serve : run_mode::commands;
  return read;
}

void print_unknown_argument(const z_arguments_t& arguments) {
  char argument[1024], program[256];
  os::u16_arg(arguments.argument != nullptr ? arguments.argument : u"", argument, sizeof argument);
  program_name(program, sizeof program);
  // A letter found by unknown_letter is reported together with the whole -d argument it came in.
  if (arguments.letter != 0) {
    const char16_t letter[2] = {arguments.letter, 0};
    char shown[8];
    os::out("!! unknown service letter \"%s\" in \"%s\": %s --help lists the letters\n",
            os::u16_arg(letter, shown, sizeof shown), argument, program);
  } else {
    os::out("!! unknown argument \"%s\": %s --help lists what the program takes\n", argument, program);
  }
}

int run_commands(int argc, char16_t** argv) {
  // Returns 0 for arguments without -d and for bare "-d", which only serves.
  if (argc < 2 || !starts_with(argv[1], u"-d")) return 0;
  if (equals(argv[1], u"-d") && argc == 2) return 0;
  // Letters run left to right as they appear and name parts are skipped; the words then run in
  // their order.
  for (const char16_t* c = argv[1] + 2; *c != 0; ++c) {
    if (*c != u':') {
      run_letter(*c);
      continue;
    }
    // A name part; the name itself was taken at set-up.
    ++c;
    while (*c != 0 && *c != u':') ++c;
    if (*c == 0) break;
  }
  for (int i = 2; i < argc; ++i) run_word(argv[i]);
  os::out("\n");
  // -1 when the command line does not run the server, and 0 when it does, as "-d:web:" does: its
  // name part runs no letter.
  return runs_server(argc, argv) ? 0 : -1;
}

void print_help() {
  char program[256], service[1024], ini[4096];
  program_name(program, sizeof program);
  os::u16_arg(default_service_name, service, sizeof service);
  // If the allocation fails, the help still prints, with an empty settings path. Whether the file
  // could be created is not shown.
  auto* path = static_cast<char16_t*>(std::malloc(config_path_capacity * sizeof(char16_t)));
  bool creatable = false;
  if (path != nullptr) config_file_path(path, nullptr, creatable);
  os::u16_arg(path != nullptr ? path : u"", ini, sizeof ini);
  std::free(path);
  // The fifteen %s take the program name, the settings path and the default service name, in the
  // order they appear in the text.
  os::out(
      "usage: %s [-t | -h]\n"
      "       %s -d[:NAME:]LETTERS [WORDS...]\n"
      "\n"
      "  %s            serve in the foreground, with the settings of\n"
      "                       %s\n"
      "                       (Ctrl+C, or Esc or Q in its terminal, stops it)\n"
      "  %s -t         check that file, the folders it names, the certificate and\n"
      "                       key and the port as a start would, without serving or\n"
      "                       writing anything; exit 0 when the server would start\n"
      "                       and serve, 1 when not (also --check)\n"
      "  %s -h         this text (also --help and -?)\n"
      "\n"
      "The settings come from the .ini file beside the program, named after it; a\n"
      "service NAME reads NAME.ini there. A start creates a missing one from the\n"
      "built-in default (root /srv/www, port 80).\n"
      "\n"
      "Service commands (systemd, as root): -d, an optional service name between\n"
      "colons (default %s; -d:+SUFFIX: appends to it), then letters,\n"
      "run in order; the same as words after it (%s -d:web: stop):\n"
      "  s  start                          start\n"
      "  q  stop                           stop\n"
      "  r  restart                        restart\n"
      "  P  pause                          pause\n"
      "  C  continue                       continue, resume\n"
      "  c  re-read the .ini               reload\n"
      "  i  install, enable and start      install\n"
      "  I  install an interactive service (and every later i)\n"
      "  u  stop and remove                remove, uninstall\n"
      "  h  this text (also ?)             help\n"
      "\n"
      "  %s -di            install and start %s\n"
      "  %s -d:web:i       install and start web, which reads web.ini\n"
      "  %s -d:+.8080:i    install and start %s.8080\n"
      "  %s -d:web::       serve in the foreground as web, with web.ini\n"
      "  %s -d:web: -t     check web.ini\n"
      "\n",
      program, program, program, ini, program, program, service, program, program, service, program, program,
      service, program, program);
}

}  // namespace qm
