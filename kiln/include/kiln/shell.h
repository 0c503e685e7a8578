// The program launcher: external programs beside the executable.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/app.h"

namespace kiln {

struct SidecarCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  SidecarCommand& arg(std::string a) { args.push_back(std::move(a)); return *this; }
  SidecarCommand& set_env(std::string k, std::string v) { env.emplace_back(std::move(k), std::move(v)); return *this; }
};

// name joined to the executable's folder (".exe" appended on Windows).
Result<SidecarCommand> run_sidecar(const AppHandle& app, std::string_view name);

struct CommandOutput {
  std::optional<int> exit_code;  // absent when ended by a signal or killed
  std::string stdout_bytes;
  std::string stderr_bytes;
  // A flood is kept as its start and end with a line between: not the output.
  bool stdout_cut = false;
};
// Starts the program, collects both outputs and waits for its end. A program
// still running after timeout is killed (its exit code is then absent).
Result<CommandOutput> command_output(const SidecarCommand& command,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace kiln
