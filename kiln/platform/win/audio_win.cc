// Audio capture with WASAPI in shared mode, event driven.
//
// Implements: input_devices (active capture endpoints with their friendly
// names, in the system's order), default_input_device (the console default),
// the device queries (the mix format as the default configuration; any usual
// rate as 32-bit float, which the audio engine converts to), and capture on a
// thread of its own: the data and error callbacks run there, and destroying
// the stream stops it and joins the thread. A lost device
// (AUDCLNT_E_DEVICE_INVALIDATED) ends the capture with an error; the stream
// is not moved to another device.
// Devices are kept by their endpoint id and opened again on each thread, so
// no COM object crosses apartments.

#include <initguid.h>  // defines the property keys below in this file

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <wrl/client.h>

#include <atomic>
#include <condition_variable>
#include <span>
#include <thread>

#include "kiln/audio.h"
#include "text_win.h"
#include "win_backend.h"

namespace kiln::platform::win {

namespace {

using Microsoft::WRL::ComPtr;

// 100 ms in 100-ns units: room for a capture thread that runs late. The
// events still come once per device period.
constexpr REFERENCE_TIME kBufferDuration = 1000000;
constexpr DWORD kWaitLimitMs = 2000;                // no event this long: ask the device how it is
constexpr std::chrono::seconds kStartLimit{10};

// The sub-formats of WAVEFORMATEXTENSIBLE (ksmedia.h's values, without its link-time symbols).
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// COM for the calling thread, whatever the thread had before.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // RPC_E_CHANGED_MODE: the thread has COM in the other model, which serves as well.
  Status status() const {
    if (SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE) return ok();
    return fail("cannot start COM: " + hresult_text(hr_));
  }

 private:
  HRESULT hr_;
};

std::string audio_error(const char* what, HRESULT hr) {
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
    return std::string(what) + ": the audio device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED)";
  }
  if (hr == AUDCLNT_E_SERVICE_NOT_RUNNING) return std::string(what) + ": the Windows audio service is not running";
  if (hr == E_ACCESSDENIED) {
    // The privacy settings' microphone switches refuse the stream.
    return std::string(what) + ": " + std::string(kMicrophoneAccessOff) +
           " in Windows' privacy settings; turn on \"Microphone access\" and \"Let desktop apps access your "
           "microphone\" under Settings > Privacy & security > Microphone (E_ACCESSDENIED)";
  }
  return std::string(what) + ": " + hresult_text(hr);
}

Result<ComPtr<IMMDeviceEnumerator>> enumerator() {
  ComPtr<IMMDeviceEnumerator> e;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&e));
  if (FAILED(hr)) return fail(audio_error("cannot list audio devices", hr));
  return e;
}

Result<ComPtr<IMMDevice>> device_by_id(const std::wstring& id) {
  auto e = enumerator();
  if (!e) return fail(e.error());
  ComPtr<IMMDevice> device;
  HRESULT hr = (*e)->GetDevice(id.c_str(), &device);
  if (FAILED(hr)) return fail(audio_error("cannot open the audio device", hr));
  return device;
}

std::wstring device_id(IMMDevice* device) {
  LPWSTR id = nullptr;
  std::wstring out;
  if (SUCCEEDED(device->GetId(&id)) && id != nullptr) out = id;
  if (id != nullptr) CoTaskMemFree(id);
  return out;
}

std::string friendly_name(IMMDevice* device) {
  ComPtr<IPropertyStore> props;
  if (FAILED(device->OpenPropertyStore(STGM_READ, &props))) return {};
  PROPVARIANT value;
  PropVariantInit(&value);
  std::string name;
  if (SUCCEEDED(props->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal != nullptr) {
    name = to_utf8(value.pwszVal);
  }
  PropVariantClear(&value);
  return name;
}

struct MixFormat {
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::optional<SampleFormat> format;  // none: a layout the framework has no name for
};

Result<MixFormat> mix_format(const std::wstring& id) {
  ComScope com;
  if (auto st = com.status(); !st) return fail(st.error());
  auto device = device_by_id(id);
  if (!device) return fail(device.error());
  ComPtr<IAudioClient> client;
  HRESULT hr = (*device)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client);
  if (FAILED(hr)) return fail(audio_error("cannot open the audio device", hr));
  WAVEFORMATEX* wf = nullptr;
  hr = client->GetMixFormat(&wf);
  if (FAILED(hr) || wf == nullptr) return fail(audio_error("cannot read the device's format", hr));
  MixFormat m;
  m.channels = wf->nChannels;
  m.rate = wf->nSamplesPerSec;
  bool is_float = wf->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  bool is_pcm = wf->wFormatTag == WAVE_FORMAT_PCM;
  if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE && wf->cbSize >= 22) {
    auto* ext = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(wf);
    is_float = IsEqualGUID(ext->SubFormat, kSubtypeFloat);
    is_pcm = IsEqualGUID(ext->SubFormat, kSubtypePcm);
  }
  const WORD container = wf->wBitsPerSample;
  if (is_float && container == 32) m.format = SampleFormat::F32;
  if (is_float && container == 64) m.format = SampleFormat::F64;
  if (is_pcm && container == 8) m.format = SampleFormat::U8;
  if (is_pcm && container == 16) m.format = SampleFormat::I16;
  if (is_pcm && container == 32) m.format = SampleFormat::I32;  // 24 valid bits in 32 as well
  CoTaskMemFree(wf);
  return m;
}

class WasapiStream final : public InputStreamImpl {
 public:
  WasapiStream(std::wstring id, std::string name, uint16_t channels, uint32_t rate, AudioDataCallback on_data,
               AudioErrorCallback on_error)
      : id_(std::move(id)), name_(std::move(name)), channels_(channels), rate_(rate),
        on_data_(std::move(on_data)), on_error_(std::move(on_error)),
        stop_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WasapiStream() override {
    if (stop_event_ != nullptr) SetEvent(stop_event_);
    if (thread_.joinable()) thread_.join();
    if (stop_event_ != nullptr) CloseHandle(stop_event_);
  }

  Status start() override {
    if (stop_event_ == nullptr) return fail("cannot record from " + name_ + ": no event for the capture thread");
    std::unique_lock lock(mutex_);
    if (thread_.joinable()) return fail("the stream is already started");
    thread_ = std::thread([this] { capture(); });
    // Bounded: the capture thread reports within kStartLimit or is told to give up.
    if (!cv_.wait_for(lock, kStartLimit, [this] { return started_.has_value(); })) {
      started_ = fail("cannot record from " + name_ + ": the device did not start in time");
      SetEvent(stop_event_);
    }
    return *started_;
  }

 private:
  // Answers whether the start was still open (false: it was decided already).
  bool report_start(Status s) {
    std::lock_guard lock(mutex_);
    if (started_) return false;
    started_ = std::move(s);
    cv_.notify_all();
    return true;
  }
  void report(const std::string& error) {
    // An error before the start was answered goes to start() instead.
    if (!report_start(fail(error)) && on_error_) on_error_(error);
  }
  bool started_ok() {
    std::lock_guard lock(mutex_);
    return started_.has_value() && started_->has_value();
  }

  void capture();
  // Hands every waiting packet to on_data_; fails with the device's error.
  HRESULT drain(IAudioCaptureClient* capture_client);

  std::wstring id_;
  std::string name_;
  uint16_t channels_;
  uint32_t rate_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  HANDLE stop_event_;
  std::vector<float> silence_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Status> started_;
  std::thread thread_;
};

HRESULT WasapiStream::drain(IAudioCaptureClient* capture_client) {
  for (;;) {
    UINT32 packet = 0;
    HRESULT hr = capture_client->GetNextPacketSize(&packet);
    if (FAILED(hr)) return hr;
    if (packet == 0) return S_OK;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    hr = capture_client->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
    if (frames > 0 && on_data_) {
      const size_t n = static_cast<size_t>(frames) * channels_;
      if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
        silence_.assign(n, 0.0f);
        on_data_(std::span<const float>(silence_.data(), n));
      } else {
        on_data_(std::span<const float>(reinterpret_cast<const float*>(data), n));
      }
    }
    hr = capture_client->ReleaseBuffer(frames);
    if (FAILED(hr)) return hr;
  }
}

void WasapiStream::capture() {
  ComScope com;
  if (auto st = com.status(); !st) {
    report_start(fail(st.error()));
    return;
  }
  const std::string context = "cannot record from " + name_;
  auto device = device_by_id(id_);
  if (!device) {
    report_start(fail(context + ": " + device.error()));
    return;
  }
  ComPtr<IAudioClient> client;
  HRESULT hr = (*device)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client);
  if (FAILED(hr)) {
    report_start(fail(audio_error(context.c_str(), hr)));
    return;
  }
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = channels_;
  format.Format.nSamplesPerSec = rate_;
  format.Format.wBitsPerSample = 32;
  format.Format.nBlockAlign = static_cast<WORD>(channels_ * sizeof(float));
  format.Format.nAvgBytesPerSec = rate_ * format.Format.nBlockAlign;
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = channels_ == 1 ? SPEAKER_FRONT_CENTER
                         : channels_ == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                          : 0;
  format.SubFormat = kSubtypeFloat;
  // The audio engine converts the device's own format to ours.
  const DWORD convert = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | convert, kBufferDuration, 0,
                          &format.Format, nullptr);
  if (hr == E_INVALIDARG) {
    // Systems that know no conversion flags take the format as it is, or refuse it.
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration, 0,
                            &format.Format, nullptr);
  }
  if (FAILED(hr)) {
    report_start(fail(audio_error(context.c_str(), hr)));
    return;
  }
  HANDLE data_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (data_event == nullptr) {
    report_start(fail(context + ": " + error_text(GetLastError())));
    return;
  }
  ComPtr<IAudioCaptureClient> capture_client;
  hr = client->SetEventHandle(data_event);
  if (SUCCEEDED(hr)) hr = client->GetService(IID_PPV_ARGS(&capture_client));
  if (SUCCEEDED(hr)) hr = client->Start();
  if (FAILED(hr)) {
    CloseHandle(data_event);
    report_start(fail(audio_error(context.c_str(), hr)));
    return;
  }
  // start() may have given up already; then stop_event_ is set and we leave below.
  report_start(ok());

  HANDLE waits[2] = {stop_event_, data_event};
  for (;;) {
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, kWaitLimitMs);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_OBJECT_0 + 1) {
      hr = drain(capture_client.Get());
    } else if (w == WAIT_TIMEOUT) {
      // A lost device may stop signalling; asking it shows the loss.
      UINT32 padding = 0;
      hr = client->GetCurrentPadding(&padding);
    } else {
      hr = HRESULT_FROM_WIN32(GetLastError());
    }
    if (FAILED(hr)) {
      if (started_ok()) report(audio_error("the capture stream failed", hr));
      break;
    }
  }
  client->Stop();
  CloseHandle(data_event);
}

class WasapiDevice final : public AudioDeviceImpl {
 public:
  WasapiDevice(std::wstring id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}

  Result<std::string> name() const override {
    if (name_.empty()) return fail("the audio device has no name");
    return name_;
  }

  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override {
    auto mix = mix_format(id_);
    if (!mix) return fail(mix.error());
    // Shared mode with conversion: mono or the device's layout, any usual rate, as float.
    std::vector<SupportedConfigRange> ranges;
    ranges.push_back({1, 8000, 192000, SampleFormat::F32});
    if (mix->channels > 1) ranges.push_back({mix->channels, 8000, 192000, SampleFormat::F32});
    return ranges;
  }

  Result<CaptureConfig> default_capture_config() const override {
    auto mix = mix_format(id_);
    if (!mix) return fail(mix.error());
    if (!mix->format) return fail("the device's mix format has a sample layout this program does not know");
    return CaptureConfig{mix->channels, mix->rate, *mix->format};
  }

  Result<std::unique_ptr<InputStreamImpl>> open(uint16_t channels, uint32_t sample_rate, AudioDataCallback on_data,
                                                AudioErrorCallback on_error) override {
    if (channels == 0 || channels > 8) return fail("unsupported channel count " + std::to_string(channels));
    if (sample_rate < 8000 || sample_rate > 192000) {
      return fail("unsupported sample rate " + std::to_string(sample_rate));
    }
    return std::unique_ptr<InputStreamImpl>(
        new WasapiStream(id_, name_, channels, sample_rate, std::move(on_data), std::move(on_error)));
  }

 private:
  std::wstring id_;
  std::string name_;
};

struct Endpoint {
  std::wstring id;
  std::string name;
};

Result<std::vector<Endpoint>> capture_endpoints() {
  ComScope com;
  if (auto st = com.status(); !st) return fail(st.error());
  auto e = enumerator();
  if (!e) return fail(e.error());
  ComPtr<IMMDeviceCollection> collection;
  HRESULT hr = (*e)->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &collection);
  if (FAILED(hr)) return fail(audio_error("cannot list audio devices", hr));
  UINT count = 0;
  collection->GetCount(&count);
  std::vector<Endpoint> out;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(collection->Item(i, &device))) continue;
    Endpoint ep{device_id(device.Get()), friendly_name(device.Get())};
    if (!ep.id.empty()) out.push_back(std::move(ep));
  }
  return out;
}

}  // namespace

std::optional<AudioDevice> WinBackend::default_input_device() {
  ComScope com;
  if (!com.status()) return std::nullopt;
  auto e = enumerator();
  if (!e) return std::nullopt;
  ComPtr<IMMDevice> device;
  // E_NOTFOUND when there is no capture device at all.
  if (FAILED((*e)->GetDefaultAudioEndpoint(eCapture, eConsole, &device))) return std::nullopt;
  std::wstring id = device_id(device.Get());
  if (id.empty()) return std::nullopt;
  return AudioDevice(std::make_shared<WasapiDevice>(id, friendly_name(device.Get())));
}

Result<std::vector<AudioDevice>> WinBackend::input_devices() {
  auto endpoints = capture_endpoints();
  if (!endpoints) return fail(endpoints.error());
  std::vector<AudioDevice> devices;
  for (auto& ep : *endpoints) devices.emplace_back(std::make_shared<WasapiDevice>(ep.id, ep.name));
  return devices;
}

}  // namespace kiln::platform::win
