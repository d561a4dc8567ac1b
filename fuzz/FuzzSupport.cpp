/*
 * Gives the fuzz targets their failure exit and their files on disk. scratchPath makes the folder
 * through scratchFolder on first use, and both write functions go through writeAll, differing only
 * in the open flag. A failed mkdtemp, open or write aborts the process, so callers have no error
 * to check.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace kelvo::fuzz {

void failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "\nproperty failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

const std::string& scratchFolder() {
  static const std::string folder = [] {
    // Memory-backed /dev/shm when there is one: the readers under test take files, and a disk
    // file system would spend most of each run writing them back.
    const char* base = std::getenv("TMPDIR");
    std::string folder = base && *base == '/' ? base : "/tmp";
    // Asks whether TMPDIR is set, not whether it was usable: an empty or relative value gives
    // /tmp, not /dev/shm.
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK | X_OK) == 0) folder = "/dev/shm";
    std::string pattern = folder + "/kelvo-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::string made(name.data());
    // The exit handler captures nothing, so the path reaches it through a static, constructed
    // before the handler is registered and so destroyed only after it has run.
    static std::string removed;
    removed = made;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return made;
  }();
  return folder;
}

std::string scratchPath(std::string_view name) { return scratchFolder() + "/" + std::string(name); }

namespace {

void writeAll(const std::string& path, std::string_view contents, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  std::size_t written = 0;
  // write may take fewer bytes than asked, so each pass resumes at `written`.
  while (written < contents.size()) {
    const ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
    if (count <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    written += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

}  // namespace

void writeFile(const std::string& path, std::string_view contents) { writeAll(path, contents, O_TRUNC); }

void appendFile(const std::string& path, std::string_view contents) { writeAll(path, contents, O_APPEND); }

}  // namespace kelvo::fuzz
