#pragma once
// Borrowing the user's clipboard while Codex copies a conversation link onto it: a complete
// snapshot before anything is posted, recognition of one fresh small text copy, the record of
// which clipboard contents the capture caused itself, and putting the user's clipboard back only
// while it still holds the capture's own contents. Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/Support/UserTextError.h"
#include "Platform/Pasteboard.h"

namespace kelvo {

// Why a capture stopped: the clipboard could not be saved, changed under it, or held no clean copy.
class ClipboardCaptureFailure : public UserTextError {
 public:
  enum class Kind { snapshotUnavailable, changedExternally, invalidResult };
  explicit ClipboardCaptureFailure(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const ClipboardCaptureFailure& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

class ConversationClipboardCapture {
 public:
  struct FreshText {
    std::string text;
    std::int64_t revision = 0;  // the change count at which it was read
    bool operator==(const FreshText&) const = default;
  };

  static constexpr std::size_t maximumItems = 32;
  static constexpr std::size_t maximumTypesPerItem = 64;
  static constexpr std::size_t maximumSnapshotBytes = 8'388'608;
  static constexpr std::size_t maximumCopyBytes = 4'096;

  // Takes the snapshot; throws ClipboardCaptureFailure.
  explicit ConversationClipboardCapture(platform::Pasteboard& pasteboard);

  // Nothing while the clipboard has not changed since the last accounted change; throws
  // invalidResult for anything but one clean small text.
  std::optional<FreshText> freshText();
  // The contents at `revision` are the capture's own; throws changedExternally.
  void claim(std::int64_t revision);
  // Writes the snapshot back while the clipboard still holds the capture's own contents; answers
  // whether the user's clipboard is back.
  bool restoreIfOwned();

  std::int64_t expectedChangeCount() const { return expectedChangeCount_; }
  std::optional<std::int64_t> ownedChangeCount() const { return ownedChangeCount_; }
  const std::vector<platform::PasteboardItem>& original() const { return original_; }

 private:
  platform::Pasteboard& pasteboard_;
  std::vector<platform::PasteboardItem> original_;
  std::int64_t expectedChangeCount_ = 0;
  std::optional<std::int64_t> ownedChangeCount_;
};

// The sentence shown for any error of the Codex conversation identification.
namespace CodexCaptureErrorDescription {
std::string message(std::exception_ptr error);
}  // namespace CodexCaptureErrorDescription

}  // namespace kelvo
