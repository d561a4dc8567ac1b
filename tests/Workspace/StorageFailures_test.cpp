// Kelvo's own files on a disk that refuses them: a full file system, a folder mounted read-only, a
// file made immutable. What the user typed stays in the window, the window says at once what could
// not be written, why and where, the ticks write it as soon as the disk takes it, and the window
// says so. Real files on a small file system of their own (skipped where the machine does not let
// the tests mount one).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "Kelvo/Workspace/KeptNotes.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Support/FileAccess.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/RelayTestSupport.h"
#include "support/SmallFileSystem.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
using test::SmallFileSystem;

struct Refusal {
  const char* name;
  std::string why;  // as the system says it
  // Makes the disk refuse writes of `file` (false: this machine cannot), and takes that back.
  std::function<bool(SmallFileSystem&, const std::string& file)> refuse;
  std::function<void(SmallFileSystem&, const std::string& file)> allow;
};

// The last one only for a file whose stamp Kelvo does not hold against others.
std::vector<Refusal> refusals() {
  return {
      {"a full file system", "No space left on device",
       [](SmallFileSystem& disk, const std::string&) { return disk.fill(), true; },
       [](SmallFileSystem& disk, const std::string&) { disk.free(); }},
      {"a folder mounted read-only", "Read-only file system",
       [](SmallFileSystem& disk, const std::string&) { return disk.setReadOnly(true), true; },
       [](SmallFileSystem& disk, const std::string&) { disk.setReadOnly(false); }},
      {"an immutable file", "Operation not permitted",
       [](SmallFileSystem&, const std::string& file) { return SmallFileSystem::setImmutable(file, true); },
       [](SmallFileSystem&, const std::string& file) { SmallFileSystem::setImmutable(file, false); }},
  };
}

std::string failingText(const std::string& what, const std::string& path, const std::string& why) {
  return "Couldn't save " + what + " to \"" + path + "\": " + why +
         ". Kelvo keeps them here and tries again every 2 seconds.";
}

std::string notesOnDisk(const WorkspaceHome& home) {
  const auto kept = readKeptNotesFile(home.notesFile());
  return kept && kept->receivedNote ? kept->receivedNote->instruction : std::string();
}

// A link of a Codex and a Claude Code conversation whose records are kept on a small file system
// (where the machine can mount one), the direction from Codex shown once open() made the model.
struct SmallDiskLink {
  ModelFixture f{false};
  ConversationReference codex = referenceOf(
      f.home.writeCodex("0199bbbb-0000-7000-8000-000000000001", {{"user", "Q"}, {"assistant", "A"}}), Agent::codex);
  ConversationReference claude = referenceOf(
      f.home.writeClaude("5e0d5e0d-0000-4000-8000-0000000000b1", {{"user", "Q"}, {"assistant", "A"}}), Agent::claude);
  RelayRecords records = [this] {
    RelayRecords r;
    r.pairs = {RelayPair("P1", codex, claude)};
    return r;
  }();
  SmallFileSystem disk{f.home.kelvoFolder(), 256 * 1024};

  void open() {
    f.make();
    restoreRelayRecords(f.home, f.m(), relaytest::stateWith(records));
    openDirection(f.m(), records.pairs[0], Agent::codex);
    f.settle();
  }
};

// Runs `body` for each way the disk can refuse the relay file while Kelvo runs, each on a link of
// its own on a small disk (an immutable relay file is left out: making it so changes its stamp, and
// a relay file changed under Kelvo is read again before anything is written).
void forEachRelayFileRefusal(const std::function<void(const Refusal&, SmallDiskLink&)>& body) {
  std::vector<Refusal> cases = refusals();
  cases.pop_back();
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    SmallDiskLink link;
    if (!link.disk.mounted()) GTEST_SKIP() << link.disk.whyNot();
    body(refusal, link);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(StorageFailures, ANoteThatCannotBeWrittenIsSaidAndWrittenOnTheTicksOnceItCanBe) {
  for (const Refusal& refusal : refusals()) {
    SCOPED_TRACE(refusal.name);
    ModelFixture f(false);
    const ConversationReference unlinked =
        referenceOf(f.home.writeCodex("0199bbbb-0000-7000-8000-000000000002", {{"user", "Alone"}}), Agent::codex);
    SmallFileSystem disk(f.home.kelvoFolder(), 256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    f.make();
    chooseSourceCard(f.m(), unlinked);
    f.settle();
    f.m().setInstruction("Review the parser");
    f.m().finishPendingSaves();
    ASSERT_EQ(notesOnDisk(f.home), "Review the parser");
    EXPECT_FALSE(f.m().storageNotice());

    if (!refusal.refuse(disk, f.home.notesFile())) {
      std::cout << "[  SKIPPED ] " << refusal.name << ": this machine does not refuse the write that way\n";
      continue;
    }
    // Written a moment after the last keystroke, and said as soon as that write fails.
    f.m().setInstruction("Review the parser, then the writer");
    f.executor.advance(std::chrono::seconds(1));
    const KelvoModel::StorageNotice failing{failingText("your notes", f.home.notesFile(), refusal.why), true};
    EXPECT_EQ(f.m().storageNotice(), failing);
    EXPECT_TRUE(f.m().hasUnkeptNotes());
    EXPECT_EQ(f.m().workspaceSnapshot().storageNotice, failing.text);
    EXPECT_TRUE(f.m().workspaceSnapshot().storageFailing);
    // The ticks try again; while the disk refuses, the window keeps saying it and the note stays.
    f.executor.advance(KelvoModel::storageRetryInterval * 3);
    EXPECT_EQ(f.m().storageNotice(), failing);
    f.m().dismissStorageNotice();
    EXPECT_EQ(f.m().storageNotice(), failing);
    EXPECT_EQ(notesOnDisk(f.home), "Review the parser");
    EXPECT_EQ(f.m().instruction(), "Review the parser, then the writer");

    refusal.allow(disk, f.home.notesFile());
    f.executor.advance(KelvoModel::storageRetryInterval);
    EXPECT_EQ(notesOnDisk(f.home), "Review the parser, then the writer");
    EXPECT_FALSE(f.m().hasUnkeptNotes());
    const KelvoModel::StorageNotice kept{"Your notes are saved in \"" + f.home.notesFile() + "\" again.", false};
    EXPECT_EQ(f.m().storageNotice(), kept);
    EXPECT_FALSE(f.m().workspaceSnapshot().storageFailing);
    f.m().dismissStorageNotice();
    EXPECT_FALSE(f.m().storageNotice());
    f.model.reset();
  }
}

TEST(StorageFailures, ARelayFileThatCannotBeWrittenIsSaidAndWrittenOnTheTicksOnceItCanBe) {
  forEachRelayFileRefusal([&](const Refusal& refusal, SmallDiskLink& link) {
    ModelFixture& f = link.f;
    SmallFileSystem& disk = link.disk;
    link.open();
    const auto draftOnDisk = [&] {
      return decodeRelayState(files::readRegularFile(f.home.relayFile(), 1 << 20)).draft("P1", Agent::codex).instruction;
    };
    f.m().setInstruction("First");
    f.settle();
    ASSERT_EQ(draftOnDisk(), "First");

    if (!refusal.refuse(disk, f.home.relayFile())) {
      std::cout << "[  SKIPPED ] " << refusal.name << ": this machine does not refuse the write that way\n";
      return;
    }
    f.m().setInstruction("First and second");
    f.settle();
    const KelvoModel::StorageNotice failing{
        failingText("links and transfer records", f.home.relayFile(), refusal.why), true};
    EXPECT_EQ(f.m().storageNotice(), failing);
    EXPECT_TRUE(f.m().hasUnsavedDraft());
    f.executor.advance(KelvoModel::storageRetryInterval * 3);
    EXPECT_EQ(f.m().storageNotice(), failing);
    EXPECT_EQ(draftOnDisk(), "First");

    refusal.allow(disk, f.home.relayFile());
    f.executor.advance(KelvoModel::storageRetryInterval);
    EXPECT_EQ(draftOnDisk(), "First and second");
    EXPECT_FALSE(f.m().hasUnsavedDraft());
    EXPECT_EQ(f.m().storageNotice(),
              (KelvoModel::StorageNotice{
                  "Links and transfer records are saved in \"" + f.home.relayFile() + "\" again.", false}));
    f.model.reset();
  });
}

// A transfer is saved before it is copied, so one made while the disk refuses the relay file is
// not made: nothing is copied, and the card says in a plain sentence what could not be written,
// why and where. Once the disk takes the file, the next copy makes it, and the card shows it
// waiting for its paste, not the earlier failure.
TEST(StorageFailures, ATransferTheDiskRefusesIsNotMadeAndTheNextOneShowsNoOldFailure) {
  forEachRelayFileRefusal([&](const Refusal& refusal, SmallDiskLink& link) {
    ModelFixture& f = link.f;
    SmallFileSystem& disk = link.disk;
    link.open();
    platform::sim::SimDesktop desktop;

    refusal.refuse(disk, f.home.relayFile());
    EXPECT_FALSE(f.m().copy(desktop.pasteboard()));
    EXPECT_TRUE(f.m().relayState().transfers().empty());
    EXPECT_EQ(desktop.pasteboard().string().value_or(""), "");
    EXPECT_EQ(f.m().error(), "Couldn't save links and transfer records to \"" + f.home.relayFile() +
                                 "\": " + refusal.why + ". Nothing was done; try again once the file can be written.");

    refusal.allow(disk, f.home.relayFile());
    ASSERT_TRUE(f.m().copy(desktop.pasteboard()));
    EXPECT_EQ(f.m().relayState().transfers().size(), 1u);
    EXPECT_FALSE(f.m().error()) << *f.m().error();
    EXPECT_EQ(f.m().workspaceSnapshot().statusTitle(), "Waiting for paste");
    f.model.reset();
  });
}

// Both files refused at once (a full disk): once there is room both are written, and the window
// says that both are kept, not only the one written last.
TEST(StorageFailures, BothFilesKeptAgainAreBothSaid) {
  ModelFixture f(false);
  const auto [codex, claude, unlinked, records] = writePairBesideUnlinked(f.home);
  SmallFileSystem disk(f.home.kelvoFolder(), 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  f.make();
  restoreRelayRecords(f.home, f.m(), relaytest::stateWith(records));
  chooseSourceCard(f.m(), unlinked);
  f.settle();

  disk.fill();
  f.m().setInstruction("Review the parser");
  f.executor.advance(std::chrono::seconds(1));
  openDirection(f.m(), records.pairs[0], Agent::codex);  // the note is set aside, in the notes file
  f.settle();
  f.m().setInstruction("First");
  f.settle();
  ASSERT_TRUE(f.m().storageNotice());
  ASSERT_EQ(f.m().storageNotice()->text,
            failingText("links and transfer records", f.home.relayFile(), "No space left on device") + "\n" +
                failingText("your notes", f.home.notesFile(), "No space left on device"));

  disk.free();
  f.executor.advance(KelvoModel::storageRetryInterval);
  f.settle();
  EXPECT_FALSE(f.m().hasUnkeptNotes());
  EXPECT_FALSE(f.m().hasUnsavedDraft());
  EXPECT_EQ(f.m().storageNotice(),
            (KelvoModel::StorageNotice{"Links and transfer records are saved in \"" + f.home.relayFile() +
                                           "\" again.\nYour notes are saved in \"" + f.home.notesFile() + "\" again.",
                                       false}));
}

// A transfer that arrives while the disk refuses the relay file: the window says the records
// cannot be saved, the card says the transfer arrived (not that Kelvo has not found it, which
// would have the user paste it again), and the arrival is recorded at the tick after the disk
// takes the file.
TEST(StorageFailures, AnArrivalTheRecordsCannotTakeIsSaidAndRecordedOnceTheyCan) {
  forEachRelayFileRefusal([&](const Refusal& refusal, SmallDiskLink& link) {
    ModelFixture& f = link.f;
    SmallFileSystem& disk = link.disk;
    platform::sim::SimDesktop desktop;
    desktop.permissions().setAutomationAvailable(false);  // pasted by hand, as on Linux
    link.open();
    ASSERT_TRUE(f.m().copy(desktop.pasteboard())) << f.m().error().value_or("");
    const RelayTransfer transfer = f.m().relayState().pendingTransfers().back();
    f.m().startReceiptPolling();
    const auto ticks = [&](int count) {
      for (int tick = 0; tick < count; ++tick) {
        f.executor.advance(std::chrono::seconds(2));
        f.settle();
      }
    };
    ticks(2);

    refusal.refuse(disk, f.home.relayFile());
    appendMessage(link.claude.transcriptPath, Agent::claude, "user", transfer.payload, "paste", "u2");
    ticks(2);
    EXPECT_EQ(
        f.m().storageNotice(),
        (KelvoModel::StorageNotice{failingText("links and transfer records", f.home.relayFile(), refusal.why), true}));
    EXPECT_EQ(f.m().relayState().pendingTransfers().size(), 1u);
    EXPECT_EQ(f.m().workspaceSnapshot().notFound,
              "It arrived in Claude Code. Kelvo records that once it can save links and transfer records again.");
    // What arrived is not offered for a second paste meanwhile.
    EXPECT_FALSE(f.m().workspaceSnapshot().canSend);
    EXPECT_FALSE(f.m().workspaceSnapshot().canCopy);

    refusal.allow(disk, f.home.relayFile());
    ticks(2);
    EXPECT_TRUE(f.m().relayState().pendingTransfers().empty());
    EXPECT_TRUE(decodeRelayState(files::readRegularFile(f.home.relayFile(), 1 << 20)).pendingTransfers().empty());
    ASSERT_TRUE(f.m().storageNotice());
    EXPECT_FALSE(f.m().storageNotice()->failing);
    EXPECT_FALSE(f.m().workspaceSnapshot().notFound);
    f.model.reset();
  });
}
}}  // namespace
}  // namespace kelvo
