// POSIX: write, fsync the file, rename, fsync the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "kiln/file.h"
#include "services/file_replace.h"

namespace kiln {

namespace {

std::string why(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A rename lives in the folder: flush it too, or a power loss can undo it.
Status flush_folder(const std::filesystem::path& renamed) {
  std::string folder = renamed.parent_path().empty() ? "." : renamed.parent_path().string();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(why("cannot flush the folder " + folder, errno));
  int synced = ::fsync(dir);
  int err = errno;
  ::close(dir);
  // Some file systems cannot flush folders at all; the file itself is safe.
  if (synced != 0 && err != EINVAL && err != ENOTSUP) return fail(why("cannot flush the folder " + folder, err));
  return ok();
}

}  // namespace

Status replace_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device rd;
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
  std::string temp = path.string() + std::string(kReplaceTempInfix) + suffix;
  // Readable by the user alone: the files hold the user's dictations.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(why("cannot create " + temp, errno));
  auto give_up = [&](const std::string& what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return fail(why(what, err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up("cannot write " + temp, n < 0 ? errno : EIO);
    done += size_t(n);
  }
  if (::fsync(fd) != 0) return give_up("cannot flush " + temp, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up("cannot write " + temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up("cannot replace " + path.string(), errno);
  return flush_folder(path);
}

Status flush_file_to_disk(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(why("cannot flush " + path.string(), errno));
  int synced = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (synced != 0) return fail(why("cannot flush " + path.string(), err));
  return ok();
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(why("cannot move " + from.string() + " to " + to.string(), errno));
  return flush_folder(to);
}

}  // namespace kiln
