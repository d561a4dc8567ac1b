// What the receipt ticks look at: a quiet tick opens no folder and reads no file, also while a
// start waits for its paste; a change costs a read of what changed, whatever the number of links
// or of conversations a start may have gone into; a linked transcript that is gone leaves the
// ticks quiet; and a change is seen within a tick or two also where the path of a linked folder
// names another folder now (a link pointed at another copy, events dropped while a folder was
// made again).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/Support/FileAccess.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using namespace workspacetest;
namespace fs = std::filesystem;

// Folders opened and files read by one step.
struct Opened {
  std::uint64_t folders = 0, files = 0;
  bool operator==(const Opened&) const = default;
};
void PrintTo(const Opened& opened, std::ostream* out) {
  *out << opened.folders << " folders opened, " << opened.files << " files read";
}

class ReceiptTicks : public ::testing::Test {
 protected:
  void SetUp() override {
    f().make().restoreRelay();
    f().settle();
  }

  // `count` pairs, each with a transfer copied from Codex and waiting for its paste into Claude
  // Code; returns the transfers in the order of the pairs.
  std::vector<RelayTransfer> pairsWaitingForPastes(int count, int first = 1) {
    std::vector<RelayTransfer> transfers;
    for (int n = first; n < first + count; ++n) {
      const std::string codex = f().home.writeCodex(relaytest::testID(2 * n), {{"user", "Question " + std::to_string(n)},
                                                                              {"assistant", "Answer"}});
      const std::string claude =
          f().home.writeClaude(relaytest::testID(2 * n + 1), {{"user", "Plan " + std::to_string(n)}, {"assistant", "Plan"}});
      pairInChooser(f().executor, f().m(), referenceOf(codex, Agent::codex), referenceOf(claude, Agent::claude));
      EXPECT_TRUE(f().m().copy(desktop_.pasteboard())) << f().m().error().value_or("");
      transfers.push_back(f().m().relayState().pendingTransfers().back());
    }
    return transfers;
  }
  // The folders as an hour ago: the index of Codex threads trusts their times from then on.
  void settleFolderTimes() {
    const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(f().home.home())) {
      if (entry.is_directory()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
  }
  void startTicking() {
    f().m().startReceiptPolling();
    for (int tick = 0; tick < 4; ++tick) this->tick();
  }
  Opened tick() {
    const files::OpenCounts before = files::openCounts();
    f().executor.advance(std::chrono::seconds(2));
    f().settle();
    const files::OpenCounts after = files::openCounts();
    return {after.folders - before.folders, after.files - before.files};
  }
  std::size_t pending() { return f().m().relayState().pendingTransfers().size(); }
  bool received(const RelayTransfer& transfer) {
    for (const RelayTransfer& t : f().m().relayState().transfers()) {
      if (t.id == transfer.id) return !t.isPending();
    }
    return false;
  }
  // The ticks until `transfer` is received, at most `limit`.
  int ticksUntilReceived(const RelayTransfer& transfer, int limit = 5) {
    for (int n = 1; n <= limit; ++n) {
      tick();
      if (received(transfer)) return n;
    }
    return limit + 1;
  }

  ModelFixture& f() { return f_; }

  // A change that makes the path of the linked Codex thread's folder name another folder; the
  // transfer pasted there afterwards, and a later change, are seen within a tick or two.
  void seenWhereThePathLeads(const std::function<void(ModelFixture&)>& change);

  ModelFixture f_{false};
  platform::sim::SimDesktop desktop_;
};

class ReceiptTicksWithLinks : public ReceiptTicks, public ::testing::WithParamInterface<int> {};

// With few links or many, a quiet tick opens nothing, and a transcript that changed is the one
// file a tick reads: the others are neither read nor opened again.
TEST_P(ReceiptTicksWithLinks, AQuietTickOpensNothingAndAChangeReadsOnlyWhatChanged) {
  const int links = GetParam();
  {
    const std::vector<RelayTransfer> transfers = pairsWaitingForPastes(links, 100 * links);
    settleFolderTimes();
    startTicking();
    for (int quiet = 0; quiet < 3; ++quiet) EXPECT_EQ(tick(), Opened{}) << "quiet tick " << quiet;

    appendMessage(f().m().relayState().pairs().front().claude.transcriptPath, Agent::claude, "user", "Still planning",
                  "more", "u2");
    EXPECT_EQ(tick(), (Opened{0, 1})) << "a Claude Code transcript appended";
    EXPECT_EQ(tick(), Opened{});
    appendMessage(f().m().relayState().pairs().back().codex.transcriptPath, Agent::codex, "assistant", "More");
    const Opened codex = tick();
    EXPECT_EQ(codex.folders, 0u) << "a Codex transcript appended";
    EXPECT_LE(codex.files, 2u) << "the transcript, and its first lines for the thread it is";
    EXPECT_EQ(tick(), Opened{});

    // The paste is found at the next tick, and reads only its own transcript.
    const RelayPair& last = f().m().relayState().pairs().back();
    appendMessage(last.claude.transcriptPath, Agent::claude, "user", transfers.back().payload, "paste", "u2");
    EXPECT_EQ(tick(), (Opened{0, 1}));
    EXPECT_TRUE(received(transfers.back()));
    EXPECT_EQ(pending(), static_cast<std::size_t>(links - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(FewAndMany, ReceiptTicksWithLinks, ::testing::Values(2, 24));

// A linked transcript that is gone (the tool's cleanup removed it) is looked for no more than the
// others: after the tick that finds it gone, the ticks are quiet; one written again is read.
TEST_F(ReceiptTicks, ALinkedTranscriptThatIsGoneLeavesTheTicksQuiet) {
  const std::vector<RelayTransfer> transfers = pairsWaitingForPastes(2);
  settleFolderTimes();
  startTicking();
  const std::string gone = f().m().relayState().pairs().front().claude.transcriptPath;
  const std::string text = test::fileText(gone);
  fs::remove(gone);
  tick();
  for (int quiet = 0; quiet < 3; ++quiet) EXPECT_EQ(tick(), Opened{}) << "quiet tick " << quiet;

  std::ofstream(gone, std::ios::binary) << text;
  appendMessage(gone, Agent::claude, "user", transfers.front().payload, "paste", "u2");
  EXPECT_EQ(ticksUntilReceived(transfers.front()), 1);
}

// A linked transcript that is a link into another folder (a synced copy kept elsewhere): a paste
// that grows the file where the link leads is found at the next tick, not at the minute's look.
TEST_F(ReceiptTicks, ALinkedTranscriptThatIsALinkIsFollowedWhereItLeads) {
  const std::vector<RelayTransfer> transfers = pairsWaitingForPastes(1);
  const std::string linked = f().m().relayState().pairs().front().claude.transcriptPath;
  const fs::path elsewhere = fs::path(f().home.home()) / "synced" / "conversation.jsonl";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(linked, elsewhere);
  fs::create_symlink(fs::relative(elsewhere, fs::path(linked).parent_path()), linked);
  settleFolderTimes();
  startTicking();
  for (int quiet = 0; quiet < 3; ++quiet) EXPECT_EQ(tick(), Opened{}) << "quiet tick " << quiet;

  appendMessage(elsewhere.string(), Agent::claude, "user", transfers.front().payload, "paste", "u2");
  EXPECT_EQ(ticksUntilReceived(transfers.front()), 1);
}

// A change the folder watch cannot tell (written through another name of the same file, in a
// folder nobody watches) is seen at the look at every file, which comes at least once a minute.
TEST_F(ReceiptTicks, AChangeTheWatchCannotTellIsSeenWithinAMinute) {
  const std::vector<RelayTransfer> transfers = pairsWaitingForPastes(2);
  const std::string linked = f().m().relayState().pairs().front().claude.transcriptPath;
  const fs::path elsewhere = fs::path(f().home.home()) / "elsewhere" / "same-file.jsonl";
  fs::create_directories(elsewhere.parent_path());
  fs::create_hard_link(linked, elsewhere);
  settleFolderTimes();
  startTicking();
  for (int quiet = 0; quiet < 3; ++quiet) EXPECT_EQ(tick(), Opened{}) << "quiet tick " << quiet;

  appendMessage(elsewhere.string(), Agent::claude, "user", transfers.front().payload, "paste", "u2");
  const int ticks = ticksUntilReceived(transfers.front(), 31);
  EXPECT_GT(ticks, 1) << "the watch told of it: this shows nothing of the minute's look";
  EXPECT_LE(ticks, 31) << "ticks of two seconds until the paste was found";
  EXPECT_FALSE(received(transfers.back()));
}

class ReceiptTicksWithAStart : public ReceiptTicks, public ::testing::WithParamInterface<int> {};

// A start waiting for its paste into a new conversation, among `n` conversations of each agent: a
// quiet tick walks no tree of transcripts; a tick after another conversation went on reads that
// transcript alone and opens no folder, however many there are; one begun in a new project costs
// that folder and that transcript; and the new conversation that holds the paste is bound within a
// tick or two.
TEST_P(ReceiptTicksWithAStart, ATickReadsOnlyWhatChanged) {
  const int n = GetParam();
  pairsWaitingForPastes(1);
  for (int i = 0; i < n; ++i) {
    f().home.writeClaude(relaytest::testID(1000 + i), {{"user", "Other " + std::to_string(i)}, {"assistant", "Ok"}});
    f().home.writeCodex(relaytest::testID(3000 + i), {{"user", "Other " + std::to_string(i)}, {"assistant", "Ok"}});
  }
  const std::string source = f().home.writeCodex(relaytest::testID(60), {{"user", "Start it"}, {"assistant", "Sure"}});
  chooseSourceCard(f().m(), referenceOf(source, Agent::codex));
  f().settle();
  f().m().setInstruction("Carry on");
  ASSERT_TRUE(f().m().copy(desktop_.pasteboard())) << f().m().error().value_or("");
  ASSERT_EQ(f().m().relayState().pendingInitialTransfers().size(), 1u);
  const std::string payload = f().m().relayState().pendingInitialTransfers().front().payload;
  settleFolderTimes();
  startTicking();
  for (int quiet = 0; quiet < 5; ++quiet) EXPECT_EQ(tick(), Opened{}) << "quiet tick " << quiet;

  // Conversations that go on elsewhere: the one transcript that changed is read, and the ticks are
  // quiet again. A Codex thread changes no tree the start waits in.
  for (const int other : {1000, 1000 + n / 2, 1000 + n - 1}) {
    appendMessage(f().home.claudePath(relaytest::testID(other)), Agent::claude, "user", "Unrelated", "x", "u2");
    EXPECT_EQ(tick(), (Opened{0, 1})) << "Claude Code conversation " << other;
    EXPECT_EQ(tick(), Opened{});
  }
  appendMessage(f().home.codexPath(relaytest::testID(3000)), Agent::codex, "assistant", "More");
  EXPECT_EQ(tick(), Opened{}) << "a Codex thread";

  // A conversation begun in another project: its folder is listed (once more when its watch
  // begins), its transcript read, and then the ticks are quiet again.
  f().home.write("home/.claude/projects/-elsewhere/" + relaytest::testID(80) + ".jsonl",
                 claudeTranscript(relaytest::testID(80), {{"user", "Elsewhere"}, {"assistant", "Ok"}}));
  Opened begun;
  for (int t = 0; t < 3; ++t) {
    const Opened opened = tick();
    begun.folders += opened.folders;
    begun.files += opened.files;
  }
  EXPECT_LE(begun.folders, 2u) << "a conversation in a new project";
  EXPECT_LE(begun.files, 4u) << "a conversation in a new project";
  EXPECT_EQ(tick(), Opened{});

  f().home.writeClaude(relaytest::testID(70), {{"user", payload}, {"assistant", "On it"}});
  int ticks = 1;
  for (; ticks <= 5 && !f().m().relayState().pendingInitialTransfers().empty(); ++ticks) tick();
  EXPECT_LE(ticks - 1, 2) << "ticks until the new conversation was bound";
  EXPECT_TRUE(f().m().relayState().pendingInitialTransfers().empty());
}

INSTANTIATE_TEST_SUITE_P(FewAndMany, ReceiptTicksWithAStart, ::testing::Values(6, 60));

// The folder of a linked transcript whose path names another folder now: each later change is
// seen within a tick or two, not at the minute's full look.
void ReceiptTicks::seenWhereThePathLeads(const std::function<void(ModelFixture&)>& change) {
  f().home.write("home/codex-a/sessions/.keep", "");
  fs::remove_all(f().home.codexHome());
  fs::create_directory_symlink(f().home.home() + "/codex-a", f().home.codexHome());
  // A transfer from Claude Code into Codex, pasted there by hand.
  const std::string codex = f().home.writeCodex(relaytest::testID(2), {{"user", "Question"}, {"assistant", "Answer"}});
  const std::string claude = f().home.writeClaude(relaytest::testID(3), {{"user", "Plan"}, {"assistant", "Plan"}});
  pairInChooser(f().executor, f().m(), referenceOf(claude, Agent::claude), referenceOf(codex, Agent::codex));
  ASSERT_TRUE(f().m().copy(desktop_.pasteboard())) << f().m().error().value_or("");
  const RelayTransfer transfer = f().m().relayState().pendingTransfers().back();
  settleFolderTimes();
  startTicking();

  change(f());
  tick();
  tick();
  appendMessage(codex, Agent::codex, "user", transfer.payload);
  EXPECT_LE(ticksUntilReceived(transfer), 2);
  appendMessage(codex, Agent::codex, "assistant", "Done");
  tick();
  const auto reading = f().m().kept().pairReadings.find(readingKey(f().m().relayState().pairs().front().codex));
  ASSERT_NE(reading, f().m().kept().pairReadings.end());
  EXPECT_EQ(reading->second.messages.back().text, "Done") << "a later change, at the next tick";
}

TEST_F(ReceiptTicks, TheCodexHomeALinkPointedAtAnotherCopy) {
  seenWhereThePathLeads([](ModelFixture& t) {
    const std::string home = t.home.home();
    fs::copy(home + "/codex-a", home + "/codex-b", fs::copy_options::recursive);
    // As "ln -sfn" does it: a new link renamed over the old one.
    fs::create_directory_symlink(home + "/codex-b", home + "/.codex.new");
    fs::rename(home + "/.codex.new", home + "/.codex");
  });
}

TEST_F(ReceiptTicks, TheDayFolderMadeAgainWhileEventsWereDropped) {
  seenWhereThePathLeads([](ModelFixture& t) {
    std::size_t queued = 16384;
    if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> queued;
    // Each file made in the watched Claude Code folder tells two events: the queue overflows.
    const std::string busy = fs::path(t.home.claudePath(relaytest::testID(3))).parent_path();
    for (std::size_t i = 0; i < queued / 2 + 512; ++i) std::ofstream(busy + "/made-" + std::to_string(i) + ".txt");
    const std::string transcript = t.m().relayState().pairs().front().codex.transcriptPath;
    const std::string text = test::fileText(transcript);
    const fs::path day = fs::path(transcript).parent_path();
    fs::remove_all(day);
    fs::create_directories(day);
    std::ofstream(transcript, std::ios::binary) << text;
  });
}

}}  // namespace
}  // namespace kelvo
