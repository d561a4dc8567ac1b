// The file of the notes not applied: what it reads (a member missing is empty, a wrong type fails)
// and a file that cannot be read, which is never written over.

#include "Kelvo/Workspace/KeptNotes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "KelvoCore/Support/FileAccess.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace {

using namespace workspacetest;

TEST(KeptNotesFile, ReadsWhatItHoldsAndFailsOnAWrongType) {
  KeptNotes full;
  full.notesNotApplied = {"First", "Second\nReceived instructions: x"};
  full.receivedNote = ReceivedNote{Agent::claude, "From the link"};
  full.transferFailures = {{"T1", "Codex CLI was not found."}};
  full.replyFailures = {{"P1:codex", {true, "Codex's reply failed.\nCodex: boom"}}, {"P2:codex", {false, "Lost"}}};
  full.repliesEnded = {{"P1:codex", "T1"}};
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
      {"a reply failure without its sentence", R"({"replyFailures":{"P:codex":{"replyFailed":true}}})", true},
      {"a reply failure whose kind is no boolean", R"({"replyFailures":{"P:codex":{"replyFailed":1,"sentence":"x"}}})",
       true},
      {"an ended reply that names no transfer", R"({"repliesEnded":{"P:codex":7}})", true},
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

}  // namespace
}  // namespace kelvo
