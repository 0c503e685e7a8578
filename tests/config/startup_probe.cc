// Runs the program's start-up on the in-process backend with the shipped
// context builder. A window pattern given on the command line replaces the
// indicator's in every grant. Exits with start-up's code; when the loop runs,
// it quits through the tray menu, as the user would.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "config/app_context.h"
#include "kiln/random.h"
#include "kiln/testing/test_backend.h"
#include "lib/run.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  auto backend = std::make_shared<kiln::testing::TestBackend>();
  std::array<uint8_t, 8> id{};
  if (!kiln::random_bytes(id)) return 2;
  std::string name = "talvik-startup-";
  for (uint8_t b : id) {
    name += "0123456789abcdef"[b >> 4];
    name += "0123456789abcdef"[b & 15];
  }
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
  std::error_code made;
  if (!std::filesystem::create_directory(folder, made)) return 2;
  backend->set_roaming_data_dir(folder);
  backend->set_temp_dir(folder);

  talvik::StartOptions options;
  options.backend = backend;
  if (argc > 1) {
    auto constants = talvik::shipped_constants();
    constants.window_patterns = {"main", argv[1]};
    options.build_context = [constants] { return talvik::build_app_context_from(constants); };
  }

  std::atomic<bool> ended{false};
  std::thread quitter([&] {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < limit) {
      if (backend->tray("main")) {
        (void)backend->click_tray_item("main", "quit");
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const int code = talvik::run_with(std::move(options));
  ended = true;
  quitter.join();
  std::filesystem::remove_all(folder);
  return code;
}
