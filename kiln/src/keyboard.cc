// The keyboard simulator's handle; simulate_text lives with the services.
#include "kiln/keyboard.h"

#include "app_core.h"
#include "kiln/platform/backend.h"

namespace kiln {

KeyboardSimulator::KeyboardSimulator(std::unique_ptr<platform::KeyboardImpl> impl) : impl_(std::move(impl)) {}
KeyboardSimulator::~KeyboardSimulator() = default;

Result<std::unique_ptr<KeyboardSimulator>> new_keyboard_simulator(const AppHandle& app) {
  if (!app.valid()) return fail("invalid application handle");
  auto impl = app.core().backend->new_keyboard();
  if (!impl) return fail(impl.error());
  if (!*impl) return fail("the system gave no keyboard");
  return std::make_unique<KeyboardSimulator>(std::move(*impl));
}

}  // namespace kiln
