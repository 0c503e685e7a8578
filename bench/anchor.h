// Figures beside their anchors: each benchmark times its own road per
// iteration and an anchor in the same run, and prints both with their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace talvik::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timings {
  std::vector<double> seconds;

  void add(double s) { seconds.push_back(s); }
  double min() const { return seconds.empty() ? 0.0 : *std::min_element(seconds.begin(), seconds.end()); }
  double max() const { return seconds.empty() ? 0.0 : *std::max_element(seconds.begin(), seconds.end()); }
  double mean() const {
    double sum = 0;
    for (double s : seconds) sum += s;
    return seconds.empty() ? 0.0 : sum / static_cast<double>(seconds.size());
  }
  double median() const {
    if (seconds.empty()) return 0.0;
    auto sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// Runs fn `runs` times and keeps each duration.
template <class Fn>
Timings time_runs(int runs, Fn&& fn) {
  Timings t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    t.add(seconds_since(start));
  }
  return t;
}

// The figure's minimum and median beside the anchor's, in `unit` (a
// multiple of a second: 1e-3 for ms), and their ratios.
inline void report(benchmark::State& state, const Timings& figure, const Timings& anchor, double unit,
                   const std::string& what) {
  state.counters["min"] = figure.min() / unit;
  state.counters["median"] = figure.median() / unit;
  state.counters["anchor_min"] = anchor.min() / unit;
  state.counters["anchor_median"] = anchor.median() / unit;
  state.counters["ratio_min"] = anchor.min() > 0 ? figure.min() / anchor.min() : 0.0;
  state.counters["ratio_median"] = anchor.median() > 0 ? figure.median() / anchor.median() : 0.0;
  state.SetLabel(what);
}

}  // namespace talvik::bench
