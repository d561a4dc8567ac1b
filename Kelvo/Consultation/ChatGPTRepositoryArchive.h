#pragma once
// The folder sent with a ChatGPT question, packed into one verified ZIP.
//
// The file list is what git tracks or would track in a work tree (untracked files that are not
// ignored), or every file of a plain folder, minus names that commonly hold secrets or clutter.
// Files are copied through descriptor-relative opens that refuse symbolic links, so nothing outside
// the chosen folder can get in; the ZIP's listing is checked against the copies with unzip, and its
// SHA-256 lets every later step prove that the file it attaches is the one prepared here.
//
// Every failure raised here is a RelaySendError that cannot be retried; file-system errors
// (std::filesystem::filesystem_error, std::system_error) and launch errors pass through as they come.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct ChatGPTRepositoryArchive {
  std::filesystem::path fileURL;       // the ZIP
  std::filesystem::path sourceFolder;  // the chosen folder, links resolved, standardised
  int fileCount = 0;
  std::int64_t byteCount = 0;  // total content bytes of the packed files
  int excludedCount = 0;       // candidates that were skipped
  std::string sha256;          // of the ZIP's bytes, 64 lower-case hex digits
  std::int64_t archiveByteCount = 0;

  bool operator==(const ChatGPTRepositoryArchive&) const = default;

  static constexpr std::int64_t sizeLimit = 104'857'600;  // 100 MB of file content
  static constexpr std::string_view stagingFolderName = "kelvo-chatgpt";

  // The tools and limits of a preparation; tests substitute their own.
  struct Options {
    std::string git = "/usr/bin/git";
    std::string unzip = "/usr/bin/unzip";
    std::int64_t sizeLimit = ChatGPTRepositoryArchive::sizeLimit;
    std::chrono::milliseconds toolTimeout{60'000};
  };

  // "kelvo-chatgpt" in `temporaryDirectory`, created private (0700) when missing and made private
  // when it is ours. When the name is taken by something that is not our own plain folder (the
  // temporary directory is shared between users), a fresh private "kelvo-chatgpt-XXXXXX" is used.
  static std::filesystem::path stagingDirectory(
      const std::filesystem::path& temporaryDirectory = std::filesystem::temp_directory_path());

  // Packs `folder` into a ZIP inside a new private folder (named by a new UUID) in
  // `outputDirectory`. Blocking: runs git and unzip and reads every file; run it off the main thread.
  static ChatGPTRepositoryArchive prepare(const std::filesystem::path& folder,
                                          const std::filesystem::path& outputDirectory, const Options& options);
  static ChatGPTRepositoryArchive prepare(const std::filesystem::path& folder,
                                          const std::filesystem::path& outputDirectory) {
    return prepare(folder, outputDirectory, Options());
  }

  // Throws unless the ZIP is still the regular file of the recorded size and digest.
  void verifyUnchanged() const;

  // True when a component of the "/"-separated path names a secret or clutter.
  static bool isExcluded(std::string_view path);

  // Lists `zip` with unzip and throws the mismatch failure unless its file entries are exactly
  // `expectedEntries` and no entry at all is excluded.
  static void checkListing(const std::filesystem::path& zip, std::vector<std::string> expectedEntries,
                           const Options& options);
};

}  // namespace kelvo
