// Helpers shared by the framework's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "kiln/testing/test_backend.h"

namespace kiln_test {

// A fresh folder under the test temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::path(::testing::TempDir()) / ("kiln-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Polls cond until it holds or the generous limit passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// A backend with data, temp and executable folders in a scratch folder.
inline std::shared_ptr<kiln::testing::TestBackend> backend_in(const ScratchDir& dir) {
  auto b = std::make_shared<kiln::testing::TestBackend>();
  b->set_roaming_data_dir(dir.path() / "roaming");
  b->set_temp_dir(dir.path() / "temp");
  b->set_executable_dir(dir.path() / "bin");
  return b;
}

}  // namespace kiln_test
