#pragma once
// One Kelvo per data folder: an exclusive lock on a file in the folder that holds the relay
// records, kept for the life of the process (the system drops it when the process ends, however
// it ends). The lock file also names the holder's process and the socket on which it takes
// hand-overs, so a second launch on the same folder reaches it whatever socket path it would
// itself use.

#include <optional>
#include <string>
#include <variant>

namespace kelvo::platform {

class DataFolderLock {
 public:
  static constexpr const char* fileName = ".kelvo.lock";

  // Who holds the lock, as its lock file says (either part may be missing).
  struct Holder {
    std::optional<long> pid;
    std::string socketPath;
  };

  // Takes the lock of `folder`, creating the folder (private, 0700) when it is missing. Answers
  // the holder when another process has it. Throws std::filesystem::filesystem_error when the
  // lock file cannot be made or locked for another reason.
  static std::variant<DataFolderLock, Holder> acquire(const std::string& folder);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  // Writes this process's id and the socket a later launch should hand its URLs to.
  void announce(const std::string& socketPath);
  // Gives the lock up now (also done by the destructor).
  void release() noexcept;
  bool isHeld() const { return fd_ >= 0; }
  const std::string& folder() const { return folder_; }

 private:
  DataFolderLock(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_ = -1;
  std::string folder_;
};

}  // namespace kelvo::platform
