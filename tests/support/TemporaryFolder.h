#pragma once
// A private temporary folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::test {

class TemporaryFolder {
 public:
  TemporaryFolder();
  // A folder another process made, used here but never removed.
  explicit TemporaryFolder(std::string existing);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // The folder's absolute path, with symbolic links resolved.
  const std::string& path() const { return path_; }
  // `relative` below the folder.
  std::string operator/(std::string_view relative) const;

  // Writes `content` to `relative` (creating folders); with `modified`, sets the file's
  // modification time to that many seconds after 1970. Returns the absolute path.
  std::string write(std::string_view relative, std::string_view content,
                    std::optional<long long> modified = std::nullopt) const;
  void setModified(std::string_view relative, long long secondsSince1970) const;

 private:
  std::string path_;
  bool owned_ = true;
};

// The whole content of a file, read at once; empty when it cannot be read. (A stream read through
// an iterator takes a call per character, which the schedule explorer's checks cannot afford.)
std::string fileText(const std::string& path);

}  // namespace kelvo::test
