// C streams opened on a path as the system names it. Windows' fopen reads a
// narrow name in the ANSI code page, which cannot spell every user's folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiln/result.h"

namespace kiln {

// A path from UTF-8 text. std::filesystem::path reads a narrow string in the
// C locale on Windows (each byte a letter), though string() gives UTF-8.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// std::fopen's modes and errno; nullptr on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// A folder for files no other user may read or plant, in a folder others may
// share (the temporary folder). POSIX: "<parent>/<name>-<uid>", created 0700,
// refused unless it is a real folder (not a link) of the user's own; a wider
// mode is narrowed to 0700. Windows: parent itself, as the temporary folder
// that the system gives each user is that user's own.
Result<std::filesystem::path> user_private_folder(const std::filesystem::path& parent, std::string_view name);

// Opened for reading and writing ("r+b"), created when missing and never
// truncated, readable by its owner only (POSIX: 0600, not through a link, and
// refused unless the user owns it). nullptr and errno on failure.
std::FILE* open_private_file(const std::filesystem::path& path);

// A whole file that must be the user's own: a regular file, not reached
// through a link, owned by the user (POSIX), and at most max_bytes long.
struct OwnFileRead {
  enum class Outcome { Read, Missing, Refused, TooLarge, Failed };
  Outcome outcome = Outcome::Failed;
  std::string bytes;  // when Read
  std::string error;  // otherwise
};
OwnFileRead read_own_file(const std::filesystem::path& path, size_t max_bytes);

// A whole regular file, links followed, at most max_bytes long. Opened without
// blocking: a pipe, device or folder at the path is refused, never waited on.
OwnFileRead read_regular_file(const std::filesystem::path& path, size_t max_bytes);

// Creates folder, and its missing parents, for the user's eyes only. POSIX:
// 0700, and a wider mode of an existing folder of the user's own is narrowed
// (links followed: the folder lies in the user's own tree). Windows: folders
// in the user's profile already keep other users out.
Status create_private_folder(const std::filesystem::path& folder);

// A file written elsewhere takes its place durably: flush_file_to_disk once it
// is closed, then rename_durably, which replaces `to` and flushes the folder.
// A crash or power loss then leaves the old state or the whole new file.
Status flush_file_to_disk(const std::filesystem::path& path);
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// An existing file's path, as UTF-8, for the command line of a program that
// reads it in the ANSI code page: Windows before 10 1903 ignores a program's
// UTF-8 code-page manifest, and that code page may not spell a user's folder.
// Windows: the path where the code page spells it, else the short (8.3) form
// of its folder with its own name, else its whole short form, where those can
// be spelt (a volume may keep no short names), else the path. POSIX: the path.
std::string path_for_ansi_program(const std::filesystem::path& path);

}  // namespace kiln
