// The speech model: where it lives, whether it is there, and its download.
#pragma once

#include <filesystem>

#include "kiln/app.h"

namespace talvik {

kiln::Result<std::filesystem::path> model_path(const kiln::AppHandle& app);
// Command bodies; each runs inside a task and answers the call itself.
void check_model_status(const kiln::AppHandle& app, kiln::CommandCall call);
void download_model(const kiln::AppHandle& app, kiln::CommandCall call);

}  // namespace talvik
