// command_output on Windows: CreateProcessW without a console window, both
// outputs on pipes drained by a thread each so a child filling one pipe never
// blocks on the other, and the child in a job object so that a time-out ends
// whatever it started too. Only the three standard handles are inherited:
// another call's pipe ends leaking into this child would keep them open.
#include <chrono>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <windows.h>

#include "kiln/shell.h"
#include "services/output_cap.h"
#include "text_win.h"

namespace kiln {

namespace {

using Clock = std::chrono::steady_clock;
using platform::win::error_text;
using platform::win::to_utf16;
using platform::win::to_utf8;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h) CloseHandle(h);
    h = v == INVALID_HANDLE_VALUE ? nullptr : v;
  }
};

// One argument as CommandLineToArgvW and the C runtime read it back:
// backslashes are literal except before a quote, where each pair is one.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool iequals_w(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// The inherited environment with the command's pairs laid over it (names
// compare without case, as Windows does; a later pair wins).
std::wstring build_env(const SidecarCommand& command) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  auto name_of = [](std::wstring_view entry) {
    // Entries such as "=C:=C:\" keep their leading '=' in the name.
    size_t eq = entry.find(L'=', 1);
    return entry.substr(0, eq);
  };
  for (const auto& [k, v] : command.env) {
    std::wstring name = to_utf16(k);
    std::wstring entry = name + L"=" + to_utf16(v);
    bool replaced = false;
    for (auto& e : entries) {
      if (iequals_w(name_of(e), name)) {
        e = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.push_back(std::move(entry));
  }
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Counts the pipes read to their end.
struct DrainsDone {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

// Reads a pipe to its end on a thread of its own, keeping a bounded part.
struct Drain {
  Handle pipe;
  KeptOutput kept;
  std::thread thread;

  void start(DrainsDone& done) {
    thread = std::thread([this, &done] {
      std::vector<char> buf(64 * 1024);
      // A child's zero-byte write reads as a successful zero-byte read: the
      // output ends only with a failed read, ERROR_BROKEN_PIPE once every
      // write end is closed (any other failure ends it too, never looping).
      for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe.h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) break;
        if (got > 0) keep_output(kept, std::string_view(buf.data(), got));
      }
      {
        std::lock_guard lock(done.mu);
        ++done.count;
      }
      done.cv.notify_all();
    });
  }
};

bool make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  read_end.reset(r);
  write_end.reset(w);
  // Only the child's end is inherited.
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return true;
}

DWORD wait_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left + 1, 60'000));
}

}  // namespace

Result<CommandOutput> command_output(const SidecarCommand& command,
                                     std::optional<std::chrono::milliseconds> timeout) {
  const std::wstring program = command.program.wstring();
  const std::string shown = to_utf8(program);
  if (program.empty()) return fail("failed to start program: no program given");
  for (const auto& [k, v] : command.env) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos) {
      return fail("failed to start " + shown + ": invalid environment variable name or value");
    }
  }
  for (const auto& a : command.args) {
    if (a.find('\0') != std::string::npos) {
      return fail("failed to start " + shown + ": an argument contained a null byte");
    }
  }
  auto start_error = [&](DWORD code) { return fail("failed to start " + shown + ": " + error_text(code)); };

  // The program's own name is read without backslash rules: quotes only.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& a : command.args) {
    line += L' ';
    append_quoted(line, to_utf16(a));
  }
  std::wstring env = build_env(command);

  // Wine starts its desktop process when a process first needs the desktop,
  // which can happen inside CreateProcessW; that process would inherit the
  // write ends below and hold them for as long as this process runs. Asked
  // for here, before they exist. On Windows the desktop is always there.
  static std::once_flag desktop;
  std::call_once(desktop, [] { GetDesktopWindow(); });

  Drain out, err;
  Handle out_w, err_w;
  if (!make_pipe(out.pipe, out_w) || !make_pipe(err.pipe, err_w)) return start_error(GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!null_in.h) return start_error(GetLastError());

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return start_error(GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  HANDLE inherited[3] = {null_in.h, out_w.h, err_w.h};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return start_error(GetLastError());
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.h;
  si.StartupInfo.hStdOutput = out_w.h;
  si.StartupInfo.hStdError = err_w.h;
  si.lpAttributeList = attrs;

  // A bare name is looked up as the system does; a path is taken as it is.
  const bool search = program.find_first_of(L"\\/") == std::wstring::npos;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  BOOL started = CreateProcessW(search ? nullptr : program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                env.data(), nullptr, &si.StartupInfo, &pi);
  DWORD start_code = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) return start_error(start_code);
  Handle process(pi.hProcess), thread(pi.hThread);
  // In the job before it runs, so everything it starts is in there too.
  AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  thread.reset();
  out_w.reset();
  err_w.reset();
  null_in.reset();

  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  DrainsDone done;
  out.start(done);
  err.start(done);

  // The child's end, then the pipes' end: a grandchild may still write.
  bool ended = false;
  for (;;) {
    DWORD r = WaitForSingleObject(process.h, wait_ms(deadline));
    if (r == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    if (r == WAIT_FAILED || (deadline && Clock::now() >= *deadline)) break;
  }
  if (ended) {
    std::unique_lock lock(done.mu);
    auto all = [&] { return done.count == 2; };
    if (deadline) {
      ended = done.cv.wait_until(lock, *deadline, all);
    } else {
      done.cv.wait(lock, all);
    }
  }
  // Ends the child and all it started; their ends close the pipes.
  const bool killed = !ended;
  if (killed) {
    TerminateJobObject(job.h, 1);
    TerminateProcess(process.h, 1);  // in case it could not join the job
  }
  out.thread.join();
  err.thread.join();

  CommandOutput result;
  if (!killed) {
    WaitForSingleObject(process.h, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.h, &code)) result.exit_code = static_cast<int>(code);
  }
  result.stdout_bytes = kept_output_text(out.kept);
  result.stdout_cut = kept_output_cut(out.kept);
  result.stderr_bytes = kept_output_text(err.kept);
  return result;
}

}  // namespace kiln
