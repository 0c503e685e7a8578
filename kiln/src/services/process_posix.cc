// command_output on POSIX: both outputs on pipes, read with poll so a child
// filling one pipe can never block on the other; the kept output is bounded.
// The program runs below a small helper process forked for the run. The
// helper is a subreaper: whatever the program starts stays in its tree, even
// in a session of its own (setsid), as orphans come to the helper rather than
// to the system. At the time-out, or once the program has ended and its
// outputs are done, the helper ends what is left of the tree: the program's
// process group first, then each of its own children, round by round, as the
// children of the ended ones come to it.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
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
    ::kill(pid, SIGKILL);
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

// ---- the helper ----
// It is forked from a process with other threads: it makes only
// async-signal-safe calls, on what was prepared before the fork.

// Messages on the status pipe, one write each.
enum : int32_t { kStarted = 1, kStartFailed = 2, kEnded = 3 };
struct Message {
  int32_t kind = 0;
  int32_t value = 0;  // kStartFailed: errno; kEnded: the wait status
};

struct HelperPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int dev_null = -1, out_w = -1, err_w = -1, control_r = -1, status_w = -1;
};

// The helper's descriptors once it has set itself up.
constexpr int kControlFd = 3;  // the parent closes its end when done, or when it ends
constexpr int kStatusFd = 4;

void send(int32_t kind, int32_t value) {
  const Message m{kind, value};
  while (::write(kStatusFd, &m, sizeof m) < 0 && errno == EINTR) {}
}

void close_from(int first) {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  rlimit limit{};
  const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) ::close(static_cast<int>(fd));
}

// Kills every child the helper has now; Linux lists them (CONFIG_PROC_CHILDREN).
void kill_children() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  pid_t pid = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else {
        // An unreaped child's id cannot have been taken by another process.
        if (pid > 0) ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
}

struct Tree {
  pid_t program = -1;
  bool program_reaped = false;
  void reaped(pid_t pid, int status) {
    if (pid != program) return;
    program_reaped = true;
    send(kEnded, status);
  }
  // Reaps what has ended; false once no child is left.
  bool reap_ended() {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r > 0) {
        reaped(r, status);
        continue;
      }
      if (r == 0) return true;
      if (errno != EINTR) return false;
    }
  }
  void end_all() {
    // The program's group at once (while the program is unreaped its id is its own).
    if (!program_reaped) ::kill(-program, SIGKILL);
    for (;;) {
      kill_children();
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, 0);
      if (r > 0) {
        reaped(r, status);
        continue;
      }
      if (errno != EINTR) return;  // no child left
    }
  }
};

[[noreturn]] void run_helper(const HelperPlan& plan) {
  ::setpgid(0, 0);
  // Only what the run needs, at fixed numbers: the helper never runs a new
  // program, so every other inherited descriptor (another run's pipe among
  // them) would stay open as long as it lives. Moved above the targets first,
  // so no dup2 overwrites one still needed.
  int fds[] = {plan.dev_null, plan.out_w, plan.err_w, plan.control_r, plan.status_w};
  for (int& fd : fds) {
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    if (fd < 0) ::_exit(127);
  }
  for (int i = 0; i < 5; ++i) {
    if (::dup2(fds[i], i) < 0) ::_exit(127);
  }
  close_from(5);
  ::fcntl(kControlFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);

  // Orphans below the helper come to it; a failure leaves the group kill.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::signal(SIGCHLD, SIG_DFL);
  // A parent gone away must not stop it before the tree is ended.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  const int child_ended = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int exec_pipe[2];
  if (child_ended < 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    send(kStartFailed, errno);
    ::_exit(0);
  }

  Tree tree;
  tree.program = ::_Fork();
  if (tree.program < 0) {
    send(kStartFailed, errno);
    ::_exit(0);
  }
  if (tree.program == 0) {
    // The program leads its own group, with default signal handling and
    // nothing blocked, even when the parent ignores SIGPIPE.
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(plan.path, plan.argv, plan.envp);
    const int err = errno;
    while (::write(exec_pipe[1], &err, sizeof err) < 0 && errno == EINTR) {}
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  // The program holds the outputs now: the helper keeps none open.
  ::close(0);
  ::close(1);
  ::close(2);
  int err = 0;
  ssize_t got = 0;
  while ((got = ::read(exec_pipe[0], &err, sizeof err)) < 0 && errno == EINTR) {}
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(tree.program, nullptr, 0) < 0 && errno == EINTR) {}
    send(kStartFailed, err);
    ::_exit(0);
  }
  send(kStarted, 0);

  while (tree.reap_ended()) {
    pollfd fds_in[2] = {{kControlFd, POLLIN, 0}, {child_ended, POLLIN, 0}};
    const int r = ::poll(fds_in, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds_in[0].revents != 0) {
      tree.end_all();
      break;
    }
    signalfd_siginfo info;
    while (::read(child_ended, &info, sizeof info) > 0) {}
  }
  ::_exit(0);
}

// The program as posix_spawnp finds it: a bare name on PATH, else as given.
Result<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var != nullptr ? path_var : "/bin:/usr/bin";
  int err = ENOENT;
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(errno_text(err));
}

bool read_message(int fd, Message& m) {
  for (;;) {
    const ssize_t got = ::read(fd, &m, sizeof m);
    if (got < 0 && errno == EINTR) continue;
    return got == static_cast<ssize_t>(sizeof m);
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

  auto path = resolve_program(program);
  if (!path) return fail("failed to start " + program + ": " + path.error());

  int out_pipe[2], err_pipe[2], control_pipe[2], status_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("failed to start " + program + ": " + errno_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail("failed to start " + program + ": " + errno_text(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  if (::pipe2(control_pipe, O_CLOEXEC) != 0) return fail("failed to start " + program + ": " + errno_text(errno));
  Fd control_r(control_pipe[0]), control_w(control_pipe[1]);
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail("failed to start " + program + ": " + errno_text(errno));
  Fd status_r(status_pipe[0]), status_w(status_pipe[1]);
  Fd dev_null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (dev_null.fd < 0) return fail("failed to start " + program + ": " + errno_text(errno));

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
  HelperPlan plan{path->c_str(), argv.data(), envp.data(), dev_null.fd, out_w.fd, err_w.fd, control_r.fd, status_w.fd};

  // No fork handlers: the child makes only async-signal-safe calls.
  const pid_t helper = ::_Fork();
  if (helper < 0) return fail("failed to start " + program + ": " + errno_text(errno));
  if (helper == 0) run_helper(plan);
  out_w.reset();
  err_w.reset();
  control_r.reset();
  status_w.reset();
  dev_null.reset();

  // The helper ends the tree once control_w closes; it ends itself when the
  // tree is gone. Bounded, should the tree not die (no child list in /proc).
  const auto end_helper = [&] {
    control_w.reset();
    bool unused = false;
    return reap(helper, Clock::now() + std::chrono::seconds(10), unused);
  };
  Message first;
  if (!read_message(status_r.fd, first) || first.kind != kStarted) {
    end_helper();
    const std::string why = first.kind == kStartFailed ? errno_text(first.value) : "the launcher ended early";
    return fail("failed to start " + program + ": " + why);
  }

  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;

  CommandOutput result;
  KeptOutput kept_out, kept_err;
  bool killed = false;
  std::optional<int> status;  // the program's wait status, once it ended
  std::string read_error;
  std::vector<char> buf(64 * 1024);
  const auto take_status = [&] {
    Message m;
    if (!read_message(status_r.fd, m)) {
      status_r.reset();  // the helper is gone
    } else if (m.kind == kEnded) {
      status = m.value;
    }
  };
  // Until both outputs are done and the program has ended: a program that
  // closed its outputs may still be running.
  while (out_r.fd >= 0 || err_r.fd >= 0 || (status_r.fd >= 0 && !status)) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    if (status_r.fd >= 0 && !status) fds[n++] = {status_r.fd, POLLIN, 0};
    int pr = ::poll(fds, n, poll_timeout_ms(deadline));
    if (pr < 0) {
      if (errno == EINTR) continue;
      read_error = errno_text(errno);
      break;
    }
    // Checked on every round: a child that never stops writing still times out.
    if (deadline && Clock::now() >= *deadline) {
      // Stop reading too: a process outside the tree may hold the pipes open forever.
      killed = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == status_r.fd) {
        take_status();
        continue;
      }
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
  // Whatever the program left running ends with the run.
  end_helper();
  while (!status && status_r.fd >= 0) take_status();
  if (killed) {
    // Once the tree is gone, all it wrote before its end is in the pipes.
    drain_available(out_r, kept_out, buf);
    drain_available(err_r, kept_err, buf);
  }
  out_r.reset();
  err_r.reset();

  if (!read_error.empty()) return fail("failed to read the output of " + program + ": " + read_error);
  if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  result.stdout_bytes = kept_output_text(kept_out);
  result.stdout_cut = kept_output_cut(kept_out);
  result.stderr_bytes = kept_output_text(kept_err);
  return result;
}

}  // namespace kiln
