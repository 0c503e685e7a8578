// A small Windows child for the process runner's tests. The first argument
// picks what it does:
//   args ...      prints the arguments as the C runtime and as
//                 CommandLineToArgvW read them, each as UTF-8 followed by
//                 "\x1f", one line per reader ("crt:" and "shell:")
//   exit N        writes "to out" and "to err", exits with N
//   env NAME      prints the variable's value
//   stdin         reads its input to the end, then prints "done"
//   sleep MS TEXT [MARKER]
//                 prints TEXT, creates MARKER, then sleeps MS milliseconds
//   grandchild [MARKER]
//                 starts "sleep 30000" of itself with its own outputs,
//                 prints "started", writes the grandchild's process id into
//                 MARKER and waits for it
//   closed        closes both outputs, then sleeps 120 s
//   yes [MARKER]  writes without end, creating MARKER after the first write
//   big           3 MB to stderr, 2 MB to stdout, 1 MB to stderr
//   empty         prints "before", makes a zero-byte write on both outputs,
//                 waits a moment, then prints "after"
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

bool write_to(DWORD which, const std::string& bytes) {
  HANDLE h = GetStdHandle(which);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr)) return false;
    done += wrote;
  }
  return true;
}

bool out(const std::string& bytes) { return write_to(STD_OUTPUT_HANDLE, bytes); }

// Tells the test how far the child got: a short time-out may end it anywhere.
void mark(int argc, wchar_t** argv, int index, const std::string& content = "") {
  if (index >= argc) return;
  HANDLE f = CreateFileW(argv[index], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD wrote = 0;
  WriteFile(f, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr);
  CloseHandle(f);
}

void zeros(DWORD which, size_t n) {
  std::string block(64 * 1024, '\0');
  while (n > 0) {
    size_t step = n < block.size() ? n : block.size();
    write_to(which, block.substr(0, step));
    n -= step;
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    std::string crt = "crt:";
    for (int i = 2; i < argc; ++i) crt += utf8(argv[i]) + "\x1f";
    int n = 0;
    wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &n);
    std::string shell = "shell:";
    for (int i = 2; i < n; ++i) shell += utf8(parsed[i]) + "\x1f";
    LocalFree(parsed);
    out(crt + "\n" + shell + "\n");
    return 0;
  }
  if (mode == L"exit" && argc == 3) {
    out("to out");
    write_to(STD_ERROR_HANDLE, "to err");
    return _wtoi(argv[2]);
  }
  if (mode == L"env" && argc == 3) {
    const wchar_t* v = _wgetenv(argv[2]);
    out(v ? utf8(v) : "<unset>");
    return 0;
  }
  if (mode == L"stdin") {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
    }
    out("done");
    return 0;
  }
  if (mode == L"sleep" && (argc == 4 || argc == 5)) {
    out(utf8(argv[3]));
    mark(argc, argv, 4);
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    return 0;
  }
  if (mode == L"grandchild") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 30000 \"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 70;
    out("started");
    mark(argc, argv, 2, std::to_string(pi.dwProcessId));
    WaitForSingleObject(pi.hProcess, INFINITE);
    return 0;
  }
  if (mode == L"closed") {
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
    Sleep(120'000);
    return 0;
  }
  if (mode == L"yes") {
    std::string line(4096, 'y');
    if (!out(line)) return 0;
    mark(argc, argv, 2);
    while (out(line)) {
    }
    return 0;
  }
  if (mode == L"empty") {
    out("before");
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &wrote, nullptr);
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "", 0, &wrote, nullptr);
    Sleep(200);
    out("after");
    write_to(STD_ERROR_HANDLE, "after");
    return 0;
  }
  if (mode == L"big") {
    zeros(STD_ERROR_HANDLE, 3'000'000);
    zeros(STD_OUTPUT_HANDLE, 2'000'000);
    zeros(STD_ERROR_HANDLE, 1'000'000);
    return 0;
  }
  return 64;
}
