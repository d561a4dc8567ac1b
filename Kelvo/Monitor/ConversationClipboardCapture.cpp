/*
 * Saves the clipboard, recognises one new copy on it and later puts the saved contents back, using
 * the pasteboard's change count to tell whose contents are there. The constructor takes the
 * snapshot and records the count; freshText reports a copy made since then, claim marks that copy
 * as the capture's own, and restoreIfOwned needs such a claim before it writes. At the end, errors
 * from the whole capture are turned into the sentence shown to the user.
 */
#include "Kelvo/Monitor/ConversationClipboardCapture.h"

#include "Kelvo/Common/CodexThreadLoaderError.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"

namespace kelvo {

using platform::PasteboardItem;
namespace pasteboardType = platform::pasteboardType;

namespace {
const char* clipboardFailureText(ClipboardCaptureFailure::Kind kind) {
  using Kind = ClipboardCaptureFailure::Kind;
  switch (kind) {
    case Kind::snapshotUnavailable:
      return "Couldn't save the original clipboard. Stopped.";
    case Kind::changedExternally:
      return "The clipboard changed in another operation. Stopped.";
    case Kind::invalidResult:
      return "Couldn't verify the copy result format. Stopped.";
  }
  return "";
}
}  // namespace

ClipboardCaptureFailure::ClipboardCaptureFailure(Kind kind) : UserTextError(clipboardFailureText(kind)), kind_(kind) {}

ConversationClipboardCapture::ConversationClipboardCapture(platform::Pasteboard& pasteboard) : pasteboard_(pasteboard) {
  using K = ClipboardCaptureFailure::Kind;
  const std::int64_t first = pasteboard_.changeCount();
  const std::size_t count = pasteboard_.itemCount();
  // Types without an item to hold them could not be saved, and so not restored either.
  if (count == 0 && !pasteboard_.types().empty()) throw ClipboardCaptureFailure(K::snapshotUnavailable);
  if (count > maximumItems) throw ClipboardCaptureFailure(K::snapshotUnavailable);
  std::vector<PasteboardItem> items;
  std::size_t total = 0;
  for (std::size_t index = 0; index < count; ++index) {
    const auto types = pasteboard_.itemTypes(index);
    if (types.size() > maximumTypesPerItem) throw ClipboardCaptureFailure(K::snapshotUnavailable);
    PasteboardItem item;
    for (const auto& type : types) {
      auto data = pasteboard_.itemData(index, type);
      if (!data) throw ClipboardCaptureFailure(K::snapshotUnavailable);
      total += data->size();
      // The total runs over all items; exactly 8,388,608 bytes still pass.
      if (total > maximumSnapshotBytes) throw ClipboardCaptureFailure(K::snapshotUnavailable);
      item.entries.emplace_back(type, std::move(*data));
    }
    items.push_back(std::move(item));
  }
  // A different count means the clipboard was written to during the loop, so the items may come
  // from two different contents.
  if (pasteboard_.changeCount() != first) throw ClipboardCaptureFailure(K::changedExternally);
  original_ = std::move(items);
  expectedChangeCount_ = first;
}

std::optional<ConversationClipboardCapture::FreshText> ConversationClipboardCapture::freshText() {
  const std::int64_t start = pasteboard_.changeCount();
  if (start == expectedChangeCount_) return std::nullopt;
  const ClipboardCaptureFailure invalid(ClipboardCaptureFailure::Kind::invalidResult);
  if (pasteboard_.itemCount() != 1) throw invalid;
  std::vector<std::string> texts;
  for (auto type : {pasteboardType::plainText, pasteboardType::url}) {
    if (auto text = pasteboard_.itemData(0, type)) texts.push_back(std::move(*text));
  }
  if (texts.empty()) throw invalid;
  if (texts.front().empty() || texts.front().size() > maximumCopyBytes) throw invalid;
  // Plain text and URL may both be present but must be identical; otherwise it is unclear which
  // one was meant.
  for (const auto& text : texts) {
    if (text != texts.front()) throw invalid;
  }
  // The texts were read one after the other, so the count must still be the one seen at the start.
  if (pasteboard_.changeCount() != start) throw invalid;
  return FreshText{texts.front(), start};
}

void ConversationClipboardCapture::claim(std::int64_t revision) {
  // Already accounted for: returns without taking ownership, so claiming the snapshot's own count
  // does not enable a restore.
  if (revision == expectedChangeCount_) return;
  if (pasteboard_.changeCount() != revision)
    throw ClipboardCaptureFailure(ClipboardCaptureFailure::Kind::changedExternally);
  expectedChangeCount_ = revision;
  ownedChangeCount_ = revision;
}

bool ConversationClipboardCapture::restoreIfOwned() {
  if (!ownedChangeCount_) return false;
  if (pasteboard_.changeCount() != *ownedChangeCount_) return false;
  std::vector<PasteboardItem> items;
  for (const auto& original : original_) {
    PasteboardItem item;
    for (const auto& [type, data] : original.entries) {
      // The items are built in full before the clear, so a failure here leaves the clipboard as it
      // is.
      if (!item.setData(type, data)) return false;
    }
    items.push_back(std::move(item));
  }
  if (pasteboard_.changeCount() != *ownedChangeCount_) return false;
  const std::int64_t cleared = pasteboard_.clear();
  // The claim is used up from here on, even if the write fails; a second call answers false.
  ownedChangeCount_.reset();
  // The original clipboard was empty, so clearing it is already the whole restore.
  if (items.empty()) {
    expectedChangeCount_ = cleared;
    return true;
  }
  const bool written = pasteboard_.write(items);
  expectedChangeCount_ = pasteboard_.changeCount();
  return written;
}

namespace CodexCaptureErrorDescription {

std::string message(std::exception_ptr error) {
  try {
    // A null pointer throws nothing and ends at the general sentence below.
    if (error) std::rethrow_exception(error);
  } catch (const ConversationCatalogError& e) {
    return std::string("The conversation URL was captured. ") + e.what();
  } catch (const TranscriptError& e) {
    return std::string("The conversation URL was captured, but history could not be loaded. ") + e.what();
  } catch (const CodexThreadLoaderError&) {
    return "The conversation URL was captured, but Codex fork history could not be retrieved or verified.";
  } catch (const RelayError&) {
    return "The conversation URL and stored conversation IDs do not match. Stopped.";
  } catch (const RelaySendError& e) {
    return e.message();
  } catch (const ClipboardCaptureFailure& e) {
    return e.what();
  } catch (...) {
  }
  return "An unrecognized error occurred while capturing the conversation. Check Kelvo diagnostics.";
}

}  // namespace CodexCaptureErrorDescription

}  // namespace kelvo
