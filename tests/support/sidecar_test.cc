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
#ifdef _WIN32
  // The tests' own child program, which prints its arguments.
  const auto script = dir / "whisper-cli.exe";
  std::filesystem::copy_file(KILN_TEST_CHILD, script, std::filesystem::copy_options::overwrite_existing);
#else
  const auto script = dir / "whisper-cli";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s,' \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
#endif

  auto backend = std::make_shared<testing::TestBackend>();
  backend->set_executable_dir(dir);
  auto app = testing::TestApp::start(AppBuilder{}, testing::test_context(), backend);
  ASSERT_TRUE(app) << app.error();

  auto command = run_sidecar((*app)->handle(), "whisper-cli");
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, script);
#ifdef _WIN32
  command->arg("args");
#endif
  command->arg("-m").arg("models/ggml-base.bin").arg("--prompt").arg("Hier ist ein Diktat.");
  auto out = command_output(*command);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0);
#ifdef _WIN32
  const std::string args = "-m\x1fmodels/ggml-base.bin\x1f--prompt\x1fHier ist ein Diktat.\x1f";
  EXPECT_EQ(out->stdout_bytes, "crt:" + args + "\nshell:" + args + "\n");
#else
  EXPECT_EQ(out->stdout_bytes, "-m,models/ggml-base.bin,--prompt,Hier ist ein Diktat.,");
#endif
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiln
