#pragma once
// Whether anything in a set of folders may have changed, told by the system's file change
// notification (inotify) instead of a look at every file: a file made, written, renamed, removed
// or given other attributes in one of the folders, or a folder itself removed or renamed.
//
// A folder is watched as its path names it: each folder on the way to it is watched for the one
// entry the path goes through, so a folder renamed away and another put in its place, a symbolic
// link on the way pointed elsewhere, or a folder removed and made again is watched again where
// the path names it now. A folder that is missing is watched for its coming the same way.
//
// It never answers "nothing changed" without knowing it: a folder it cannot watch (a file system
// whose files live on another machine, which tells nothing of changes made there, or a folder the
// system refuses to watch), events the system dropped (after which every path is looked up again),
// or no notification at all make it answer that anything may have changed. A folder the system
// refused a watch (its limit of watches reached) is asked for again at every call, and watched as
// soon as watches are free. A file system mounted or unmounted anywhere makes every path be looked
// up again: a folder mounted on a path (a drive that brings a missing folder) or over a watched
// folder is told at the next call. Thread-safe; the notification is made at the first call and
// ends with the object.

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo::files {

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // What may have changed since the last call, in the folders asked for (by the paths given).
  struct Changes {
    bool everything = false;        // anything in any folder (events dropped, no notification)
    std::set<std::string> folders;  // anything in these folders
    std::set<std::string> entries;  // these entries ("<folder>/<name>") of a folder asked for
    bool any() const { return everything || !folders.empty() || !entries.empty(); }
    // Whether the entry `entry` of the folder `folder` (as asked for) may have changed.
    bool touches(const std::string& folder, const std::string& entry) const {
      return everything || folders.contains(folder) || entries.contains(entry);
    }
    bool touchesFolder(const std::string& folder) const;  // anything in it
  };

  // Watches exactly `folders` (absolute paths) from now on, and answers what in them may have
  // changed since the last call: all of a folder at the first call and when it is watched anew
  // (nothing is known of it before; also when its path names another folder now, or it came or
  // went), what changed in it, and all of it at every call while it cannot be watched. A missing
  // folder is known to be missing: it is told once when it goes and once when it comes. A change
  // made while the caller looks at the folders after a call shows at the next one.
  Changes changes(const std::vector<std::string>& folders);
  // Whether anything at all may have changed: changes(folders).any().
  bool changed(const std::vector<std::string>& folders) { return changes(folders).any(); }

  // How many folders are watched now (missing ones not counted).
  std::size_t watched() const;

 private:
  // One folder asked for, as its path was last looked up.
  struct Folder {
    int descriptor = -1;  // the folder's own watch; -1 while missing or not watchable
    bool missing = false;
    bool watchable = true;  // false: every answer says it may have changed
    bool refused = false;   // the system refused a watch (its limit): looked up again at every call
    std::vector<std::pair<int, std::string>> guards;  // the folders on the way, each with the entry taken
  };
  // What one watch stands for: the folders asked for that it is, and the entries of it that lie
  // on the way to folders asked for.
  struct Watch {
    std::set<std::string> folders;
    std::map<std::string, std::set<std::string>> onTheWay;  // entry name -> folders reached through it
  };

  Folder lookUp(const std::string& path);
  void hold(const std::string& path, const Folder& folder);
  void release(const std::string& path, const Folder& folder);
  void dropUnused(const Folder& folder);
  // Reads what the system reported into `changes`; the folders to look up again go to `again`.
  bool drain(Changes& changes, std::set<std::string>& again);

  mutable std::mutex mutex_;
  int fd_ = -1;
  // The mount table, which tells when a file system is mounted or unmounted anywhere: a folder
  // mounted on or over a path leads elsewhere without any event of the folders on the way.
  int mounts_ = -1;
  bool unavailable_ = false;  // no notification could be made
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<int, Watch> watches_;
  // The folders last asked for, as asked: the same list again (every quiet tick) costs no more
  // than comparing it. The paths refused a watch or not watchable, kept as they change.
  std::vector<std::string> asked_;
  std::vector<std::string> refused_, unwatchable_;
};

}  // namespace kelvo::files
