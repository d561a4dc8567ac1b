/*
 * Takes an flock on a file in the folder and uses that file's text as a note about the holder.
 * acquire creates the folder, opens the file and tries the lock without waiting. On success it
 * returns an object that owns the descriptor; if another holder has the lock, it returns what
 * readHolder parses from the note. announce rewrites the note, and release empties it.
 */
#include "Platform/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace kelvo::platform {
namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Creates the missing folders of `folder`, each private.
void createFolders(const std::string& folder) {
  // Recursion ends at an existing folder, an empty parent (relative name) or a path that is its
  // own parent (the root). EEXIST is accepted because another process may create the folder
  // between the check and mkdir.
  std::error_code ignored;
  if (std::filesystem::is_directory(folder, ignored)) return;
  const auto parent = std::filesystem::path(folder).parent_path().string();
  if (!parent.empty() && parent != folder) createFolders(parent);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create the folder", folder, errno);
}

// Parses leniently, leaving out any part that doesn't fit: "4242\n/run/k.sock\n" gives both parts,
// while "4242\n\n" gives only the pid.
DataFolderLock::Holder readHolder(int fd) {
  DataFolderLock::Holder holder;
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n <= 0) return holder;
  text.resize(static_cast<std::size_t>(n));
  const auto line = text.find('\n');
  const std::string first = text.substr(0, line);
  char* end = nullptr;
  const long pid = std::strtol(first.c_str(), &end, 10);
  if (!first.empty() && end && *end == '\0' && pid > 0) holder.pid = pid;
  if (line != std::string::npos) {
    std::string rest = text.substr(line + 1);
    if (const auto next = rest.find('\n'); next != std::string::npos) rest.resize(next);
    if (!rest.empty() && rest.front() == '/') holder.socketPath = rest;
  }
  return holder;
}

}  // namespace

std::variant<DataFolderLock, DataFolderLock::Holder> DataFolderLock::acquire(const std::string& folder) {
  createFolders(folder);
  const std::string file = (std::filesystem::path(folder) / fileName).string();
  // O_CLOEXEC matters for the lock too: a descriptor inherited across exec would keep it held
  // after release.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) fail("cannot open the lock file", file, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno ? errno : EINVAL;
    ::close(fd);
    fail("the lock file is not a regular file", file, error);
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, since the calls below may change errno.
    const int error = errno;
    if (error == EWOULDBLOCK) {
      Holder holder = readHolder(fd);
      ::close(fd);
      return holder;
    }
    ::close(fd);
    fail("cannot lock", file, error);
  }
  DataFolderLock lock(fd, folder);
  // Replaces any note left by a holder that ended without release.
  lock.announce("");
  return lock;
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() { release(); }

void DataFolderLock::announce(const std::string& socketPath) {
  if (fd_ < 0) return;
  const std::string text = std::to_string(::getpid()) + "\n" + socketPath + "\n";
  // Best effort: the lock holds without the note, a later launch then only explains.
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(fd_, text.data(), text.size(), 0);
  }
}

void DataFolderLock::release() noexcept {
  // The note is cleared while the lock is still held; after the close it could be a new holder's.
  if (fd_ < 0) return;
  (void)::ftruncate(fd_, 0);
  ::close(fd_);  // closing the only descriptor of the open file drops the lock
  fd_ = -1;
}

}  // namespace kelvo::platform
