// The in-process backend.
// Implements: event loop (queue + condition variable on the thread that calls
// run), windows with inspectable state, scripted pages, tray, hot keys,
// dialogs, clipboard, links, paths, a scripted microphone and a recording
// keyboard. Does not implement: rendering, real pages or script evaluation
// (scripts are recorded only).
#include "kiln/testing/test_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kiln::testing {

namespace {

// Record of one window. view is what tests inspect, setup holds the handlers the app gave when it
// made the window, and callbacks lists the callbacks delivered to its page, in order.
struct Window {
  TestWindow view;
  platform::WebViewSetup setup;
  std::vector<RecordedCallback> callbacks;
};

// What a test sees of a tray, plus the handler that menu clicks reach.
struct TrayEntry {
  TestTray view;
  std::function<void(const std::string&)> on_menu_item;
};

}  // namespace

// The running copies one user's backends can see, by key.
struct TestInstances {
  // A claimed key. The weak reference lets a key be claimed again once its backend is destroyed,
  // and on_second_start is posted to the holder's loop when another backend asks for the same key.
  struct Holder {
    std::weak_ptr<TestBackend::State> state;
    std::function<void()> on_second_start;
  };
  std::mutex mu;
  std::map<std::string, Holder> held;
};

// All backend state, behind one mutex. changed wakes both the loop and tests that wait for a
// change, so every change either may wait on is followed by a notify.
struct TestBackend::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;

  // loop
  std::deque<std::function<void()>> queue;
  // quitting is never cleared, so once quit is called, the loop stops at its next check.
  bool running = false;
  bool quitting = false;
  // quit_code is the code of the first quit. exit_code is set only after the loop has ended, and
  // it is cleared when run starts.
  int quit_code = 0;
  std::optional<int> exit_code;
  std::thread::id loop_thread;

  std::string origin = "kiln://localhost";
  std::optional<Monitor> monitor = Monitor{1920, 1080, 1.0};
  // Unset until a test sets them; the matching getters fail until then.
  std::optional<std::filesystem::path> data_dir, temp_dir, exe_dir;

  // Labels in creation order. This list changes together with windows, in create_window and
  // request_close.
  std::vector<std::string> order;
  std::map<std::string, Window> windows;
  std::function<void(const std::string&, const Json&)> callback_observer;
  // Answers to page calls, keyed by window label and call id, each holding success and value until
  // call_from_page takes it.
  std::map<std::pair<std::string, uint64_t>, std::pair<bool, Json>> replies;
  // Rises by one for every call from any window, so no two calls on one backend share an id.
  uint64_t next_call_id = 1;

  std::vector<TrayEntry> trays;

  std::function<void(uint32_t, ShortcutState)> hotkey_handler;
  std::vector<Shortcut> hotkeys;
  // Shortcut ids a test has marked as held elsewhere; registering one of them fails.
  std::set<uint32_t> taken;

  std::vector<ScriptedDevice> devices;
  // Index into devices. nullopt or an index out of range means there is no default device.
  std::optional<size_t> default_device = 0;
  std::optional<std::string> device_list_error;
  std::vector<OpenedStream> opened;
  // Raised when a stream is opened and lowered by the stream's destructor.
  size_t live_streams = 0;

  std::vector<KeyboardSend> sends;
  // When set, each send reports at most this many events accepted; nullopt accepts all.
  std::optional<size_t> accept_limit;
  uint32_t held_modifiers = 0;
  std::set<KeyCode> held_keys;
  std::vector<Shortcut> release_waits;
  std::optional<std::string> keyboard_error;
  // Desktop window handles, where 0 means no foreground window. activations records every activate
  // call, including failed ones.
  uint64_t foreground = 0;
  std::set<uint64_t> own_windows;
  std::set<uint64_t> gone_windows;
  std::vector<uint64_t> activations;

  std::optional<std::string> clipboard;
  std::optional<std::string> clipboard_error;
  std::vector<std::string> opened_urls;
  std::optional<std::string> open_error;
  // Used one per dialog in order; once they run out, default_dialog_answer is used.
  std::deque<bool> dialog_answers;
  bool default_dialog_answer = true;
  std::vector<platform::DialogRequest> dialogs;

  // Each backend starts with its own registry. share_instances_with swaps in another backend's
  // registry, so the two compete for the same keys.
  std::shared_ptr<TestInstances> instances = std::make_shared<TestInstances>();

  // Once the loop has ended, fn is destroyed at once instead of being queued. That is how
  // on_loop's waiters learn that no result will come.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (exit_code) return;  // the loop has ended: dropping fn wakes its waiters
      queue.push_back(std::move(fn));
    }
    changed.notify_all();
  }
};

namespace {

using StatePtr = std::shared_ptr<TestBackend::State>;

// Runs fn on the loop thread and waits for its result, bounded.
template <class T>
Result<T> on_loop(const StatePtr& state, std::chrono::milliseconds wait, std::function<Result<T>()> fn) {
  // The task sets result. dropped is set when the task is destroyed without having run.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    bool dropped = false;
  };
  auto slot = std::make_shared<Slot>();
  // The posted task holds the last owner of the Guard, so ~Guard runs when the task is destroyed.
  // That happens after it ran, or unrun when post or run drops it. In the unrun case, dropped ends
  // the wait.
  struct Guard {
    explicit Guard(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Guard(const Guard&) = delete;
    std::shared_ptr<Slot> slot;
    ~Guard() {
      if (!slot) return;
      std::lock_guard lock(slot->mu);
      if (!slot->result) slot->dropped = true;
      slot->cv.notify_all();
    }
  };
  auto guard = std::make_shared<Guard>(slot);
  state->post([guard, fn = std::move(fn)] {
    auto r = fn();
    std::lock_guard lock(guard->slot->mu);
    guard->slot->result = std::move(r);
    guard->slot->cv.notify_all();
  });
  // Drops this owner, so the destruction of the task alone triggers ~Guard.
  guard.reset();
  std::unique_lock lock(slot->mu);
  // Ends on a result, on a dropped task or on timeout. After a timeout the task may still run
  // later; its write lands in the slot, which the shared pointer keeps alive.
  if (!slot->cv.wait_for(lock, wait, [&] { return slot->result || slot->dropped; }))
    return fail("timed out waiting for the event loop");
  if (!slot->result) return fail("the event loop has ended");
  return std::move(*slot->result);
}

// Records key events instead of typing them. Every call reads or writes the shared state, so a
// test scripts the held keys, the foreground and the window handles, then reads back what was
// sent.
class TestKeyboard final : public platform::KeyboardImpl {
 public:
  explicit TestKeyboard(StatePtr state) : state_(std::move(state)) {}
  // Records the wait, then blocks until the shortcut's key and all its modifiers are up, or until
  // bound passes. It returns the shortcut's modifiers that are still held: with modifiers 0x3 and
  // 0x1 still held at the bound, it returns 0x1; when all are up, it returns 0.
  uint32_t wait_released(const Shortcut& shortcut, std::chrono::milliseconds bound) override {
    std::unique_lock lock(state_->mu);
    state_->release_waits.push_back(shortcut);
    state_->changed.notify_all();
    state_->changed.wait_for(lock, bound, [&] {
      return !state_->held_keys.contains(shortcut.key) && (state_->held_modifiers & shortcut.modifiers) == 0;
    });
    return state_->held_modifiers & shortcut.modifiers;
  }
  // Records the events whole, with the modifiers to lift and a snapshot of the held modifiers and
  // keys. The return value is capped by accept_limit: a limit of 2 with 5 events returns 2.
  size_t send(const std::vector<platform::KeyEvent>& events, uint32_t lift_modifiers) override {
    std::lock_guard lock(state_->mu);
    size_t accepted = state_->accept_limit ? std::min(*state_->accept_limit, events.size()) : events.size();
    state_->sends.push_back({events, lift_modifiers, state_->held_modifiers, state_->held_keys});
    state_->changed.notify_all();
    return accepted;
  }
  uint64_t foreground() override {
    std::lock_guard lock(state_->mu);
    return state_->foreground;
  }
  bool is_own_window(uint64_t window) override {
    std::lock_guard lock(state_->mu);
    return state_->own_windows.contains(window);
  }
  // The attempt is recorded before the check, so an activation of a closed window still shows in
  // activations. Only a success changes the foreground.
  Status activate(uint64_t window) override {
    std::lock_guard lock(state_->mu);
    state_->activations.push_back(window);
    if (state_->gone_windows.contains(window)) return fail("the window to type into is gone");
    state_->foreground = window;
    return ok();
  }

 private:
  StatePtr state_;
};

// Plays a scripted device's buffers to on_data on a thread of its own, then reports the scripted
// stream error, if there is one.
class TestStream final : public platform::InputStreamImpl {
 public:
  TestStream(StatePtr state, ScriptedDevice device, AudioDataCallback on_data, AudioErrorCallback on_error)
      : state_(std::move(state)),
        device_(std::move(device)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}
  // Joins the playback thread before lowering live_streams, so the count falls only once no
  // callback can still run. stop_ is checked between buffers, so a buffer being delivered finishes
  // first.
  ~TestStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(state_->mu);
    --state_->live_streams;
    state_->changed.notify_all();
  }
  // A scripted start error fails every call. Once the thread exists, later calls succeed without
  // playing the buffers again.
  Status start() override {
    if (device_.start_error) return fail(*device_.start_error);
    if (thread_.joinable()) return ok();
    thread_ = std::thread([this] {
      for (const auto& buffer : device_.buffers) {
        if (stop_) return;
        if (on_data_) on_data_(std::span<const float>(buffer));
      }
      // The error comes only after all buffers, and not at all when the stream was stopped.
      if (!stop_ && device_.stream_error && on_error_) on_error_(*device_.stream_error);
    });
    return ok();
  }

 private:
  StatePtr state_;
  ScriptedDevice device_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Works on its own copy of one ScriptedDevice, so later changes to the backend's device list do
// not reach it.
class TestDevice final : public platform::AudioDeviceImpl {
 public:
  TestDevice(StatePtr state, ScriptedDevice device) : state_(std::move(state)), device_(std::move(device)) {}
  Result<std::string> name() const override {
    if (device_.name_error) return fail(*device_.name_error);
    return device_.name;
  }
  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override {
    return device_.configs;
  }
  Result<CaptureConfig> default_capture_config() const override { return device_.default_config; }
  // A success records the device name with the requested channels and rate, and counts the stream
  // live before it is built; the stream's destructor undoes the count.
  Result<std::unique_ptr<platform::InputStreamImpl>> open(uint16_t channels, uint32_t sample_rate,
                                                          AudioDataCallback on_data,
                                                          AudioErrorCallback on_error) override {
    if (device_.open_error) return fail(*device_.open_error);
    {
      std::lock_guard lock(state_->mu);
      state_->opened.push_back({device_.name, channels, sample_rate});
      ++state_->live_streams;
    }
    return std::unique_ptr<platform::InputStreamImpl>(
        std::make_unique<TestStream>(state_, device_, std::move(on_data), std::move(on_error)));
  }

 private:
  StatePtr state_;
  ScriptedDevice device_;
};

// Little-endian: bytes 0x78 0x56 0x34 0x12 give 0x12345678. Every call site keeps at+3 inside b.
uint32_t read_u32(const std::vector<char>& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
// Little-endian: bytes 0x34 0x12 give 0x1234.
uint16_t read_u16(const std::vector<char>& b, size_t at) {
  return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

}  // namespace

// Loads a WAV file into buffers of interleaved float samples, frames_per_buffer frames each. It
// walks the RIFF chunks after the 12-byte header, taking the format, channel count and bit depth
// from "fmt " and the samples from the last "data" chunk. The sample rate is not read.
Result<std::vector<std::vector<float>>> wav_file_buffers(const std::filesystem::path& path,
                                                         size_t frames_per_buffer) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return fail(path.string() + " is not a WAV file");
  uint16_t format = 0, channels = 0, bits = 0;
  std::optional<std::pair<size_t, size_t>> data;
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = read_u32(b, at + 4);
    size_t body = at + 8;
    // A chunk that claims more bytes than the file holds is cut to what is there, so a truncated
    // file still yields its samples.
    if (body + size > b.size()) size = uint32_t(b.size() - body);
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      format = read_u16(b, body);
      channels = read_u16(b, body + 2);
      bits = read_u16(b, body + 14);
      // The extensible format 0xFFFE keeps its real format code in the first two bytes of the
      // subformat, at offset 24 of the chunk.
      if (format == 0xFFFE && size >= 26) format = read_u16(b, body + 24);
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      data = {body, size};
    }
    // Chunks are padded to an even length: a 3-byte chunk at 12 puts the next header at 12 + 8 + 3
    // + 1 = 24.
    at = body + size + (size & 1);
  }
  if (!data || channels == 0) return fail(path.string() + " has no audio data");
  std::vector<float> samples;
  // Divides by 32768, so -32768 becomes -1.0 and 32767 about 0.99997. A trailing odd byte is
  // dropped.
  if (format == 1 && bits == 16) {
    for (size_t i = 0; i + 1 < data->second; i += 2)
      samples.push_back(float(int16_t(read_u16(b, data->first + i))) / 32768.0f);
  } else if (format == 3 && bits == 32) {
    for (size_t i = 0; i + 3 < data->second; i += 4) {
      uint32_t u = read_u32(b, data->first + i);
      float f;
      std::memcpy(&f, &u, 4);
      samples.push_back(f);
    }
  } else {
    return fail(path.string() + ": only 16-bit PCM and 32-bit float WAV files are supported");
  }
  std::vector<std::vector<float>> buffers;
  // step counts samples, not frames: 256 frames of stereo give 512 samples per buffer. The last
  // buffer may be shorter, and frames_per_buffer 0 is treated as 1.
  size_t step = std::max<size_t>(1, frames_per_buffer) * channels;
  for (size_t i = 0; i < samples.size(); i += step)
    buffers.emplace_back(samples.begin() + long(i), samples.begin() + long(std::min(samples.size(), i + step)));
  return buffers;
}

TestBackend::TestBackend() : state_(std::make_shared<State>()) {}
// Frees every single-instance key this backend holds. The registry pointer is read under the state
// lock, then the registry is locked on its own, so the two locks are never held together.
TestBackend::~TestBackend() {
  std::shared_ptr<TestInstances> instances;
  {
    std::lock_guard lock(state_->mu);
    instances = state_->instances;
  }
  std::lock_guard lock(instances->mu);
  std::erase_if(instances->held, [&](const auto& entry) { return entry.second.state.lock() == state_; });
}

// ---- set-up ----
void TestBackend::set_origin(std::string origin) {
  std::lock_guard lock(state_->mu);
  state_->origin = std::move(origin);
}
void TestBackend::set_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(state_->mu);
  state_->monitor = monitor;
}
void TestBackend::set_roaming_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(state_->mu);
  state_->data_dir = std::move(dir);
}
void TestBackend::set_temp_dir(std::filesystem::path dir) {
  std::lock_guard lock(state_->mu);
  state_->temp_dir = std::move(dir);
}
void TestBackend::set_executable_dir(std::filesystem::path dir) {
  std::lock_guard lock(state_->mu);
  state_->exe_dir = std::move(dir);
}

// ---- windows ----
std::vector<std::string> TestBackend::window_labels() const {
  std::lock_guard lock(state_->mu);
  return state_->order;
}
std::optional<TestWindow> TestBackend::window(const std::string& label) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return std::nullopt;
  return it->second.view;
}
// Runs the window's close handler on the loop. true keeps the window, while false or no handler
// removes it; the result says whether it was kept. The handler runs without the lock, so it may
// call back into the backend.
Result<bool> TestBackend::request_close(const std::string& label, std::chrono::milliseconds wait) {
  auto state = state_;
  return on_loop<bool>(state, wait, [state, label]() -> Result<bool> {
    std::function<bool()> handler;
    {
      std::lock_guard lock(state->mu);
      auto it = state->windows.find(label);
      if (it == state->windows.end()) return fail("no window " + label);
      handler = it->second.setup.on_close_requested;
    }
    bool keep = handler ? handler() : false;
    if (!keep) {
      std::lock_guard lock(state->mu);
      state->windows.erase(label);
      std::erase(state->order, label);
    }
    return keep;
  });
}

Result<bool> TestBackend::navigate(const std::string& label, platform::NavigationRequest request,
                                   std::chrono::milliseconds wait) {
  auto state = state_;
  return on_loop<bool>(state, wait, [state, label, request]() -> Result<bool> {
    std::function<bool(const platform::NavigationRequest&)> handler;
    std::string origin;
    {
      std::lock_guard lock(state->mu);
      auto it = state->windows.find(label);
      if (it == state->windows.end()) return fail("no window " + label);
      handler = it->second.setup.on_navigation;
      origin = it->second.setup.origin;
    }
    if (!handler) return !request.new_window && request.url.starts_with(origin);
    return handler(request);
  });
}

// ---- pages ----
Result<Json> TestBackend::invoke(const std::string& window_label, const std::string& cmd, Json args,
                                 std::optional<std::string> page_url, std::chrono::milliseconds wait) {
  // Plays a page call of cmd with args from the window. page_url defaults to the window's start
  // URL.
  auto body = [&](uint64_t id) {
    Json envelope = Json::object();
    envelope["id"] = id;
    envelope["cmd"] = cmd;
    envelope["args"] = std::move(args);
    return envelope.dump();
  };
  return call_from_page(window_label, std::move(page_url), body, cmd, wait);
}

Result<Json> TestBackend::invoke_raw(const std::string& window_label, const std::string& members,
                                     std::chrono::milliseconds wait) {
  // members follows the id and a comma, so "\"cmd\":\"x\"" gives {"id":7,"cmd":"x"}. Bodies no
  // page script would build can be played this way.
  auto body = [&](uint64_t id) { return "{\"id\":" + std::to_string(id) + "," + members + "}"; };
  return call_from_page(window_label, std::nullopt, body, "", wait);
}

Result<Json> TestBackend::invoke_after_id(const std::string& window_label, const std::string& rest,
                                          std::chrono::milliseconds wait) {
  // rest follows the id with nothing between them, so it brings its own comma and closing brace,
  // or leaves them out.
  auto body = [&](uint64_t id) { return "{\"id\":" + std::to_string(id) + rest; };
  return call_from_page(window_label, std::nullopt, body, "", wait);
}

// Sends a message with a fresh call id, then waits until deliver_reply stores an answer for that
// window and id. The reply is removed once read. A failure becomes an error holding the value's
// string, or its JSON text. The wait also ends when the loop ends.
Result<Json> TestBackend::call_from_page(const std::string& window_label, std::optional<std::string> page_url,
                                         const std::function<std::string(uint64_t id)>& body,
                                         const std::string& what, std::chrono::milliseconds wait) {
  uint64_t id = 0;
  platform::PageMessage message;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->windows.find(window_label);
    if (it == state_->windows.end()) return fail("no window " + window_label);
    // Taken under the lock, so concurrent calls never share an id.
    id = state_->next_call_id++;
    message.window_label = window_label;
    // Each test window has one webview, under the window's own label.
    message.webview_label = window_label;
    message.page_url = page_url ? *page_url : it->second.view.start_url;
  }
  message.body = body(id);
  // Names the call in error messages: the command, or the call id for raw bodies.
  const std::string cmd = what.empty() ? "call " + std::to_string(id) : what;
  send_message(std::move(message));

  std::unique_lock lock(state_->mu);
  auto key = std::make_pair(window_label, id);
  if (!state_->changed.wait_for(lock, wait, [&] { return state_->replies.contains(key) || state_->exit_code; }))
    return fail("timed out waiting for the answer to " + cmd);
  auto it = state_->replies.find(key);
  if (it == state_->replies.end()) return fail("the event loop ended before " + cmd + " was answered");
  auto [ok_, value] = std::move(it->second);
  state_->replies.erase(it);
  if (ok_) return value;
  return fail(value.is_string() ? value.get<std::string>() : value.dump());
}

// Delivered on the loop. A message for a window closed before the task runs is dropped.
void TestBackend::send_message(platform::PageMessage message) {
  auto state = state_;
  state_->post([state, message = std::move(message)] {
    std::function<void(const platform::PageMessage&)> handler;
    {
      std::lock_guard lock(state->mu);
      auto it = state->windows.find(message.window_label);
      if (it == state->windows.end()) return;
      handler = it->second.setup.on_message;
    }
    if (handler) handler(message);
  });
}

std::vector<RecordedCallback> TestBackend::callbacks(const std::string& window_label) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->windows.find(window_label);
  if (it == state_->windows.end()) return {};
  return it->second.callbacks;
}
// Keeps the callbacks whose payload is an object with "event" equal to event and a "payload"
// member, and returns those members in delivery order.
std::vector<Json> TestBackend::events(const std::string& window_label, const std::string& event) const {
  std::vector<Json> out;
  for (const auto& c : callbacks(window_label)) {
    if (c.payload.is_object() && c.payload.value("event", Json()) == event && c.payload.contains("payload"))
      out.push_back(c.payload["payload"]);
  }
  return out;
}
// false on timeout, which includes the case where no such window exists.
bool TestBackend::wait_for_callbacks(const std::string& window_label, size_t count,
                                     std::chrono::milliseconds wait) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, wait, [&] {
    auto it = state_->windows.find(window_label);
    return it != state_->windows.end() && it->second.callbacks.size() >= count;
  });
}
void TestBackend::clear_callbacks(const std::string& window_label) {
  std::lock_guard lock(state_->mu);
  auto it = state_->windows.find(window_label);
  if (it != state_->windows.end()) it->second.callbacks.clear();
}

// Calls the window's serve hook on the calling thread, not on the loop.
Result<ServedAsset> TestBackend::serve(const std::string& window_label, const std::string& url) const {
  std::function<Result<ServedAsset>(const std::string&)> serve;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->windows.find(window_label);
    if (it == state_->windows.end()) return fail("no window " + window_label);
    serve = it->second.setup.serve;
  }
  if (!serve) return fail("the window serves no pages");
  return serve(url);
}

// ---- tray ----
std::vector<TestTray> TestBackend::trays() const {
  std::lock_guard lock(state_->mu);
  std::vector<TestTray> out;
  for (const auto& t : state_->trays) out.push_back(t.view);
  return out;
}
std::optional<TestTray> TestBackend::tray(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  for (const auto& t : state_->trays)
    if (t.view.id == id) return t.view;
  return std::nullopt;
}
// Runs on the loop. It fails for an unknown tray, for an unknown item among the menu's items and
// for a disabled item. The handler runs outside the lock.
Status TestBackend::click_tray_item(const std::string& tray_id, const std::string& item_id,
                                    std::chrono::milliseconds wait) {
  auto state = state_;
  return on_loop<void>(state, wait, [state, tray_id, item_id]() -> Status {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(state->mu);
      auto it = std::find_if(state->trays.begin(), state->trays.end(),
                             [&](const TrayEntry& t) { return t.view.id == tray_id; });
      if (it == state->trays.end()) return fail("no tray " + tray_id);
      const auto& items = it->view.menu.items;
      auto item = std::find_if(items.begin(), items.end(), [&](const MenuItem& m) { return m.id == item_id; });
      if (item == items.end()) return fail("no menu item " + item_id);
      if (!item->enabled) return fail("menu item " + item_id + " is disabled");
      handler = it->on_menu_item;
    }
    if (handler) handler(item_id);
    return ok();
  });
}

// ---- hot keys ----
std::vector<Shortcut> TestBackend::registered_hotkeys() const {
  std::lock_guard lock(state_->mu);
  return state_->hotkeys;
}
bool TestBackend::hotkey_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(state_->mu);
  return std::ranges::find(state_->hotkeys, shortcut) != state_->hotkeys.end();
}
// Later register_hotkey calls with this shortcut's id fail; a shortcut already registered stays
// registered.
void TestBackend::mark_taken(const Shortcut& shortcut) {
  std::lock_guard lock(state_->mu);
  state_->taken.insert(shortcut.id);
}

// Delivers on the loop, and only for a registered shortcut; the handler gets the shortcut's id.
static Status deliver_hotkey(const StatePtr& state, const Shortcut& shortcut, ShortcutState which,
                             std::chrono::milliseconds wait) {
  return on_loop<void>(state, wait, [state, shortcut, which]() -> Status {
    std::function<void(uint32_t, ShortcutState)> handler;
    {
      std::lock_guard lock(state->mu);
      if (std::ranges::find(state->hotkeys, shortcut) == state->hotkeys.end())
        return fail(shortcut_display(shortcut) + " is not registered");
      handler = state->hotkey_handler;
    }
    if (handler) handler(shortcut.id, which);
    return ok();
  });
}
Status TestBackend::press(const Shortcut& shortcut, std::chrono::milliseconds wait) {
  return deliver_hotkey(state_, shortcut, ShortcutState::Pressed, wait);
}
Status TestBackend::release(const Shortcut& shortcut, std::chrono::milliseconds wait) {
  return deliver_hotkey(state_, shortcut, ShortcutState::Released, wait);
}

// ---- microphone ----
void TestBackend::set_input_devices(std::vector<ScriptedDevice> devices, std::optional<size_t> default_index) {
  std::lock_guard lock(state_->mu);
  // Devices and streams handed out earlier keep their own copies.
  state_->devices = std::move(devices);
  state_->default_device = default_index;
}
void TestBackend::set_device_list_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mu);
  state_->device_list_error = std::move(error);
}
std::vector<OpenedStream> TestBackend::opened_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->opened;
}
size_t TestBackend::live_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->live_streams;
}

// ---- keyboard ----
std::vector<std::vector<platform::KeyEvent>> TestBackend::keyboard_batches() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::vector<platform::KeyEvent>> out;
  // Only the events of each send, without the held-state snapshots that keyboard_sends gives.
  for (const auto& s : state_->sends) out.push_back(s.events);
  return out;
}
std::vector<KeyboardSend> TestBackend::keyboard_sends() const {
  std::lock_guard lock(state_->mu);
  return state_->sends;
}
// Replaces both held sets at once and wakes keyboards blocked in wait_released.
void TestBackend::hold_keys(uint32_t modifiers, std::set<KeyCode> keys) {
  {
    std::lock_guard lock(state_->mu);
    state_->held_modifiers = modifiers;
    state_->held_keys = std::move(keys);
  }
  state_->changed.notify_all();
}
std::vector<Shortcut> TestBackend::release_waits() const {
  std::lock_guard lock(state_->mu);
  return state_->release_waits;
}
bool TestBackend::wait_for_release_waits(size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, wait, [&] { return state_->release_waits.size() >= count; });
}
void TestBackend::set_keyboard_accept_limit(std::optional<size_t> limit) {
  std::lock_guard lock(state_->mu);
  state_->accept_limit = limit;
}
void TestBackend::set_foreground_window(uint64_t window) {
  std::lock_guard lock(state_->mu);
  state_->foreground = window;
}
uint64_t TestBackend::foreground_window() {
  std::lock_guard lock(state_->mu);
  return state_->foreground;
}
void TestBackend::set_own_windows(std::set<uint64_t> windows) {
  std::lock_guard lock(state_->mu);
  state_->own_windows = std::move(windows);
}
// Later activations of the handle fail, and it stops being the foreground window.
void TestBackend::close_desktop_window(uint64_t window) {
  std::lock_guard lock(state_->mu);
  state_->gone_windows.insert(window);
  if (state_->foreground == window) state_->foreground = 0;
}
std::vector<uint64_t> TestBackend::activations() const {
  std::lock_guard lock(state_->mu);
  return state_->activations;
}
void TestBackend::set_keyboard_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mu);
  state_->keyboard_error = std::move(error);
}

// ---- clipboard, links, dialogs ----
std::optional<std::string> TestBackend::clipboard_text() const {
  std::lock_guard lock(state_->mu);
  return state_->clipboard;
}
void TestBackend::set_clipboard_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mu);
  state_->clipboard_error = std::move(error);
}
std::vector<std::string> TestBackend::opened_urls() const {
  std::lock_guard lock(state_->mu);
  return state_->opened_urls;
}
void TestBackend::set_open_external_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mu);
  state_->open_error = std::move(error);
}
void TestBackend::queue_dialog_answer(bool answer) {
  std::lock_guard lock(state_->mu);
  state_->dialog_answers.push_back(answer);
}
void TestBackend::set_default_dialog_answer(bool answer) {
  std::lock_guard lock(state_->mu);
  state_->default_dialog_answer = answer;
}
std::vector<platform::DialogRequest> TestBackend::dialogs() const {
  std::lock_guard lock(state_->mu);
  return state_->dialogs;
}

// ---- the loop ----
bool TestBackend::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}
std::optional<int> TestBackend::exit_code() const {
  std::lock_guard lock(state_->mu);
  return state_->exit_code;
}
// true only if the loop is running when the wait ends; false both on timeout and when the loop has
// already ended.
bool TestBackend::wait_until_running(std::chrono::milliseconds wait) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, wait, [&] { return state_->running || state_->exit_code; }) &&
         state_->running;
}

// Runs the loop on the calling thread until quit. on_started runs first, then queued tasks one at
// a time, each outside the lock so it may post work or call back in. Tasks still queued at quit
// never run; they are destroyed after exit_code is set, which wakes their waiters.
int TestBackend::run(std::function<void()> on_started) {
  {
    std::lock_guard lock(state_->mu);
    state_->running = true;  // a quit asked for before run still counts
    state_->exit_code.reset();
    state_->loop_thread = std::this_thread::get_id();
  }
  state_->changed.notify_all();
  if (on_started) on_started();
  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::unique_lock lock(state_->mu);
    for (;;) {
      // Quit takes precedence over queued work: pending tasks are skipped once quitting is set.
      state_->changed.wait(lock, [&] { return state_->quitting || !state_->queue.empty(); });
      if (state_->quitting) break;
      auto fn = std::move(state_->queue.front());
      state_->queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
    code = state_->quit_code;
    state_->running = false;
    state_->exit_code = code;
    state_->loop_thread = std::thread::id();
    // Swapped out under the lock and destroyed after it, because destroying a task can run
    // on_loop's ~Guard, which takes another lock and notifies.
    dropped.swap(state_->queue);
  }
  dropped.clear();  // wakes anyone waiting for work that will not run now
  state_->changed.notify_all();
  return code;
}

void TestBackend::post(std::function<void()> fn) { state_->post(std::move(fn)); }

// Only the first code counts: a later quit with a different code keeps the first.
void TestBackend::quit(int code) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->quitting) state_->quit_code = code;
    state_->quitting = true;
  }
  state_->changed.notify_all();
}

// true only on the thread that is inside run at the time.
bool TestBackend::on_loop_thread() const {
  std::lock_guard lock(state_->mu);
  return state_->running && state_->loop_thread == std::this_thread::get_id();
}

// Fails on a duplicate label. A window made visible with focus takes focus from all others, and a
// hidden one is never focused. Missing coordinates become 0.
Status TestBackend::create_window(const WindowDefinition& def, platform::WebViewSetup setup) {
  std::lock_guard lock(state_->mu);
  if (state_->windows.contains(def.label)) return fail("a window labelled " + def.label + " already exists");
  Window w;
  w.view.definition = def;
  w.view.start_url = setup.start_url;
  w.view.init_scripts = setup.init_scripts;
  w.view.visible = def.visible;
  w.view.focused = def.visible && def.focus;
  w.view.position = {def.x.value_or(0), def.y.value_or(0)};
  w.setup = std::move(setup);
  if (w.view.focused)
    for (auto& [_, other] : state_->windows) other.view.focused = false;
  state_->windows.emplace(def.label, std::move(w));
  state_->order.push_back(def.label);
  state_->changed.notify_all();
  return ok();
}

// Holds mu until the function returns, with it pointing at the window, or returns a failure for an
// unknown label.
#define KILN_FIND_WINDOW(label)                                  \
  std::lock_guard lock(state_->mu);                              \
  auto it = state_->windows.find(label);                         \
  if (it == state_->windows.end()) return fail("no window " + (label))

Status TestBackend::show_window(const std::string& label) {
  KILN_FIND_WINDOW(label);
  it->second.view.visible = true;
  return ok();
}
Status TestBackend::hide_window(const std::string& label) {
  KILN_FIND_WINDOW(label);
  it->second.view.visible = false;
  it->second.view.focused = false;
  return ok();
}
// Focus is exclusive: every other window loses it. Focusing a hidden window does not show it.
Status TestBackend::focus_window(const std::string& label) {
  KILN_FIND_WINDOW(label);
  for (auto& [_, other] : state_->windows) other.view.focused = false;
  it->second.view.focused = true;
  return ok();
}
Status TestBackend::set_window_position(const std::string& label, LogicalPosition pos) {
  KILN_FIND_WINDOW(label);
  it->second.view.position = pos;
  return ok();
}
#undef KILN_FIND_WINDOW

Result<std::optional<Monitor>> TestBackend::primary_monitor() {
  std::lock_guard lock(state_->mu);
  return state_->monitor;
}

// Scripts are only recorded, in order; a script for an unknown window is dropped.
void TestBackend::eval_script(const std::string& label, const std::string& script) {
  std::lock_guard lock(state_->mu);
  auto it = state_->windows.find(label);
  if (it != state_->windows.end()) it->second.view.evaluated_scripts.push_back(script);
}

// Replaces any earlier reply for the same label and id.
void TestBackend::deliver_reply(const std::string& label, uint64_t call_id, bool ok_, const Json& value) {
  {
    std::lock_guard lock(state_->mu);
    state_->replies[{label, call_id}] = {ok_, value};
  }
  state_->changed.notify_all();
}

// A window closed between the two locked steps gets no record, though the observer has already
// seen the payload.
void TestBackend::deliver_callback(const std::string& label, uint64_t callback_id, const Json& payload) {
  std::function<void(const std::string&, const Json&)> observer;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->windows.contains(label)) return;
    observer = state_->callback_observer;
  }
  // Before the callback is recorded: a test that has seen it finds the
  // observer done.
  if (observer) observer(label, payload);
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return;
    it->second.callbacks.push_back({callback_id, payload});
  }
  state_->changed.notify_all();
}

void TestBackend::set_callback_observer(std::function<void(const std::string&, const Json&)> observer) {
  std::lock_guard lock(state_->mu);
  state_->callback_observer = std::move(observer);
}

// Duplicate ids are not checked; the lookups by id find the first tray.
Status TestBackend::create_tray(platform::TraySpec spec) {
  std::lock_guard lock(state_->mu);
  TrayEntry t;
  t.view.id = spec.id;
  t.view.menu = std::move(spec.menu);
  t.view.menu_on_left_click = spec.menu_on_left_click;
  t.view.icon = std::move(spec.icon);
  t.on_menu_item = std::move(spec.on_menu_item);
  state_->trays.push_back(std::move(t));
  return ok();
}
Status TestBackend::set_tray_title(const std::string& id, const std::optional<std::string>& title) {
  std::lock_guard lock(state_->mu);
  for (auto& t : state_->trays)
    if (t.view.id == id) {
      t.view.title = title;
      return ok();
    }
  return fail("no tray " + id);
}
Status TestBackend::set_tray_icon(const std::string& id, const std::optional<Image>& icon) {
  std::lock_guard lock(state_->mu);
  for (auto& t : state_->trays)
    if (t.view.id == id) {
      t.view.icon = icon;
      return ok();
    }
  return fail("no tray " + id);
}

void TestBackend::set_hotkey_handler(std::function<void(uint32_t id, ShortcutState)> handler) {
  std::lock_guard lock(state_->mu);
  state_->hotkey_handler = std::move(handler);
}
// Fails for an id marked taken, and for a shortcut already registered as compared by Shortcut
// equality.
Status TestBackend::register_hotkey(const Shortcut& shortcut) {
  std::lock_guard lock(state_->mu);
  if (state_->taken.contains(shortcut.id) || std::ranges::find(state_->hotkeys, shortcut) != state_->hotkeys.end())
    return fail("HotKey already registered: " + shortcut_display(shortcut));
  state_->hotkeys.push_back(shortcut);
  return ok();
}
Status TestBackend::unregister_hotkey(const Shortcut& shortcut) {
  std::lock_guard lock(state_->mu);
  auto it = std::ranges::find(state_->hotkeys, shortcut);
  if (it == state_->hotkeys.end()) return fail(shortcut_display(shortcut) + " is not registered");
  state_->hotkeys.erase(it);
  return ok();
}

// Records the request and takes the next queued answer, or the default once the queue is empty.
// done is posted to the loop, not called here, so it runs after show_dialog returns, and not at
// all once the loop has ended.
void TestBackend::show_dialog(const platform::DialogRequest& request, std::function<void(bool)> done) {
  bool answer = true;
  {
    std::lock_guard lock(state_->mu);
    state_->dialogs.push_back(request);
    if (!state_->dialog_answers.empty()) {
      answer = state_->dialog_answers.front();
      state_->dialog_answers.pop_front();
    } else {
      answer = state_->default_dialog_answer;
    }
  }
  state_->changed.notify_all();
  if (done) state_->post([done = std::move(done), answer] { done(answer); });
}

void TestBackend::share_instances_with(const TestBackend& other) {
  std::shared_ptr<TestInstances> shared;
  {
    std::lock_guard lock(other.state_->mu);
    shared = other.state_->instances;
  }
  std::lock_guard lock(state_->mu);
  state_->instances = std::move(shared);
}

// Returns true and records this backend when the key is free. When another live backend holds the
// key, it posts that holder's own on_second_start to the holder's loop and returns false; the
// caller's on_second_start is discarded.
Result<bool> TestBackend::claim_single_instance(const std::string& key, std::function<void()> on_second_start) {
  std::shared_ptr<TestInstances> instances;
  {
    std::lock_guard lock(state_->mu);
    instances = state_->instances;
  }
  std::lock_guard lock(instances->mu);
  if (auto it = instances->held.find(key); it != instances->held.end()) {
    // A holder whose backend is destroyed no longer counts, so its key is claimed anew.
    if (auto holder = it->second.state.lock()) {
      holder->post(it->second.on_second_start);
      return false;
    }
  }
  instances->held[key] = {state_, std::move(on_second_start)};
  return true;
}

// Recorded with the dialogs as an error message, with no answer and no callback.
void TestBackend::show_startup_failure(const std::string& title, const std::string& message) {
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::Message;
  request.title = title;
  request.message = message;
  request.level = "error";
  {
    std::lock_guard lock(state_->mu);
    state_->dialogs.push_back(std::move(request));
  }
  state_->changed.notify_all();
}

// A scripted error fails the write and keeps the previous text.
Status TestBackend::write_clipboard_text(const std::string& text) {
  std::lock_guard lock(state_->mu);
  if (state_->clipboard_error) return fail(*state_->clipboard_error);
  state_->clipboard = text;
  return ok();
}
Status TestBackend::open_external(const std::string& url) {
  std::lock_guard lock(state_->mu);
  if (state_->open_error) return fail(*state_->open_error);
  state_->opened_urls.push_back(url);
  state_->changed.notify_all();
  return ok();
}

Result<std::filesystem::path> TestBackend::roaming_data_dir() {
  std::lock_guard lock(state_->mu);
  if (!state_->data_dir) return fail("the test backend has no data folder set");
  return *state_->data_dir;
}
Result<std::filesystem::path> TestBackend::temp_dir() {
  std::lock_guard lock(state_->mu);
  if (!state_->temp_dir) return fail("the test backend has no temporary folder set");
  return *state_->temp_dir;
}
Result<std::filesystem::path> TestBackend::executable_dir() {
  std::lock_guard lock(state_->mu);
  if (!state_->exe_dir) return fail("the test backend has no executable folder set");
  return *state_->exe_dir;
}

// Each call builds a new TestDevice over a copy of the default scripted device.
std::optional<AudioDevice> TestBackend::default_input_device() {
  std::lock_guard lock(state_->mu);
  if (!state_->default_device || *state_->default_device >= state_->devices.size()) return std::nullopt;
  return AudioDevice(std::make_shared<TestDevice>(state_, state_->devices[*state_->default_device]));
}
Result<std::vector<AudioDevice>> TestBackend::input_devices() {
  std::lock_guard lock(state_->mu);
  if (state_->device_list_error) return fail(*state_->device_list_error);
  std::vector<AudioDevice> out;
  for (const auto& d : state_->devices) out.emplace_back(std::make_shared<TestDevice>(state_, d));
  return out;
}
// Fails while a keyboard error is scripted. Every keyboard shares the same state, so all see the
// same held keys and foreground.
Result<std::unique_ptr<platform::KeyboardImpl>> TestBackend::new_keyboard() {
  std::lock_guard lock(state_->mu);
  if (state_->keyboard_error) return fail(*state_->keyboard_error);
  return std::unique_ptr<platform::KeyboardImpl>(std::make_unique<TestKeyboard>(state_));
}

std::string TestBackend::origin() const {
  std::lock_guard lock(state_->mu);
  return state_->origin;
}

}  // namespace kiln::testing

namespace kiln {

// In this file, so that any program using the test backend links it.
std::shared_ptr<platform::Backend> default_backend() { return std::make_shared<testing::TestBackend>(); }

}  // namespace kiln
