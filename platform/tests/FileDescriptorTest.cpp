/*
 * Checks who owns a descriptor and when it is closed, using real files, links and directories
 * under a temporary home. The tests keep the bare number and ask the system whether it is still
 * open after a move, release, adoption or close. The directory tests fix the link rules: the At
 * calls refuse links unless told otherwise, while openDirectory with a full path follows them by
 * default. Where errno is checked it is cleared first, so the code found must come from the call
 * under test.
 */
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/TemporaryHome.h"

namespace platform {
namespace {

// The system hands out the lowest free number, so the answer speaks for the old holder only while
// nothing else has been opened since its close.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller opens it.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(FileDescriptorTest, OwnsOneDescriptorThroughMovesAndClosesItOnce) {
  testing::TemporaryHome home;
  const std::string path = home.path() + "/file";
  writeFile(path, "abc");

  FileDescriptor first = FileDescriptor::open(path, O_RDONLY);
  ASSERT_TRUE(first);
  const int number = first.get();
  // The caller passed just O_RDONLY, so open adds close-on-exec itself.
  EXPECT_TRUE(::fcntl(number, F_GETFD) & FD_CLOEXEC);

  FileDescriptor moved(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
  EXPECT_EQ(moved.get(), number);

  FileDescriptor other = FileDescriptor::open(path, O_RDONLY);
  const int otherNumber = other.get();
  other = std::move(moved);  // the descriptor `other` held is closed, the moved one kept open
  EXPECT_FALSE(isOpen(otherNumber));
  EXPECT_EQ(other.get(), number);
  EXPECT_TRUE(isOpen(number));

  auto& self = other;
  // An assignment that closed its own descriptor before taking the source's would lose the file
  // here.
  other = std::move(self);
  EXPECT_TRUE(isOpen(number));

  EXPECT_EQ(other.close(), 0);
  EXPECT_FALSE(other);
  EXPECT_FALSE(isOpen(number));
  EXPECT_EQ(other.close(), 0);  // nothing left to close

  {
    FileDescriptor scoped = FileDescriptor::open(path, O_RDONLY);
    const int scopedNumber = scoped.get();
    {
      // release() gives the number up without closing it, so kept becomes the one holder and
      // scoped's later destructor has nothing to close.
      FileDescriptor kept(scoped.release());
      EXPECT_FALSE(scoped);
      EXPECT_TRUE(isOpen(scopedNumber));
    }
    EXPECT_FALSE(isOpen(scopedNumber));  // closed once, by the holder that took it
  }

  // A descriptor closed behind the holder's back: close() says so and still gives it up.
  FileDescriptor stolen = FileDescriptor::open(path, O_RDONLY);
  ::close(stolen.get());
  // close() returns the error code itself, with 0 for success, not -1 with errno.
  EXPECT_EQ(stolen.close(), EBADF);
  EXPECT_FALSE(stolen);

  errno = 0;
  const FileDescriptor missing = FileDescriptor::open(home.path() + "/missing", O_RDONLY);
  EXPECT_FALSE(missing);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileDescriptorTest, OpensRelativeToADirectoryWithoutFollowingLinksUnlessAsked) {
  testing::TemporaryHome home;
  const std::string root = home.path();
  ::mkdir((root + "/dir").c_str(), 0700);
  writeFile(root + "/dir/file", "x");
  // The target is resolved from the directory that holds the link, so "file" means dir/file.
  ASSERT_EQ(::symlink("file", (root + "/dir/link").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (root + "/dirlink").c_str()), 0);

  const FileDescriptor top = FileDescriptor::openDirectory(root);
  ASSERT_TRUE(top);
  const FileDescriptor dir = FileDescriptor::openDirectoryAt(top.get(), "dir");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(FileDescriptor::openAt(dir.get(), "file", O_RDONLY));

  errno = 0;
  EXPECT_FALSE(FileDescriptor::openAt(dir.get(), "link", O_RDONLY));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(FileDescriptor::openAt(dir.get(), "link", O_RDONLY, Follow::Links));

  errno = 0;
  EXPECT_FALSE(FileDescriptor::openDirectoryAt(top.get(), "dirlink"));
  EXPECT_EQ(errno, ENOTDIR);  // a link is not a directory when it is not followed
  EXPECT_FALSE(FileDescriptor::openDirectory(root + "/dirlink", Follow::NoLinks));
  EXPECT_TRUE(FileDescriptor::openDirectory(root + "/dirlink"));

  errno = 0;
  EXPECT_FALSE(FileDescriptor::openDirectoryAt(dir.get(), "file"));
  EXPECT_EQ(errno, ENOTDIR);
}

/// The entries as name and type, in name order.
std::vector<std::pair<std::string, FileType>> sorted(const std::vector<DirectoryEntry>& entries) {
  // The system lists entries in no fixed order, so a comparison with a fixed list needs this sort.
  std::vector<std::pair<std::string, FileType>> out;
  for (const auto& entry : entries) out.emplace_back(entry.name, entry.type);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DirectoryReaderTest, ListsNamesWithTheirOwnTypesNeverTheLinkTargets) {
  testing::TemporaryHome home;
  const std::string root = home.path() + "/tree";
  ::mkdir(root.c_str(), 0700);
  writeFile(root + "/file", "x");
  ::mkdir((root + "/sub").c_str(), 0700);
  writeFile(root + "/sub/inner", "y");
  ASSERT_EQ(::symlink("file", (root + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root + "/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  // A plain open of a FIFO for reading blocks until a writer comes, so the reader has to learn the
  // type without one.
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  // Names that start with a dot are listed, while the entries "." and ".." are left out of the
  // result.
  ASSERT_EQ(::symlink(".", (root + "/.hidden").c_str()), 0);

  DirectoryReader reader = DirectoryReader::open(root);
  ASSERT_TRUE(reader);
  const auto entries = sorted(reader.entries());
  const std::vector<std::pair<std::string, FileType>> expected = {
      {".hidden", FileType::SymbolicLink}, {"dangling", FileType::SymbolicLink}, {"fifo", FileType::FIFO},
      {"file", FileType::Regular},         {"sub", FileType::Directory},         {"to-dir", FileType::SymbolicLink},
      {"to-file", FileType::SymbolicLink},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_FALSE(reader.next());  // at the end it stays at the end

  // Relative to the reader's own descriptor: into a subdirectory, never through a link.
  DirectoryReader sub = DirectoryReader::openAt(reader.fd(), "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub.names(), std::vector<std::string>{"inner"});
  errno = 0;
  EXPECT_FALSE(DirectoryReader::openAt(reader.fd(), "to-dir"));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(DirectoryReader::openAt(reader.fd(), "to-dir", Follow::Links));
  EXPECT_FALSE(DirectoryReader::open(root + "/to-dir", Follow::NoLinks));
  EXPECT_FALSE(DirectoryReader::open(root + "/file"));
  EXPECT_EQ(DirectoryReader().fd(), -1);
}

TEST(DirectoryReaderTest, ReadersOfOneDescriptorEachStartAtTheBeginningAndLeaveItOpen) {
  testing::TemporaryHome home;
  for (const char* name : {"a", "b", "c"}) writeFile(home.path() + "/" + name, name);
  FileDescriptor dir = FileDescriptor::openDirectory(home.path());
  ASSERT_TRUE(dir);

  DirectoryReader first = DirectoryReader::of(dir.get());
  ASSERT_TRUE(first.next());  // part-way through the first listing
  // Duplicates of a descriptor share one directory position, so each reader needs a position of
  // its own: this one sees 3 names while the first, one entry in, still has 2 left.
  DirectoryReader second = DirectoryReader::of(dir.get());
  EXPECT_EQ(second.names().size(), 3u);
  EXPECT_EQ(first.names().size(), 2u);

  DirectoryReader moved = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved);
  const int readerFd = moved.fd();
  // The reader's own descriptor is closed with it while dir stays open, so of() cannot have kept
  // dir's number.
  moved = DirectoryReader();
  EXPECT_FALSE(isOpen(readerFd));
  EXPECT_TRUE(isOpen(dir.get()));

  // Adopting hands the descriptor to the reader, which closes it.
  const int adopted = dir.get();
  DirectoryReader owner = DirectoryReader::adopt(std::move(dir));
  ASSERT_TRUE(owner);
  // The number is the same, so adopt takes the descriptor over and makes no duplicate.
  EXPECT_EQ(owner.fd(), adopted);
  EXPECT_EQ(owner.names().size(), 3u);
  owner = DirectoryReader();
  EXPECT_FALSE(isOpen(adopted));
}

}  // namespace
}  // namespace platform
