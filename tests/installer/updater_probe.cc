// The updater of the framework, run for an installed copy of the program as
// the program runs it from its update overlay: check, then download and
// install. The installed program's own updater asks the cloud's storage and
// trusts the release key; this one asks a local server and trusts a key made
// by the test. Everything else, the installer kind among it, is the same code.
//
// Usage: updater_probe <manifest address> <public key file, base64> <program folder> <version of the copy>
// Exit code 0 once the installer was started; 1 with a message otherwise.
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "kiln/plugin.h"
#include "kiln/testing/test_backend.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: updater_probe <manifest address> <public key> <program folder> <version>\n";
    return 1;
  }
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("updater-probe-" + std::to_string(std::random_device()()));
  auto backend = std::make_shared<kiln::testing::TestBackend>();
  backend->set_roaming_data_dir(scratch / "roaming");
  backend->set_temp_dir(scratch / "temp");
  backend->set_executable_dir(argv[3]);
  auto context = kiln::testing::test_context({"plugin:updater|check", "plugin:updater|download_and_install"});
  context.config.app_name = "talvik";
  auto version = kiln::parse_semver(argv[4]);
  if (!version) {
    std::cerr << "updater_probe: " << version.error() << "\n";
    return 1;
  }
  context.package.version = *version;
  context.config.plugins["updater"] = kiln::Json{{"endpoints", {argv[1]}}, {"pubkey", argv[2]}};
  kiln::AppBuilder builder;
  builder.plugin(kiln::updater_plugin());
  auto app = kiln::testing::TestApp::start(std::move(builder), std::move(context), backend);
  if (!app) {
    std::cerr << "updater_probe: " << app.error() << "\n";
    return 1;
  }
  auto update = (*app)->invoke("main", "plugin:updater|check");
  if (!update || !update->is_object()) {
    std::cerr << "updater_probe: no update: " << (update ? update->dump() : update.error()) << "\n";
    return 1;
  }
  auto answer = (*app)->backend().invoke("main", "plugin:updater|download_and_install",
                                         kiln::Json{{"onEvent", "__CHANNEL__:1"}, {"rid", (*update)["rid"]}},
                                         std::nullopt, std::chrono::minutes(5));
  if (!answer) {
    std::cerr << "updater_probe: " << answer.error() << "\n";
    return 1;
  }
  auto code = (*app)->wait_for_exit(std::chrono::minutes(1));
  std::cout << "installer started for " << (*update)["version"].get<std::string>() << "\n";
  return code.value_or(1);
}
