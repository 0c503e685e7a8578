#include "audio/dictation.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "audio/transcribe.h"
#include "audio/wav.h"
#include "history/history.h"
#include "kiln/file.h"
#include "kiln/keyboard.h"
#include "kiln/runtime.h"
#include "lib/app_state.h"
#include "lib/tray_status.h"
#include "lib/unicode.h"

namespace talvik {
namespace {

struct SlotRegistry {
  std::mutex mutex;
  std::map<const void*, std::set<int>> used;  // per application core
};
// Never destroyed: a dictation still running when the program quits
// releases its slot after the statics are gone.
SlotRegistry& slots() {
  static auto* registry = new SlotRegistry;
  return *registry;
}

struct DictationQueue {
  std::mutex mutex;
  std::map<const void*, std::deque<Dictation>> waiting;  // per application core
  std::set<const void*> running;  // cores whose queue a task is working through
};
// Never destroyed, like the slots.
DictationQueue& dictation_queue() {
  static auto* queue = new DictationQueue;
  return *queue;
}

void release_dictation_slot(const kiln::AppHandle& app, int slot) {
  auto& r = slots();
  std::lock_guard lock(r.mutex);
  auto it = r.used.find(&app.core());
  if (it == r.used.end()) return;
  it->second.erase(slot);
  if (it->second.empty()) r.used.erase(it);
}

// The slot is released here, so it is free even when the loop has already
// ended; the check and the hide run on the loop thread, where starts and
// stops happen, so they cannot interleave with a new recording's start.
void end_steps(const kiln::AppHandle& app, int slot) {
  release_dictation_slot(app, slot);
  kiln::post_to_loop(app, [app] {
    auto state = kiln::get_app_state<AppState>(app);
    // A newer recording, or a dictation still being processed, owns the
    // indicator and the tray now.
    if ((state && state->is_recording.load()) || dictations_in_flight(app) > 0) return;
    if (auto indicator = kiln::get_window(app, "recording-indicator")) (void)kiln::hide_window(*indicator);
    reset_tray(app);
  });
}

}  // namespace

std::string recording_file_name(int slot) {
  if (slot <= 1) return "murvel_rec.wav";
  return "murvel_rec-" + std::to_string(slot) + ".wav";
}

int acquire_dictation_slot(const kiln::AppHandle& app) {
  auto& r = slots();
  std::lock_guard lock(r.mutex);
  auto& used = r.used[&app.core()];
  int slot = 1;
  while (used.contains(slot)) ++slot;
  used.insert(slot);
  return slot;
}

size_t dictations_in_flight(const kiln::AppHandle& app) {
  auto& r = slots();
  std::lock_guard lock(r.mutex);
  auto it = r.used.find(&app.core());
  return it == r.used.end() ? 0 : it->second.size();
}

kiln::Status type_text(const kiln::AppHandle& app, const std::string& text, uint64_t target_window) {
  // Nothing to type needs no keyboard: a machine without one reports nothing.
  if (text.empty()) return kiln::ok();
  auto keyboard = kiln::new_keyboard_simulator(app);
  if (!keyboard) return kiln::fail("Failed to type text: " + keyboard.error());
  if (auto typed = kiln::simulate_text(**keyboard, text, target_window); !typed) {
    return kiln::fail("Failed to type text: " + typed.error());
  }
  return kiln::ok();
}

kiln::Result<std::filesystem::path> recording_folder(const kiln::AppHandle& app) {
  auto temp = kiln::temp_folder(app);
  if (!temp) return kiln::fail(temp.error());
  auto folder = kiln::user_private_folder(*temp, kiln::app_context(app).config.identifier);
  if (folder) return folder;
  // Any user can plant something at that guessable name, or the temporary
  // folder is one others may change: dictation must not stop for it.
  auto data = kiln::app_data_dir(app);
  if (!data) return kiln::fail(folder.error());
  const std::filesystem::path fallback = *data / kRecordingFallbackFolder;
  if (auto made = kiln::create_private_folder(fallback); !made) return kiln::fail(folder.error() + "; " + made.error());
  kiln::eprint_line("Recording into " + unicode::utf8_lossy(fallback.string()) + ": " + folder.error());
  return fallback;
}

void queue_dictation(const kiln::AppHandle& app, Dictation dictation) {
  auto& q = dictation_queue();
  {
    std::lock_guard lock(q.mutex);
    q.waiting[&app.core()].push_back(std::move(dictation));
    if (!q.running.insert(&app.core()).second) return;  // the running task takes it in turn
  }
  // One task per queue, so a waiting dictation holds no worker thread.
  kiln::spawn_task(app, [app] {
    auto& queue = dictation_queue();
    for (;;) {
      Dictation next;
      {
        std::lock_guard lock(queue.mutex);
        auto it = queue.waiting.find(&app.core());
        if (it == queue.waiting.end() || it->second.empty()) {
          if (it != queue.waiting.end()) queue.waiting.erase(it);
          queue.running.erase(&app.core());
          return;
        }
        next = std::move(it->second.front());
        it->second.pop_front();
      }
      process_recording(app, std::move(next));
    }
  });
}

void process_recording(const kiln::AppHandle& app, Dictation dictation) {
  // The page hears of a recording that could not be kept, as of any failed dictation.
  auto lost = [&](const std::string& why) {
    const std::string error = "Failed to save wav: " + why;
    kiln::eprint_line(error);
    (void)kiln::emit_event(app, "transcription-error", kiln::Json(error));
    end_steps(app, dictation.slot);
  };
  auto folder = recording_folder(app);
  if (!folder) return lost(folder.error());
  const std::string path = unicode::utf8_lossy((*folder / recording_file_name(dictation.slot)).string());
  if (auto written = write_wav(path, dictation.samples); !written) return lost(written.error());
  (void)kiln::emit_event(app, "transcription-started", kiln::Json(nullptr));
  const uint64_t duration_ms = duration_ms_for(dictation.samples.size());
  dictation.samples = {};  // the file holds them now

  auto text = transcribe(app, path, duration_ms, dictation.mode);
  if (!text) {
    kiln::eprint_line("Transcription failed: " + text.error());
    (void)kiln::emit_event(app, "transcription-error", kiln::Json(text.error()));
  } else {
    (void)kiln::emit_event(app, "transcription-success", kiln::Json(*text));
    if (auto typed = type_text(app, *text, dictation.target_window); !typed) {
      kiln::eprint_line(typed.error());
      (void)kiln::emit_event(app, "injection-error", kiln::Json(typed.error()));
    }
    // The durable save flushes the disk: it waits until the text is typed.
    if (auto saved = text->empty() ? kiln::ok() : save_history(app); !saved) {
      kiln::eprint_line(saved.error());
      (void)kiln::emit_event(app, "transcription-error", kiln::Json(saved.error()));
    }
  }
  end_steps(app, dictation.slot);
}

}  // namespace talvik
