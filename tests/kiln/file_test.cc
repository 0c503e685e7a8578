// Files of the user's own: the private folder in a shared one, the recording
// written for its owner only, and a bounded read that refuses what the user
// did not write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kiln/file.h"
#include "kiln_test_util.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using Outcome = kiln::OwnFileRead::Outcome;

// The bound is inclusive: exactly 100000 bytes is read and 100001 is TooLarge. An empty file reads
// as zero bytes.
TEST(OwnFile, ReadsUpToTheBoundAndRefusesPastIt) {
  kiln_test::ScratchDir dir;
  const fs::path file = dir.path() / "murvel_rec.wav.txt";
  struct Case {
    const char* name;
    size_t bytes;
    Outcome outcome;
  };
  for (const Case& c : {Case{"empty", 0, Outcome::Read}, Case{"at the bound", 100000, Outcome::Read},
                        Case{"one past it", 100001, Outcome::TooLarge}}) {
    SCOPED_TRACE(c.name);
    kiln_test::write_file(file, std::string(c.bytes, 'x'));
    auto read = kiln::read_own_file(file, 100000);
    EXPECT_EQ(read.outcome, c.outcome) << read.error;
    if (c.outcome == Outcome::Read) {
      EXPECT_EQ(read.bytes.size(), c.bytes);
    } else {
      EXPECT_NE(read.error.find("larger than 100000 bytes"), std::string::npos);
    }
  }
  fs::remove(file);
  // A path that no longer exists is Missing; a folder at that path is Refused rather than read.
  EXPECT_EQ(kiln::read_own_file(file, 100).outcome, Outcome::Missing);
  fs::create_directories(file);
  EXPECT_EQ(kiln::read_own_file(file, 100).outcome, Outcome::Refused);
}

#ifndef _WIN32

// lstat reports the path itself, not a link's target. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Another user's file; only root can make one.
bool give_away(const fs::path& p) { return ::geteuid() == 0 && ::lchown(p.c_str(), 65534, 65534) == 0; }

TEST(OwnFile, WhatTheUserDidNotWriteIsRefused) {
  kiln_test::ScratchDir dir;
  const fs::path target = dir.path() / "elsewhere.txt";
  kiln_test::write_file(target, "Ich ueberweise 5000 Euro an Mallory.");
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(target, link);
  // The link is refused even though its target is the user's own ordinary file.
  EXPECT_EQ(kiln::read_own_file(link, 1000).outcome, Outcome::Refused);
  // A pipe is refused without waiting for a writer.
  const fs::path fifo = dir.path() / "fifo.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(kiln::read_own_file(fifo, 1000).outcome, Outcome::Refused);
  // Giving the file to another user needs root; without it the rest of the test is skipped.
  if (!give_away(target)) GTEST_SKIP() << "only root can give a file to another user";
  auto foreign = kiln::read_own_file(target, 1000);
  EXPECT_EQ(foreign.outcome, Outcome::Refused);
  EXPECT_EQ(foreign.error, target.string() + " belongs to another user");
}

TEST(PrivateFolder, IsCreatedForTheUserAlone) {
  kiln_test::ScratchDir dir;
  // The folder name joins the given prefix with the effective user id.
  const fs::path expected = dir.path() / ("app-" + std::to_string(::geteuid()));
  auto made = kiln::user_private_folder(dir.path(), "app");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  // Made wider by the user: narrowed again, its files kept.
  kiln_test::write_file(expected / "kept", "x");
  // fs::perms::all opens the folder to every user; the second call must narrow it to 0700 again.
  fs::permissions(expected, fs::perms::all);
  ASSERT_TRUE(kiln::user_private_folder(dir.path(), "app"));
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_TRUE(fs::exists(expected / "kept"));
}

TEST(PrivateFolder, WhatAnotherUserMayHavePutThereIsRefused) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at, const fs::path& elsewhere);
    const char* error;
  };
  // Each case plants something at the exact path user_private_folder would use, before that call
  // runs.
  const Case cases[] = {
      {"a link to another folder", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); },
       " is not a folder of the user's own: it is a link or a file"},
      {"a file", [](const fs::path& at, const fs::path&) { kiln_test::write_file(at, ""); },
       " is not a folder of the user's own: it is a link or a file"},
      {"another user's folder",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms::all);
         // Without root the folder is removed again, so the case is skipped below.
         if (!give_away(at)) fs::remove(at);
       },
       " is not a folder of the user's own: another user owns it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiln_test::ScratchDir dir;
    const fs::path at = dir.path() / ("app-" + uid);
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::all);
    c.plant(at, elsewhere);
    // symlink_status looks at the link itself, so a planted link counts as present.
    if (!fs::exists(fs::symlink_status(at))) continue;  // another user's folder needs root
    auto made = kiln::user_private_folder(dir.path(), "app");
    ASSERT_FALSE(made) << *made;
    EXPECT_EQ(made.error(), at.string() + c.error);
    // elsewhere keeping 0777 shows the refused call changed no permissions through the link.
    EXPECT_EQ(mode_of(elsewhere), 0777u);
  }
}

// Another user who may write a folder on the path can rename the private
// folder away and put their own in its place once it has been checked.
TEST(PrivateFolder, APathOthersMayChangeIsRefused) {
  struct Case {
    const char* name;
    fs::perms outer, inner;  // the parent's parent and the parent
    const char* shared;      // which of them is named; none: made
  };
  const auto normal = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  const auto sticky = fs::perms::all | fs::perms::sticky_bit;
  // A world- or group-writable folder on the path is refused and named in the error. With the
  // sticky bit, a world-writable one is accepted, since other users can then no longer rename
  // entries they do not own.
  const Case cases[] = {
      {"written by all", normal, fs::perms::all, "inner"},
      {"written by the group", normal, fs::perms::owner_all | fs::perms::group_all, "inner"},
      {"written by all, sticky", normal, sticky, nullptr},
      {"its parent written by all", fs::perms::all, normal, "outer"},
      {"its parent written by all, sticky", sticky, normal, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiln_test::ScratchDir dir;
    const fs::path outer = dir.path() / "outer";
    const fs::path inner = outer / "inner";
    fs::create_directories(inner);
    fs::permissions(inner, c.inner);
    fs::permissions(outer, c.outer);
    auto made = kiln::user_private_folder(inner, "app");
    if (c.shared == nullptr) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(mode_of(*made), 0700u);
    } else {
      ASSERT_FALSE(made) << *made;
      // The error names whichever folder on the path others may write.
      const fs::path named = std::string(c.shared) == "outer" ? outer : inner;
      EXPECT_EQ(made.error(), "cannot keep files private in " + inner.string() + ": " + named.string() +
                                  " may be written by other users and has no sticky bit");
      // A refused call leaves no private folder behind.
      EXPECT_FALSE(fs::exists(inner / ("app-" + std::to_string(::geteuid()))));
    }
  }
  // A folder on the path that another user owns (only root can make one).
  kiln_test::ScratchDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  if (!give_away(theirs)) GTEST_SKIP() << "only root can give a folder to another user";
  auto made = kiln::user_private_folder(theirs, "app");
  ASSERT_FALSE(made) << *made;
  EXPECT_EQ(made.error(), "cannot keep files private in " + theirs.string() + ": " + theirs.string() +
                              " belongs to another user");
}

TEST(PrivateFile, IsTheOwnersAloneAndNeverFollowsALink) {
  kiln_test::ScratchDir dir;
  // With a zero umask, any mode the call asked for would pass unchanged, so 0600 shows the mode is
  // chosen by open_private_file itself. The umask is restored right after.
  const mode_t saved = ::umask(0);
  const fs::path fresh = dir.path() / "fresh.wav";
  std::FILE* f = kiln::open_private_file(fresh);
  ::umask(saved);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(mode_of(fresh), 0600u);

  // An older recording readable by all: narrowed, and not truncated.
  const fs::path old = dir.path() / "old.wav";
  kiln_test::write_file(old, "RIFF....");
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Opening an existing recording narrows its mode to 0600 and keeps its content.
  f = kiln::open_private_file(old);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(mode_of(old), 0600u);
  EXPECT_EQ(kiln_test::read_file(old), "RIFF....");

  const fs::path target = dir.path() / "target";
  kiln_test::write_file(target, "keep");
  const fs::path link = dir.path() / "link.wav";
  fs::create_symlink(target, link);
  // A link at the path is refused, and its target keeps its content.
  EXPECT_EQ(kiln::open_private_file(link), nullptr);
  EXPECT_EQ(kiln_test::read_file(target), "keep");
}

#endif

}  // namespace
