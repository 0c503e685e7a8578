// Recording start and stop, driven by the shortcuts.
#pragma once

#include "kiln/app.h"

namespace talvik {

// Called on the loop thread for every press of either shortcut.
void toggle_recording(const kiln::AppHandle& app, bool translate);

}  // namespace talvik
