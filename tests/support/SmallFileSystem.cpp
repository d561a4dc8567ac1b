/*
 * Mounts a size-limited tmpfs over a folder and puts it into the states in which writes fail. A
 * refused mount does not throw: the constructor keeps the reason as text and leaves `mounted_`
 * false, so the destructor unmounts nothing. Filling and remounting don't look at `mounted_`, so
 * callers must check it first, or the filler would go to the disk beneath.
 */
#include "support/SmallFileSystem.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kelvo::test {

namespace {
std::string smallFileSystemOptions(std::size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }
}  // namespace

SmallFileSystem::SmallFileSystem(std::string folder, std::size_t bytes) : folder_(std::move(folder)), bytes_(bytes) {
  std::filesystem::create_directories(folder_);
  if (::mount("kelvo-test", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, smallFileSystemOptions(bytes_).c_str()) != 0) {
    whyNot_ = "this machine does not let the tests mount a small file system (" + std::string(std::strerror(errno)) +
              "): run them as root, or where mounting is allowed";
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fill() {
  const std::string filler = folder_ + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot make " + filler);
  const std::vector<char> block(4096, 'f');
  // Whole pages first, for speed. An interrupted write is tried again; any other failure, normally
  // the full disk, ends the loop.
  while (true) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // What is left is less than a page: take it byte by byte.
  while (::write(fd, block.data(), 1) == 1) {
  }
  ::close(fd);
}

void SmallFileSystem::free() { std::filesystem::remove(folder_ + "/filler"); }

void SmallFileSystem::setReadOnly(bool readOnly) {
  // A remount replaces the mount's flags, so nosuid and nodev are named again or they would be
  // lost.
  const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  if (::mount("kelvo-test", folder_.c_str(), "tmpfs", flags, smallFileSystemOptions(bytes_).c_str()) != 0) {
    throw std::runtime_error("cannot remount " + folder_ + ": " + std::strerror(errno));
  }
}

bool SmallFileSystem::setImmutable(const std::string& file, bool immutable) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Changes one bit of the flags just read, so the file's other attributes stay as they were.
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace kelvo::test
