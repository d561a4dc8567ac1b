/*
 * Makes a uniquely named folder for a test, or takes over a path given to it, and resolves
 * relative names below it for writing and dating files. Ownership decides the end: only a folder
 * made here is removed by the destructor. Also reads whole files with plain system calls.
 */
#include "support/TemporaryFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace kelvo::test {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, hence the writable string.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = std::filesystem::canonical(pattern).string();
}

TemporaryFolder::TemporaryFolder(std::string existing) : path_(std::move(existing)), owned_(false) {}

TemporaryFolder::~TemporaryFolder() {
  if (!owned_) return;
  std::error_code ignored;
  // The error code overload reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::operator/(std::string_view relative) const {
  return (std::filesystem::path(path_) / relative).string();
}

std::string TemporaryFolder::write(std::string_view relative, std::string_view content,
                                   std::optional<long long> modified) const {
  const std::filesystem::path file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  {
    // The inner scope closes the stream before the time is set: a later flush would move the
    // modification time to now.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  if (modified) setModified(relative, *modified);
  return file.string();
}

void TemporaryFolder::setModified(std::string_view relative, long long secondsSince1970) const {
  const std::string file = (std::filesystem::path(path_) / relative).string();
  const struct timespec times[2] = {{static_cast<time_t>(secondsSince1970), 0},
                                    {static_cast<time_t>(secondsSince1970), 0}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat " + file);
  }
}

std::string fileText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  struct stat info {};
  // The size is only a hint for the allocation. Files under /proc report 0 and still have content,
  // so the loop reads until the end.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace kelvo::test
