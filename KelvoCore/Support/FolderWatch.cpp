#include "KelvoCore/Support/FolderWatch.h"

#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "KelvoCore/Support/FileAccess.h"

namespace kelvo::files {

namespace {

// What counts as a change of a folder: anything written to or done to a file in it (reads and
// opens do not count), or to the folder itself.
constexpr std::uint32_t folderChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                  IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FolderWatch::watched() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

bool FolderWatch::drain() {
  bool any = false;
  std::vector<int> gone;  // folders removed or renamed: watched again by their path
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t length = ::read(fd_, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;  // nothing more (EAGAIN), or a failure the next call meets again
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        any = true;
        continue;
      }
      // Reports of a folder no longer watched (its watch taken away here) mean nothing.
      const auto watch = descriptors_.find(event.wd);
      if (watch == descriptors_.end()) continue;
      any = true;
      if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) gone.push_back(event.wd);
    }
  }
  for (const int descriptor : gone) {
    if (!descriptors_.erase(descriptor)) continue;
    ::inotify_rm_watch(fd_, descriptor);  // already gone with a removed folder; fails harmlessly
    std::erase_if(watches_, [&](const auto& entry) { return entry.second == descriptor; });
  }
  return any;
}

bool FolderWatch::changed(const std::vector<std::string>& folders) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return true;
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      unavailable_ = true;
      return true;
    }
  }
  bool any = drain();

  // Folders no longer wanted are let go; two paths to one folder share its watch.
  const std::unordered_set<std::string_view> wanted(folders.begin(), folders.end());
  for (auto entry = watches_.begin(); entry != watches_.end();) {
    if (wanted.contains(entry->first)) {
      ++entry;
      continue;
    }
    const int descriptor = entry->second;
    entry = watches_.erase(entry);
    const bool shared =
        std::any_of(watches_.begin(), watches_.end(), [&](const auto& other) { return other.second == descriptor; });
    if (!shared) {
      descriptors_.erase(descriptor);
      ::inotify_rm_watch(fd_, descriptor);
    }
  }

  for (const std::string& folder : folders) {
    if (watches_.contains(folder)) continue;
    // Nothing is known of a folder before it is watched; one whose files may change on another
    // machine, or that cannot be watched, stays unknown.
    any = true;
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0 ||
        !isLocalFileSystemType(static_cast<std::uint64_t>(static_cast<unsigned long>(info.f_type)))) {
      continue;
    }
    const int descriptor = ::inotify_add_watch(fd_, folder.c_str(), folderChanges | IN_ONLYDIR);
    if (descriptor < 0) continue;
    watches_.emplace(folder, descriptor);
    descriptors_.insert(descriptor);
  }
  return any;
}

}  // namespace kelvo::files
