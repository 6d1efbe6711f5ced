/*
 * Checks the signal watcher and the stop-key test. console_watch_start registers a callback and
 * its context, and each watched signal the process sends itself reaches the callback once, with
 * its matching console_event. Only one watcher may run at a time, and it can start again after
 * console_watch_stop. console_watch_run hands a routine to the watcher's own thread and returns
 * once it has run. keys_hold_stop decides whether a run of key bytes asks to stop.
 */
#include "os/console.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "os/event.h"
#include "os/thread.h"

namespace qm::os {
namespace {

// Shared between the test thread and the callback: the callback records the event as an int, and
// -1 stays until the first call.
struct seen_events {
  z_event arrived;
  std::atomic<int> last{-1};
};

// Stores the event before setting arrived, so a waiter that wakes on arrived already finds last
// updated.
void note_event(void* context, console_event event) {
  auto* seen = static_cast<seen_events*>(context);
  seen->last = static_cast<int>(event);
  event_set(seen->arrived);
}

TEST(Console, EachWatchedSignalCallsTheCallbackOnceWithItsEvent) {
  block_stop_signals();
  seen_events seen;
  event_create(seen.arrived, false, false);
  ASSERT_TRUE(console_watch_start(note_event, &seen));
  EXPECT_FALSE(console_watch_start(note_event, &seen)) << "one watcher at a time";
  struct {
    const char* label;
    int signal;
    console_event event;
  } rows[] = {{"SIGINT", SIGINT, console_event::interrupt}, {"SIGQUIT", SIGQUIT, console_event::quit},
              {"SIGHUP", SIGHUP, console_event::hangup},    {"SIGTERM", SIGTERM, console_event::terminate},
              {"SIGUSR1", SIGUSR1, console_event::user1},   {"SIGUSR2", SIGUSR2, console_event::user2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Sends the signal to this process; the wait below allows up to 5000 ms for the callback to
    // run.
    ASSERT_EQ(::kill(::getpid(), row.signal), 0);
    EXPECT_EQ(event_wait(seen.arrived, 5000), wait_result::signaled);
    EXPECT_EQ(seen.last.load(), static_cast<int>(row.event));
    // The earlier wait consumed the signaled state, so a second callback for the same signal would
    // set arrived again and this short wait would not time out.
    EXPECT_EQ(event_wait(seen.arrived, 50), wait_result::timed_out) << "one call per signal";
  }
  console_watch_stop();
  ASSERT_TRUE(console_watch_start(note_event, &seen)) << "the watcher starts again after a stop";
  console_watch_stop();
  console_watch_stop();  // a second stop is harmless
  event_close(seen.arrived);
  set_process_locale("C");
}

// Written by the routine on the watcher's thread and read here, hence atomic; 0 means the routine
// has not run.
std::atomic<uint32_t> routine_thread{0};
void note_thread() { routine_thread = current_thread_id(); }

// What binds one thread only must run on the watcher's own thread, and a
// caller must never wait for a watcher that is not there.
TEST(Console, AHandedRoutineRunsOnTheWatcherThread) {
  block_stop_signals();
  // With no watcher running, the call returns false at once and never runs the routine, so
  // routine_thread stays 0.
  EXPECT_FALSE(console_watch_run(note_thread)) << "no watcher runs yet";
  EXPECT_EQ(routine_thread.load(), 0u);

  seen_events seen;
  event_create(seen.arrived, false, false);
  ASSERT_TRUE(console_watch_start(note_event, &seen));
  ASSERT_TRUE(console_watch_run(note_thread));
  uint32_t watcher = routine_thread.load();
  // The value is read right after the call, so a nonzero id shows the call waited for the routine
  // to finish.
  EXPECT_NE(watcher, 0u) << "it ran before the call returned";
  EXPECT_NE(watcher, current_thread_id()) << "not on the caller's thread";
  routine_thread = 0;
  ASSERT_TRUE(console_watch_run(note_thread));
  EXPECT_EQ(routine_thread.load(), watcher) << "again, on the same watcher";

  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);  // signals still arrive after a handed routine
  EXPECT_EQ(event_wait(seen.arrived, 5000), wait_result::signaled);
  console_watch_stop();
  routine_thread = 0;
  // After a stop, the call refuses again instead of waiting for a thread that is gone.
  EXPECT_FALSE(console_watch_run(note_thread)) << "the watcher has stopped";
  EXPECT_EQ(routine_thread.load(), 0u);
  event_close(seen.arrived);
}

}  // namespace
}  // namespace qm::os

// The rows show the rule: a lone escape, or q or Q anywhere, stops. An escape followed by [ or O
// starts a key sequence that does not stop, but a q after such a sequence still does.
TEST(ConsoleKeys, OnlyLoneEscapeAndQStop) {
  struct row {
    const char* label;
    std::string keys;
    bool stop;
  };
  const row rows[] = {
      {"escape alone", "\x1b", true},       {"q", "q", true},
      {"Q after other keys", "abQ", true},  {"arrow up", "\x1b[A", false},
      {"function key", "\x1bOP", false},    {"long sequence", "\x1b[15~", false},
      {"arrow then q", "\x1b[Bq", true},    {"escape then a letter", "\x1b" "a", true},
      {"other keys", "abc \n", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(qm::os::keys_hold_stop(reinterpret_cast<const uint8_t*>(r.keys.data()), r.keys.size()), r.stop)
        << r.label;
  }
}
