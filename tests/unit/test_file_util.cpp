#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "test_support.h"

using testsupport::read_file;
using testsupport::TempDir;

namespace {

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

std::string read_fd(int fd) {
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool write_text(const std::string &path, const std::string &text) {
  return write_file_atomic(path, text.data(), text.size());
}

class FileUtil : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("state.conf");
};

// The new contents replace the file as a whole: whoever still holds the old
// file (an open reader, a hard link) keeps seeing the old contents, never a
// mix, and the name then points at a new file.
TEST_F(FileUtil, ReplacesTheFileInsteadOfRewritingIt) {
  ASSERT_TRUE(write_text(path, "old contents\n"));
  struct stat before{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const std::string link_path = dir.file("state.link");
  ASSERT_EQ(link(path.c_str(), link_path.c_str()), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_TRUE(write_text(path, "new\n"));

  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(read_fd(reader), "old contents\n");
  EXPECT_EQ(read_file(link_path), "old contents\n");
  struct stat after{};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  close(reader);
  EXPECT_EQ(entries(dir.path()).size(), 2u) << "no temporary file is left behind";
}

// A write that fails half way (here: the file-size limit is hit) leaves the
// old file whole and no temporary file behind.
TEST_F(FileUtil, FailedWriteLeavesTheOldFileIntact) {
  const std::string old_text(100, 'o');
  ASSERT_TRUE(write_text(path, old_text));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit small = saved;
  small.rlim_cur = 50;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string new_text(80, 'n');
  errno = 0;
  const bool written = write_text(path, new_text);
  const int err = errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(written);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(read_file(path), old_text);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.conf"});
}

}  // namespace
