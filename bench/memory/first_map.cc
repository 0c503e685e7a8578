// Times a program from its start to the first top-level window that the X
// server maps, then ends it. The clock starts just before the fork, so the
// figure holds the exec, the loader and everything the program does before
// its first window maps.
//
// Usage: first_map <timeout seconds> <program> [args...]
// Prints the milliseconds on standard output. Exits 1 when no window was
// mapped in time or the program ended first.
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Ends the program and whatever it started in its process group (the web
// view's processes), gently first.
void end_group(pid_t pid, bool reaped) {
  kill(-pid, SIGTERM);
  const double deadline = now_ms() + 5000;
  while (now_ms() < deadline) {
    if (!reaped && waitpid(pid, nullptr, WNOHANG) == pid) reaped = true;
    if (reaped && kill(-pid, 0) != 0 && errno == ESRCH) return;
    usleep(10 * 1000);
  }
  kill(-pid, SIGKILL);
  if (!reaped) waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <timeout seconds> <program> [args...]\n", argv[0]);
    return 2;
  }
  const double timeout_ms = std::atof(argv[1]) * 1000;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "first_map: cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(display);
  // Maps of the root's children: every top-level window, with or without a
  // window manager in between.
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("first_map: fork");
    return 2;
  }
  if (pid == 0) {
    setpgid(0, 0);
    close(ConnectionNumber(display));
    execvp(argv[2], argv + 2);
    std::perror("first_map: exec");
    _exit(127);
  }
  setpgid(pid, pid);

  double mapped = -1;
  bool ended = false;
  while (mapped < 0) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect) {
        mapped = now_ms();
        break;
      }
    }
    if (mapped >= 0) break;
    const double left = start + timeout_ms - now_ms();
    if (left <= 0) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      ended = true;
      break;
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, left < 20 ? static_cast<int>(left) + 1 : 20);
  }
  end_group(pid, ended);
  XCloseDisplay(display);
  if (mapped < 0) {
    std::fprintf(stderr, "first_map: %s mapped no window\n", argv[2]);
    return 1;
  }
  std::printf("%.1f\n", mapped - start);
  return 0;
}
