// Starting a downloaded and verified installer; one file per system.
#pragma once

#include <filesystem>

#include "kiln/result.h"

namespace kiln {

// Starts the installer detached from this process, so it outlives it, and
// without questions to the user; the installer brings the program back.
Status start_installer_detached(const std::filesystem::path& installer);

}  // namespace kiln
