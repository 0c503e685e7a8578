// A stand-in for whisper-cli, built as "whisper-cli" next to the test
// executables so the program launcher finds it as the real one.
//
// Command line: exactly the 20 arguments the pipeline passes, in order:
//   -m <model> -f <input> --no-timestamps --language de --prompt <prompt>
//   -otxt -t 4 --beam-size 5 --best-of 5 --max-len 60 --word-thold 0.01
// Anything else: a message on stderr and exit 64. GGML_NO_BACKTRACE must be
// "1" in the environment, else exit 65.
// Missing input file: exit 2; missing model: exit 3 (as the real program).
//
// Options. Each option NAME is read, first found wins, from
//   1. the side file "<input>.standin-NAME"   (per recording)
//   2. the environment variable WHISPER_STANDIN_NAME (upper case)
//   3. the side file "<model>.standin-NAME"   (per model, i.e. per test)
// with trailing line breaks removed from file contents:
//   text      the transcript (default "Hallo Welt."); "{samples}" in it is
//             replaced by the number of samples in the input WAV's data chunk,
//             read after any waiting, so a test sees which file it was given
//   mode      normal (default): write "<input>.txt" with the text and exit 0
//             stdout:  print the text on stdout only, write no file
//             badutf8: write invalid UTF-8 to "<input>.txt", print the text on stdout
//             noop:    write nothing, exit 0 (the real program on unreadable audio)
//             fail:    print "message" (default "whisper failed") on stderr,
//                      exit with "exit" (default 1)
//             crash:   abort()
//   repeat    modes normal and stdout write the text this many times (default 1)
//   message   stderr text for mode fail
//   exit      exit code for mode fail
//   sleep_ms  sleep this long before doing anything else
//   wait      a path: wait (up to 60 s) until it exists before going on
//   gpu       the GPU of a run that may use one (GGML_DISABLE_VULKAN unset);
//             unset: no word about a GPU, as from a crash before the model loads
//             none:  print the real one's "no GPU found" line on stderr, go on
//             fail:  print a device-lost line on stderr, exit 1
//             crash: abort()
//             hang:  sleep for 10 minutes
//   runs      a path: append "any" or "cpu-only" (GGML_DISABLE_VULKAN=1), one
//             line per run
//   log       a path: "start <input file name>" is appended to it first, and
//             "end <input file name>" when the run ends, however it ends
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::optional<std::string> option(const std::string& input, const std::string& model, const std::string& name) {
  if (auto v = read_file(input + ".standin-" + name)) return v;
  std::string env = "WHISPER_STANDIN_";
  for (char c : name) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const char* v = std::getenv(env.c_str())) return std::string(v);
  if (auto v = read_file(model + ".standin-" + name)) return v;
  return std::nullopt;
}

// Samples in the data chunk of a 16-bit mono WAV file, or -1.
long long wav_samples(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes || bytes->size() < 44 || bytes->compare(0, 4, "RIFF") != 0) return -1;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  const unsigned long size = b[40] | (b[41] << 8) | (b[42] << 16) | (static_cast<unsigned long>(b[43]) << 24);
  return static_cast<long long>(size / 2);
}

// Appends one line in one write, so runs that overlap keep their lines whole.
void append_line(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::binary | std::ios::app) << line + "\n" << std::flush;
}

struct RunLog {
  std::optional<std::string> path;
  std::string name;
  RunLog(std::optional<std::string> p, std::string n) : path(std::move(p)), name(std::move(n)) {
    if (path) append_line(*path, "start " + name);
  }
  ~RunLog() {
    if (path) append_line(*path, "end " + name);
  }
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> expected{
      "-m", "", "-f", "", "--no-timestamps", "--language", "de", "--prompt",
      "Hier ist ein Diktat. Bitte schreibe genau was gesagt wird.", "-otxt", "-t", "4", "--beam-size", "5",
      "--best-of", "5", "--max-len", "60", "--word-thold", "0.01"};
  bool args_ok = args.size() == expected.size();
  for (size_t i = 0; args_ok && i < args.size(); ++i) {
    if (i == 1 || i == 3) continue;
    args_ok = args[i] == expected[i];
  }
  if (!args_ok) {
    std::cerr << "standin: unexpected arguments:";
    for (const auto& a : args) std::cerr << " [" << a << "]";
    std::cerr << "\n";
    return 64;
  }
  const char* no_backtrace = std::getenv("GGML_NO_BACKTRACE");
  if (!no_backtrace || std::strcmp(no_backtrace, "1") != 0) {
    std::cerr << "standin: GGML_NO_BACKTRACE is not 1\n";
    return 65;
  }
  const std::string model = args[1];
  const std::string input = args[3];
  const RunLog log(option(input, model, "log"), std::filesystem::path(input).filename().string());

  const char* disable_gpu = std::getenv("GGML_DISABLE_VULKAN");
  const bool cpu_only = disable_gpu && std::strcmp(disable_gpu, "1") == 0;
  if (auto runs = option(input, model, "runs")) {
    std::ofstream(*runs, std::ios::app | std::ios::binary) << (cpu_only ? "cpu-only" : "any") << "\n";
  }
  if (auto gpu = option(input, model, "gpu"); gpu && !cpu_only) {
    if (*gpu == "none") std::cerr << "whisper_backend_init_gpu: no GPU found\n";
    if (*gpu == "fail") {
      std::cerr << "ggml_vulkan: vk::Queue::submit: ErrorDeviceLost\n";
      return 1;
    }
    if (*gpu == "crash") std::abort();
    if (*gpu == "hang") std::this_thread::sleep_for(std::chrono::minutes(10));
  }

  if (auto ms = option(input, model, "sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms->c_str())));
  if (auto wait = option(input, model, "wait")) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(*wait) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  if (!std::filesystem::exists(input)) {
    std::cerr << "error: input file not found '" << input << "'\n";
    return 2;
  }
  if (!std::filesystem::exists(model)) {
    std::cerr << "error: failed to initialize whisper context from '" << model << "'\n";
    return 3;
  }

  const std::string mode = option(input, model, "mode").value_or("normal");
  std::string text = option(input, model, "text").value_or("Hallo Welt.");
  text = replace_all(text, "{samples}", std::to_string(wav_samples(input)));

  if (mode == "crash") {
    if (auto path = option(input, model, "log")) append_line(*path, "end " + std::filesystem::path(input).filename().string());
    std::abort();
  }
  if (mode == "fail") {
    std::cerr << option(input, model, "message").value_or("whisper failed");
    return std::atoi(option(input, model, "exit").value_or("1").c_str());
  }
  if (mode == "noop") return 0;
  const long long repeat = std::atoll(option(input, model, "repeat").value_or("1").c_str());
  if (mode == "stdout" || mode == "badutf8") {
    for (long long n = repeat; n > 0; --n) std::cout << text;
    std::cout << "\n";
    if (mode == "stdout") return 0;
    std::ofstream(input + ".txt", std::ios::binary) << "\xFF\xFE bad \xC3";
    return 0;
  }
  std::ofstream out(input + ".txt", std::ios::binary);
  out << " ";
  for (long long n = repeat; n > 0; --n) out << text;
  out << "\n";
  return out ? 0 : 1;
}
