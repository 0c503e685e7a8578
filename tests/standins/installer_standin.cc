// A stand-in for a downloaded installer: writes the arguments it was started
// with, one a line, to the file named by KILN_TEST_INSTALLER_MARKER and exits.
// The file appears whole (written aside, then renamed), so a test that sees it
// reads all of it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* marker = std::getenv("KILN_TEST_INSTALLER_MARKER");
  if (!marker || !*marker) return 64;
  const std::string part = std::string(marker) + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << "started\n";
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    if (!out) return 65;
  }
  std::error_code ec;
  std::filesystem::rename(part, marker, ec);
  return ec ? 66 : 0;
}
