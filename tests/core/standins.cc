/*
 * Test versions of toggle_recording, check_model_status and download_model, with their
 * observations exposed through standins.h. One mutex and one condition variable guard both the
 * list of toggle flags and the download gate. Every change notifies all waiters, so both the
 * waiting tests and a held download wake up.
 */
#include "standins.h"

#include <condition_variable>
#include <mutex>

#include "audio/recording.h"
#include "model_handler/model.h"

namespace talvik::standins {

namespace {
std::mutex mutex;
std::condition_variable changed;
std::vector<bool> calls;
// Open by default, so a download answers at once unless a test closes the gate.
bool download_gate_open = true;
}  // namespace

void set_download_gate(bool open) {
  {
    std::lock_guard lock(mutex);
    download_gate_open = open;
  }
  changed.notify_all();
}

std::vector<bool> toggle_calls() {
  std::lock_guard lock(mutex);
  return calls;
}

void clear_toggle_calls() {
  std::lock_guard lock(mutex);
  calls.clear();
}

bool wait_for_toggle_calls(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // Gives false if the limit passes first. The count is a minimum, so calls made before the wait
  // began also count.
  return changed.wait_for(lock, limit, [&] { return calls.size() >= count; });
}

}  // namespace talvik::standins

namespace talvik {

void toggle_recording(const kiln::AppHandle&, bool translate) {
  {
    std::lock_guard lock(standins::mutex);
    standins::calls.push_back(translate);
  }
  standins::changed.notify_all();
}

void check_model_status(const kiln::AppHandle&, kiln::CommandCall call) {
  // Always answers false.
  kiln::respond_to_command(call, kiln::Json(false));
}

void download_model(const kiln::AppHandle&, kiln::CommandCall call) {
  {
    std::unique_lock lock(standins::mutex);
    // The wait is bounded at 20 seconds. The call is answered with null either way, so a gate left
    // closed delays the answer but never drops it.
    standins::changed.wait_for(lock, std::chrono::seconds{20}, [] { return standins::download_gate_open; });
  }
  kiln::respond_to_command(call, kiln::Json(nullptr));
}

}  // namespace talvik

