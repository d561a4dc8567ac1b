#include "KelvoCore/Support/FileAccess.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "KelvoCore/Support/Path.h"

namespace kelvo::files {
namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::chrono::system_clock::time_point modificationTime(const struct stat& info) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

void checkRegular(const struct stat& info, const std::string& path) {
  if (S_ISREG(info.st_mode)) return;
  fail("not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
}

}  // namespace

namespace {
std::atomic<std::uint64_t> foldersOpened{0};
std::atomic<std::uint64_t> filesOpened{0};
}  // namespace

OpenCounts openCounts() {
  return {foldersOpened.load(std::memory_order_relaxed), filesOpened.load(std::memory_order_relaxed)};
}
void countFolderOpened() { foldersOpened.fetch_add(1, std::memory_order_relaxed); }
void countFileOpened() { filesOpened.fetch_add(1, std::memory_order_relaxed); }

RegularFile openRegularFile(int directory, const std::string& name, const std::string& displayPath) {
  const int at = directory < 0 ? AT_FDCWD : directory;
  struct stat info {};
  // Look before opening: opening a FIFO waits for a writer, opening a device may act on it.
  if (::fstatat(at, name.c_str(), &info, 0) != 0) fail("cannot read attributes", displayPath, errno);
  checkRegular(info, displayPath);
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", displayPath, errno);
  countFileOpened();
  RegularFile file{FileDescriptor(fd), 0, {}};
  // The name may have been replaced between the look and the open.
  if (::fstat(fd, &info) != 0) fail("cannot read attributes", displayPath, errno);
  checkRegular(info, displayPath);
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.modified = modificationTime(info);
  return file;
}

RegularFile openRegularFile(const std::string& path) { return openRegularFile(-1, path, path); }

std::size_t readUpTo(int fd, char* buffer, std::size_t limit, const std::string& displayPath) {
  std::size_t total = 0;
  while (total < limit) {
    const ssize_t n = ::read(fd, buffer + total, limit - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", displayPath, errno);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

std::string readRegularFile(const std::string& path, std::size_t limit) {
  auto file = openRegularFile(path);
  if (file.size > limit) fail("file too large", path, EFBIG);
  // Ask for one byte more than the size to notice a file that grew after the check.
  std::string data(static_cast<std::size_t>(file.size) + 1, '\0');
  std::size_t total = 0;
  while (true) {
    total += readUpTo(file.descriptor.get(), data.data() + total, data.size() - total, path);
    if (total < data.size()) break;
    if (total > limit) fail("file too large", path, EFBIG);
    data.resize(std::min(data.size() * 2, limit + 1));
  }
  data.resize(total);
  return data;
}

RegularFileText::RegularFileText(const std::string& path, std::size_t limit)
    : path_(path), limit_(limit), file_(openRegularFile(path)) {
  if (file_.size > limit) fail("file too large", path, EFBIG);
  buffer_.resize(65'536);
  refill();
}

void RegularFileText::refill() {
  at_ = 0;
  filled_ = readUpTo(file_.descriptor.get(), buffer_.data(), buffer_.size(), path_);
  total_ += filled_;
  if (total_ > limit_) fail("file too large", path_, EFBIG);
}

void RegularFileText::advance() {
  if (++at_ == filled_ && filled_ == buffer_.size()) refill();
}

void RegularFileText::readToEnd() {
  while (filled_ == buffer_.size()) refill();
  at_ = filled_;
}

std::string followingLinks(const std::string& path) {
  // As the system resolves a path: the folder that holds the last name is reached first (its own
  // links and ".." followed there, not as text), and a link's relative target is taken from that
  // real folder, so "Kelvo/../x" through a linked "Kelvo" leads beside where "Kelvo" points.
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    const auto slash = current.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : current.substr(0, slash));
    const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return current;  // a folder: nothing is written there
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) {
      if (errno == ELOOP) fail("too many symbolic links", path, ELOOP);
      return current;  // the folder is missing: what is done there fails as it stands
    }
    std::string named = real;
    std::free(real);
    if (named.back() != '/') named.push_back('/');
    const std::string realFolder = named;
    named += name;
    struct stat info {};
    if (::lstat(named.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return named;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(named.c_str(), target.data(), target.size());
    if (n < 0) fail("cannot read the link", named, errno);
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) fail("cannot read the link", named, ENOENT);
    current = target.front() == '/' ? target : realFolder + target;
  }
  fail("too many symbolic links", path, ELOOP);
}

FileStamp stampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    fail("cannot read attributes", path, errno);
  }
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  return FileStamp{true,
                   static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size),
                   nanoseconds(info.st_mtim),
                   nanoseconds(info.st_ctim)};
}

bool isLocalFileSystemType(std::uint64_t type) {
  switch (type) {
    case 0x6969ULL:      // NFS
    case 0x517BULL:      // SMB
    case 0xFF534D42ULL:  // CIFS
    case 0xFE534D42ULL:  // SMB2
    case 0x5346414FULL:  // AFS
    case 0x73757245ULL:  // Coda
    case 0x564CULL:      // NCP
    case 0x01021997ULL:  // 9P
    case 0x00C36400ULL:  // Ceph
    case 0x65735546ULL:  // FUSE (sshfs and the like)
      return false;
    default:
      return true;
  }
}

std::size_t removeStaleTemporaries(const std::string& path) {
  const std::string target = followingLinks(path);
  const auto slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string prefix = "." + path::lastComponent(target) + ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  countFolderOpened();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void writeAtomically(const std::string& path, std::string_view data) {
  writeAtomically(path, [data](const WriteSink& write) { write(data); });
}

namespace {

// A new private file beside the final target of `path`, written whole and flushed, not yet in
// place. When anything fails the file is removed and the failure goes on.
struct StagedFile {
  std::string target;     // where it goes: `path` with its symbolic links followed
  std::string folder;     // the folder that holds both
  std::string temporary;  // where it is now
};

StagedFile stageFile(const std::string& path, const std::function<void(const WriteSink&)>& produce) {
  StagedFile staged;
  staged.target = followingLinks(path);
  const auto slash = staged.target.find_last_of('/');
  staged.folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : staged.target.substr(0, slash));
  staged.temporary = path::appending(staged.folder, "." + path::lastComponent(staged.target) + ".XXXXXX");
  const int fd = ::mkostemp(staged.temporary.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a temporary file", staged.temporary, errno);
  FileDescriptor descriptor(fd);
  bool removed = false;
  auto discard = [&](const char* what, int error) {
    ::unlink(staged.temporary.c_str());
    removed = true;
    fail(what, path, error);
  };
  auto writeAll = [&](std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
      const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        discard("cannot write", errno);
      }
      written += static_cast<std::size_t>(n);
    }
  };
  // Small pieces are gathered so that each write call carries a good share of the text.
  constexpr std::size_t gathered = 65'536;
  std::string buffer;
  try {
    produce([&](std::string_view piece) {
      if (buffer.size() + piece.size() <= gathered) {
        if (buffer.capacity() < gathered) buffer.reserve(gathered);
        buffer += piece;
        return;
      }
      writeAll(buffer);
      buffer.clear();
      if (piece.size() < gathered) {
        buffer += piece;
      } else {
        writeAll(piece);
      }
    });
    writeAll(buffer);
  } catch (...) {
    if (!removed) ::unlink(staged.temporary.c_str());
    throw;
  }
  if (::fsync(fd) != 0) discard("cannot write", errno);
  if (::close(descriptor.release()) != 0) discard("cannot write", errno);
  return staged;
}

// The new name must survive a crash too: flush the folder that holds it. The content is already
// in place, so a file system that cannot flush a folder is no failure.
void flushFolder(const std::string& folder) {
  const int folderFD = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFD >= 0) {
    FileDescriptor folderDescriptor(folderFD);
    (void)::fsync(folderFD);
  }
}

std::int64_t stampNanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

FileStamp stampFromAttributes(const struct stat& info) {
  return FileStamp{true,
                   static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size),
                   stampNanoseconds(info.st_mtim),
                   stampNanoseconds(info.st_ctim)};
}

// The stamp of what the name holds now, without following a link there (a missing one: none).
FileStamp stampOfName(const std::string& name) {
  struct stat info {};
  if (::lstat(name.c_str(), &info) != 0) return FileStamp{};
  return stampFromAttributes(info);
}

// A rename (or an exchange of two names) moves a file without changing what it holds but gives it
// a new change time: which file it is and what it holds is what counts.
bool sameFileAndContent(const FileStamp& a, const FileStamp& b) {
  return a.exists == b.exists &&
         (!a.exists || (a.device == b.device && a.inode == b.inode && a.size == b.size &&
                        a.modifiedNanoseconds == b.modifiedNanoseconds));
}

bool renameFlagsUnsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

FileStamp stampOf(const std::string& path, bool& isLink) {
  struct stat info {};
  isLink = false;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    fail("cannot read attributes", path, errno);
  }
  if (!S_ISLNK(info.st_mode)) return stampFromAttributes(info);
  isLink = true;
  return stampOf(path);
}

int FolderLooks::folder(std::string_view path) {
  if (!folders_.empty() && path == lastPath_) return last_;
  auto found = folders_.find(path);
  if (found == folders_.end()) {
    // Beyond this many, the folders held so far are let go.
    if (folders_.size() >= 64) folders_.clear();
    const std::string name(path);
    found = folders_.emplace(name, FileDescriptor(::open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))).first;
  }
  lastPath_.assign(path);
  last_ = found->second.get();
  return last_;
}

int FolderLooks::lstat(const std::string& path, struct ::stat& info) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return ::lstat(path.c_str(), &info);
  const int at = folder(slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash));
  if (at < 0) return ::lstat(path.c_str(), &info);
  return ::fstatat(at, path.c_str() + slash + 1, &info, AT_SYMLINK_NOFOLLOW);
}

FileStamp FolderLooks::stampOf(const std::string& path, bool& isLink) {
  struct stat info {};
  isLink = false;
  if (lstat(path, info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    fail("cannot read attributes", path, errno);
  }
  if (!S_ISLNK(info.st_mode)) return stampFromAttributes(info);
  isLink = true;
  return files::stampOf(path);
}

void writeAtomically(const std::string& path, const std::function<void(const WriteSink&)>& produce) {
  // Through a symbolic link: replace what it names, beside it, and keep the link.
  const StagedFile staged = stageFile(path, produce);
  if (::rename(staged.temporary.c_str(), staged.target.c_str()) != 0) {
    const int error = errno;
    ::unlink(staged.temporary.c_str());
    fail("cannot replace", path, error);
  }
  flushFolder(staged.folder);
}

Replacement replaceIfUnchanged(const std::string& path, std::string_view data, const FileStamp& expected,
                               const ReplacementProbe& probe) {
  const StagedFile staged = stageFile(path, [data](const WriteSink& write) { write(data); });
  const char* temporary = staged.temporary.c_str();
  const char* target = staged.target.c_str();
  // Kept open through the rename: what lands on the name afterwards is not the file written here.
  const int own = ::open(temporary, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (own < 0) {
    const int error = errno;
    ::unlink(temporary);
    fail("cannot open", staged.temporary, error);
  }
  FileDescriptor ownDescriptor(own);
  struct stat ownInfo {};
  if (::fstat(own, &ownInfo) != 0) {
    const int error = errno;
    ::unlink(temporary);
    fail("cannot read attributes", staged.temporary, error);
  }
  const FileStamp written = stampFromAttributes(ownInfo);
  const auto isWritten = [&](const FileStamp& stamp) {
    return stamp.exists && stamp.device == written.device && stamp.inode == written.inode;
  };
  if (probe) probe(ReplacementMoment::beforeReplacing);

  if (expected.exists) {
    // The two names are exchanged in one step, so whatever the name held at that moment, also a
    // file someone else put there after the caller looked, is now at the temporary name.
    if (::renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_EXCHANGE) != 0) {
      const int error = errno;
      if (error == ENOENT) {
        // Removed by someone else: the caller looks again.
        ::unlink(temporary);
        return {};
      }
      if (!renameFlagsUnsupported(error)) {
        ::unlink(temporary);
        fail("cannot replace", path, error);
      }
      // A file system without the exchange: the look and the rename are as close as they can be.
      if (!sameFileAndContent(stampOfName(target), expected)) {
        ::unlink(temporary);
        return {};
      }
      if (::rename(temporary, target) != 0) {
        const int failure = errno;
        ::unlink(temporary);
        fail("cannot replace", path, failure);
      }
    } else if (!sameFileAndContent(stampOfName(temporary), expected)) {
      // Not the file the caller knew: it goes back to its name as it was, never written over.
      if (::renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_EXCHANGE) != 0) {
        fail("cannot put back", path, errno);  // it stays at the temporary name: nothing is lost
      }
      if (!isWritten(stampOfName(temporary))) {
        // Yet another file landed on the name meanwhile: the newest stays, as it would have
        // without this write in between.
        if (::renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_EXCHANGE) != 0) {
          fail("cannot put back", path, errno);
        }
      }
      ::unlink(temporary);
      return {};
    } else {
      ::unlink(temporary);
    }
  } else if (::renameat2(AT_FDCWD, temporary, AT_FDCWD, target, RENAME_NOREPLACE) != 0) {
    const int error = errno;
    if (error == EEXIST) {
      ::unlink(temporary);
      return {};
    }
    if (!renameFlagsUnsupported(error)) {
      ::unlink(temporary);
      fail("cannot replace", path, error);
    }
    if (stampOfName(target).exists) {
      ::unlink(temporary);
      return {};
    }
    if (::rename(temporary, target) != 0) {
      const int failure = errno;
      ::unlink(temporary);
      fail("cannot replace", path, failure);
    }
  }
  if (probe) probe(ReplacementMoment::afterReplacing);
  // Its own stamp, taken from the file itself: had something landed on the name right after the
  // rename, the name's stamp would be that file's, and its content would pass for this one.
  if (::fstat(own, &ownInfo) != 0) fail("cannot read attributes", path, errno);
  flushFolder(staged.folder);
  return {true, stampFromAttributes(ownInfo)};
}

Replacement removeIfUnchanged(const std::string& path, const FileStamp& expected, const ReplacementProbe& probe) {
  const std::string target = followingLinks(path);
  const auto slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  if (probe) probe(ReplacementMoment::beforeReplacing);
  if (!expected.exists) {
    if (stampOfName(target).exists) return {};
  } else {
    // Moved aside first, in one step: what is checked is then what the name held when it went.
    std::string aside = path::appending(folder, "." + path::lastComponent(target) + ".XXXXXX");
    const int fd = ::mkostemp(aside.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create a temporary file", aside, errno);
    ::close(fd);
    ::unlink(aside.c_str());
    if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      if (error == ENOENT) return {true, FileStamp{}};  // gone already
      if (!renameFlagsUnsupported(error)) fail("cannot remove", path, error);
      if (!sameFileAndContent(stampOfName(target), expected)) return {};
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) fail("cannot remove", path, errno);
    } else if (!sameFileAndContent(stampOfName(aside), expected)) {
      // Someone else's file: back to its name; a newer one that landed there meanwhile stays.
      if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EEXIST) fail("cannot put back", path, errno);
        ::unlink(aside.c_str());
      }
      return {};
    } else if (::unlink(aside.c_str()) != 0) {
      fail("cannot remove", path, errno);
    }
  }
  if (probe) probe(ReplacementMoment::afterReplacing);
  flushFolder(folder);
  return {true, FileStamp{}};
}

namespace {

void walkFolder(int fd, std::string& path, const std::function<void(const TreeItem&)>& visit, bool descend = true) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const std::size_t base = path.size();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;
    bool isDirectory = entry->d_type == DT_DIR;
    bool isRegular = entry->d_type == DT_REG;
    bool isLink = entry->d_type == DT_LNK;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        isDirectory = S_ISDIR(info.st_mode);
        isRegular = S_ISREG(info.st_mode);
        isLink = S_ISLNK(info.st_mode);
        if (isLink && ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0) {
          isRegular = S_ISREG(info.st_mode);
        }
      }
    }
    path.resize(base);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    visit(TreeItem{::dirfd(dir), path, name, isDirectory, isRegular, isLink});
    if (isDirectory && descend) {
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        countFolderOpened();
        walkFolder(child, path, visit);
      }
    }
  }
  path.resize(base);
  ::closedir(dir);
}

}  // namespace

bool walkVisible(const std::string& root, const std::function<void(const TreeItem&)>& visit) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  countFolderOpened();
  std::string path = root;
  walkFolder(fd, path, visit);
  return true;
}

bool listVisible(const std::string& folder, bool followLink, const std::function<void(const TreeItem&)>& visit) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  countFolderOpened();
  std::string path = folder;
  walkFolder(fd, path, visit, false);
  return true;
}

}  // namespace kelvo::files
