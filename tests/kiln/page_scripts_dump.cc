// Prints the scripts a page of the main window gets, as a JSON list, for the
// page-script test that runs them in a JavaScript engine.
#include <iostream>

#include "kiln/plugin.h"
#include "kiln/testing/test_backend.h"

int main() {
  auto backend = std::make_shared<kiln::testing::TestBackend>();
  kiln::AppBuilder builder;
  builder.plugin(kiln::opener_plugin()).plugin(kiln::shell_plugin()).plugin(kiln::dialog_plugin());
  auto app = kiln::testing::TestApp::start(std::move(builder), kiln::testing::test_context(), backend);
  if (!app) {
    std::cerr << app.error() << "\n";
    return 1;
  }
  auto window = backend->window("main");
  if (!window) return 1;
  std::cout << kiln::Json(window->init_scripts).dump() << "\n";
  return 0;
}
