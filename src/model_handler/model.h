// The speech model: where it lives, whether it is there, and its download.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kiln/app.h"
#include "kiln/http.h"

namespace talvik {

// The built-in address of the model object on the cloud's public storage.
std::string model_download_url();

// The model takes as long as the line needs (574 MB at 90 KB/s is near two
// hours); a download fails when connecting or the answer's headers take too
// long, or when no byte of the body has arrived for a minute.
inline constexpr kiln::HttpStreamLimits kModelDownloadLimits{
    std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(60)};
// The limits in force: kModelDownloadLimits unless a test shortened them.
kiln::HttpStreamLimits model_download_limits();
void set_model_download_limits(const kiln::HttpStreamLimits& limits);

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
