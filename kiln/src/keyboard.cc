// The keyboard simulator's handle; simulate_text lives with the services.
#include "kiln/keyboard.h"

#include "app_core.h"
#include "kiln/app.h"
#include "kiln/platform/backend.h"

namespace kiln {

KeyboardSimulator::KeyboardSimulator(std::unique_ptr<platform::KeyboardImpl> impl, AppHandle app)
    : impl_(std::move(impl)) {
  if (app.valid()) app_ = app.core().self;
}
KeyboardSimulator::~KeyboardSimulator() = default;

std::optional<Shortcut> KeyboardSimulator::last_pressed_shortcut() const {
  auto core = app_.lock();
  if (!core) return std::nullopt;
  std::lock_guard lock(core->mu);
  return core->last_pressed_shortcut;
}

Result<uint64_t> foreground_window(const AppHandle& app) {
  if (!app.valid()) return fail("invalid application handle");
  Result<uint64_t> result = fail("the event loop has ended");
  run_on_loop(app, [&] { result = app.core().backend->foreground_window(); });
  return result;
}

Result<std::unique_ptr<KeyboardSimulator>> new_keyboard_simulator(const AppHandle& app) {
  if (!app.valid()) return fail("invalid application handle");
  auto impl = app.core().backend->new_keyboard();
  if (!impl) return fail(impl.error());
  if (!*impl) return fail("the system gave no keyboard");
  return std::make_unique<KeyboardSimulator>(std::move(*impl), app);
}

}  // namespace kiln
