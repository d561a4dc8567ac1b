// The file of the notes not applied: what it reads (a member missing is empty, a wrong type fails)
// and a file that cannot be read, which is never written over.

#include "Kelvo/Workspace/KeptNotes.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <iostream>

#include <filesystem>
#include <functional>

#include "KelvoCore/Support/FileAccess.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;

TEST(KeptNotesFile, ReadsWhatItHoldsAndFailsOnAWrongType) {
  KeptNotes full;
  full.notesNotApplied = {"First", "Second\nReceived instructions: x"};
  full.receivedNote = ReceivedNote{Agent::claude, "From the link"};
  full.transferFailures = {{"T1", "Codex CLI was not found."}};
  full.replyFailures = {{"P1:codex", {true, "Codex's reply failed.\nCodex: boom"}}, {"P2:codex", {false, "Lost"}}};
  full.repliesEnded = {{"P1:codex", "T1"}};
  EXPECT_EQ(decodeKeptNotes(encodeKeptNotes(full)), full);
  // The note of a conversation in no link: typed by the user, with its conversation and range.
  full.receivedNote = ReceivedNote{Agent::codex, "Mine", true, "/home/u/.codex/sessions/a.jsonl", "item-1"};
  EXPECT_EQ(decodeKeptNotes(encodeKeptNotes(full)), full);
  // Marked as carried into a start the records are about to hold.
  full.receivedNote->carriedInto = "I1";
  EXPECT_EQ(decodeKeptNotes(encodeKeptNotes(full)), full);
  // With how far the relay records went when it was kept.
  full.receivedNote->recordsThen = RelayRecordsMark{"T1", std::nullopt, std::nullopt};
  EXPECT_EQ(decodeKeptNotes(encodeKeptNotes(full)), full);
  full.receivedNote->recordsThen = RelayRecordsMark{};
  EXPECT_EQ(decodeKeptNotes(encodeKeptNotes(full)), full);
  // Records that held nothing, since a time.
  full.receivedNote->recordsThen = RelayRecordsMark{std::nullopt, std::nullopt, relaytest::date(5000)};
  EXPECT_EQ(decodeKeptNotes(encodeKeptNotes(full)), full);

  const struct {
    const char* name;
    std::string text;
    bool fails;
  } cases[] = {
      {"empty object", "{}", false},
      {"nulls", R"({"notesNotApplied":null,"receivedNote":null,"transferFailures":null})", false},
      {"members of other names", R"({"later":[1,2]})", false},
      {"not an object", "[]", true},
      {"a note that is no string", R"({"notesNotApplied":[1]})", true},
      {"a received note without its source", R"({"receivedNote":{"instruction":"x"}})", true},
      {"an unknown agent", R"({"receivedNote":{"source":"gpt","instruction":"x"}})", true},
      {"a note whose kind is no boolean", R"({"receivedNote":{"source":"codex","instruction":"x","typed":"yes"}})",
       true},
      {"a note whose conversation is no path", R"({"receivedNote":{"source":"codex","instruction":"x","file":3}})",
       true},
      {"a reply failure without its sentence", R"({"replyFailures":{"P:codex":{"replyFailed":true}}})", true},
      {"a reply failure whose kind is no boolean", R"({"replyFailures":{"P:codex":{"replyFailed":1,"sentence":"x"}}})",
       true},
      {"an ended reply that names no transfer", R"({"repliesEnded":{"P:codex":7}})", true},
      {"a note carried into no start", R"({"receivedNote":{"source":"codex","instruction":"x","carriedInto":1}})",
       true},
      {"records marked by no transfer",
       R"({"receivedNote":{"source":"codex","instruction":"x","recordsThen":{"lastTransfer":1}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      EXPECT_ANY_THROW(decodeKeptNotes(c.text));
    } else {
      EXPECT_EQ(decodeKeptNotes(c.text), KeptNotes{});
    }
  }
}

// A file that cannot be read may hold notes the user still needs: the window says so, it stays as
// it was, and what this run adds is not kept (the quit asks).
TEST(KeptNotesFile, OneThatCannotBeReadIsNeverWrittenOver) {
  ModelFixture f(false);
  f.home.write("data/Kelvo/workspace-notes.json", "{ not json");
  f.make();
  ASSERT_EQ(f.m().untakenNotes().size(), 1u);
  EXPECT_TRUE(f.m().untakenNotes().front().starts_with(
      "Couldn't read the notes not applied that Kelvo kept. The file \"workspace-notes.json\" is kept as it is."))
      << f.m().untakenNotes().front();
  EXPECT_FALSE(f.m().hasUnkeptNotes());

  f.m().open("kelvo://handoff?source=codex&instruction=New%20note");
  f.m().finishPendingSaves();
  EXPECT_EQ(files::readRegularFile(f.home.notesFile(), 1024), "{ not json");
  EXPECT_TRUE(f.m().hasUnkeptNotes());
}

// A file that was read at start and can no longer be read later (another version wrote its own
// format, a hand edit broke it, a synced copy replaced it) is never written over, neither at the
// next change nor at the quit: the window says so, and a quit would lose what it shows (the quit
// guard asks). Once the file can be read again (or is gone), its notes join the window's and
// writing goes on.
TEST(KeptNotesFile, OneThatBecameUnreadableIsNeverWrittenOver) {
  const struct {
    const char* name;
    std::string text;
  } files[] = {
      {"another version's format", R"({"notesNotApplied":{"count":1,"items":["Later"]}})"},
      {"a broken hand edit", "{\"notesNotApplied\": [\"From before\",\n"},
      {"a synced copy in conflict", "<<<<<<< mine\n{}\n=======\n{}\n>>>>>>> theirs\n"},
  };
  const struct {
    const char* name;
    std::function<void(ModelFixture&)> change;
  } steps[] = {
      {"the next change", [](ModelFixture& f) { f.m().open("kelvo://handoff?source=codex&instruction=New%20note"); }},
      {"the quit",
       [](ModelFixture& f) {
         f.m().open("kelvo://handoff?source=codex&instruction=New%20note");
         f.m().finishPendingSaves();
       }},
  };
  for (const auto& file : files) {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(file.name) + ", " + step.name);
      ModelFixture f(false);
      KeptNotes before;
      before.notesNotApplied = {"From before"};
      writeKeptNotesFile(f.home.notesFile(), before);
      f.make();
      ASSERT_EQ(f.m().untakenNotes(), std::vector<std::string>{"From before"});

      f.home.write("data/Kelvo/workspace-notes.json", file.text);
      step.change(f);
      f.settle();
      EXPECT_EQ(files::readRegularFile(f.home.notesFile(), 1024), file.text);
      const std::vector<std::string>& shown = f.m().untakenNotes();
      ASSERT_EQ(shown.size(), 2u);
      EXPECT_EQ(shown[0], "From before");
      EXPECT_TRUE(
          shown[1].starts_with("Couldn't read the notes not applied that Kelvo kept. The file "
                               "\"workspace-notes.json\" is kept as it is.\n"))
          << shown[1];
      EXPECT_TRUE(f.m().hasUnkeptNotes());
      f.m().finishPendingSaves();
      EXPECT_EQ(files::readRegularFile(f.home.notesFile(), 1024), file.text);

      // Mended by hand: read again, its notes shown beside this run's, and written with them.
      f.home.write("data/Kelvo/workspace-notes.json", R"({"notesNotApplied":["Mended"]})");
      f.m().finishPendingSaves();
      EXPECT_EQ(f.m().untakenNotes(), (std::vector<std::string>{"From before", "Mended"}));
      EXPECT_FALSE(f.m().hasUnkeptNotes());
      const auto kept = readKeptNotesFile(f.home.notesFile());
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->notesNotApplied, (std::vector<std::string>{"From before", "Mended"}));
      ASSERT_TRUE(kept->receivedNote);
      EXPECT_EQ(kept->receivedNote->instruction, "New note");
    }
  }
}

// A notes file changed under Kelvo (mended by hand, replaced by a synced copy) is taken in whole:
// its notes not applied, its note of a conversation in no link, why its transfers were not sent
// and what it knows of Codex replies join what this run keeps, and the file is written with all of
// it. This run's own note stays where it is; the file's other note goes among the notes not applied,
// or, while nothing is shown, waits for the conversation picked next.
TEST(KeptNotesFile, AFileChangedUnderKelvoIsTakenInWhole) {
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown ? "a conversation in no link shown with its note" : "nothing shown");
    ModelFixture f(false);
    auto [codex, claude, unlinked, records] = writePairBesideUnlinked(f.home);
    records.transfers = {relaytest::transfer("T0", "P1", Agent::claude, RelayTransfer::Status::received),
                         relaytest::transfer("T1", "P1", Agent::codex)};
    f.make();
    restoreRelayRecords(f.home, f.m(), relaytest::stateWith(records));
    f.settle();
    if (shown) {
      chooseSourceCard(f.m(), unlinked);
      f.settle();
      f.m().setInstruction("Mine");
    } else {
      f.m().newLink();
    }
    f.m().finishPendingSaves();

    KeptNotes synced;
    synced.notesNotApplied = {"From the synced copy"};
    synced.receivedNote = ReceivedNote{Agent::claude, "Synced note", true, claude.transcriptPath, std::nullopt};
    synced.transferFailures = {{"T1", "Not sent. Codex CLI was not found."}, {"T-gone", "Not sent either."}};
    synced.replyFailures = {{"P1:codex", {true, "Codex's reply failed."}}};
    synced.repliesEnded = {{"P1:codex", "T0"}};
    f.home.write("data/Kelvo/workspace-notes.json", encodeKeptNotes(synced));
    f.m().finishPendingSaves();

    std::vector<std::string> notes{"From the synced copy"};
    if (shown) {
      notes.push_back(
          "The instructions were not applied: they were found in the changed notes file while other instructions "
          "were shown.\nYour instructions: Synced note");
      EXPECT_EQ(f.m().instruction(), "Mine");
    } else {
      EXPECT_EQ(f.m().workspaceSnapshot().receivedNote, "Synced note");
      EXPECT_TRUE(f.m().workspaceSnapshot().receivedNoteTyped);
    }
    EXPECT_EQ(f.m().untakenNotes(), notes);
    const std::map<std::string, std::string> failures{{"T1", "Not sent. Codex CLI was not found."}};
    EXPECT_EQ(f.m().kept().transferFailures, failures);
    EXPECT_EQ(f.m().kept().replyFailures, synced.replyFailures);
    EXPECT_EQ(f.m().kept().repliesEnded, synced.repliesEnded);

    const auto kept = readKeptNotesFile(f.home.notesFile());
    ASSERT_TRUE(kept && kept->receivedNote);
    EXPECT_EQ(kept->notesNotApplied, notes);
    EXPECT_EQ(kept->receivedNote->instruction, shown ? "Mine" : "Synced note");
    EXPECT_EQ(kept->transferFailures, failures);
    EXPECT_EQ(kept->replyFailures, synced.replyFailures);
    EXPECT_EQ(kept->repliesEnded, synced.repliesEnded);
  }
}

// Another copy of the notes file (a synced copy, a backup put back) that lands while Kelvo writes
// it, just before its rename or just after it, before Kelvo looks at what it wrote: nothing either
// side held is lost, whether the window goes on or Kelvo quits at once. The copy's notes are shown
// beside this run's, and the file holds both.
TEST(KeptNotesFile, ACopyThatLandsWhileTheFileIsWrittenLosesNothing) {
  for (const auto moment : {files::ReplacementMoment::beforeReplacing, files::ReplacementMoment::afterReplacing}) {
    for (const bool quitAtOnce : {false, true}) {
      SCOPED_TRACE(std::string(moment == files::ReplacementMoment::beforeReplacing ? "just before the rename"
                                                                                  : "just after the rename") +
                   (quitAtOnce ? ", then a quit at once" : ""));
      ModelFixture f(false);
      KeptNotes before;
      before.notesNotApplied = {"From before"};
      writeKeptNotesFile(f.home.notesFile(), before);
      f.make();
      KeptNotes copy = before;
      copy.notesNotApplied.push_back("From the copy");
      copy.transferFailures = {{"T-copy", "Not sent."}};
      bool landed = false;
      f.m().setNotesWriteProbe([&](files::ReplacementMoment now) {
        if (now != moment || landed) return;
        landed = true;
        f.home.write("data/Kelvo/copy.json", encodeKeptNotes(copy));
        std::filesystem::rename(f.home.kelvoFolder() + "/copy.json", f.home.notesFile());
      });
      f.m().open("kelvo://handoff?source=codex&instruction=This%20run%27s%20note");
      f.settle();
      ASSERT_TRUE(landed);
      if (quitAtOnce) {
        f.model.reset();
      } else {
        EXPECT_EQ(f.m().untakenNotes(), (std::vector<std::string>{"From before", "From the copy"}));
        EXPECT_EQ(f.m().workspaceSnapshot().receivedNote, "This run's note");
      }
      const auto kept = readKeptNotesFile(f.home.notesFile());
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->notesNotApplied, (std::vector<std::string>{"From before", "From the copy"}));
      EXPECT_TRUE(kept->receivedNote && kept->receivedNote->instruction == "This run's note");
      if (quitAtOnce) continue;
      // A later change finds the file as this run left it: nothing more to take in.
      f.m().dismissUntakenNotes();
      f.m().finishPendingSaves();
      EXPECT_TRUE(f.m().untakenNotes().empty());
      EXPECT_TRUE(readKeptNotesFile(f.home.notesFile())->notesNotApplied.empty());
    }
  }
}

// What the user dismissed while the file could not be read (a failed Codex reply, the notes not
// applied) stays dismissed when the file is put back as it was; what the mended file holds that
// this run never had is shown.
TEST(KeptNotesFile, WhatWasDismissedWhileTheFileWasBrokenStaysDismissed) {
  ModelFixture f(false);
  const ConversationReference codex = referenceOf(
      f.home.writeCodex("0199cccc-0000-7000-8000-000000000001", {{"user", "Q"}, {"assistant", "A"}}), Agent::codex);
  const ConversationReference claude = referenceOf(
      f.home.writeClaude("5e0d5e0d-0000-4000-8000-0000000000c1", {{"user", "Q"}, {"assistant", "A"}}), Agent::claude);
  RelayRecords records;
  records.pairs = {RelayPair("P1", codex, claude)};
  records.transfers = {relaytest::transfer("T0", "P1", Agent::claude, RelayTransfer::Status::received)};
  KeptNotes before;
  before.notesNotApplied = {"From before"};
  before.replyFailures = {{"P1:codex", {true, "Codex's reply failed."}}};
  before.repliesEnded = {{"P1:codex", "T0"}};
  writeKeptNotesFile(f.home.notesFile(), before);
  const std::string kept = files::readRegularFile(f.home.notesFile(), 1 << 20);
  f.make();
  restoreRelayRecords(f.home, f.m(), relaytest::stateWith(records));
  f.settle();
  ASSERT_TRUE(f.m().activePair());
  const auto shown = [&] { return f.m().workspaceSnapshot().error == "Codex's reply failed."; };
  ASSERT_TRUE(shown()) << f.m().workspaceSnapshot().error.value_or("");

  f.home.write("data/Kelvo/workspace-notes.json", "{ broken");
  f.m().finishPendingSaves();
  ASSERT_TRUE(f.m().hasUnkeptNotes());
  f.m().dismissReplyFailure();
  f.m().dismissUntakenNotes();
  EXPECT_FALSE(shown());

  // Put back as it was, with one more note mended in by hand.
  KeptNotes mended = decodeKeptNotes(kept);
  mended.notesNotApplied.push_back("Mended in");
  f.home.write("data/Kelvo/workspace-notes.json", encodeKeptNotes(mended));
  f.m().finishPendingSaves();
  EXPECT_FALSE(shown());
  EXPECT_TRUE(f.m().kept().replyFailures.empty());
  EXPECT_EQ(f.m().untakenNotes(), std::vector<std::string>{"Mended in"});
  const auto written = readKeptNotesFile(f.home.notesFile());
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->replyFailures.empty());
  EXPECT_EQ(written->repliesEnded, before.repliesEnded);
  EXPECT_EQ(written->notesNotApplied, std::vector<std::string>{"Mended in"});

  // Put back once more: still nothing of it comes back.
  f.home.write("data/Kelvo/workspace-notes.json", kept);
  f.m().finishPendingSaves();
  EXPECT_FALSE(shown());
  EXPECT_EQ(f.m().untakenNotes(), std::vector<std::string>{"Mended in"});
}

// While the window is shown, a notes file changed under a Kelvo that does nothing meanwhile is
// taken in within a tick, wherever the file lies: in the data folder, or through a linked data
// folder as a link relative to it into a synced folder (the copy lands there), also once a drive
// is mounted over that folder. Quiet ticks change nothing, and none runs once the window is gone.
// Kelvo's own writes go through the links to the file a read through them reads.
TEST(KeptNotesFile, AFileChangedWhileKelvoIsIdleIsSeenWithinATick) {
  namespace fs = std::filesystem;
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a link into a synced folder" : "in the data folder");
    ModelFixture f(false);
    std::string real = f.home.notesFile();
    if (linked) {
      const std::string sync = f.home.folder() / "sync";
      fs::create_directories(sync + "/Kelvo");
      fs::create_directories(sync + "/shared");
      fs::create_directories(f.home.dataFolder() + "/shared");
      fs::create_directory_symlink("../sync/Kelvo", f.home.kelvoFolder());
      fs::create_symlink("../shared/workspace-notes.json", sync + "/Kelvo/workspace-notes.json");
      real = sync + "/shared/workspace-notes.json";
    }
    KeptNotes before;
    before.notesNotApplied = {"From before"};
    writeKeptNotesFile(real, before);
    f.make();
    const std::size_t timers = f.executor.pendingTimers();
    f.m().watchNotesFile(true);
    f.executor.advance(std::chrono::seconds(4));
    EXPECT_EQ(f.m().untakenNotes(), std::vector<std::string>{"From before"});

    // A synced copy renamed onto the real file.
    const std::string folder = real.substr(0, real.find_last_of('/'));
    KeptNotes copy = before;
    copy.notesNotApplied.push_back("From the copy");
    writeKeptNotesFile(folder + "/copy.json", copy);
    fs::rename(folder + "/copy.json", real);
    f.executor.advance(std::chrono::seconds(4));
    EXPECT_EQ(f.m().untakenNotes(), (std::vector<std::string>{"From before", "From the copy"}));
    const files::FileStamp taken = files::stampOf(f.home.notesFile());
    f.executor.advance(std::chrono::seconds(6));
    EXPECT_EQ(files::stampOf(f.home.notesFile()), taken);

    // Written through the links: the file a read reads, the links kept, nothing beside them.
    f.m().open("kelvo://handoff?source=codex&instruction=New%20note");
    f.m().finishPendingSaves();
    const auto written = readKeptNotesFile(real);
    ASSERT_TRUE(written && written->receivedNote);
    EXPECT_EQ(written->receivedNote->instruction, "New note");
    EXPECT_FALSE(f.m().hasUnkeptNotes());
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(f.home.kelvoFolder()));
      EXPECT_TRUE(fs::is_symlink(f.home.folder() / "sync/Kelvo/workspace-notes.json"));
      EXPECT_FALSE(fs::exists(f.home.dataFolder() + "/shared/workspace-notes.json"));
      // A drive mounted over the folder the link leads to, bringing its own copy.
      KeptNotes drive;
      drive.notesNotApplied = {"From the drive"};
      const std::string onDrive = f.home.folder() / "drive";
      fs::create_directories(onDrive);
      writeKeptNotesFile(onDrive + "/workspace-notes.json", drive);
      if (::mount(onDrive.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        f.executor.advance(std::chrono::seconds(4));
        const auto& shown = f.m().untakenNotes();
        EXPECT_NE(std::find(shown.begin(), shown.end(), "From the drive"), shown.end());
        ::umount2(folder.c_str(), MNT_DETACH);
      } else {
        std::cout << "[  SKIPPED ] a drive mounted over the folder: this machine does not let the tests mount\n";
      }
    }

    f.m().watchNotesFile(false);
    EXPECT_EQ(f.executor.pendingTimers(), timers);
  }
}

// Once every note is dismissed the file goes, and through a link that is the file the link leads
// to: the link stays behind, leading nowhere until notes come again. A later start reads that as no
// notes kept and keeps the next note where the link leads, as the first start did.
TEST(KeptNotesFile, ALinkLeftLeadingNowhereWhenTheNotesWentTakesTheNextNote) {
  namespace fs = std::filesystem;
  ModelFixture f(false);
  const std::string sync = f.home.folder() / "sync";
  fs::create_directories(sync + "/Kelvo");
  fs::create_directories(sync + "/shared");
  fs::create_directories(f.home.dataFolder());
  fs::create_directory_symlink("../sync/Kelvo", f.home.kelvoFolder());
  fs::create_symlink("../shared/workspace-notes.json", sync + "/Kelvo/workspace-notes.json");
  const std::string real = sync + "/shared/workspace-notes.json";
  KeptNotes before;
  before.notesNotApplied = {"From before"};
  writeKeptNotesFile(real, before);

  f.make();
  ASSERT_EQ(f.m().untakenNotes(), std::vector<std::string>{"From before"});
  f.m().dismissUntakenNotes();
  f.m().finishPendingSaves();
  ASSERT_FALSE(fs::exists(real));
  ASSERT_TRUE(fs::is_symlink(f.home.notesFile()));

  f.make();  // started again
  EXPECT_TRUE(f.m().untakenNotes().empty()) << f.m().untakenNotes().front();
  f.m().open("kelvo://handoff?source=codex&instruction=New%20note");
  f.m().finishPendingSaves();
  EXPECT_FALSE(f.m().hasUnkeptNotes());
  EXPECT_TRUE(fs::is_symlink(f.home.notesFile()));
  const auto written = readKeptNotesFile(real);
  ASSERT_TRUE(written && written->receivedNote);
  EXPECT_EQ(written->receivedNote->instruction, "New note");

  f.make();
  EXPECT_TRUE(f.m().untakenNotes().empty());
  EXPECT_EQ(f.m().instruction(), "New note");
}
}}  // namespace
}  // namespace kelvo
