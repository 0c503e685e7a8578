// command_output on POSIX: posix_spawn with both outputs on pipes, read with
// poll so a child filling one pipe can never block on the other. The child
// leads its own process group, so a time-out ends whatever it started too;
// the kept output is bounded.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kiln/shell.h"
#include "services/output_cap.h"

extern char** environ;

namespace kiln {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDrainLimit = 1u << 20;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string errno_text(int err) { return std::strerror(err); }

// The inherited environment with the command's pairs laid over it (a later
// pair for the same name wins).
std::vector<std::string> build_env(const SidecarCommand& command) {
  std::vector<std::string> out;
  std::map<std::string, size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (index.contains(key)) continue;
    index[key] = out.size();
    out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : command.env) {
    std::string entry = k + "=" + v;
    if (auto it = index.find(k); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index[k] = out.size();
      out.push_back(std::move(entry));
    }
  }
  return out;
}

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so the loop never spins on a sub-millisecond remainder.
  return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Waits for the child's end; SIGKILL once the deadline passes. Answers the
// wait status and whether it was killed.
int reap(pid_t pid, std::optional<Clock::time_point> deadline, bool& killed) {
  int status = 0;
  if (deadline) {
    // A pidfd makes the wait pollable; without one, check in short steps.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    Fd guard(pidfd);
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      if (r < 0 && errno != EINTR) return status;
      if (Clock::now() >= *deadline) break;
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, poll_timeout_ms(deadline));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ::kill(-pid, SIGKILL);
    killed = true;
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

// Reads what the pipe holds now without waiting for more, bounded: a writer
// outside the killed group could keep it full.
void drain_available(Fd& pipe, KeptOutput& sink, std::vector<char>& buf) {
  if (pipe.fd < 0) return;
  ::fcntl(pipe.fd, F_SETFL, ::fcntl(pipe.fd, F_GETFL) | O_NONBLOCK);
  for (size_t total = 0; total < kDrainLimit;) {
    ssize_t got = ::read(pipe.fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    keep_output(sink, std::string_view(buf.data(), static_cast<size_t>(got)));
    total += static_cast<size_t>(got);
  }
}

}  // namespace

Result<CommandOutput> command_output(const SidecarCommand& command,
                                     std::optional<std::chrono::milliseconds> timeout) {
  const std::string program = command.program.string();
  if (program.empty()) return fail("failed to start program: no program given");
  for (const auto& [k, v] : command.env) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos) {
      return fail("failed to start " + program + ": invalid environment variable name or value");
    }
  }
  for (const auto& a : command.args) {
    if (a.find('\0') != std::string::npos) {
      return fail("failed to start " + program + ": an argument contained a null byte");
    }
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("failed to start " + program + ": " + errno_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail("failed to start " + program + ": " + errno_text(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

  // The child starts with default signal handling and nothing blocked, even
  // when this process ignores SIGPIPE or blocks signals on its threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args_text;
  args_text.push_back(program);
  args_text.insert(args_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = build_env(command);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // A bare name is looked up on PATH; anything with a slash is taken as it is.
  const bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("failed to start " + program + ": " + errno_text(rc));
  out_w.reset();
  err_w.reset();

  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;

  CommandOutput result;
  KeptOutput kept_out, kept_err;
  bool killed = false;
  std::string read_error;
  std::vector<char> buf(64 * 1024);
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    int pr = ::poll(fds, n, poll_timeout_ms(deadline));
    if (pr < 0) {
      if (errno == EINTR) continue;
      read_error = errno_text(errno);
      break;
    }
    // Checked on every round: a child that never stops writing still times out.
    if (deadline && Clock::now() >= *deadline) {
      // The whole group, and stop reading: a grandchild may hold the pipes open forever.
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& which = fds[i].fd == out_r.fd ? out_r : err_r;
      KeptOutput& sink = fds[i].fd == out_r.fd ? kept_out : kept_err;
      ssize_t got = ::read(which.fd, buf.data(), buf.size());
      if (got > 0) {
        keep_output(sink, std::string_view(buf.data(), static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        which.reset();
      }
    }
  }
  int status = 0;
  if (killed) {
    // Once the child is gone, all it wrote before its end is in the pipes.
    status = reap(pid, std::nullopt, killed);
    drain_available(out_r, kept_out, buf);
    drain_available(err_r, kept_err, buf);
  }
  out_r.reset();
  err_r.reset();
  if (!read_error.empty()) ::kill(-pid, SIGKILL);

  if (!killed) status = reap(pid, deadline, killed);
  if (!read_error.empty()) return fail("failed to read the output of " + program + ": " + read_error);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.stdout_bytes = kept_output_text(kept_out);
  result.stderr_bytes = kept_output_text(kept_err);
  return result;
}

}  // namespace kiln
