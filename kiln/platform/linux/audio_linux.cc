// Audio capture with PulseAudio (libpulse; PipeWire's PulseAudio server
// works too).
//
// Implements: input_devices (sources that are not monitors, named by their
// descriptions), default_input_device (the server's default source, else the
// first one), the device queries, and capture as 32-bit float at the
// configuration asked for (the server converts). Each stream runs its own
// PulseAudio main loop on a capture thread; the data and error callbacks run
// there, and destroying the stream wakes that loop and joins the thread.
// A stream is not moved to another source when its own goes away: that ends
// it with an error.
// The server is never spawned on our behalf.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <span>

#include "linux_backend.h"

#include <pulse/pulseaudio.h>

namespace kiln::platform::linux_backend {

namespace {

using namespace std::chrono_literals;
// One limit for every wait in this file: reaching the server, each query, and a capture stream
// becoming ready.
constexpr auto kConnectLimit = 5s;

// libpulse is opened on the first use instead of linked: a process that
// never records does not carry it, nor the codec libraries it brings.
#define KILN_PULSE_CALLS(X) \
  X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) \
  X(pa_context_get_server_info) X(pa_context_get_source_info_list) X(pa_context_get_state) \
  X(pa_context_new) X(pa_context_unref) X(pa_mainloop_dispatch) \
  X(pa_mainloop_free) X(pa_mainloop_get_api) X(pa_mainloop_iterate) \
  X(pa_mainloop_new) X(pa_mainloop_poll) X(pa_mainloop_prepare) \
  X(pa_mainloop_wakeup) X(pa_operation_cancel) X(pa_operation_get_state) \
  X(pa_operation_unref) X(pa_stream_connect_record) X(pa_stream_disconnect) \
  X(pa_stream_drop) X(pa_stream_get_context) X(pa_stream_get_state) \
  X(pa_stream_new) X(pa_stream_peek) X(pa_stream_readable_size) \
  X(pa_stream_set_read_callback) X(pa_stream_set_state_callback) X(pa_stream_unref) \
  X(pa_strerror) X(pa_usec_to_bytes)

// Holds one function pointer per name in KILN_PULSE_CALLS, each typed by decltype of the header's
// own declaration, so a call through it is checked like a direct call.
struct PulseCalls {
#define KILN_PULSE_FIELD(name) decltype(&::name) name = nullptr;
  KILN_PULSE_CALLS(KILN_PULSE_FIELD)
#undef KILN_PULSE_FIELD
};

// The lambda runs once, on the first call, through the function-local static. A failure is kept as
// well, so a missing library is not searched for again. The handle is never closed, so the loaded
// pointers stay usable for the rest of the process.
const Result<PulseCalls>& pulse_calls() {
  static const Result<PulseCalls> calls = []() -> Result<PulseCalls> {
    void* lib = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return fail(std::string("cannot load PulseAudio: ") + dlerror());
    PulseCalls c;
#define KILN_PULSE_LOAD(name)                                       \
  c.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  if (c.name == nullptr) return fail("cannot load PulseAudio: it has no " #name);
    // Expands to a load and a check per listed name. The first symbol that is missing ends loading
    // with an error naming it.
    KILN_PULSE_CALLS(KILN_PULSE_LOAD)
#undef KILN_PULSE_LOAD
    return c;
  }();
  return calls;
}

// Only after connect() has succeeded, which loads the library.
const PulseCalls& pa() { return *pulse_calls(); }

// The defaults of one channel at 48000 Hz stand only until the source list callback fills in the
// server's values.
struct SourceInfo {
  std::string name;         // the server's name, used to open it
  std::string description;  // what the user sees
  uint16_t channels = 1;
  uint32_t rate = 48000;
  bool monitor = false;
};

// A context connected on a main loop that the calling thread drives.
struct Connection {
  // Owned by this object and freed by the destructor. After a failed connect, whatever part was
  // created is still released there.
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  // The context is released before the loop, because it was created on that loop's API.
  ~Connection() {
    if (context != nullptr) {
      pa().pa_context_disconnect(context);
      pa().pa_context_unref(context);
    }
    if (loop != nullptr) pa().pa_mainloop_free(loop);
  }

  // Prepare, poll and dispatch make one loop iteration that waits at most timeout_ms. Prepare
  // takes microseconds, so 50 becomes 50000. Callers get control back between iterations to check
  // their deadlines.
  void iterate(int timeout_ms) {
    pa().pa_mainloop_prepare(loop, timeout_ms * 1000);
    pa().pa_mainloop_poll(loop);
    pa().pa_mainloop_dispatch(loop);
  }

  std::string error_text() const { return pa().pa_strerror(pa().pa_context_errno(context)); }
};

Status connect(Connection& c) {
  if (!pulse_calls()) return fail(pulse_calls().error());
  c.loop = pa().pa_mainloop_new();
  if (c.loop == nullptr) return fail("cannot reach PulseAudio: no main loop");
  c.context = pa().pa_context_new(pa().pa_mainloop_get_api(c.loop), "kiln");
  if (c.context == nullptr) return fail("cannot reach PulseAudio: no context");
  // PA_CONTEXT_NOAUTOSPAWN: if no server is running, this fails instead of starting one.
  if (pa().pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail("cannot reach PulseAudio: " + c.error_text());
  }
  auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  // Ends on READY, on a failed or terminated state, or after the deadline. Each pass waits up to
  // 50 ms, so the deadline can be overshot by about one pass.
  for (;;) {
    pa_context_state_t s = pa().pa_context_get_state(c.context);
    if (s == PA_CONTEXT_READY) return ok();
    if (!PA_CONTEXT_IS_GOOD(s)) return fail("cannot reach PulseAudio: " + c.error_text());
    if (std::chrono::steady_clock::now() > deadline) return fail("cannot reach PulseAudio: timed out");
    c.iterate(50);
  }
}

// A null operation means the request could not even be sent. The operation is released on both
// paths. It is cancelled on timeout, so that its callback is not run later with data that no
// longer exists.
Status wait_for(Connection& c, pa_operation* op) {
  if (op == nullptr) return fail("PulseAudio query failed: " + c.error_text());
  auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  while (pa().pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (std::chrono::steady_clock::now() > deadline) {
      pa().pa_operation_cancel(op);
      pa().pa_operation_unref(op);
      return fail("PulseAudio query timed out");
    }
    c.iterate(50);
  }
  pa().pa_operation_unref(op);
  return ok();
}

struct Listing {
  std::vector<SourceInfo> sources;  // monitors left out
  std::string default_name;
};

// Two queries run in turn on a short-lived connection: first the server info for the default
// source's name, then the source list. Both callbacks write into listing through their data
// pointer, and they run only inside iterate on this thread.
Result<Listing> list_sources() {
  Connection c;
  if (auto st = connect(c); !st) return fail(st.error());
  Listing listing;
  auto on_server = [](pa_context*, const pa_server_info* info, void* data) {
    if (info != nullptr && info->default_source_name != nullptr) {
      static_cast<Listing*>(data)->default_name = info->default_source_name;
    }
  };
  if (auto st = wait_for(c, pa().pa_context_get_server_info(c.context, on_server, &listing)); !st) {
    return fail(st.error());
  }
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    // The list callback is called once per source, then once more with eol set and no info to mark
    // the end.
    if (eol != 0 || info == nullptr) return;
    SourceInfo s;
    s.name = info->name != nullptr ? info->name : "";
    // An empty or missing description falls back to the server name, so a device is never shown
    // without a name.
    s.description = info->description != nullptr && *info->description != '\0' ? info->description : s.name;
    s.channels = info->sample_spec.channels;
    s.rate = info->sample_spec.rate;
    // Only monitor sources carry a sink index here. They are left out of the listing.
    s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    if (!s.monitor) static_cast<Listing*>(data)->sources.push_back(std::move(s));
  };
  if (auto st = wait_for(c, pa().pa_context_get_source_info_list(c.context, on_source, &listing)); !st) {
    return fail(st.error());
  }
  return listing;
}

class PulseStream final : public InputStreamImpl {
 public:
  PulseStream(SourceInfo source, uint16_t channels, uint32_t rate, AudioDataCallback on_data,
              AudioErrorCallback on_error)
      : source_(std::move(source)), channels_(channels), rate_(rate),
        on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // stop_ is set and the loop woken under mutex_. capture clears loop_ under the same mutex before
  // its Connection frees the loop, so the wakeup never reaches a freed loop.
  ~PulseStream() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      if (loop_ != nullptr) pa().pa_mainloop_wakeup(loop_);
    }
    if (thread_.joinable()) thread_.join();
  }

  // Blocks until the capture thread records an outcome in started_. A second call fails, even
  // after the first start failed.
  Status start() override {
    std::unique_lock lock(mutex_);
    if (thread_.joinable()) return fail("the stream is already started");
    thread_ = std::thread([this] { capture(); });
    // Bounded: the capture thread gives up on its own after kConnectLimit.
    cv_.wait(lock, [this] { return started_.has_value(); });
    return *started_;
  }

 private:
  // The first outcome wins. A later report only wakes the waiters again.
  void report_start(Status s) {
    std::lock_guard lock(mutex_);
    if (!started_) started_ = std::move(s);
    cv_.notify_all();
  }

  void capture();
  static void on_read(pa_stream* stream, size_t, void* data);
  static void on_state(pa_stream* stream, void* data);

  SourceInfo source_;
  uint16_t channels_;
  uint32_t rate_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;

  std::mutex mutex_;
  std::condition_variable cv_;
  // Empty until start's outcome is known. Once it is set, failures go to on_error_ instead of
  // being returned from start.
  std::optional<Status> started_;
  bool stop_ = false;
  // Set by on_state when the stream fails. It ends the capture loop on its next pass.
  bool failed_ = false;
  pa_mainloop* loop_ = nullptr;
  std::thread thread_;
};

// Runs on the capture thread, inside pa_mainloop_iterate, and empties everything readable. Only
// whole frames are handed on: with stereo, frame is 8 bytes, so n = 1924 gives 240 frames (480
// floats) and the last 4 bytes are skipped. The span is valid only until pa_stream_drop.
void PulseStream::on_read(pa_stream* stream, size_t, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  size_t frame = sizeof(float) * self->channels_;
  while (pa().pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    size_t n = 0;
    // A peek error or an empty peek ends this round. Any remaining data waits for the next read
    // callback.
    if (pa().pa_stream_peek(stream, &bytes, &n) < 0) return;
    if (n == 0) return;
    if (bytes != nullptr && self->on_data_) {
      size_t frames = n / frame;
      self->on_data_(std::span<const float>(static_cast<const float*>(bytes), frames * self->channels_));
    }
    pa().pa_stream_drop(stream);  // holes (bytes == nullptr) are dropped too
  }
}

// READY resolves start with success. FAILED resolves start with the error if start is still
// waiting, otherwise it goes to on_error_. on_error_ is called without mutex_ held.
void PulseStream::on_state(pa_stream* stream, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  pa_stream_state_t s = pa().pa_stream_get_state(stream);
  if (s == PA_STREAM_READY) {
    self->report_start(ok());
  } else if (s == PA_STREAM_FAILED) {
    std::string text = std::string("PulseAudio stream failed: ") +
                       pa().pa_strerror(pa().pa_context_errno(pa().pa_stream_get_context(stream)));
    bool was_started = false;
    {
      std::lock_guard lock(self->mutex_);
      was_started = self->started_.has_value();
      self->failed_ = true;
    }
    if (was_started) {
      if (self->on_error_) self->on_error_(text);
    } else {
      self->report_start(fail(text));
    }
  }
}

// Body of the capture thread. Every exit before the stream is ready reports to report_start, so
// start() always returns.
void PulseStream::capture() {
  Connection c;
  if (auto st = connect(c); !st) {
    report_start(fail(st.error()));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Published so the destructor can wake this loop.
    loop_ = c.loop;
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, static_cast<uint8_t>(channels_)};
  pa_stream* stream = pa().pa_stream_new(c.context, "capture", &spec, nullptr);
  if (stream == nullptr) {
    report_start(fail("cannot create a PulseAudio stream: " + c.error_text()));
  } else {
    pa().pa_stream_set_read_callback(stream, on_read, this);
    pa().pa_stream_set_state_callback(stream, on_state, this);
    pa_buffer_attr attr{};
    // A maxlength of -1 leaves the buffer limit to the server. The fragment is 20 ms: at 48000 Hz
    // stereo float, that is 960 frames × 8 = 7680 bytes. With ADJUST_LATENCY, the server aims to
    // deliver data in chunks of about that size.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa().pa_usec_to_bytes(20 * 1000, &spec));  // 20 ms
    // Not moved elsewhere when the source goes away: the user chose this
    // microphone, so its loss is reported instead of recording another one.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa().pa_stream_connect_record(stream, source_.name.c_str(), &attr, flags) < 0) {
      report_start(fail("cannot record from " + source_.description + ": " + c.error_text()));
    } else {
      auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (stop_ || failed_) break;
          // started_ is set directly because mutex_ is already held. Going through report_start
          // here would lock mutex_ a second time. Once start has an outcome, the deadline no
          // longer applies.
          if (!started_ && std::chrono::steady_clock::now() > deadline) {
            started_ = fail("cannot record from " + source_.description + ": timed out");
            cv_.notify_all();
            break;
          }
        }
        // A context that is no longer READY means the server went away. This is treated like a
        // stream failure.
        if (pa().pa_context_get_state(c.context) != PA_CONTEXT_READY) {
          std::string text = "PulseAudio connection lost: " + c.error_text();
          bool was_started = false;
          {
            std::lock_guard lock(mutex_);
            was_started = started_.has_value();
          }
          if (was_started) {
            if (on_error_) on_error_(text);
          } else {
            report_start(fail(text));
          }
          break;
        }
        // Blocks until at least one event arrives. on_read and on_state run inside this call.
        pa().pa_mainloop_iterate(c.loop, 1, nullptr);  // woken by data or by the destructor
      }
      pa().pa_stream_disconnect(stream);
    }
    pa().pa_stream_unref(stream);
  }
  // Cleared while mutex_ is held. The lock is released before c's destructor frees the loop.
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

class PulseDevice final : public AudioDeviceImpl {
 public:
  explicit PulseDevice(SourceInfo source) : source_(std::move(source)) {}

  Result<std::string> name() const override { return source_.description; }

  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override {
    // The server resamples and remixes for us: any usual rate, mono or the source's own layout.
    std::vector<SupportedConfigRange> ranges;
    ranges.push_back({1, 8000, 192000, SampleFormat::F32});
    // Mono is always offered. The source's own layout is added only when it has more than one
    // channel, so mono is not listed twice.
    if (source_.channels > 1) ranges.push_back({source_.channels, 8000, 192000, SampleFormat::F32});
    return ranges;
  }

  Result<CaptureConfig> default_capture_config() const override {
    return CaptureConfig{source_.channels, source_.rate, SampleFormat::F32};
  }

  Result<std::unique_ptr<InputStreamImpl>> open(uint16_t channels, uint32_t sample_rate,
                                                AudioDataCallback on_data,
                                                AudioErrorCallback on_error) override {
    // Rejects counts and rates that the sample spec cannot hold, before a thread is started.
    if (channels == 0 || channels > PA_CHANNELS_MAX) return fail("unsupported channel count " + std::to_string(channels));
    if (sample_rate == 0 || sample_rate > PA_RATE_MAX) return fail("unsupported sample rate " + std::to_string(sample_rate));
    return std::unique_ptr<InputStreamImpl>(
        new PulseStream(source_, channels, sample_rate, std::move(on_data), std::move(on_error)));
  }

 private:
  SourceInfo source_;
};

AudioDevice make_device(SourceInfo s) { return AudioDevice(std::make_shared<PulseDevice>(std::move(s))); }

}  // namespace

// A listing that failed and an empty one both give no device, and the error is dropped. The
// server's default source is chosen if it is listed, otherwise the first source.
std::optional<AudioDevice> LinuxBackend::default_input_device() {
  auto listing = list_sources();
  if (!listing || listing->sources.empty()) return std::nullopt;
  for (auto& s : listing->sources) {
    if (s.name == listing->default_name) return make_device(s);
  }
  return make_device(listing->sources.front());
}

// Unlike default_input_device, a failed listing is returned as an error. An empty one gives an
// empty list.
Result<std::vector<AudioDevice>> LinuxBackend::input_devices() {
  auto listing = list_sources();
  if (!listing) return fail(listing.error());
  std::vector<AudioDevice> devices;
  for (auto& s : listing->sources) devices.push_back(make_device(s));
  return devices;
}

}  // namespace kiln::platform::linux_backend
