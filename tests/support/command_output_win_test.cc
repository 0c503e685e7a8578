// command_output on Windows, with a small child program of the tests' own
// (test_child_win.cc) in place of the POSIX tests' shell scripts.
#include "kiln/shell.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kiln {
namespace {

using namespace std::chrono_literals;

std::filesystem::path test_dir() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return std::filesystem::path(self).parent_path();
}

SidecarCommand child(std::vector<std::string> args) {
  SidecarCommand c;
  c.program = test_dir() / "kiln_test_child.exe";
  for (auto& a : args) c.arg(std::move(a));
  return c;
}

CommandOutput run_ok(const SidecarCommand& c, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  auto out = command_output(c, timeout);
  if (!out) ADD_FAILURE() << out.error();
  return out.value_or(CommandOutput{});
}

std::string both_readers(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += a + "\x1f";
  return "crt:" + joined + "\nshell:" + joined + "\n";
}

TEST(CommandOutputWin, CollectsBothOutputsAndTheExitCode) {
  auto out = run_ok(child({"exit", "3"}));
  EXPECT_EQ(out.stdout_bytes, "to out");
  EXPECT_EQ(out.stderr_bytes, "to err");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(run_ok(child({"exit", "0"})).exit_code, 0);
}

// Each argument must come back unchanged through both of the system's
// readers: the C runtime's argv and CommandLineToArgvW.
TEST(CommandOutputWin, ArgumentsRoundTripThroughBothReaders) {
  const std::vector<std::string> cases = {
      "plain",
      "",
      "Hier ist ein Diktat.",
      "tab\there",
      "new\nline",
      "\"quoted\"",
      "say \"hi\" now",
      "back\\slash",
      "trailing\\",
      "trailing space\\",
      "two\\\\",
      "\\\"",
      "\\\\\"",
      "a\\\\b c",
      "%PATH%",
      "a;b&c|d>e^f",
      "Grüße, ß, € und 😀",
      "-m",
      "C:\\Program Files\\talvik\\models\\ggml-base.bin",
  };
  SidecarCommand c = child({"args"});
  for (const auto& a : cases) c.arg(a);
  auto out = run_ok(c);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes, both_readers(cases));
}

TEST(CommandOutputWin, ProgramInAFolderWithUmlautsAndEmoji) {
  auto dir = std::filesystem::temp_directory_path() / std::filesystem::path(u8"talvik Grüße 😀");
  std::filesystem::create_directories(dir);
  auto program = dir / std::filesystem::path(u8"kind ü😀.exe");
  std::filesystem::copy_file(test_dir() / "kiln_test_child.exe", program,
                             std::filesystem::copy_options::overwrite_existing);
  SidecarCommand c;
  c.program = program;
  c.arg("args").arg("Grüße 😀");
  auto out = run_ok(c);
  EXPECT_EQ(out.stdout_bytes, both_readers({"Grüße 😀"}));

  SidecarCommand missing;
  missing.program = dir / std::filesystem::path(u8"fehlt ü.exe");
  auto failed = command_output(missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to start " + dir.string() + "\\fehlt ü.exe: ")) << failed.error();
  std::filesystem::remove_all(dir);
}

TEST(CommandOutputWin, AddsEnvironmentToTheInheritedOne) {
  SidecarCommand c = child({"env", "TALVIK_TEST_VALUE"});
  c.set_env("TALVIK_TEST_VALUE", "first").set_env("talvik_test_value", "zweite ü");
  EXPECT_EQ(run_ok(c).stdout_bytes, "zweite ü");
  EXPECT_NE(run_ok(child({"env", "PATH"})).stdout_bytes, "<unset>");
}

TEST(CommandOutputWin, AZeroByteWriteIsNotTheEndOfTheOutput) {
  auto out = run_ok(child({"empty"}));
  EXPECT_EQ(out.stdout_bytes, "beforeafter");
  EXPECT_EQ(out.stderr_bytes, "after");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(CommandOutputWin, StdinIsClosed) {
  auto out = run_ok(child({"stdin"}), 60s);
  EXPECT_EQ(out.stdout_bytes, "done");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(CommandOutputWin, StartFailuresAreErrors) {
  SidecarCommand missing;
  missing.program = "C:\\nonexistent\\whisper-cli.exe";
  auto a = command_output(missing);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("failed to start C:\\nonexistent\\whisper-cli.exe: ")) << a.error();
  EXPECT_EQ(a.error().find('\n'), std::string::npos);
  EXPECT_FALSE(command_output(SidecarCommand{}));
}

// A file the child creates once it got past a point. With a short time-out
// the scheduler decides how far the child gets; the marker says how far it did.
class Marker {
 public:
  explicit Marker(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("talvik-marker-" + std::to_string(GetCurrentProcessId()) + "-" + name)) {
    std::filesystem::remove(path_);
  }
  ~Marker() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }
  bool exists() const { return std::filesystem::exists(path_); }
  std::string content() const {
    std::ifstream file(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};

// The time-out ends the child and whatever it started, and returns with
// what it had written.
TEST(CommandOutputWin, TimeoutsEndTheChildAndItsChildren) {
  struct Case {
    std::vector<std::string> args;
    std::string stdout_bytes;  // once the child got past its marker
  };
  Marker marker("timeout");
  const std::vector<Case> cases = {
      {{"sleep", "120000", "partial", marker.path()}, "partial"},
      {{"grandchild", marker.path()}, "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::filesystem::remove(marker.path());
    auto start = std::chrono::steady_clock::now();
    auto out = run_ok(child(c.args), 500ms);
    EXPECT_EQ(out.exit_code, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
    if (marker.exists()) {
      EXPECT_EQ(out.stdout_bytes, c.stdout_bytes);
    } else {
      EXPECT_TRUE(out.stdout_bytes.empty() || out.stdout_bytes == c.stdout_bytes) << out.stdout_bytes;
    }
  }
  // The grandchild the marker names ended with its parent (an empty marker:
  // the child was ended while writing it).
  if (const std::string named = marker.content(); !named.empty()) {
    const DWORD pid = static_cast<DWORD>(std::stoul(named));
    HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (grandchild) {
      EXPECT_EQ(WaitForSingleObject(grandchild, 20'000), WAIT_OBJECT_0) << "grandchild " << pid << " still runs";
      CloseHandle(grandchild);
    }
  }

  auto start = std::chrono::steady_clock::now();
  auto closed = run_ok(child({"closed"}), 500ms);
  EXPECT_EQ(closed.exit_code, std::nullopt);
  EXPECT_EQ(closed.stdout_bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);

  Marker wrote("yes");
  auto endless = run_ok(child({"yes", wrote.path()}), 500ms);
  EXPECT_EQ(endless.exit_code, std::nullopt);
  if (wrote.exists()) {
    EXPECT_TRUE(endless.stdout_bytes.starts_with("yyyy")) << endless.stdout_bytes.substr(0, 20);
  }
}

TEST(CommandOutputWin, LargeOutputOnBothPipesDoesNotDeadlock) {
  auto out = run_ok(child({"big"}), 120s);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes.size(), 2000000u);
  EXPECT_EQ(out.stderr_bytes.size(), 4000000u);
}

}  // namespace
}  // namespace kiln
