// Threads on pthreads with a small fixed stack.
#include "os/thread.h"

#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "os/error.h"

namespace qm::os {

// thread_handle.id keeps the pthread_t in an unsigned long, and each call below casts it back.
static_assert(sizeof(unsigned long) == sizeof(pthread_t), "thread_handle.id holds a pthread_t");

namespace {

#ifdef QM_SANITIZER_BUILD
// The sanitizers' own frames and shadow bookkeeping need far more than a
// granule; this build only.
constexpr uint64_t minimum_stack = 1024 * 1024;
#else
constexpr uint64_t minimum_stack = 65536;
#endif

// A heap copy of thread_start's arguments. The new thread frees it; thread_start frees it only
// when no thread was made.
struct start_record {
  thread_routine routine;
  void* argument;
  const char* name;
};

void* trampoline(void* record_pointer) {
  // The record is copied to the stack and freed before the routine runs, so it does not live as
  // long as a long-running thread.
  start_record record = *static_cast<start_record*>(record_pointer);
  delete static_cast<start_record*>(record_pointer);
  // A name that does not fit leaves the process's name; nothing depends on it.
  if (record.name != nullptr) pthread_setname_np(pthread_self(), record.name);
  record.routine(record.argument);
  return nullptr;
}

// Builds an absolute deadline on the realtime clock, as pthread_timedjoin_np takes. Example: at 5
// s + 700000000 ns with ms 1500, seconds become 6 and nanoseconds 1200000000, which carries to 7 s
// + 200000000 ns.
timespec deadline_after(uint32_t ms) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += ms / 1000;
  now.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (now.tv_nsec >= 1000000000L) {
    now.tv_sec += 1;
    now.tv_nsec -= 1000000000L;
  }
  return now;
}

}  // namespace

// The request is raised to the minimum and to PTHREAD_STACK_MIN, then rounded up to a multiple of
// 65536. A request of 70000 gives 131072.
uint64_t thread_stack_size(uint64_t requested) {
  uint64_t size = requested < minimum_stack ? minimum_stack : requested;
  if (size < static_cast<uint64_t>(PTHREAD_STACK_MIN)) size = static_cast<uint64_t>(PTHREAD_STACK_MIN);
  return (size + 65535) / 65536 * 65536;
}

uint32_t thread_start(thread_handle& thread, uint64_t stack_size, thread_routine routine, void* argument,
                      const char* name) {
  auto* record = new (std::nothrow) start_record{routine, argument, name};
  // When the record cannot be allocated, ENOMEM is returned and last_error is left as it was.
  if (record == nullptr) return ENOMEM;
  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result == 0) {
    result = pthread_attr_setstacksize(&attributes, thread_stack_size(stack_size));
    pthread_t id{};
    if (result == 0) result = pthread_create(&id, &attributes, trampoline, record);
    pthread_attr_destroy(&attributes);
    if (result == 0) {
      thread.id = id;
      thread.started = true;
      return 0;
    }
  }
  // Reached on any pthread failure. The trampoline never ran, so the record is still this
  // function's to free.
  delete record;
  set_last_error(static_cast<uint32_t>(result));
  return static_cast<uint32_t>(result);
}

bool thread_join(thread_handle& thread, uint32_t timeout_ms) {
  if (!thread.started) return true;  // nothing runs: nothing to wait for
  auto id = static_cast<pthread_t>(thread.id);
  int result;
  // 0xFFFFFFFF waits without limit, 0 only checks whether the thread has ended, and any other
  // value waits until a deadline.
  if (timeout_ms == 0xFFFFFFFFu) {
    result = pthread_join(id, nullptr);
  } else if (timeout_ms == 0) {
    result = pthread_tryjoin_np(id, nullptr);
  } else {
    timespec deadline = deadline_after(timeout_ms);
    result = pthread_timedjoin_np(id, nullptr, &deadline);
  }
  if (result != 0) {
    set_last_error(static_cast<uint32_t>(result));
    return false;
  }
  // A cleared handle makes a later join or detach return at once.
  thread = thread_handle{};
  return true;
}

void thread_detach(thread_handle& thread) {
  if (!thread.started) return;
  pthread_detach(static_cast<pthread_t>(thread.id));
  thread = thread_handle{};
}

bool thread_is_current(const thread_handle& thread) {
  return thread.started && pthread_equal(static_cast<pthread_t>(thread.id), pthread_self()) != 0;
}

uint32_t current_thread_id() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void sleep_ms(uint32_t ms) {
  // nanosleep writes the time still left back into left, so a sleep cut short by a signal resumes
  // for only the rest.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace qm::os
