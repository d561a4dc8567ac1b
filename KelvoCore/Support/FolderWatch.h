#pragma once
// Whether anything in a set of folders may have changed, told by the system's file change
// notification (inotify) instead of a look at every file: a file made, written, renamed, removed
// or given other attributes in one of the folders, or a folder itself removed or renamed.
//
// It never answers "nothing changed" without knowing it: a folder it cannot watch (none left, a
// folder that is gone, a file system whose files live on another machine, which tells nothing of
// changes made there), events the system dropped, or no notification at all make it answer that
// anything may have changed. Thread-safe; the notification is made at the first call and ends
// with the object.

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvo::files {

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches exactly `folders` from now on, and answers whether anything in them may have changed
  // since the last call: true at the first call and for a folder watched anew (nothing is known of
  // it before), after any change in a watched folder, and whenever a folder cannot be watched. A
  // change made while the caller looks at the folders after a call shows at the next one.
  bool changed(const std::vector<std::string>& folders);

  // How many folders are watched now.
  std::size_t watched() const;

 private:
  bool drain();  // reads what the system reported; whether anything changed

  mutable std::mutex mutex_;
  int fd_ = -1;
  bool unavailable_ = false;  // no notification could be made
  std::unordered_map<std::string, int> watches_;
  std::unordered_set<int> descriptors_;
};

}  // namespace kelvo::files
