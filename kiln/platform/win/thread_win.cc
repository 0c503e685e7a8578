// Threads with a chosen stack size, over CreateThread.
#include <windows.h>

#include <exception>
#include <string>

#include "kiln/runtime.h"
#include "text_win.h"

namespace kiln {

namespace {

struct ThreadStart {
  const std::function<void()>* fn;
  std::exception_ptr error;
};

DWORD WINAPI thread_main(LPVOID arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  try {
    (*start->fn)();
  } catch (...) {
    start->error = std::current_exception();
  }
  return 0;
}

}  // namespace

Status run_on_thread_with_stack(const char* name, size_t stack_bytes, const std::function<void()>& fn) {
  (void)name;  // the system's headers here have no thread names
  ThreadStart start{&fn, nullptr};
  // The size is what the thread reserves, not only what it commits at first.
  HANDLE thread = CreateThread(nullptr, stack_bytes, thread_main, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return fail("cannot start the thread: " + platform::win::error_text(GetLastError()));
  DWORD waited = WaitForSingleObject(thread, INFINITE);
  DWORD error = GetLastError();
  CloseHandle(thread);
  if (waited != WAIT_OBJECT_0) return fail("cannot wait for the thread: " + platform::win::error_text(error));
  if (start.error) std::rethrow_exception(start.error);
  return ok();
}

}  // namespace kiln
