// The speech model: where it lives, whether it is there, and its download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kiln/app.h"

namespace talvik {

// The built-in address of the model object on the cloud's public storage.
std::string model_download_url();

kiln::Result<std::filesystem::path> model_path(const kiln::AppHandle& app);
// Command bodies; each runs inside a task and answers the call itself.
void check_model_status(const kiln::AppHandle& app, kiln::CommandCall call);
void download_model(const kiln::AppHandle& app, kiln::CommandCall call);
// The most a model download takes, twice the size of the model it fetches: an
// endless body must not fill the disk.
inline constexpr uint64_t kModelMaxBytes = uint64_t{3} << 30;

// download_model from another address (tests serve the model locally), with
// another bound. A call while a download to the same place runs joins it and
// gets its answer.
void download_model_from(const kiln::AppHandle& app, kiln::CommandCall call, const std::string& url,
                         uint64_t max_bytes = kModelMaxBytes);

}  // namespace talvik
