#pragma once
// Careful file access for files other programs write: only regular files are opened (a FIFO or a
// device never blocks a read), reads are bounded, our own records are replaced atomically, and
// folder trees are walked without following symbolic links to folders.
// Failures are std::filesystem::filesystem_error carrying the system's error code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>

#include "KelvoCore/Support/FileDescriptor.h"

struct stat;

namespace kelvo::files {

struct RegularFile {
  FileDescriptor descriptor;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;  // content modification time
};

// Opens `name` (relative to the open folder `directory`, or an absolute/working-folder path when
// `directory` is -1) for reading. Symbolic links to files are followed. Anything that is not a
// regular file is refused without being opened for reading, and the type is checked again on the
// open descriptor. `displayPath` names the file in errors.
RegularFile openRegularFile(int directory, const std::string& name, const std::string& displayPath);
RegularFile openRegularFile(const std::string& path);

// Reads until `limit` bytes or the end of the file, whichever comes first; returns the count.
std::size_t readUpTo(int fd, char* buffer, std::size_t limit, const std::string& displayPath);

// The whole regular file at `path`; a file larger than `limit` bytes is refused (EFBIG) unread.
std::string readRegularFile(const std::string& path, std::size_t limit);

// The same file read a piece at a time, so that a long text never stands whole in memory: its
// bytes come through an input iterator from begin() to end(), refused and failing as
// readRegularFile() refuses and fails (the errors are thrown by the iterator's steps).
class RegularFileText {
 public:
  RegularFileText(const std::string& path, std::size_t limit);
  RegularFileText(const RegularFileText&) = delete;
  RegularFileText& operator=(const RegularFileText&) = delete;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    iterator() = default;
    explicit iterator(RegularFileText* text) : text_(text) {}
    const char& operator*() const { return text_->buffer_[text_->at_]; }
    iterator& operator++() { return text_->advance(), *this; }
    iterator operator++(int) {
      iterator before = *this;
      text_->advance();
      return before;
    }
    bool operator==(const iterator& other) const { return atEnd() == other.atEnd(); }

   private:
    bool atEnd() const { return text_ == nullptr || text_->at_ == text_->filled_; }
    RegularFileText* text_ = nullptr;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }
  // Reads what is left, for its failures alone.
  void readToEnd();

 private:
  void advance();
  void refill();
  std::string path_;
  std::size_t limit_;
  RegularFile file_;
  std::string buffer_;
  std::size_t filled_ = 0, at_ = 0, total_ = 0;
};

// Replaces the file at `path` with `data`: written to a new private file in the same folder,
// flushed, then renamed over the old one, so a reader sees the old or the new content, never a
// part; the folder is flushed afterwards. The folder must exist. When `path` is a symbolic link
// the link's final target is replaced the same way (its temporary file lies beside the target),
// so the link and the file it names never diverge.
void writeAtomically(const std::string& path, std::string_view data);
// The same for a text made piece by piece: `produce` hands each piece, in order, to the sink it is
// given, so a long text never stands in memory whole. When `produce` throws, the old content is
// kept and the exception goes on.
using WriteSink = std::function<void(std::string_view)>;
void writeAtomically(const std::string& path, const std::function<void(const WriteSink&)>& produce);

// Follows `path` while it is a symbolic link, as the system does, and answers the final target's
// path with its folder's links resolved: a write through that path replaces the file a read
// through `path` reads. A relative target is taken from the real folder of the link, never as
// text. A name that is missing, or whose folder is missing, is answered as reached. Fails with
// ELOOP after 40 links.
std::string followingLinks(const std::string& path);

// What identifies one state of a file: which file (device, inode) and its size and change times.
// A write by anyone, a replacement or a removal changes it. `exists` is false for a missing file.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modifiedNanoseconds = 0, changedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file `path` names (links followed); a missing file gives `exists` false.
FileStamp stampOf(const std::string& path);
// The same, also telling whether `path` itself is a link; a file that is none is looked at once.
FileStamp stampOf(const std::string& path, bool& isLink);

// Looks at many files that share a few folders: each folder is opened once and each file looked
// at by its name in it, so the system walks a folder's path once rather than once for every file
// in it. Answers as the look at the whole path would (where a folder cannot be opened, that is how
// it looks). Holds the folders open while it lives (a few dozen at most); one thread at a time.
class FolderLooks {
 public:
  FolderLooks() = default;
  FolderLooks(const FolderLooks&) = delete;
  FolderLooks& operator=(const FolderLooks&) = delete;

  // As ::lstat(): 0, or -1 with errno set.
  int lstat(const std::string& path, struct ::stat& info);
  // As stampOf(path, isLink).
  FileStamp stampOf(const std::string& path, bool& isLink);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The open folder, or -1 where it cannot be opened.
  int folder(std::string_view path);

  std::unordered_map<std::string, FileDescriptor, Hash, std::equal_to<>> folders_;
  std::string lastPath_;
  int last_ = -1;
};

// Replaces a file only while it is the one the caller last read or wrote, for files that other
// programs (a sync tool, a backup put back) may replace at any moment. Such a file may land on the
// name between the caller's look and the rename, or right after the rename: the first is found by
// exchanging the two names in one step (RENAME_EXCHANGE) and looking at what came out, which then
// goes back to its name; the second by stamping the new file from itself, not from its name.
struct Replacement {
  // False: the name did not hold the file `expected` describes; it was left (or put back) as it
  // was found, and the caller reads it before it writes again.
  bool replaced = false;
  // Replaced: the new file's own stamp (none after a removal). The name's stamp differs from it
  // as soon as anything else lands there.
  FileStamp stamp;
};
// The two moments at which another file may land on the name; a test sets a probe to land one
// exactly there.
enum class ReplacementMoment { beforeReplacing, afterReplacing };
using ReplacementProbe = std::function<void(ReplacementMoment)>;
// Writes `data` as writeAtomically() does, in place of the file `expected` describes (`exists`
// false: while there is none). Two stamps name the same file when its device, inode, size and
// modification time agree: a rename changes only its change time. On a file system without the
// exchange, the look and the rename are as close as they can be.
Replacement replaceIfUnchanged(const std::string& path, std::string_view data, const FileStamp& expected,
                               const ReplacementProbe& probe = {});
// Removes the file `expected` describes the same way: moved aside in one step, checked, and put
// back when it is someone else's.
Replacement removeIfUnchanged(const std::string& path, const FileStamp& expected, const ReplacementProbe& probe = {});

// Whether a file system of this type (the f_type statfs() gives) keeps its files on this machine:
// network file systems and FUSE ones (sshfs and the like) do not. Linux has no "local volume" flag.
bool isLocalFileSystemType(std::uint64_t type);

// Removes the temporaries that writeAtomically() leaves beside `path` when the process dies
// before its rename ("." + the file's name + "." + six characters): only regular files of this
// user. Call it only while no writer of `path` runs (under the folder's lock). Answers the count.
std::size_t removeStaleTemporaries(const std::string& path);

// What this process opened, since it started: folders listed (by these functions and the readers
// of agents' folders) and files opened for reading (by these functions and the transcript
// readers). Tests and benchmarks compare two readings to tell what a step looked at.
struct OpenCounts {
  std::uint64_t folders = 0;
  std::uint64_t files = 0;
};
OpenCounts openCounts();
void countFolderOpened();
void countFileOpened();

// One item met while walking a tree.
struct TreeItem {
  int directory;            // open descriptor of the folder holding the item
  const std::string& path;  // the item's path: the root's path, "/", the names below it
  std::string_view name;    // last component
  bool isDirectory;         // a real folder (never a link to one)
  bool isRegularFile;       // a regular file, or a link whose target is one
  bool isLink = false;      // a symbolic link (to anything, or dangling)
};

// Visits everything below `root` whose name does not begin with ".", folders before their
// contents, without descending into symbolic links. Folders that cannot be opened are skipped;
// when the root itself cannot be opened the walk visits nothing and returns false.
bool walkVisible(const std::string& root, const std::function<void(const TreeItem&)>& visit);
// Visits the entries of the one folder `folder` as walkVisible() visits them, without descending
// into any. A symbolic link at `folder` itself is followed only with `followLink`. False when the
// folder cannot be opened (then nothing is visited).
bool listVisible(const std::string& folder, bool followLink, const std::function<void(const TreeItem&)>& visit);

}  // namespace kelvo::files
