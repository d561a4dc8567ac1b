// New destination conversations in the model: the working folder, and opening a completed new
// Codex conversation in the Codex app (once automatically, then on request).

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Sim/SimDesktop.h"
#include "support/RelayTestSupport.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace {

using namespace workspacetest;

const std::string thread = "0199cccc-0000-7000-8000-000000000001";

// A bound start: the Claude conversation l1 started the new Codex conversation c1 (pair P1), whose
// transcript shows the payload answered.
struct Completed : ModelFixture {
  ConversationReference c1, l1;
  // Codex opens its links through the desktop; this one records them and answers `opens`.
  platform::sim::SimDesktop desktop;
  std::vector<std::string> opened;
  bool opens = true;
  Completed() {
    c1 = referenceOf(home.writeCodex(thread, {{"user", "the payload"}, {"assistant", "done"}}), Agent::codex);
    l1 = referenceOf(home.writeClaude("11111111-1111-4111-8111-111111111111", {{"user", "q"}, {"assistant", "a"}}),
                     Agent::claude);
    RelayRecords records;
    records.pairs = {RelayPair("P1", c1, l1)};
    RelayInitialTransfer initial = relaytest::initialTransfer("I1", l1);
    initial.payload = "the payload";
    initial.boundPairID = "P1";
    initial.existingDestinationIDs = {"codex:0199cccc-0000-7000-8000-0000000000ff"};
    records.initialTransfers = {initial};
    m().saveRelay(RelayState(records));
    desktop.onOpenURL = [this](const std::string& url) {
      opened.push_back(url);
      return opens;
    };
  }
};

TEST(ModelNewConversation, TheWorkingFolderIsTheChosenOneElseAnExistingSourceFolder) {
  ModelFixture f;
  auto& model = f.m();
  const std::string folder = f.home.home();
  ConversationReference source = referenceOf(f.home.writeCodex(thread, {{"user", "q"}}), Agent::codex);
  for (const auto& [workingDirectory, expected] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {folder, folder},
           {folder + "/missing", std::nullopt},
           {f.home.write("file.txt", "x"), std::nullopt},
           {std::string("relative"), std::nullopt},
           {std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(workingDirectory.value_or("none"));
    source.workingDirectory = workingDirectory;
    model.newLink();
    model.chooseSource(source);
    EXPECT_EQ(model.creationWorkingFolder(), expected);
    EXPECT_EQ(model.creationFolderPanel().startingFolder, expected);
    EXPECT_EQ(model.creationFolderPanel().message, "Choose the working folder for the new Codex conversation.");
    f.settle();
  }
  model.chooseCreationFolder(f.home.codexHome());
  EXPECT_EQ(model.creationFolder(), f.home.codexHome());
  EXPECT_EQ(model.creationWorkingFolder(), f.home.codexHome());
  model.newLink();  // a new link forgets it
  EXPECT_FALSE(model.creationFolder());
}

TEST(ModelNewConversation, ACompletionIsRecordedOnlyForTheNewCodexConversationOfThatStart) {
  struct Case {
    const char* name;
    std::string initialID;
    std::function<void(ConversationReference&)> change;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"recorded", "I1", [](ConversationReference&) {}, true},
      {"an unknown start", "I9", [](ConversationReference&) {}, false},
      {"a Claude conversation", "I1", [](ConversationReference& r) { r.agent = Agent::claude; }, false},
      {"a conversation that existed before", "I1",
       [](ConversationReference& r) { r.sessionID = "0199cccc-0000-7000-8000-0000000000ff"; }, false},
      {"an upper-case thread id", "I1",
       [](ConversationReference& r) { r.sessionID = "0199CCCC-0000-7000-8000-000000000001"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Completed f;
    ConversationReference reference = f.c1;
    c.change(reference);
    f.m().receivedCodexCreationCompletion(c.initialID, reference);
    EXPECT_EQ(f.m().completedCodexCreations().count(c.initialID), c.recorded ? 1u : 0u);
    EXPECT_TRUE(f.opened.empty());  // no presentation generation: never opened automatically
  }
}

TEST(ModelNewConversation, TheAutomaticOpeningHappensOnceAndOnlyOnTheNewPair) {
  // Still on the pair, from the new Codex side, nothing loaded since: opened once.
  {
    Completed f;
    f.m().openPair(f.m().relayState().pairs()[0], Agent::codex);
    KelvoModelTestAccess::setPresentationGeneration(f.m(), "I1", f.m().relayLoadGeneration());
    f.m().receivedCodexCreationCompletion("I1", f.c1);
    EXPECT_EQ(f.opened, std::vector<std::string>{"codex://threads/" + thread});
    EXPECT_EQ(f.m().status(), "Opening in Codex.");
    f.m().receivedCodexCreationCompletion("I1", f.c1);
    EXPECT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.m().completedCodexCreationForCurrentCard(), "I1");
  }
  // Another load since the pair opened: spent without opening, also when the user comes back.
  {
    Completed f;
    f.m().openPair(f.m().relayState().pairs()[0], Agent::codex);
    KelvoModelTestAccess::setPresentationGeneration(f.m(), "I1", f.m().relayLoadGeneration());
    f.settle();
    f.m().openPair(f.m().relayState().pairs()[0], Agent::claude);
    f.m().receivedCodexCreationCompletion("I1", f.c1);
    EXPECT_TRUE(f.opened.empty());
    f.m().openPair(f.m().relayState().pairs()[0], Agent::codex);
    KelvoModelTestAccess::setPresentationGeneration(f.m(), "I1", f.m().relayLoadGeneration());
    f.m().receivedCodexCreationCompletion("I1", f.c1);
    EXPECT_TRUE(f.opened.empty());
    // The manual action still works.
    f.m().openCompletedCodexInDesktop("I1");
    EXPECT_EQ(f.opened.size(), 1u);
  }
}

TEST(ModelNewConversation, OpenInCodexRechecksTheReplyAndReportsARefusal) {
  Completed f;
  auto& model = f.m();
  KelvoModelTestAccess::setCompletedCodexCreations(model, {{"I1", f.c1}});

  KelvoModelTestAccess::setSending(model, true);
  model.openCompletedCodexInDesktop("I1");
  EXPECT_TRUE(f.opened.empty());
  EXPECT_FALSE(model.error());
  KelvoModelTestAccess::setSending(model, false);

  f.opens = false;
  model.openCompletedCodexInDesktop("I1");
  EXPECT_EQ(model.error(),
            "Couldn't open the conversation in Codex. Try Open in Codex again; the message will not be resent.");
  f.opens = true;

  // The conversation no longer starts with the payload: the reply cannot be rechecked.
  f.home.writeCodex(thread, {{"user", "something else"}, {"assistant", "done"}});
  model.setError(std::nullopt);
  model.openCompletedCodexInDesktop("I1");
  EXPECT_EQ(model.error(),
            "Couldn't recheck that the Codex reply has finished. Press Open in Codex after it finishes.");
  EXPECT_EQ(f.opened.size(), 1u);

  // An archived pair: nothing, silently.
  f.home.writeCodex(thread, {{"user", "the payload"}, {"assistant", "done"}});
  model.setError(std::nullopt);
  model.archiveLink(model.relayState().pairs()[0]);
  model.openCompletedCodexInDesktop("I1");
  EXPECT_FALSE(model.error());
  EXPECT_EQ(f.opened.size(), 1u);
}

}  // namespace
}  // namespace kelvo
