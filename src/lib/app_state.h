// The one shared mutable state of the native side.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/sample_list.h"
#include "kiln/audio.h"

namespace talvik {

// A value under a lock of its own. Each access takes the lock for one read,
// write or copy; std::mutex is released by RAII when the access throws, so the
// value stays usable. Never hold two cells' locks at once.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }
  // Runs fn with the value under the lock; for appends and in-place changes.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct AppState {
  std::shared_ptr<Cell<SampleList>> samples = std::make_shared<Cell<SampleList>>();
  std::shared_ptr<Cell<uint32_t>> sample_rate = std::make_shared<Cell<uint32_t>>(0);
  std::shared_ptr<Cell<std::optional<std::string>>> auth_token =
      std::make_shared<Cell<std::optional<std::string>>>();
  std::shared_ptr<Cell<std::unique_ptr<kiln::InputStream>>> input_stream =
      std::make_shared<Cell<std::unique_ptr<kiln::InputStream>>>();
  std::shared_ptr<std::atomic<uint32_t>> audio_level = std::make_shared<std::atomic<uint32_t>>(0);
  Cell<bool> translation_mode{false};
  // The window in front when the recording started: its text goes there.
  Cell<uint64_t> typing_target{0};
  std::atomic<bool> is_recording{false};
  // Set while the settings page captures a new shortcut.
  std::atomic<bool> shortcut_capture{false};
  // Counts the recordings started, so a late call meant for one recording
  // cannot end the next.
  std::atomic<uint64_t> recordings_started{0};
};

}  // namespace talvik
