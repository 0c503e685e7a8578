/*
 * Checks that environment variables read back exactly as set, including empty and non-ASCII UTF-8
 * values. It also checks that unsetting twice succeeds and that malformed names, or values holding
 * a NUL byte, are refused. A second test writes a file in a folder whose name lies outside the
 * ANSI code page and checks the name on disk keeps the UTF-8 bytes it was given.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kiln/env.h"
#include "kiln/file.h"

namespace {

constexpr const char* kName = "KILN_TEST_ENV_VALUE";

TEST(Env, ValuesReadBackAsSet) {
  // The empty value must read back as "", not std::nullopt, so a variable set to nothing stays
  // distinct from an unset one.
  for (const std::string value : {"", "x", "C:\\Benutzer\\J\xC3\xBCrgen", "zweite \xC3\xBC \xF0\x9F\x8E\x99", " spaced "}) {
    ASSERT_TRUE(kiln::set_env_var(kName, value).has_value()) << value;
    EXPECT_EQ(kiln::env_var(kName), value);
  }
  ASSERT_TRUE(kiln::unset_env_var(kName).has_value());
  EXPECT_EQ(kiln::env_var(kName), std::nullopt);
  EXPECT_TRUE(kiln::unset_env_var(kName).has_value());  // not set: nothing to do
}

TEST(Env, NamesThatAreNoNamesAreRefused) {
  // The explicit length keeps the NUL byte inside the name; a C string would end at it.
  for (const std::string& name : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
    EXPECT_FALSE(kiln::set_env_var(name, "x").has_value());
    EXPECT_FALSE(kiln::unset_env_var(name).has_value());
    EXPECT_EQ(kiln::env_var(name), std::nullopt);
  }
  EXPECT_FALSE(kiln::set_env_var(kName, std::string("a\0b", 3)).has_value());
}

TEST(OpenFile, PathsOutsideTheAnsiCodePage) {
  const auto dir = std::filesystem::temp_directory_path() / std::filesystem::path(u8"kiln-J\u00FCrgen-\u0141\u00F3d\u017A-\U0001F3A4");
  // The folder name is fixed, so anything left by a run that stopped before the final remove_all
  // is cleared first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Named from UTF-8 text, as the program forms its names.
  const auto path = kiln::path_from_utf8((dir / "aufnahme-").string() + "\xC3\xA4\xF0\x9F\x8E\xA4.bin");
  std::FILE* out = kiln::open_file(path, "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::fwrite("abc", 1, 3, out), 3u);
  EXPECT_EQ(std::fclose(out), 0);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "abc");
  in.close();
  std::vector<std::string> names;
  // Names are read back as u8string and compared byte for byte with the UTF-8 text the path was
  // made from.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(reinterpret_cast<const char*>(name.data()), name.size());
  }
  EXPECT_EQ(names, std::vector<std::string>{"aufnahme-\xC3\xA4\xF0\x9F\x8E\xA4.bin"});

  // With no parent folder, open_file gives nullptr.
  EXPECT_EQ(kiln::open_file(dir / "missing" / "x.bin", "rb"), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
