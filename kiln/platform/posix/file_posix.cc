// C streams and private files: a POSIX path is the bytes the system takes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiln/file.h"

namespace kiln {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

namespace {

// Why another user could rename the folder away and put one of their own in
// its place (an owner of a folder on its path, or a folder on its path that
// others may write without the sticky bit); empty when none can.
std::string shared_path(const std::filesystem::path& folder, uid_t uid) {
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return "cannot check " + at.string() + ": " + errno_text(errno);
    if (st.st_uid != 0 && st.st_uid != uid) return at.string() + " belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return at.string() + " may be written by other users and has no sticky bit";
    }
    if (at == at.parent_path()) return {};
  }
}

}  // namespace

Result<std::filesystem::path> user_private_folder(const std::filesystem::path& parent, std::string_view name) {
  const uid_t uid = ::geteuid();
  // Checked as the path the folder is reached by, with no link left in it.
  char* resolved = ::realpath(parent.c_str(), nullptr);
  if (resolved == nullptr) return fail("cannot open " + parent.string() + ": " + errno_text(errno));
  const std::filesystem::path real_parent(resolved);
  std::free(resolved);
  if (auto why = shared_path(real_parent, uid); !why.empty()) {
    return fail("cannot keep files private in " + parent.string() + ": " + why);
  }
  const std::filesystem::path dir = real_parent / (std::string(name) + "-" + std::to_string(uid));
  const std::string shown = dir.string();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot create " + shown + ": " + errno_text(errno));
  // Checked on the folder itself, not on whatever a link there points to.
  Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (folder.fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return fail(shown + " is not a folder of the user's own: it is a link or a file");
    return fail("cannot open " + shown + ": " + errno_text(err));
  }
  struct stat st {};
  if (::fstat(folder.fd, &st) != 0) return fail("cannot open " + shown + ": " + errno_text(errno));
  if (st.st_uid != uid) return fail(shown + " is not a folder of the user's own: another user owns it");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.fd, 0700) != 0)
    return fail("cannot protect " + shown + ": " + errno_text(errno));
  return dir;
}

std::FILE* open_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) err = EPERM;
  else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) err = errno;
  std::FILE* file = err == 0 ? ::fdopen(fd, "r+b") : nullptr;
  if (file == nullptr) {
    if (err == 0) err = errno;
    ::close(fd);
    errno = err;
  }
  return file;
}

namespace {

enum class Link { Refuse, Follow };

OwnFileRead read_whole_file(const std::filesystem::path& path, size_t max_bytes, Link link) {
  using Outcome = OwnFileRead::Outcome;
  OwnFileRead result;
  const std::string shown = path.string();
  // Non-blocking: a pipe planted at the path must not hold the reader.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (link == Link::Refuse ? O_NOFOLLOW : 0);
  Fd file{::open(path.c_str(), flags)};
  if (file.fd < 0) {
    const int err = errno;
    const bool is_link = link == Link::Refuse && err == ELOOP;
    result.outcome = err == ENOENT ? Outcome::Missing : is_link ? Outcome::Refused : Outcome::Failed;
    result.error = is_link ? shown + " is a link" : "cannot open " + shown + ": " + errno_text(err);
    return result;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    result.error = "cannot read " + shown + ": " + errno_text(errno);
    return result;
  }
  const bool foreign = link == Link::Refuse && st.st_uid != ::geteuid();
  if (!S_ISREG(st.st_mode) || foreign) {
    result.outcome = Outcome::Refused;
    result.error = shown + (S_ISREG(st.st_mode) ? " belongs to another user" : " is not a regular file");
    return result;
  }
  // Read to the end, never past the bound: the size said now may grow.
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.error = "cannot read " + shown + ": " + errno_text(errno);
      return result;
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<size_t>(got) > max_bytes) {
      result.outcome = Outcome::TooLarge;
      result.error = shown + " is larger than " + std::to_string(max_bytes) + " bytes";
      return result;
    }
    bytes.append(buf, static_cast<size_t>(got));
  }
  result.outcome = Outcome::Read;
  result.bytes = std::move(bytes);
  return result;
}

}  // namespace

OwnFileRead read_own_file(const std::filesystem::path& path, size_t max_bytes) {
  return read_whole_file(path, max_bytes, Link::Refuse);
}

OwnFileRead read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
  return read_whole_file(path, max_bytes, Link::Follow);
}

Status create_private_folder(const std::filesystem::path& folder) {
  const std::string shown = folder.string();
  if (folder.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return fail("cannot create " + folder.parent_path().string() + ": " + ec.message());
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return ok();
  if (errno != EEXIST) return fail("cannot create " + shown + ": " + errno_text(errno));
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail("cannot open " + shown + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(dir.fd, &st) != 0) return fail("cannot open " + shown + ": " + errno_text(errno));
  // Another user's folder (one made by a run as root) is left as it is.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(dir.fd, st.st_mode & 07700) != 0)
    return fail("cannot protect " + shown + ": " + errno_text(errno));
  return ok();
}

std::string path_for_ansi_program(const std::filesystem::path& path) { return path.string(); }

}  // namespace kiln
