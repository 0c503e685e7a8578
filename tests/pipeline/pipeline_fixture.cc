/*
 * Runs a talvik core for pipeline tests and lets them drive it and read back what it did. SetUp
 * makes a fresh temporary root, points SUPABASE_URL at the local cloud_ server with fixed polish,
 * translate and record-session replies, and sends fd 2 into a log file. start() builds a
 * TestBackend with scripted microphones and two hidden windows, launches the app and has the main
 * window listen to every event name. The helpers read events, tray, indicator window, typed keys
 * and the log, and poll with wait_until because the app works on its own threads. app(), backend()
 * and state() are only usable after start(). TearDown stops the app, restores stderr and deletes
 * the root.
 */
#include "pipeline_fixture.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "audio/dictation.h"
#include "kiln/file.h"
#include "kiln/shortcut.h"
#include "kiln/store.h"
#include "lib/run.h"
#include "lib/unicode.h"
#include "test_env.h"

namespace talvik::testing {

namespace {

// Each name gets its own plugin:event|listen call in start(), with handler ids counting up from 1.
const char* const kEventNames[] = {
    "recording-mode",        "indicator-status",      "recording-started",   "recording-finished",
    "audio-level",           "transcription-started", "transcription-success", "transcription-error",
    "injection-error",       "model-download-progress", "app-update-required",   "recording-limit-reached",
};

}  // namespace

// pred is checked before the deadline, so a true pred returns at once and even a zero limit
// evaluates it once. After that it polls every 5 ms.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

kiln::testing::ScriptedDevice tone_device(std::string name, uint32_t rate, uint16_t channels, double seconds,
                                          float amplitude) {
  kiln::testing::ScriptedDevice d;
  d.name = std::move(name);
  d.configs = {{channels, 8000, 48000, kiln::SampleFormat::F32}};
  d.default_config = kiln::CaptureConfig{channels, rate, kiln::SampleFormat::F32};
  // Frames are truncated from rate*seconds, and each buffer holds a tenth of them, at least one
  // frame. The default 16000 frames give ten buffers of 1600. 48001 frames give 4800 per buffer
  // and an eleventh buffer with a single frame. Zero frames give no buffers.
  const size_t frames = static_cast<size_t>(rate * seconds);
  const size_t per_buffer = std::max<size_t>(frames / 10, 1);
  for (size_t start = 0; start < frames; start += per_buffer) {
    std::vector<float> buffer;
    for (size_t f = start; f < std::min(frames, start + per_buffer); ++f) {
      // A 440 Hz sine, with the same value written to every channel of the interleaved frame.
      const float v = amplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * double(f) / rate));
      for (uint16_t c = 0; c < channels; ++c) buffer.push_back(v);
    }
    d.buffers.push_back(std::move(buffer));
  }
  return d;
}

std::string typed_text(const std::vector<kiln::platform::KeyEvent>& batch) {
  using Kind = kiln::platform::KeyEvent::Kind;
  std::u16string units;
  for (const auto& e : batch) {
    // Only key-down events produce text; releases are skipped.
    if (!e.down) continue;
    units += e.kind == Kind::Return ? u'\n' : e.kind == Kind::Tab ? u'\t' : static_cast<char16_t>(e.unit);
  }
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // A high surrogate joins with the unit after it. For example, 0xD83D then 0xDE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the very end is passed on unchanged.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    unicode::append_utf8(out, cp);
  }
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  // Parent folders are created first. Write failures are not reported.
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::filesystem::path& path) {
  // A missing file reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PipelineTest::SetUp() {
  std::random_device rd;
  // Two random numbers make the folder unique per test. root_prefix_ must already be set at this
  // point.
  root_ = std::filesystem::temp_directory_path() /
          kiln::path_from_utf8(root_prefix_ + std::to_string(rd()) + std::to_string(rd()));
  stderr_taken_ = 0;
  std::filesystem::create_directories(root_ / "roaming");
  std::filesystem::create_directories(root_ / "tmp");
  talvik::testing::set_env("SUPABASE_URL", ("http://127.0.0.1:" + std::to_string(cloud_.port())).c_str());
  // Echoes the request text with " (poliert)" appended. A body that fails to parse, or has no
  // string "text", yields just the suffix.
  cloud_.route("POST", "/functions/v1/polish-text", [](const RecordedRequest& r) {
    auto body = kiln::Json::parse(r.body, nullptr, false);
    const std::string text = body.is_object() && body["text"].is_string() ? body["text"].get<std::string>() : "";
    return json_response(200, kiln::Json{{"polished_text", text + " (poliert)"}}.dump());
  });
  cloud_.route("POST", "/functions/v1/translate-text", [](const RecordedRequest& r) {
    auto body = kiln::Json::parse(r.body, nullptr, false);
    const std::string text = body.is_object() && body["text"].is_string() ? body["text"].get<std::string>() : "";
    return json_response(200, kiln::Json{{"translated_text", text + " (en)"}}.dump());
  });
  // Always answers 200 with an empty JSON object.
  cloud_.route("POST", "/functions/v1/record-session", json_response(200, "{}"));
  // Standard error goes to a file for the whole test, so lines written by
  // any thread at any moment are kept.
  std::fflush(stderr);
  // stderr is flushed first so that output buffered before the test reaches the real stream, not
  // the log.
  saved_stderr_ = ::dup(2);
#ifdef _WIN32
  const int log = ::_wopen((root_ / "stderr.log").c_str(), _O_CREAT | _O_WRONLY | _O_APPEND | _O_BINARY,
                           _S_IREAD | _S_IWRITE);
#else
  const int log = ::open((root_ / "stderr.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
#endif
  // If opening fails, the ASSERT returns before dup2, so fd 2 stays unchanged; TearDown still
  // restores the saved copy.
  ASSERT_GE(log, 0);
  ::dup2(log, 2);
  ::close(log);
}

void PipelineTest::TearDown() {
  // The wait uses the default 20 s limit, and its result is ignored.
  if (app_) {
    // Let running dictation tasks finish before the app goes away.
    wait_until([&] { return dictations_in_flight(app_->handle()) == 0; });
    (void)app_->stop(0);
    app_.reset();
  }
  if (saved_stderr_ >= 0) {
    // Flushes before dup2 so stdio output still buffered lands in the log, not the restored
    // stream.
    std::fflush(stderr);
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    saved_stderr_ = -1;
    // The captured log is replayed only for failed tests.
    if (HasFailure()) std::cerr << read_file(root_ / "stderr.log");
  }
  talvik::testing::unset_env("SUPABASE_URL");
  std::error_code ec;
  // The error_code overload keeps a failed delete from throwing during tear-down.
  std::filesystem::remove_all(root_, ec);
}

void PipelineTest::start(std::vector<kiln::testing::ScriptedDevice> devices, std::optional<size_t> default_index,
                         bool with_model) {
  auto backend = std::make_shared<kiln::testing::TestBackend>();
  backend->set_roaming_data_dir(root_ / "roaming");
  backend->set_temp_dir(root_ / "tmp");
  backend->set_executable_dir(TALVIK_TEST_BIN_DIR);
  // The 1920x1080 monitor at scale 1.25 is what the indicator-corner positions in the tests are
  // computed from.
  backend->set_monitor(kiln::Monitor{1920, 1080, 1.25});
  backend->set_input_devices(std::move(devices), default_index);

  std::vector<std::string> allowed{"plugin:event|listen"};
  auto context = kiln::testing::test_context(allowed);
  kiln::WindowDefinition main;
  main.label = "main";
  main.url = "index.html";
  main.title = "talvik";
  main.visible = false;
  kiln::WindowDefinition indicator;
  indicator.label = "recording-indicator";
  indicator.url = "/recording-indicator";
  indicator.width = 120;
  indicator.height = 56;
  indicator.x = 20;
  indicator.y = 20;
  indicator.visible = false;
  indicator.focus = false;
  context.config.windows = {main, indicator};

  // A new AppState for each start, shared with the app, so state() sees the same cells the app
  // writes.
  state_ = std::make_shared<AppState>();
  auto started = kiln::testing::TestApp::start(configure_app(state_), std::move(context), backend);
  ASSERT_TRUE(started) << started.error();
  app_ = std::move(*started);
  int handler = 1;
  for (const char* name : kEventNames) {
    auto id = app_->invoke("main", "plugin:event|listen",
                           kiln::Json{{"event", name}, {"target", kiln::Json{{"kind", "Any"}}}, {"handler", handler++}});
    ASSERT_TRUE(id) << id.error();
  }
  // Set after launch so presses count as signed in; tests can overwrite it.
  state_->auth_token->set("test-token");
  if (with_model) write_file(model_file(), "model");
}

void PipelineTest::set_setting(const std::string& key, const kiln::Json& value) {
  // The settings store is opened again on each call.
  auto store = kiln::open_store(app(), "settings.json");
  ASSERT_TRUE(store) << store.error();
  kiln::store_set(*store, key, value);
}

std::filesystem::path PipelineTest::data_dir() const {
  auto dir = kiln::app_data_dir(app());
  return dir ? *dir : std::filesystem::path();
}
std::filesystem::path PipelineTest::recording_dir() const {
  auto dir = recording_folder(app());
  // EXPECT, not ASSERT, because this function must still return a value.
  EXPECT_TRUE(dir) << dir.error();
  return dir ? *dir : std::filesystem::path();
}
std::filesystem::path PipelineTest::model_file() const { return data_dir() / "models" / "ggml-base.bin"; }

void PipelineTest::press(const kiln::Shortcut& shortcut) {
  // Both values are taken before the press so that only a recording-finished sent after it counts.
  const bool was_recording = state_->is_recording.load();
  const size_t finished = events("recording-finished").size();
  auto pressed = backend().press(shortcut);
  ASSERT_TRUE(pressed) << pressed.error();
  // A stop converts the recording off the loop thread and then reports it.
  if (was_recording && !state_->is_recording.load()) {
    ASSERT_TRUE(wait_until([&] { return events("recording-finished").size() > finished; }));
  }
}
void PipelineTest::press_dictation() { press(kiln::make_shortcut(kiln::modifier::Alt, kiln::KeyCode::KeyQ)); }
void PipelineTest::press_translation() { press(kiln::make_shortcut(kiln::modifier::Alt, kiln::KeyCode::KeyW)); }

std::vector<std::string> PipelineTest::event_names() const {
  std::vector<std::string> names;
  for (const auto& c : backend().callbacks("main")) {
    if (c.payload.is_object() && c.payload.contains("event")) names.push_back(c.payload["event"].get<std::string>());
  }
  return names;
}

std::vector<kiln::Json> PipelineTest::events(const std::string& name) const {
  std::vector<kiln::Json> out;
  // Returns the "payload" member when present, else the whole recorded object.
  for (const auto& e : backend().events("main", name)) out.push_back(e.contains("payload") ? e["payload"] : e);
  return out;
}

bool PipelineTest::wait_for_event(const std::string& name, size_t count) const {
  return wait_until([&] { return events(name).size() >= count; });
}

// After this, event_names() and events() only see what follows.
void PipelineTest::clear_events() { backend().clear_callbacks("main"); }

bool PipelineTest::wait_for_samples(size_t count) const {
  return wait_until([&] { return state_->samples->get().size() >= count; });
}

std::optional<std::string> PipelineTest::tray_title() const {
  auto tray = backend().tray("main");
  return tray ? tray->title : std::nullopt;
}

bool PipelineTest::wait_for_idle_tray() const {
  // Needs the title to be exactly empty; no tray at all (nullopt) does not count as idle.
  return wait_until([&] { return tray_title() == std::optional<std::string>(""); });
}

bool PipelineTest::indicator_visible() const {
  auto w = backend().window("recording-indicator");
  // A missing indicator window counts as not visible.
  return w && w->visible;
}

std::vector<std::string> PipelineTest::typed() const {
  std::vector<std::string> out;
  for (const auto& batch : backend().keyboard_batches()) out.push_back(typed_text(batch));
  return out;
}

std::string PipelineTest::take_stderr() {
  std::fflush(stderr);
  const std::string all = read_file(root_ / "stderr.log");
  // Returns only bytes added since the last call; min() guards against an offset past a shorter
  // log.
  std::string text = all.substr(std::min(stderr_taken_, all.size()));
  stderr_taken_ = all.size();
  return text;
}

}  // namespace talvik::testing
