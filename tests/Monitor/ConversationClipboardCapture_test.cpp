/*
 * Checks how a capture borrows the user's clipboard and gives it back. The constructor takes a
 * snapshot, freshText() returns a copy made since then together with its change count, claim()
 * marks that count as the capture's own, and restoreIfOwned() writes the snapshot back. The order
 * matters: nothing is restored before a claim, and a change made after the claim belongs to the
 * user and stays. Contents that can't be saved in full or verified end in a
 * ClipboardCaptureFailure, whose kind is later turned into a sentence for the user.
 */
#include "Kelvo/Monitor/ConversationClipboardCapture.h"

#include <gtest/gtest.h>

#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"

namespace kelvo::test {
namespace { namespace KELVO_UNITY_ID {

using K = ClipboardCaptureFailure::Kind;
using platform::PasteboardItem;
namespace type = platform::pasteboardType;

// Gives each test a simulated desktop whose pasteboard stands in for the system one. The executor
// is declared before the desktop, so it is built first and destroyed last.
class ClipboardCapture : public ::testing::Test {
 public:
  platform::Pasteboard& pasteboard() { return desktop.pasteboard(); }
  // Writes the same link in two forms, plain text and URL. Passing a separate url makes the two
  // forms disagree, which freshText() must refuse.
  void copyLink(const std::string& text, std::optional<std::string> url = std::nullopt) {
    PasteboardItem item;
    item.setData(type::plainText, text);
    item.setData(type::url, url.value_or(text));
    pasteboard().clear();
    pasteboard().write({item});
  }
  // The types are named type/0, type/1 and so on, so none of them is a text form. The item holds
  // types times bytesEach bytes.
  static PasteboardItem itemWith(std::size_t types, std::size_t bytesEach) {
    PasteboardItem item;
    for (std::size_t t = 0; t < types; ++t) item.setData("type/" + std::to_string(t), std::string(bytesEach, 'x'));
    return item;
  }
  // Only ClipboardCaptureFailure is caught; another exception leaves the helper and fails the
  // test. When nothing is thrown, ADD_FAILURE has already failed the test, so the returned
  // invalidResult can't make an expectation of that kind pass unnoticed.
  K failureOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const ClipboardCaptureFailure& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no failure";
    return K::invalidResult;
  }

  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
};

TEST_F(ClipboardCapture, SnapshotLimits) {
  // Each limit is tried at its last allowed value and one past it. The byte limit covers all items
  // together: 2 x 4,194,304 is exactly 8 MiB and fits, while 4,194,304 + 4,194,305 spread over two
  // items is one byte too many.
  struct Case {
    const char* name;
    std::vector<PasteboardItem> items;
    bool fits;
  } cases[] = {
      {"32 items", std::vector<PasteboardItem>(32, itemWith(1, 1)), true},
      {"33 items", std::vector<PasteboardItem>(33, itemWith(1, 1)), false},
      {"64 types", {itemWith(64, 1)}, true},
      {"65 types", {itemWith(65, 1)}, false},
      {"8 MiB", {itemWith(2, 4'194'304)}, true},
      {"8 MiB and a byte", {itemWith(1, 4'194'304), itemWith(1, 4'194'305)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pasteboard().clear();
    ASSERT_TRUE(pasteboard().write(c.items));
    if (c.fits) {
      ConversationClipboardCapture capture(pasteboard());
      EXPECT_EQ(capture.original(), c.items);
    } else {
      EXPECT_EQ(failureOf([&] { ConversationClipboardCapture capture(pasteboard()); }), K::snapshotUnavailable);
    }
  }
  desktop.setPasteboardNonItemTypes({"legacy/type"});
  pasteboard().clear();
  // Set again after clear(), so the type is in place when the snapshot is taken. It belongs to no
  // item, so a snapshot made of items could not bring it back and has to fail.
  desktop.setPasteboardNonItemTypes({"legacy/type"});
  EXPECT_EQ(failureOf([&] { ConversationClipboardCapture capture(pasteboard()); }), K::snapshotUnavailable);
}

TEST_F(ClipboardCapture, UnreadableTypeFailsTheSnapshot) {
  pasteboard().setString("text");
  // The type is listed but its data can't be read. A snapshot without it would lose the user's
  // text on restoring, so the constructor fails instead.
  desktop.setPasteboardUnreadableType(std::string(type::plainText));
  EXPECT_EQ(failureOf([&] { ConversationClipboardCapture capture(pasteboard()); }), K::snapshotUnavailable);
}

TEST_F(ClipboardCapture, FreshText) {
  pasteboard().setString("the user's");
  ConversationClipboardCapture capture(pasteboard());
  // The text present when the capture began is not a fresh copy. That is an ordinary empty answer,
  // not a failure, so a caller can ask again.
  EXPECT_EQ(capture.freshText(), std::nullopt);

  struct Case {
    const char* name;
    std::function<void(ClipboardCapture&)> copy;
    std::optional<std::string> text;  // nothing: invalidResult
  } cases[] = {
      {"link", [](ClipboardCapture& t) { t.copyLink("codex://threads/x"); }, "codex://threads/x"},
      {"string only", [](ClipboardCapture& t) { t.pasteboard().setString("plain"); }, "plain"},
      {"4096 bytes", [](ClipboardCapture& t) { t.copyLink(std::string(4096, 'a')); }, std::string(4096, 'a')},
      {"4097 bytes", [](ClipboardCapture& t) { t.copyLink(std::string(4097, 'a')); }, std::nullopt},
      {"empty", [](ClipboardCapture& t) { t.copyLink(""); }, std::nullopt},
      {"forms disagree", [](ClipboardCapture& t) { t.copyLink("codex://threads/x", "codex://threads/y"); },
       std::nullopt},
      {"two items",
       [](ClipboardCapture& t) {
         t.pasteboard().clear();
         t.pasteboard().write({itemWith(1, 1), itemWith(1, 1)});
       },
       std::nullopt},
      {"no text form",
       [](ClipboardCapture& t) {
         t.pasteboard().clear();
         t.pasteboard().write({itemWith(1, 3)});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture serves all cases and claims none of the copies, so each copy is judged against
    // the same starting snapshot.
    c.copy(*this);
    if (c.text) {
      const auto fresh = capture.freshText();
      ASSERT_TRUE(fresh);
      EXPECT_EQ(fresh->text, *c.text);
      // The revision is the change count of the copy that was read; claim() needs it to tell this
      // copy from a later one.
      EXPECT_EQ(fresh->revision, pasteboard().changeCount());
    } else {
      EXPECT_EQ(failureOf([&] { capture.freshText(); }), K::invalidResult);
    }
  }
}

TEST_F(ClipboardCapture, RestoreOnlyWhatTheCaptureOwns) {
  PasteboardItem original = itemWith(3, 10);
  pasteboard().clear();
  pasteboard().write({original});
  ConversationClipboardCapture capture(pasteboard());
  EXPECT_FALSE(capture.restoreIfOwned());  // nothing of its own yet

  copyLink("codex://threads/a");
  const auto fresh = capture.freshText();
  ASSERT_TRUE(fresh);
  capture.claim(fresh->revision);
  capture.claim(fresh->revision);  // the same copy twice changes nothing
  EXPECT_EQ(capture.ownedChangeCount(), fresh->revision);
  EXPECT_TRUE(capture.restoreIfOwned());
  ASSERT_EQ(pasteboard().itemCount(), 1u);
  EXPECT_EQ(pasteboard().itemTypes(0), original.types());
  // Restoring ends the ownership. The write also moves the change count, and the expected count
  // has to follow it, or the capture would take its own restore for somebody else's change.
  EXPECT_FALSE(capture.ownedChangeCount());
  EXPECT_EQ(capture.expectedChangeCount(), pasteboard().changeCount());

  // The user copies after the capture's own copy: the user's copy stays.
  copyLink("codex://threads/b");
  // The same capture goes through a second round after its restore, this time with the user's copy
  // arriving between claim and restore.
  capture.claim(capture.freshText()->revision);
  pasteboard().setString("the user's newer copy");
  EXPECT_FALSE(capture.restoreIfOwned());
  EXPECT_EQ(pasteboard().string(), "the user's newer copy");
  // A claim of contents that have moved on is refused.
  EXPECT_EQ(failureOf([&] { capture.claim(fresh->revision + 100); }), K::changedExternally);
}

TEST_F(ClipboardCapture, EmptyClipboardRestoresEmpty) {
  pasteboard().clear();
  ConversationClipboardCapture capture(pasteboard());
  copyLink("codex://threads/a");
  capture.claim(capture.freshText()->revision);
  EXPECT_TRUE(capture.restoreIfOwned());
  EXPECT_EQ(pasteboard().itemCount(), 0u);
}

TEST_F(ClipboardCapture, ErrorSentences) {
  // The parameter is taken by value with its own type, so make_exception_ptr keeps the concrete
  // class and message() can tell the errors apart.
  const auto sentence = [](auto error) {
    return CodexCaptureErrorDescription::message(std::make_exception_ptr(error));
  };
  EXPECT_EQ(sentence(RelaySendError("Exactly this.", false)), "Exactly this.");
  EXPECT_EQ(sentence(ConversationCatalogError::notFound()),
            std::string("The conversation URL was captured. ") + ConversationCatalogError::notFound().what());
  EXPECT_EQ(sentence(ClipboardCaptureFailure(K::snapshotUnavailable)),
            "Couldn't save the original clipboard. Stopped.");
  EXPECT_EQ(sentence(ClipboardCaptureFailure(K::changedExternally)),
            "The clipboard changed in another operation. Stopped.");
  EXPECT_EQ(sentence(ClipboardCaptureFailure(K::invalidResult)), "Couldn't verify the copy result format. Stopped.");
  // The text of an unknown exception, here "x", is left out of the sentence.
  EXPECT_EQ(sentence(std::runtime_error("x")),
            "An unrecognized error occurred while capturing the conversation. Check Kelvo diagnostics.");
}

}}  // namespace
}  // namespace kelvo::test
