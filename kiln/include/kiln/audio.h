// The audio capture layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/app.h"

namespace kiln {

namespace platform { class AudioDeviceImpl; class InputStreamImpl; }

enum class SampleFormat { I8, I16, I32, U8, U16, U32, F32, F64 };

struct SupportedConfigRange {
  uint16_t channels = 1;
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};
struct CaptureConfig {
  uint16_t channels = 1;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

class AudioDevice {
 public:
  explicit AudioDevice(std::shared_ptr<platform::AudioDeviceImpl> impl) : impl_(std::move(impl)) {}
  platform::AudioDeviceImpl& impl() const { return *impl_; }

 private:
  std::shared_ptr<platform::AudioDeviceImpl> impl_;
};

// Interleaved frames of all channels.
using AudioDataCallback = std::function<void(std::span<const float> interleaved)>;
using AudioErrorCallback = std::function<void(const std::string& error)>;

// Releasing the stream (destroying it) ends capture and returns only after the
// capture thread has ended: no callback runs afterwards.
class InputStream {
 public:
  explicit InputStream(std::unique_ptr<platform::InputStreamImpl> impl);
  ~InputStream();
  InputStream(InputStream&&) noexcept;
  platform::InputStreamImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<platform::InputStreamImpl> impl_;
};

// Part of the layer's error text when the system's privacy settings keep
// programs from the microphone: the one failure the user can mend at once.
inline constexpr std::string_view kMicrophoneAccessOff = "access to the microphone is turned off";

std::optional<AudioDevice> default_input_device(const AppHandle& app);
Result<std::vector<AudioDevice>> input_devices(const AppHandle& app);
Result<std::string> device_name(const AudioDevice& device);
Result<std::vector<SupportedConfigRange>> supported_input_configs(const AudioDevice& device);
Result<CaptureConfig> default_capture_config(const AudioDevice& device);
// The callbacks run on the layer's capture thread.
Result<std::unique_ptr<InputStream>> open_input_stream(const AudioDevice& device, uint16_t channels,
                                                       uint32_t sample_rate, AudioDataCallback on_data,
                                                       AudioErrorCallback on_error);
Status start_stream(InputStream& stream);

}  // namespace kiln
