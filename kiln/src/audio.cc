// The audio capture layer: thin forwarding to the backend's devices.
#include "kiln/audio.h"

#include "app_core.h"
#include "kiln/platform/backend.h"

namespace kiln {

// Takes ownership of the backend stream, and every call on the stream goes through impl_.
InputStream::InputStream(std::unique_ptr<platform::InputStreamImpl> impl) : impl_(std::move(impl)) {}
InputStream::~InputStream() = default;  // the impl joins its capture thread
InputStream::InputStream(InputStream&&) noexcept = default;

// An invalid handle yields no device rather than an error, unlike input_devices below. Callers
// cannot tell it apart from a machine with no default input.
std::optional<AudioDevice> default_input_device(const AppHandle& app) {
  if (!app.valid()) return std::nullopt;
  return app.core().backend->default_input_device();
}

Result<std::vector<AudioDevice>> input_devices(const AppHandle& app) {
  if (!app.valid()) return fail("invalid application handle");
  return app.core().backend->input_devices();
}

Result<std::string> device_name(const AudioDevice& device) { return device.impl().name(); }

Result<std::vector<SupportedConfigRange>> supported_input_configs(const AudioDevice& device) {
  return device.impl().supported_input_configs();
}

Result<CaptureConfig> default_capture_config(const AudioDevice& device) {
  return device.impl().default_capture_config();
}

// Two failures are kept apart. The backend's own error is passed on unchanged, while a successful
// open that still hands back a null impl becomes its own error, so a returned InputStream always
// wraps a stream.
Result<std::unique_ptr<InputStream>> open_input_stream(const AudioDevice& device, uint16_t channels,
                                                       uint32_t sample_rate, AudioDataCallback on_data,
                                                       AudioErrorCallback on_error) {
  auto impl = device.impl().open(channels, sample_rate, std::move(on_data), std::move(on_error));
  if (!impl) return fail(impl.error());
  if (!*impl) return fail("the audio layer gave no stream");
  return std::make_unique<InputStream>(std::move(*impl));
}

Status start_stream(InputStream& stream) { return stream.impl().start(); }

}  // namespace kiln
