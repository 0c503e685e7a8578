// A seeded mutation loop (no coverage feedback, so it runs with g++ as well):
//   talvik_fuzz <target> [--seconds N] [--seed S]
// Prints the inputs tried; a fault ends the run through the sanitizers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

const char* const kTokens[] = {"{",      "}",      "[",        "]",       "\"",     ",",        ":",
                               "\\\\",   "\\u",    "\\ud800",  "\\udc00", "\\u0000", "null",     "true",
                               "-0",     "1e999",  "18446744073709551616",   "-9223372036854775809",
                               "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "",
                               "\"id\":", "\"cmd\":", "\"args\":", "\"rid\":", "\"history\":", "\"version\":",
                               "untrusted comment: ", "trusted comment: ", "\n", "RW", "ED", "Ed", "=="};

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(rng() % n); };
  int rounds = 1 + int(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 9) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= char(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = char(rng());
        break;
      case 2:
        s.insert(pick(s.size() + 1), 1, char(rng()));
        break;
      case 3:
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(s.size() - at, 16)));
        }
        break;
      case 4:
        if (!s.empty()) {
          size_t at = pick(s.size());
          std::string part = s.substr(at, 1 + pick(std::min<size_t>(s.size() - at, 64)));
          s.insert(pick(s.size() + 1), part);
        }
        break;
      case 5: {
        std::string_view token = kTokens[pick(sizeof kTokens / sizeof *kTokens)];
        if (token.empty()) token = std::string_view("\0", 1);  // "" stands for a NUL byte
        s.insert(pick(s.size() + 1), token);
        break;
      }
      case 6: {  // deep nesting, near and past the limit
        size_t depth = 1 + pick(rng() % 4 == 0 ? 2000 : 40);
        size_t at = pick(s.size() + 1);
        s.insert(at, std::string(depth, rng() % 2 ? '[' : '{'));
        break;
      }
      case 7: {  // splice with another input
        const std::string& other = corpus[pick(corpus.size())];
        size_t cut = pick(s.size() + 1);
        s = s.substr(0, cut) + other.substr(pick(other.size() + 1));
        break;
      }
      default:
        if (!s.empty()) s.resize(pick(s.size()));
        break;
    }
  }
  if (s.size() > kMaxInput) s.resize(kMaxInput);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: talvik_fuzz <target> [--seconds N] [--seed S]\ntargets:");
    for (const auto& t : talvik::fuzz::targets()) std::fprintf(stderr, " %s", t.name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::string name = argv[1];
  double seconds = 30;
  uint64_t seed = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  for (auto& target : talvik::fuzz::targets()) {
    if (target.name != name) continue;
    std::mt19937_64 rng(seed);
    std::vector<std::string> corpus = target.seeds;
    for (const auto& s : corpus) target.run(s);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = corpus.size();
    while (std::chrono::steady_clock::now() < end) {
      std::string input = mutate(corpus[rng() % corpus.size()], rng, corpus);
      target.run(input);
      ++runs;
      // No coverage to guide it: keep a few mutants so changes can pile up.
      if (rng() % 16 == 0 && corpus.size() < 4096) corpus.push_back(std::move(input));
    }
    if (target.finish) target.finish();
    std::printf("%s: %llu inputs in %.0f s (seed %llu), no fault\n", name.c_str(), (unsigned long long)runs, seconds,
                (unsigned long long)seed);
    return 0;
  }
  std::fprintf(stderr, "unknown target %s\n", name.c_str());
  return 2;
}
