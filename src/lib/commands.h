// The program's own page commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiln/app.h"
#include "kiln/json.h"

namespace talvik {

// The names dispatch_command serves, in the order it compares them.
extern const std::vector<std::string_view> kCommandNames;

struct InputDevice {
  std::string name;
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};
kiln::Json input_device_to_json(const InputDevice& device);
// Capture devices in the layer's order; is_default by byte equality with the
// default device's name.
kiln::Result<std::vector<InputDevice>> get_input_devices(const kiln::AppHandle& app);

// open_url hands only these schemes to the desktop: a file path or a program
// must never reach the default handler from a page.
kiln::Status check_url_scheme(std::string_view url);

// Answers (or hands to a task) every call of the program's commands; false
// for any other name.
bool dispatch_command(const kiln::AppHandle& app, kiln::CommandCall& call);

}  // namespace talvik
