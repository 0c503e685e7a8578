// Threads with a chosen stack size, over POSIX threads.
#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "kiln/runtime.h"

namespace kiln {

namespace {

// Shared by the caller and the new thread. It stays valid because run_on_thread_with_stack joins
// the thread before its own frame ends. error carries an escaped exception back to the caller.
struct ThreadStart {
  const std::function<void()>* fn;
  std::string name;
  std::exception_ptr error;
};

// Catches everything fn throws, because an exception leaving a thread's start function ends the
// whole program.
void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
#ifdef __linux__
  // The system keeps at most 15 characters.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
#endif
  try {
    (*start->fn)();
  } catch (...) {
    start->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

// Runs fn on a new thread with the given stack size and blocks until that thread ends. If the
// stack size is refused, no thread is created and the error is returned. An exception from fn is
// rethrown on the calling thread after the join.
Status run_on_thread_with_stack(const char* name, size_t stack_bytes, const std::function<void()>& fn) {
  ThreadStart start{&fn, name ? name : "", nullptr};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  if (int jc = pthread_join(thread, nullptr); jc != 0) return fail(std::strerror(jc));
  if (start.error) std::rethrow_exception(start.error);
  return ok();
}

}  // namespace kiln
