// command_output with small /bin/sh scripts.
#include "kiln/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kiln {
namespace {

using namespace std::chrono_literals;

SidecarCommand sh(std::string script) {
  SidecarCommand c;
  c.program = "/bin/sh";
  c.arg("-c").arg(std::move(script));
  return c;
}

// A file the child creates once it got past a point. With a short time-out
// the scheduler decides how far the child gets; the marker says how far it did.
class Marker {
 public:
  explicit Marker(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("talvik-marker-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove(path_);
  }
  ~Marker() { std::filesystem::remove(path_); }
  std::string create_command() const { return ": >'" + path_.string() + "'"; }
  bool exists() const { return std::filesystem::exists(path_); }

 private:
  std::filesystem::path path_;
};

// A process's command line, empty once it is gone: it may end while being read,
// which a file stream would report by throwing.
std::string cmdline_of(const std::filesystem::path& proc_entry) {
  std::string line;
  const int fd = ::open((proc_entry / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return line;
  char buf[4096];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(got));
  ::close(fd);
  return line;
}

CommandOutput run_ok(const SidecarCommand& c, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  auto out = command_output(c, timeout);
  if (!out) ADD_FAILURE() << out.error();
  return out.value_or(CommandOutput{});
}

TEST(CommandOutput, CollectsBothOutputsAndTheExitCode) {
  auto out = run_ok(sh("printf 'to out'; printf 'to err' >&2; exit 3"));
  EXPECT_EQ(out.stdout_bytes, "to out");
  EXPECT_EQ(out.stderr_bytes, "to err");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(run_ok(sh("true")).exit_code, 0);
}

TEST(CommandOutput, PassesArgumentsAsTheyAreWithoutAShell) {
  SidecarCommand c = sh("printf '%s|' \"$@\"");
  c.arg("sh").arg("Hier ist ein Diktat.").arg("$HOME").arg("\"quoted\"").arg("a;b").arg("");
  auto out = run_ok(c);
  EXPECT_EQ(out.stdout_bytes, "Hier ist ein Diktat.|$HOME|\"quoted\"|a;b||");
}

TEST(CommandOutput, AddsEnvironmentToTheInheritedOne) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  SidecarCommand c = sh("printf '%s/%s' \"$TALVIK_TEST_VALUE\" \"${PATH:+has-path}\"");
  c.set_env("TALVIK_TEST_VALUE", "first").set_env("TALVIK_TEST_VALUE", "second");
  EXPECT_EQ(run_ok(c).stdout_bytes, "second/has-path");
}

TEST(CommandOutput, StdinIsClosed) {
  // With an inherited terminal or pipe, cat would wait for input forever.
  auto out = run_ok(sh("cat; echo done"), 60s);
  EXPECT_EQ(out.stdout_bytes, "done\n");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(CommandOutput, EndedBySignalHasNoExitCode) {
  auto out = run_ok(sh("printf before; kill -9 $$"));
  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_EQ(out.stdout_bytes, "before");
}

TEST(CommandOutput, StartFailuresAreErrors) {
  SidecarCommand missing;
  missing.program = "/nonexistent/whisper-cli";
  auto a = command_output(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "failed to start /nonexistent/whisper-cli: No such file or directory");

  // Per process: another run of this suite may be at the same step.
  auto file = std::filesystem::temp_directory_path() /
              ("talvik-services-not-executable-" + std::to_string(::getpid()));
  std::ofstream(file) << "#!/bin/sh\necho hi\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  SidecarCommand plain;
  plain.program = file;
  auto b = command_output(plain);
  std::filesystem::remove(file);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "failed to start " + file.string() + ": Permission denied");

  EXPECT_FALSE(command_output(SidecarCommand{}));
}

TEST(CommandOutput, TimeoutKillsTheChild) {
  Marker printed("printed");
  auto start = std::chrono::steady_clock::now();
  auto out = run_ok(sh("printf partial; " + printed.create_command() + "; exec sleep 120"), 300ms);
  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // What the child wrote before the kill is kept.
  if (printed.exists()) {
    EXPECT_EQ(out.stdout_bytes, "partial");
  } else {
    EXPECT_TRUE(out.stdout_bytes.empty() || out.stdout_bytes == "partial") << out.stdout_bytes;
  }
}

TEST(CommandOutput, TimeoutReturnsEvenWhenAGrandchildKeepsThePipes) {
  auto start = std::chrono::steady_clock::now();
  auto out = run_ok(sh("sleep 30 & printf started; wait"), 300ms);
  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
}

TEST(CommandOutput, EndlessOutputStillTimesOut) {
  Marker started("started");
  auto start = std::chrono::steady_clock::now();
  auto out = run_ok(sh("printf y; " + started.create_command() + "; exec yes"), 300ms);
  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  if (started.exists()) {
    EXPECT_TRUE(out.stdout_bytes.starts_with("y"));
  }
}

// Whatever the child started ends with the run: at a time-out, and when the
// child has ended but left something running, even in a session of its own,
// which its process group does not reach. Gone, or a zombie waiting for the
// system to reap it (a zombie's command line is empty). Each case's grandchild
// is found by a duration no other process uses, so it is checked even when
// the time-out came before the child could name it.
TEST(CommandOutput, WhatTheChildStartedEndsWithTheRun) {
  struct Case {
    const char* name;
    const char* script;  // %s: the grandchild's sleep
    std::chrono::milliseconds timeout;
    std::optional<int> exit_code;
  };
  const Case cases[] = {
      {"in its process group", "sleep %s & wait", 500ms, std::nullopt},
      {"in a session of its own", "setsid sleep %s & wait", 500ms, std::nullopt},
      {"two levels down, in its own session", "setsid sh -c 'sleep %s & wait' & wait", 500ms, std::nullopt},
      {"left behind when the child ended", "setsid sleep %s </dev/null >/dev/null 2>&1 & exit 4", 60s, 4},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seconds = "120.9" + std::to_string(::getpid()) + std::to_string(index++);
    std::string script = c.script;
    script.replace(script.find("%s"), 2, seconds);
    auto out = run_ok(sh(script), c.timeout);
    EXPECT_EQ(out.exit_code, c.exit_code);
    auto survivors = [&] {
      std::vector<std::string> found;
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (cmdline_of(entry.path()).find(seconds) != std::string::npos)
          found.push_back(entry.path().filename().string());
      }
      return found;
    };
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!survivors().empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    auto left = survivors();
    EXPECT_TRUE(left.empty()) << "still running: " << testing::PrintToString(left);
    for (const auto& pid : left) ::kill(std::stoi(pid), SIGKILL);
  }
}

// A child that closed its outputs is still waited for, and its exit code kept.
TEST(CommandOutput, AChildThatClosedItsOutputsIsWaitedFor) {
  auto out = run_ok(sh("exec >/dev/null 2>&1; sleep 0.3; exit 6"), 60s);
  EXPECT_EQ(out.exit_code, 6);
}

// Only the start and the end of a runaway output are kept, and it says so.
TEST(CommandOutput, KeptOutputIsBoundedToItsStartAndEnd) {
  auto out = run_ok(sh("printf START; head -c 10000000 /dev/zero; printf END; printf small >&2"), 120s);
  EXPECT_EQ(out.exit_code, 0);
  const size_t kept = 4u << 20;
  std::string note = "\n[... " + std::to_string(10000008 - kept) + " bytes of output left out ...]\n";
  ASSERT_EQ(out.stdout_bytes.size(), kept + note.size());
  EXPECT_TRUE(out.stdout_bytes.starts_with("START"));
  EXPECT_TRUE(out.stdout_bytes.ends_with("END"));
  EXPECT_EQ(out.stdout_bytes.substr(kept / 2, note.size()), note);
  EXPECT_TRUE(out.stdout_cut);
  EXPECT_EQ(out.stderr_bytes, "small");

  // The bound itself is kept whole; one byte more is not.
  for (size_t bytes : {kept, kept + 1}) {
    auto at = run_ok(sh("head -c " + std::to_string(bytes) + " /dev/zero"), 120s);
    EXPECT_EQ(at.stdout_cut, bytes > kept) << bytes;
    EXPECT_EQ(at.stdout_bytes.size() == bytes, bytes == kept) << bytes;
  }

  // Endless output: once more than the bound has come, the note is there.
  Marker past_bound("past-bound");
  auto endless = run_ok(sh("head -c 6000000 /dev/zero; " + past_bound.create_command() + "; exec yes"), 1500ms);
  EXPECT_LE(endless.stdout_bytes.size(), kept + 100);
  if (past_bound.exists()) {
    EXPECT_NE(endless.stdout_bytes.find("bytes of output left out"), std::string::npos);
  }
}

TEST(CommandOutput, ChildClosingItsPipesEarlyStillTimesOut) {
  auto start = std::chrono::steady_clock::now();
  auto out = run_ok(sh("exec >/dev/null 2>&1; exec sleep 120"), 300ms);
  EXPECT_EQ(out.exit_code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(CommandOutput, LargeOutputOnBothPipesDoesNotDeadlock) {
  // Far beyond a pipe's buffer on each side, stderr first: a reader that
  // drained stdout to its end first would hang.
  auto out = run_ok(sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; "
                       "head -c 1000000 /dev/zero >&2"),
                    120s);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_bytes.size(), 2000000u);
  EXPECT_EQ(out.stderr_bytes.size(), 4000000u);
}

}  // namespace
}  // namespace kiln
