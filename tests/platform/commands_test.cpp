/*
 * Tests how the server's command-line words choose what the program does. Both helpers turn a list
 * of UTF-16 words into a null-terminated argv, the shape that main receives, and hand it to
 * runs_server or read_arguments. runs_server decides only whether the server starts.
 * read_arguments reports the mode and, when it rejects the arguments, the argument it rejected and
 * the letter within it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service.h"

namespace qm {
namespace {

// Takes the words by value so that the data() pointers are writable and stay valid for the whole
// call; argc counts the words and not the trailing nullptr.
bool runs(std::vector<std::u16string> words) {
  std::vector<char16_t*> argv;
  for (std::u16string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return runs_server(static_cast<int>(words.size()), argv.data());
}

// A name given with -d still lets the server run, but any word or command letter after it, and any
// check or help request, does not.
TEST(Commands, OnlyANameAtTheEndLetsTheServerRun) {
  struct row {
    const char* label;
    std::vector<std::u16string> words;
    bool runs;
  };
  const std::vector<row> rows = {
      {"no arguments", {u"quillmere"}, true},
      {"an unknown argument", {u"quillmere", u"-x", u"stop"}, false},
      {"help", {u"quillmere", u"--help"}, false},
      {"check", {u"quillmere", u"-t"}, false},
      {"check with a name", {u"quillmere", u"-d:web:", u"-t"}, false},
      {"-d alone", {u"quillmere", u"-d"}, true},
      {"-d and a word", {u"quillmere", u"-d", u"stop"}, false},
      {"-d and an unknown word", {u"quillmere", u"-d", u"-start"}, false},
      {"a letter", {u"quillmere", u"-dq"}, false},
      {"an unknown letter", {u"quillmere", u"-dx"}, false},
      {"name", {u"quillmere", u"-d:web"}, true},
      {"name and colon", {u"quillmere", u"-d:web:"}, true},
      {"name and two colons", {u"quillmere", u"-d:web::"}, true},
      {"name then a letter", {u"quillmere", u"-d:web:q"}, false},
      {"letters then a name", {u"quillmere", u"-dq:web"}, true},
      {"name with a word", {u"quillmere", u"-d:web:", u"stop"}, false},
      {"empty name", {u"quillmere", u"-d:"}, true},
  };
  for (const row& r : rows) EXPECT_EQ(runs(r.words), r.runs) << r.label;
}

// The mode, and for arguments not understood the index of the argument
// named (-1: none) and the letter.
struct read_t {
  run_mode mode;
  int argument;
  char16_t letter;
};

// read_arguments returns a pointer into argv, and the loop maps it back to a word index by
// comparing addresses. A null pointer, or one that matches no word, leaves the index at -1.
read_t read_words(std::vector<std::u16string> words) {
  std::vector<char16_t*> argv;
  for (std::u16string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  z_arguments_t got = read_arguments(static_cast<int>(words.size()), argv.data());
  int index = -1;
  for (size_t i = 0; i < words.size(); ++i) {
    // The pointers in argv are distinct, so at most one index can match.
    if (got.argument == argv[i]) index = static_cast<int>(i);
  }
  return {got.mode, index, got.letter};
}

// Every mode, and for arguments not understood which one and which letter:
// nothing is done for them, so a typo can neither start a server nor a
// service command.
TEST(Commands, ArgumentsChooseTheMode) {
  struct row {
    const char* label;
    std::vector<std::u16string> words;
    run_mode mode;
    int argument;  // index of the argument not understood
    char16_t letter;
  };
  const std::vector<row> rows = {
      {"nothing: serve", {u"q"}, run_mode::serve, 0, 0},
      {"-h", {u"q", u"-h"}, run_mode::help, 0, 0},
      {"--help", {u"q", u"--help"}, run_mode::help, 0, 0},
      {"-?", {u"q", u"-?"}, run_mode::help, 0, 0},
      {"--help and more", {u"q", u"--help", u"x"}, run_mode::unknown, 2, 0},
      {"-t", {u"q", u"-t"}, run_mode::check, 0, 0},
      {"--check", {u"q", u"--check"}, run_mode::check, 0, 0},
      {"-t and more", {u"q", u"-t", u"-d:web:"}, run_mode::unknown, 2, 0},
      {"a name, then -t", {u"q", u"-d:web:", u"-t"}, run_mode::check, 0, 0},
      {"a name, then --check", {u"q", u"-d:web::", u"--check"}, run_mode::check, 0, 0},
      {"letters, then -t", {u"q", u"-dq", u"-t"}, run_mode::unknown, 2, 0},
      {"an unknown option", {u"q", u"--port"}, run_mode::unknown, 1, 0},
      {"a folder", {u"q", u"/srv/www"}, run_mode::unknown, 1, 0},
      {"-help with one dash", {u"q", u"-help"}, run_mode::unknown, 1, 0},
      {"letters", {u"q", u"-dir"}, run_mode::commands, 0, 0},
      {"every letter", {u"q", u"-dsqrPCciIuh?"}, run_mode::commands, 0, 0},
      {"an unknown letter", {u"q", u"-dx"}, run_mode::unknown, 1, u'x'},
      {"an unknown letter after known ones", {u"q", u"-d:web:sqz"}, run_mode::unknown, 1, u'z'},
      {"a name holds any letter", {u"q", u"-d:xyz:s"}, run_mode::commands, 0, 0},
      {"words", {u"q", u"-d", u"stop", u"start"}, run_mode::commands, 0, 0},
      {"an unknown word", {u"q", u"-d", u"stop", u"-start"}, run_mode::unknown, 3, 0},
      {"a name alone serves", {u"q", u"-d:web::"}, run_mode::serve, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    read_t got = read_words(r.words);
    EXPECT_EQ(got.mode, r.mode);
    // The argument index and the letter are only checked for unknown; in the other rows they are
    // set to 0 and never compared.
    if (r.mode != run_mode::unknown) continue;
    EXPECT_EQ(got.argument, r.argument);
    EXPECT_EQ(got.letter, r.letter);
  }
}

}  // namespace
}  // namespace qm
