// Start-up: the application, its plugins, state and handlers, and the loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "kiln/app.h"
#include "kiln/context.h"

namespace talvik {

struct AppState;

// Start-up failures end with this code.
inline constexpr int kStartupFailureCode = 101;
inline constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

// What run needs from outside; tests replace the parts they drive.
struct StartOptions {
  std::shared_ptr<kiln::platform::Backend> backend;  // none: this system's own
  std::function<kiln::Result<kiln::AppContext>()> build_context;  // none: build_app_context
  size_t context_stack_bytes = kContextStackBytes;
};

// The builder with the seven plugins, the state and the three handlers, in
// the order start-up registers them; a second start shows this copy's main
// window instead.
kiln::AppBuilder configure_app(std::shared_ptr<AppState> state);

// Runs the program until its loop ends and answers the exit code.
int run();
int run_with(StartOptions options);

// A close request hides the window and keeps it.
void handle_window_event(const kiln::WindowHandle& window, kiln::WindowEvent& event);

}  // namespace talvik
