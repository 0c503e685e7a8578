// run_sidecar finds programs beside the executable, as the backend reports it.
#include "kiln/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kiln/testing/test_backend.h"

namespace kiln {
namespace {

TEST(RunSidecar, JoinsTheNameToTheExecutableFolderAndRuns) {
  auto dir = std::filesystem::temp_directory_path() / "talvik-services-sidecar";
  std::filesystem::create_directories(dir);
  const auto script = dir / "whisper-cli";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s,' \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  auto backend = std::make_shared<testing::TestBackend>();
  backend->set_executable_dir(dir);
  auto app = testing::TestApp::start(AppBuilder{}, testing::test_context(), backend);
  ASSERT_TRUE(app) << app.error();

  auto command = run_sidecar((*app)->handle(), "whisper-cli");
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, script);
  command->arg("-m").arg("models/ggml-base.bin").arg("--prompt").arg("Hier ist ein Diktat.");
  auto out = command_output(*command);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_bytes, "-m,models/ggml-base.bin,--prompt,Hier ist ein Diktat.,");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiln
