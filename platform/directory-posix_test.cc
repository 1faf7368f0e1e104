// The directory handle: names resolved relative to the directory opened,
// never through a link, and the lock let go with its process.
#include "platform/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tools/testing/test.h"

namespace {

TEST(DirectoryTest, LinksAreRefusedWhereAFileOrTheDirectoryShouldBe) {
  testkit::TempDir temp("directory");
  const std::string d = temp.path();
  ASSERT_EQ(::mkdir((d + "real").c_str(), 0755), 0);
  testkit::WriteFile(d + "secret", "root only");
  ASSERT_EQ(::symlink((d + "secret").c_str(), (d + "real/access.dat").c_str()), 0);

  platform::Directory dir;
  ASSERT_TRUE(dir.Open((d + "real").c_str()));
  EXPECT_EQ(dir.Path(), d + "real/");
  errno = 0;
  EXPECT_LT(dir.OpenFile("access.dat", O_RDONLY, 0), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(dir.SetMode("access.dat", 0666));
  platform::EntryStatus link;
  ASSERT_TRUE(dir.StatusOf("access.dat", link));
  EXPECT_FALSE(link.isRegular);
  for (const char* name : {"../secret", "..", ".", ""}) {
    EXPECT_LT(dir.OpenFile(name, O_RDONLY, 0), 0) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }

  // The path given may hold a link (resolved once); the handle stays on the
  // directory it found when the path is then turned elsewhere.
  ASSERT_EQ(::symlink((d + "real").c_str(), (d + "via").c_str()), 0);
  platform::Directory via;
  ASSERT_TRUE(via.Open((d + "via/").c_str()));
  EXPECT_EQ(via.Path(), d + "real/");
  ASSERT_EQ(::rename((d + "real").c_str(), (d + "moved").c_str()), 0);
  ASSERT_EQ(::mkdir((d + "real").c_str(), 0755), 0);
  testkit::WriteFile(d + "moved/mine", "x");
  platform::EntryStatus mine;
  EXPECT_TRUE(via.StatusOf("mine", mine));
  EXPECT_EQ(std::string(testkit::ReadFile(d + "secret")), "root only");
}

TEST(DirectoryTest, RenameNeverReplacesAndListShowsTheNames) {
  testkit::TempDir temp("directory");
  const std::string d = temp.path();
  testkit::WriteFile(d + "a", "a");
  testkit::WriteFile(d + "b", "b");
  platform::Directory dir;
  ASSERT_TRUE(dir.Open(d.c_str()));
  EXPECT_FALSE(dir.Rename("a", "b"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testkit::ReadFile(d + "b"), "b");
  EXPECT_TRUE(dir.Rename("a", "c"));
  std::vector<std::string> names;
  ASSERT_TRUE(dir.List(names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(dir.Remove("c"));
  EXPECT_FALSE(dir.Remove("c"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(DirectoryTest, TheLockExcludesAnotherProcessUntilItsHolderDies) {
  testkit::TempDir temp("directory");
  platform::Directory dir;
  ASSERT_TRUE(dir.Open(temp.path().c_str()));
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    platform::Directory mine;
    if (!mine.Open(temp.path().c_str()) || !mine.Lock(false)) ::_exit(1);
    ::write(gate[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(gate[0], &c, 1), 1);
  EXPECT_FALSE(dir.Lock(false));
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::kill(holder, SIGKILL);
  int status;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(dir.Lock(false)) << "a killed holder lets go";
  ::close(gate[0]);
  ::close(gate[1]);
}

}  // namespace
