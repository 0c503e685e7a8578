// What the stand-ins saw, for the tests that drive the shortcut handler and
// the model commands.
#pragma once

#include <chrono>
#include <vector>

namespace talvik::standins {

// The translate flag of every toggle_recording call, in order.
std::vector<bool> toggle_calls();
void clear_toggle_calls();
bool wait_for_toggle_calls(size_t count, std::chrono::milliseconds limit = std::chrono::seconds{10});

// While closed, the download_model stand-in holds its call (bounded) until
// the gate opens again.
void set_download_gate(bool open);

}  // namespace talvik::standins
