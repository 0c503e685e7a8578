#include "lib/run.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "config/app_context.h"
#include "kiln/plugin.h"
#include "kiln/runtime.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "lib/setup.h"

namespace talvik {

void handle_window_event(const kiln::WindowHandle& window, kiln::WindowEvent& event) {
  if (event.kind != kiln::WindowEventKind::CloseRequested) return;
  // Hiding fails only when the loop is gone; the close is refused either
  // way, since closing a window never ends the program.
  if (auto hidden = kiln::hide_window(window); !hidden)
    kiln::eprint_line("Failed to hide window " + window.label + ": " + hidden.error());
  event.prevent_close = true;
}

int run() {
  StartOptions options;
  options.backend = kiln::default_backend();
  return run_with(std::move(options));
}

kiln::AppBuilder configure_app(std::shared_ptr<AppState> state) {
  kiln::AppBuilder builder;
  builder.plugin(kiln::opener_plugin())
      .plugin(kiln::shell_plugin())
      .plugin(kiln::dialog_plugin())
      .plugin(kiln::process_plugin())
      .plugin(kiln::clipboard_plugin())
      .plugin(kiln::updater_plugin())
      .plugin(kiln::store_plugin());
  builder.manage(state);
  builder.on_window_event(handle_window_event);
  builder.setup(setup_app);
  builder.invoke_handler(dispatch_command);
  builder.single_instance(show_main_window);
  return builder;
}

int run_with(StartOptions options) {
  if (!options.backend) options.backend = kiln::default_backend();
  kiln::AppBuilder builder = configure_app(std::make_shared<AppState>());

  // The generated context is large; building it needs more stack than the
  // main thread is guaranteed to have.
  auto build_context = options.build_context ? options.build_context : build_app_context;
  std::optional<kiln::Result<kiln::AppContext>> context;
  auto started = kiln::run_on_thread_with_stack("app-context", options.context_stack_bytes, [&] {
    // An exception must not cross back to this thread: it would end the
    // process through terminate instead of the start-up failure code.
    try {
      context = build_context();
    } catch (const std::exception& e) {
      context = kiln::fail(std::string("unexpected exception: ") + e.what());
    } catch (...) {
      context = kiln::fail("unexpected exception");
    }
  });
  auto failed = [&](const std::string& line) {
    kiln::report_startup_failure(*options.backend, kProductName, line);
    return kStartupFailureCode;
  };
  if (!started) return failed("unable to create thread with 8MiB stack: " + started.error());
  if (!context || !*context)
    return failed(context_failure_line(context ? context->error() : "the builder gave no context"));

  auto backend = options.backend;
  auto app = builder.build(std::move(**context), std::move(backend));
  if (!app) return failed("error while running talvik application: " + app.error());
  return app->run();
}

}  // namespace talvik
