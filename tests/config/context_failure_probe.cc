// Builds the context the way start-up does, on its own worker thread, with
// the window pattern given on the command line: prints the failure line and
// exits with 101 when the build fails.
#include <iostream>
#include <optional>
#include <thread>

#include "config/app_context.h"

int main(int argc, char** argv) {
  auto constants = talvik::shipped_constants();
  if (argc > 1) constants.window_patterns = {"main", argv[1]};
  std::optional<kiln::Result<kiln::AppContext>> built;
  std::thread worker([&] { built = talvik::build_app_context_from(constants); });
  worker.join();
  if (!*built) {
    std::cerr << talvik::context_failure_line(built->error()) << std::endl;
    return 101;
  }
  std::cout << "context built with " << (*built)->config.windows.size() << " windows\n";
  return 0;
}
