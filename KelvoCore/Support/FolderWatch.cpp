#include "KelvoCore/Support/FolderWatch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>

#include "KelvoCore/Support/FileAccess.h"

namespace kelvo::files {

namespace {

// What counts as a change of a folder: anything written to or done to a file in it (reads and
// opens do not count), or to the folder itself.
constexpr std::uint32_t folderChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                        IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// What changes where a path leads, seen from a folder on the way: an entry made, removed or
// renamed (a symbolic link is pointed elsewhere by replacing it), or the folder itself going.
constexpr std::uint32_t namingChanges = IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t selfGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

// Symbolic links followed on one path before it counts as a loop, as the system counts them.
constexpr int linkLimit = 40;

std::deque<std::string> componentsOf(std::string_view path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t next = std::min(path.find('/', at), path.size());
    if (next > at) parts.emplace_back(path.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The system's limit of watches (or of its memory) was reached: free watches may come.
bool refusedForNow(int error) { return error == ENOSPC || error == ENOMEM; }

std::string parentOf(const std::string& folder) {
  const auto slash = folder.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : folder.substr(0, slash);
}

}  // namespace

bool FolderWatch::Changes::touchesFolder(const std::string& folder) const {
  if (everything || folders.contains(folder)) return true;
  const std::string prefix = joined(folder, "");
  const auto entry = entries.lower_bound(prefix);
  return entry != entries.end() && entry->starts_with(prefix) && entry->find('/', prefix.size()) == std::string::npos;
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
  if (mounts_ >= 0) ::close(mounts_);
}

std::size_t FolderWatch::watched() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(folders_.begin(), folders_.end(),
                                                [](const auto& entry) { return entry.second.descriptor >= 0; }));
}

// Follows `path` one entry at a time from the root, as the system would, watching each folder on
// the way for the entry taken before looking at that entry: whatever happens to it after the look
// is told.
FolderWatch::Folder FolderWatch::lookUp(const std::string& path) {
  Folder folder;
  if (path.empty() || path.front() != '/') {
    folder.watchable = false;
    return folder;
  }
  std::deque<std::string> rest = componentsOf(path);
  std::string at = "/";
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      at = parentOf(at);
      continue;
    }
    const int guard = ::inotify_add_watch(fd_, at.c_str(), namingChanges | IN_ONLYDIR | IN_MASK_ADD);
    if (guard < 0) {
      // Where the path leads cannot be followed: never taken as unchanged.
      folder.watchable = false;
      folder.refused = folder.refused || refusedForNow(errno);
    } else {
      folder.guards.emplace_back(guard, name);
    }
    const std::string next = joined(at, name);
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0 || (!S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode))) {
      folder.missing = true;  // told when the entry comes (or, not a folder, is replaced)
      return folder;
    }
    if (S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = ::readlink(next.c_str(), target, sizeof target);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || ++links > linkLimit) {
        folder.missing = true;
        folder.watchable = false;
        return folder;
      }
      const std::string_view to(target, static_cast<std::size_t>(length));
      std::deque<std::string> parts = componentsOf(to);
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (to.front() == '/') at = "/";
      continue;
    }
    at = next;
  }
  // One whose files may change on another machine, or that cannot be watched, stays unknown.
  struct statfs info {};
  if (::statfs(at.c_str(), &info) != 0 ||
      !isLocalFileSystemType(static_cast<std::uint64_t>(static_cast<unsigned long>(info.f_type)))) {
    folder.watchable = false;
    return folder;
  }
  folder.descriptor = ::inotify_add_watch(fd_, at.c_str(), folderChanges | IN_ONLYDIR | IN_MASK_ADD);
  if (folder.descriptor < 0) {
    // Gone meanwhile (its coming again is told on the way), or refused (a limit of watches).
    folder.refused = folder.refused || refusedForNow(errno);
    struct stat still {};
    folder.missing = ::stat(at.c_str(), &still) != 0;
    folder.watchable = folder.watchable && folder.missing;
  }
  return folder;
}

void FolderWatch::hold(const std::string& path, const Folder& folder) {
  if (folder.descriptor >= 0) watches_[folder.descriptor].folders.insert(path);
  for (const auto& [guard, name] : folder.guards) watches_[guard].onTheWay[name].insert(path);
}

void FolderWatch::release(const std::string& path, const Folder& folder) {
  if (folder.descriptor >= 0) {
    if (const auto watch = watches_.find(folder.descriptor); watch != watches_.end()) watch->second.folders.erase(path);
  }
  for (const auto& [guard, name] : folder.guards) {
    const auto watch = watches_.find(guard);
    if (watch == watches_.end()) continue;
    const auto through = watch->second.onTheWay.find(name);
    if (through == watch->second.onTheWay.end()) continue;
    through->second.erase(path);
    if (through->second.empty()) watch->second.onTheWay.erase(through);
  }
}

// Watches that stand for nothing any more are let go (a folder removed has lost its watch
// already; taking it away again fails harmlessly).
void FolderWatch::dropUnused(const Folder& folder) {
  auto drop = [&](int descriptor) {
    const auto watch = watches_.find(descriptor);
    if (watch == watches_.end() || !watch->second.folders.empty() || !watch->second.onTheWay.empty()) return;
    watches_.erase(watch);
    ::inotify_rm_watch(fd_, descriptor);
  };
  if (folder.descriptor >= 0) drop(folder.descriptor);
  for (const auto& guard : folder.guards) drop(guard.first);
}

bool FolderWatch::drain(Changes& changes, std::set<std::string>& again) {
  bool overflow = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t length = ::read(fd_, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;  // nothing more (EAGAIN), or a failure the next call meets again
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* nameStart = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      // Reports of a watch taken away here mean nothing.
      const auto watch = watches_.find(event.wd);
      if (watch == watches_.end()) continue;
      const Watch& what = watch->second;
      if (event.mask & selfGone) {
        // The folder itself went: every path that led to it or through it is looked up again.
        for (const std::string& folder : what.folders) {
          changes.folders.insert(folder);
          again.insert(folder);
        }
        for (const auto& [name, folders] : what.onTheWay) again.insert(folders.begin(), folders.end());
        continue;
      }
      const std::string_view name(nameStart, event.len > 0 ? ::strnlen(nameStart, event.len) : 0);
      if (name.empty()) {
        changes.folders.insert(what.folders.begin(), what.folders.end());
        continue;
      }
      for (const std::string& folder : what.folders) changes.entries.insert(joined(folder, name));
      if (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
        if (const auto through = what.onTheWay.find(std::string(name)); through != what.onTheWay.end()) {
          again.insert(through->second.begin(), through->second.end());
        }
      }
    }
  }
  return overflow;
}

FolderWatch::Changes FolderWatch::changes(const std::vector<std::string>& folders) {
  std::lock_guard lock(mutex_);
  Changes changes;
  if (unavailable_) {
    changes.everything = true;
    return changes;
  }
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      unavailable_ = true;
      changes.everything = true;
      return changes;
    }
    // Without it, mounts are not told (a machine without /proc): only the folders' own events.
    mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  }
  // One look tells both whether the folders reported anything and whether the mount table
  // changed, so a quiet call costs one system call.
  bool reported = true, remounted = false;
  if (mounts_ >= 0) {
    pollfd looks[2] = {{fd_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
    int ready = 0;
    do {
      ready = ::poll(looks, 2, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready >= 0) {
      reported = (looks[0].revents & POLLIN) != 0;
      remounted = (looks[1].revents & (POLLPRI | POLLERR)) != 0;
    }
  }
  std::set<std::string> again;
  if (reported && drain(changes, again)) {
    // Dropped events may have told anything, also that a path now leads elsewhere.
    changes.everything = true;
    for (const auto& entry : folders_) again.insert(entry.first);
  }
  // A file system mounted or unmounted anywhere, or watches refused before: those paths may lead
  // elsewhere now, or may be watched now.
  if (remounted) {
    for (const auto& entry : folders_) again.insert(entry.first);
  } else {
    again.insert(refused_.begin(), refused_.end());
  }
  // Nothing to look up again, no event and the same folders as last time: a quiet call.
  const bool sameFolders = folders == asked_;
  if (sameFolders && again.empty() && changes.folders.empty() && changes.entries.empty() && !changes.everything) {
    changes.folders.insert(unwatchable_.begin(), unwatchable_.end());
    return changes;
  }
  if (!sameFolders) asked_ = folders;

  // Folders no longer wanted are let go.
  const std::set<std::string> wanted(folders.begin(), folders.end());
  for (auto entry = folders_.begin(); entry != folders_.end();) {
    if (wanted.contains(entry->first)) {
      ++entry;
      continue;
    }
    const Folder gone = std::move(entry->second);
    release(entry->first, gone);
    dropUnused(gone);
    again.erase(entry->first);
    entry = folders_.erase(entry);
  }

  // Paths that may lead elsewhere now are looked up again, the new watches made before the old
  // ones are let go, so that no change falls between them (a watch both stand for is kept).
  for (const std::string& path : again) {
    const auto known = folders_.find(path);
    if (known == folders_.end()) continue;
    const Folder before = std::move(known->second);
    const Folder now = lookUp(path);
    release(path, before);
    hold(path, now);
    dropUnused(before);
    if (now.descriptor != before.descriptor || now.missing != before.missing) changes.folders.insert(path);
    known->second = now;
  }

  for (const std::string& path : wanted) {
    if (folders_.contains(path)) continue;
    // Nothing is known of a folder before it is watched.
    changes.folders.insert(path);
    const Folder folder = lookUp(path);
    hold(path, folder);
    folders_.emplace(path, folder);
  }

  // One that cannot be watched stays unknown; one refused a watch is looked up again next time.
  refused_.clear();
  unwatchable_.clear();
  for (const auto& [path, folder] : folders_) {
    if (folder.refused) refused_.push_back(path);
    if (!folder.watchable) unwatchable_.push_back(path);
  }
  changes.folders.insert(unwatchable_.begin(), unwatchable_.end());
  if (changes.everything) {
    changes.folders.clear();
    changes.entries.clear();
  }
  return changes;
}

}  // namespace kelvo::files
