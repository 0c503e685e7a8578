// Replacing a file on Windows while another program holds it open, as virus
// scanners, the search indexer and backup tools do with a file just written.
#include "services/file_replace.h"

#include "kiln/file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace kiln {
namespace {

using namespace std::chrono_literals;

std::filesystem::path scratch_file(const std::wstring& name) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  auto dir = std::filesystem::path(temp) / (L"kiln-replace-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << "old";
  return path;
}

std::string content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens the file as a scanner might: reading, sharing nothing but reads.
HANDLE hold(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(FileReplaceWin, AFileHeldForAMomentIsReplacedOnceItIsLetGo) {
  // A save writes the new bytes itself; a download renames its finished file.
  struct Case {
    const char* what;
    const wchar_t* name;
    std::function<Status(const std::filesystem::path&)> replace;
  } cases[] = {
      {"a save", L"settings Jürgen.json", [](const std::filesystem::path& path) { return replace_file_durably(path, "new"); }},
      {"a finished download", L"ggml-base Jürgen.bin",
       [](const std::filesystem::path& path) {
         auto part = path;
         part += L".part";
         std::ofstream(part, std::ios::binary) << "new";
         return rename_durably(part, path);
       }},
  };
  for (const auto& c : cases) {
    auto path = scratch_file(c.name);
    SCOPED_TRACE(c.what);
    HANDLE h = hold(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread release([h] {
      std::this_thread::sleep_for(300ms);
      CloseHandle(h);
    });
    auto st = c.replace(path);
    release.join();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(content(path), "new");
  }
}

TEST(FileReplaceWin, AFileHeldForLongFailsNamingItAndKeepsTheOldContent) {
  auto path = scratch_file(L"history Jürgen.json");
  HANDLE h = hold(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto start = std::chrono::steady_clock::now();
  auto st = replace_file_durably(path, "new");
  auto took = std::chrono::steady_clock::now() - start;
  CloseHandle(h);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("history Jürgen.json"), std::string::npos) << st.error();
  EXPECT_NE(st.error().find("locked"), std::string::npos) << st.error();
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(content(path), "old");
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(e.path().wstring().find(L".tmp-"), std::wstring::npos) << e.path().string();
  }
}

}  // namespace
}  // namespace kiln
