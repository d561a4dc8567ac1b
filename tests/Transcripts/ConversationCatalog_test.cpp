/*
 * Checks how the conversation catalog turns agents' transcript files into references, by building
 * small trees in a temporary folder and comparing what comes back. Helper functions write Claude,
 * Codex and desktop records as JSON text, and the tests lay them out with fixed modification
 * times, since the newest-first order and the choice of a thread's revision depend on those times.
 * The stateless calls (reference, discover, resolve, currentRevision, firstTranscript) serve as
 * the yardstick for the two stateful types: RevisionIndex and Listing must give the same answers
 * after a chain of changes. Their counters show in addition how much walking and reading an answer
 * cost. In the step tables of those two types the steps run in order on one tree, so a step builds
 * on what earlier ones left behind.
 */
#include "KelvoCore/Transcripts/ConversationCatalog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/Support/FileAccess.h"
#include "support/ClaudeCLIHome.h"
#include "support/TemporaryFolder.h"

using namespace kelvo;
namespace catalog = kelvo::ConversationCatalog;
using kelvo::test::TemporaryFolder;

namespace { namespace KELVO_UNITY_ID {

// A compact dump escapes newlines inside strings, so a record takes exactly one line and records
// can be joined with plain string concatenation.
std::string line(const json::Json& record) { return record.dump() + "\n"; }

// Codex keeps the id, folder and title inside the payload of a "session_meta" line. The message
// line after it carries no id, so a reader that took its metadata from the wrong record type would
// find nothing there. An absent cwd or title leaves the key out instead of writing null.
std::string codexMeta(const std::string& id, std::optional<std::string> cwd = std::nullopt,
                      std::optional<std::string> title = std::nullopt) {
  json::Json payload = {{"id", id}};
  if (cwd) payload["cwd"] = *cwd;
  if (title) payload["title"] = *title;
  return line({{"timestamp", "2026-01-01T00:00:00Z"}, {"type", "session_meta"}, {"payload", payload}}) +
         line({{"type", "response_item"}, {"payload", {{"type", "message"}, {"role", "user"}}}});
}

// Claude puts the session id at the top level of an ordinary message record, where Codex nests it
// in a payload. The two shapes don't overlap, which lets tests show that one agent's reader finds
// nothing in the other's lines.
std::string claudeLine(const std::string& sessionID, std::optional<std::string> cwd = std::nullopt) {
  json::Json record = {{"type", "user"},
                       {"uuid", "u1"},
                       {"parentUuid", nullptr},
                       {"sessionId", sessionID},
                       {"message", {{"role", "user"}, {"content", "hi"}}}};
  if (cwd) record["cwd"] = *cwd;
  return line(record);
}

// The file is one JSON document with no line structure. Its cliSessionId is what ties it to a
// Claude transcript, while sessionId is the desktop app's own id for the same conversation.
std::string desktopFile(const std::string& cli, const std::string& desktop,
                        std::optional<std::string> title = std::nullopt,
                        std::optional<std::string> cwd = std::nullopt) {
  json::Json record = {{"cliSessionId", cli}, {"sessionId", desktop}};
  if (title) record["title"] = *title;
  if (cwd) record["cwd"] = *cwd;
  return record.dump();
}

json::Date at(long long secondsSince1970) { return json::Date(std::chrono::seconds(secondsSince1970)); }

// Cuts the temporary folder's path and the slash after it, so expectations can be written relative
// to the folder. With a folder "/tmp/x" (6 characters), "/tmp/x/p/a.jsonl" is cut at 7 and gives
// "p/a.jsonl". The references must lie under that folder, or the cut falls in the wrong place.
std::vector<std::string> paths(const std::vector<ConversationReference>& references, const TemporaryFolder& folder) {
  std::vector<std::string> out;
  for (const auto& r : references) out.push_back(r.transcriptPath.substr(folder.path().size() + 1));
  return out;
}

// A plain open of a FIFO for reading waits for a writer, and no test here provides one, so code
// that opened it carelessly would hang the run. The ASSERT needs a void function, and on failure
// it leaves this helper but not the test that called it.
void makeFifo(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

// Each table row is a whole transcript with the reference it must give. An empty sessionID in a
// row means the read has to fail with invalidMetadata.
TEST(ConversationCatalog, ReadsMetadataFromTheFirstDecidingLine) {
  struct Case {
    const char* name;
    Agent agent;
    std::string content;
    std::optional<std::string> sessionID;  // none: invalidMetadata
    std::string title;
    std::optional<std::string> cwd;
  };
  // A sidechain record has a complete id and folder, so if it were not skipped, "side" and "/side"
  // would turn up in the result.
  const std::string sidechain = line({{"isSidechain", true}, {"sessionId", "side"}, {"cwd", "/side"}});
  // The text alone fills the read limit, and the JSON around it pushes the line past it. Whatever
  // follows starts beyond the part that is searched.
  const std::string overLimit = line({{"type", "summary"}, {"text", std::string(catalog::metadataReadLimit, 'x')}});
  // A title made from the folder is its last component, a middle dot and the last eight characters
  // of the id: "/a/b/project" with "0123456789" gives "project · 23456789". In the row read in two
  // parts, the first line takes 65,529 bytes (65,500 of text, 28 of JSON, a newline), so the line
  // with the id starts 7 bytes before the 65,536 mark and runs across it. In the rows with an
  // empty Claude id or a Codex meta without one, that record decides, so the good record after it
  // does not rescue the file.
  const Case cases[] = {
      {"claude title from folder and id", Agent::claude,
       "not json\n\n" + sidechain + line({{"type", "summary"}}) + claudeLine("0123456789", "/a/b/project"),
       "0123456789", "project \u00B7 23456789", "/a/b/project"},
      {"claude pieces without a folder give the id and title, the search goes on", Agent::claude,
       line({{"type", "custom-title"}, {"customTitle", "Named"}, {"sessionId", "s1"}}) +
           line({{"type", "queue-operation"}, {"operation", "enqueue"}, {"sessionId", "s1"}}) +
           line({{"type", "custom-title"}, {"customTitle", "Later"}, {"sessionId", "s1"}}) +
           claudeLine("s1", "/w/app") + line({{"sessionId", "s1"}, {"cwd", "/other"}}),
       "s1", "Named", "/w/app"},
      {"claude queue operations before the first message", Agent::claude,
       line({{"type", "queue-operation"},
             {"operation", "enqueue"},
             {"sessionId", "0086696b-07a1-4d14-8d43-e3128a66e910"}}) +
           line({{"type", "queue-operation"},
                 {"operation", "dequeue"},
                 {"sessionId", "0086696b-07a1-4d14-8d43-e3128a66e910"}}) +
           claudeLine("0086696b-07a1-4d14-8d43-e3128a66e910", "/home/u/app"),
       "0086696b-07a1-4d14-8d43-e3128a66e910", "app \u00B7 8a66e910", "/home/u/app"},
      {"claude without folder", Agent::claude, claudeLine("abc"), "abc", "abc", std::nullopt},
      {"claude title cut in half a character, as JSON.stringify writes the half", Agent::claude,
       R"({"type":"custom-title","customTitle":"Fix \ud83d","sessionId":"s1"})"
       "\n" R"({"type":"user","sessionId":"s1","cwd":"/w","message":{"content":"\ude00 and the rest"}})",
       "s1", "Fix \uFFFD", "/w"},
      {"claude custom title, even empty", Agent::claude, line({{"sessionId", "s"}, {"cwd", "/w"}, {"customTitle", ""}}),
       "s", "", "/w"},
      {"claude non-string id is skipped", Agent::claude,
       line({{"sessionId", 5}}) + line({{"sessionId", nullptr}}) + claudeLine("later"), "later", "later", std::nullopt},
      {"claude empty id", Agent::claude, claudeLine("") + claudeLine("later"), std::nullopt, "", {}},
      {"claude only sidechain", Agent::claude, sidechain, std::nullopt, "", {}},
      {"claude id on a line read in two parts", Agent::claude,
       line({{"type", "summary"}, {"text", std::string(65'500, 'x')}}) + claudeLine("split"), "split", "split",
       std::nullopt},
      {"claude id beyond the first MiB", Agent::claude, overLimit + claudeLine("late"), std::nullopt, "", {}},
      {"codex payload title", Agent::codex, codexMeta("t1", "/w/repo", "Fix it"), "t1", "Fix it", "/w/repo"},
      {"codex folder title", Agent::codex, codexMeta("0123456789abcdef", "/w/repo"), "0123456789abcdef",
       "repo \u00B7 89abcdef", "/w/repo"},
      {"codex time-ordered ids show their random end", Agent::codex,
       codexMeta("019b2a7c-1e2f-7a10-9c3d-5e6f7a8b9c0d", "/w/repo"), "019b2a7c-1e2f-7a10-9c3d-5e6f7a8b9c0d",
       "repo \u00B7 7a8b9c0d", "/w/repo"},
      {"codex skips a payload that is not an object", Agent::codex,
       line({{"type", "session_meta"}, {"payload", "x"}}) + codexMeta("t2"), "t2", "t2", std::nullopt},
      {"codex first meta without id decides",
       Agent::codex,
       line({{"type", "session_meta"}, {"payload", {{"cwd", "/w"}}}}) + codexMeta("t3"),
       std::nullopt,
       "",
       {}},
      {"codex reads claude lines as nothing", Agent::codex, claudeLine("s"), std::nullopt, "", {}},
      {"empty file", Agent::codex, "", std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    folder.write("sub/t.jsonl", c.content, 1'700'000'000);
    // The path is given with "..", "." and a repeated folder, so the check of transcriptPath below
    // shows that the reference holds the normalized path. Otherwise one file could be saved under
    // several spellings.
    const std::string given = folder / "sub/../sub/./t.jsonl";
    if (!c.sessionID) {
      // Caught by hand because the error's value is compared as well as its type; EXPECT_THROW
      // would accept a notFound or ambiguous error too. The ADD_FAILURE covers the case where
      // nothing is thrown.
      try {
        catalog::reference(given, c.agent);
        ADD_FAILURE() << "expected invalidMetadata";
      } catch (const ConversationCatalogError& error) {
        EXPECT_EQ(error, ConversationCatalogError::invalidMetadata());
      }
      continue;
    }
    const auto reference = catalog::reference(given, c.agent);
    EXPECT_EQ(reference.agent, c.agent);
    EXPECT_EQ(reference.sessionID, *c.sessionID);
    EXPECT_EQ(reference.title, c.title);
    // Both sides are optionals, so a row without a cwd also checks that no folder is made up.
    EXPECT_EQ(reference.workingDirectory, c.cwd);
    EXPECT_EQ(reference.transcriptPath, folder / "sub/t.jsonl");
    EXPECT_EQ(reference.modifiedAt, at(1'700'000'000));
    EXPECT_FALSE(reference.desktopSessionID);
  }
}

TEST(ConversationCatalog, AStoredReferenceReadsBackEqualToAFreshOne) {
  TemporaryFolder folder;
  const std::string file = folder.write("p/t.jsonl", claudeLine("s"));
  // The first entry is the access time, the second the modification time. The part below the
  // second gives the stored form some digits to carry; with whole seconds a rounding loss on the
  // way through JSON would go unnoticed.
  const struct timespec times[2] = {{1'765'432'109, 123'456'789}, {1'765'432'109, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto fresh = catalog::discover({{Agent::claude, folder / "p"}}, std::nullopt);
  ASSERT_EQ(fresh.size(), 1u);
  // Goes through the encoded text and back, not just through the Json object, so what is compared
  // is what a saved file would give.
  EXPECT_EQ(json::Json::parse(json::encode(json::Json(fresh[0]))).get<ConversationReference>(), fresh[0]);
  // Reading the file by itself has to agree with finding it through a walk, since references from
  // both ways are compared with each other.
  EXPECT_EQ(catalog::reference(file, Agent::claude), fresh[0]);
}

// Problems with the file itself come out as filesystem_error, distinct from the catalog's own
// error for a file that was read but held no usable metadata. A FIFO has to be turned down without
// waiting for a writer; if it weren't, this test would hang, not fail.
TEST(ConversationCatalog, ReferencePassesOnFileErrorsWithoutBlocking) {
  TemporaryFolder folder;
  makeFifo(folder / "pipe.jsonl");
  std::filesystem::create_directories(folder / "dir.jsonl");
  for (const char* name : {"missing.jsonl", "pipe.jsonl", "dir.jsonl"}) {
    EXPECT_THROW(catalog::reference(folder / name, Agent::claude), std::filesystem::filesystem_error) << name;
  }
}

// Most of the files to be skipped get time 900, newer than the valid ones, so one that slipped
// through would stand at the front of the list.
TEST(ConversationCatalog, DiscoverListsNewestFirstAndSkipsWhatIsNotATranscript) {
  TemporaryFolder folder;
  const std::string codex = folder / "codex/sessions";
  const std::string claude = folder / "claude/projects";
  folder.write("codex/sessions/2026/01/02/new.jsonl", codexMeta("c-new"), 500);
  folder.write("codex/sessions/2026/01/01/old.jsonl", codexMeta("c-old"), 100);
  // A "subagents" folder is passed over under the Claude root, but under the Codex root the name
  // means nothing and the file is listed.
  folder.write("codex/sessions/subagents/kept.jsonl", codexMeta("c-sub"), 50);
  // b and a share the time 300 and b is written first, yet a is expected first: equal times fall
  // back to a fixed order and not to the order of creation.
  folder.write("claude/projects/-w-p/b.jsonl", claudeLine("b"), 300);
  folder.write("claude/projects/-w-p/a.jsonl", claudeLine("a"), 300);
  folder.write("claude/projects/-w-p/subagents/agent.jsonl", claudeLine("sub"), 900);
  folder.write("claude/projects/-w-p/deep/subagents/x/agent.jsonl", claudeLine("sub2"), 900);
  folder.write("claude/projects/-w-p/.hidden.jsonl", claudeLine("hidden"), 900);
  folder.write("claude/projects/.cache/h.jsonl", claudeLine("hidden2"), 900);
  folder.write("claude/projects/-w-p/upper.JSONL", claudeLine("upper"), 900);
  folder.write("claude/projects/-w-p/notes.json", claudeLine("json"), 900);
  folder.write("claude/projects/-w-p/broken.jsonl", "{\n", 900);
  makeFifo(folder / "claude/projects/-w-p/pipe.jsonl");
  // A folder whose name ends like a transcript must not be taken for one.
  std::filesystem::create_directories(folder / "claude/projects/-w-p/folder.jsonl");
  folder.write("elsewhere/z.jsonl", claudeLine("linked"), 900);
  // A linked folder is not descended into, so the transcript in "elsewhere" stays out of the list.
  std::filesystem::create_directory_symlink(folder / "elsewhere", folder / "claude/projects/linked");

  // The third root does not exist. It has to add nothing and must not make the whole listing fail.
  const auto references = catalog::discover(
      {{Agent::codex, codex}, {Agent::claude, claude}, {Agent::codex, folder / "absent"}}, std::nullopt);
  EXPECT_EQ(paths(references, folder),
            (std::vector<std::string>{"codex/sessions/2026/01/02/new.jsonl", "claude/projects/-w-p/a.jsonl",
                                      "claude/projects/-w-p/b.jsonl", "codex/sessions/2026/01/01/old.jsonl",
                                      "codex/sessions/subagents/kept.jsonl"}));
  ASSERT_EQ(references.size(), 5u);
  // The id joins the agent and the session id, which keeps equal session ids of different agents
  // apart.
  EXPECT_EQ(references[0].id(), "codex:c-new");
  EXPECT_EQ(references[1].id(), "claude:a");
}

// What the Codex tool writes beside a conversation's own file: the thread of a subagent it started
// (listed by the tool under the conversation that started it, never on its own), and, after the
// thread was rewound, a file per revision carrying the same id and the history it starts from.
// The catalog offers the conversation once, as its newest revision, so its id resolves.
TEST(ConversationCatalog, CodexSubagentThreadsAndEarlierRevisionsAreNotOffered) {
  TemporaryFolder folder;
  const std::string root = folder / "codex/sessions";
  // update() lets the extra keys replace the defaults. The child below uses this to get the
  // thread's session_id while keeping its own id, so the two fields differ there.
  const auto meta = [](const std::string& id, json::Json extra) {
    json::Json payload = {{"id", id}, {"session_id", id}, {"cwd", "/w"}};
    payload.update(extra);
    return line({{"type", "session_meta"}, {"payload", payload}});
  };
  const std::string thread = "01a27d16-b95c-7030-9c5e-4a9bd7450209";
  const std::string revision1 = "01a27d17-2eb6-7fa0-94df-9a67284b6ce8";
  const std::string revision2 = "01a27d17-cdb7-73c3-ba32-add370c11119";
  // The thread's own file and its two revisions carry the same id with times 100, 200 and 300.
  // Offering all three would make the id ambiguous, so the list may hold just the one from 300.
  folder.write("codex/sessions/2026/12/16/rollout-a-" + thread + ".jsonl", meta(thread, {{"source", "vscode"}}), 100);
  folder.write("codex/sessions/2026/12/16/rollout-b-" + thread + "_" + revision1 + ".jsonl",
               meta(thread, {{"history_base", {{"thread_id", thread}, {"end_ordinal_exclusive", 53}}}}), 200);
  // This history base names the first revision, not the thread. The file still belongs to the
  // thread because of its id, so revisions can build on one another.
  folder.write("codex/sessions/2026/12/16/rollout-c-" + thread + "_" + revision2 + ".jsonl",
               meta(thread, {{"history_base", {{"thread_id", revision1}, {"end_ordinal_exclusive", 83}}}}), 300);
  // Written at 400, the child is the newest file in the tree. If subagents were let through it
  // would come first, and if it were mistaken for a revision it would replace the thread.
  folder.write("codex/sessions/2026/12/16/rollout-d-child.jsonl",
               meta("child", {{"session_id", thread},
                              {"parent_thread_id", thread},
                              {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", thread}, {"depth", 1}}}}}}},
                              {"thread_source", "subagent"}}),
               400);
  // Not a subagent: a source without one, or one set to null.
  folder.write("codex/sessions/2026/12/16/rollout-e-plain.jsonl", meta("plain", {{"source", {{"subagent", nullptr}}}}),
               50);
  // Two files of one id without a revision among them stay two, as before.
  folder.write("codex/sessions/2026/12/15/twin-1.jsonl", meta("twin", json::Json::object()), 10);
  folder.write("codex/sessions/2026/12/15/twin-2.jsonl", meta("twin", json::Json::object()), 20);
  // A forked thread: a history base of another thread, alone under its id.
  folder.write("codex/sessions/2026/12/15/fork.jsonl", meta("fork", {{"history_base", {{"thread_id", thread}}}}), 30);

  const auto references = catalog::discover({{Agent::codex, root}}, std::nullopt);
  // By time: revision 300, plain 50, fork 30, then the twins at 20 and 10. The twins show that a
  // shared id is not enough to merge files; there has to be a revision among them.
  EXPECT_EQ(paths(references, folder),
            (std::vector<std::string>{"codex/sessions/2026/12/16/rollout-c-" + thread + "_" + revision2 + ".jsonl",
                                      "codex/sessions/2026/12/16/rollout-e-plain.jsonl",
                                      "codex/sessions/2026/12/15/fork.jsonl", "codex/sessions/2026/12/15/twin-2.jsonl",
                                      "codex/sessions/2026/12/15/twin-1.jsonl"}));
  // With one file left under the thread's id the lookup succeeds, where three would have been
  // ambiguous. The child was not listed, so its id is not found.
  EXPECT_EQ(catalog::resolve(Agent::codex, thread, references).transcriptPath, references[0].transcriptPath);
  EXPECT_THROW(catalog::resolve(Agent::codex, "child", references), ConversationCatalogError);
  // A subagent's file named on its own is still read.
  EXPECT_EQ(catalog::reference(folder / "codex/sessions/2026/12/16/rollout-d-child.jsonl", Agent::codex)
                .sessionID,
            "child");

  // The revision written last is the thread, whichever folder holds it.
  folder.setModified("codex/sessions/2026/12/16/rollout-b-" + thread + "_" + revision1 + ".jsonl", 900);
  // The first revision now has 900 against 300 for the second, and it wins although the second
  // builds on it. The modification time decides, not the chain of history bases.
  EXPECT_EQ(catalog::resolve(Agent::codex, thread, catalog::discover({{Agent::codex, root}}, std::nullopt))
                .transcriptPath,
            folder / ("codex/sessions/2026/12/16/rollout-b-" + thread + "_" + revision1 + ".jsonl"));
}

// A reference saved before its thread was rewound names the file the tool left behind; the thread
// goes on in its newest revision, which the catalog lists. Other references stay as they are.
TEST(ConversationCatalog, ASavedCodexReferenceFollowsItsThreadToTheNewestRevision) {
  TemporaryFolder folder;
  const auto meta = [](const std::string& id, json::Json extra = json::Json::object()) {
    json::Json payload = {{"id", id}, {"cwd", "/w"}};
    payload.update(extra);
    return line({{"type", "session_meta"}, {"payload", payload}});
  };
  const std::string thread = "01a27d16-b95c-7030-9c5e-4a9bd7450209";
  const std::string day = "codex/sessions/2026/12/16/";
  // The thread's own file ends in its id, while a revision's name adds "_" and the revision's id.
  // The revision in the next day's folder means a search confined to the saved file's own folder
  // would miss the newest one.
  const std::string original = day + "rollout-a-" + thread + ".jsonl";
  const std::string first = day + "rollout-b-" + thread + "_r1.jsonl";
  const std::string second = "codex/sessions/2026/12/17/rollout-c-" + thread + "_r2.jsonl";
  folder.write(original, meta(thread), 100);
  folder.write(first, meta(thread, {{"history_base", {{"thread_id", thread}}}}), 200);
  folder.write(second, meta(thread, {{"history_base", {{"thread_id", "r1"}}}}), 300);
  // Named like the thread but not one of its revisions: a subagent, another id, no history base.
  folder.write(day + "rollout-d-" + thread + "_child.jsonl",
               meta(thread, {{"history_base", {{"thread_id", thread}}}, {"source", {{"subagent", "x"}}}}), 900);
  // The decoys get 900, later than the real revisions, so accepting any of them would change the
  // answer. This one has a fitting name and history base, but its record gives another id, and the
  // record counts.
  folder.write(day + "rollout-e-" + thread + "_other.jsonl",
               meta("other", {{"history_base", {{"thread_id", thread}}}}), 900);
  folder.write("codex/sessions/plain-" + thread + ".jsonl", meta("plain"), 900);
  folder.write("codex/sessions/2026/12/15/rollout-f-unrewound.jsonl", meta("unrewound"), 50);
  folder.write("elsewhere/rollout-" + thread + ".jsonl", meta(thread), 50);
  folder.write("claude/projects/-w/" + thread + ".jsonl", claudeLine(thread, "/w"), 50);

  const std::string newest = folder / second;
  // This overload walks the roots itself. Its answer is the reference point: following a saved
  // reference has to end at the file a fresh listing would offer.
  const auto listed = catalog::resolve(Agent::codex, thread, {{Agent::codex, folder / "codex/sessions"}}, std::nullopt);
  ASSERT_EQ(listed.transcriptPath, newest) << "the catalog's choice";
  const struct {
    std::string file;
    Agent agent;
    std::string expected;
  } cases[] = {
      {original, Agent::codex, newest},
      {first, Agent::codex, newest},
      {second, Agent::codex, newest},
      {"codex/sessions/2026/12/15/rollout-f-unrewound.jsonl", Agent::codex,
       folder / "codex/sessions/2026/12/15/rollout-f-unrewound.jsonl"},
      // Outside a "sessions" folder nothing is looked for.
      {"elsewhere/rollout-" + thread + ".jsonl", Agent::codex, folder / ("elsewhere/rollout-" + thread + ".jsonl")},
      {"claude/projects/-w/" + thread + ".jsonl", Agent::claude, folder / ("claude/projects/-w/" + thread + ".jsonl")},
  };
  // Kept in table order, because the batch call further down is checked position by position
  // against the same table.
  std::vector<ConversationReference> saved;
  for (const auto& c : cases) {
    const ConversationReference reference = catalog::reference(folder / c.file, c.agent);
    const ConversationReference current = catalog::currentRevision(reference);
    EXPECT_EQ(current.transcriptPath, c.expected) << c.file;
    EXPECT_EQ(current.sessionID, reference.sessionID) << c.file;
    // Following the thread changes the path and the time, while the id and title stay those of the
    // saved reference. The time is taken from the file it now points to, as the check against the
    // listed reference shows.
    EXPECT_EQ(current.title, reference.title) << c.file;
    if (c.expected == newest) {
      EXPECT_EQ(current.modifiedAt, listed.modifiedAt) << c.file;
    }
    saved.push_back(reference);
  }
  // All at once, as the receipt checks ask: the same answers, in order.
  const auto current = catalog::currentRevisions(saved);
  ASSERT_EQ(current.size(), std::size(cases));
  for (std::size_t i = 0; i < current.size(); ++i) EXPECT_EQ(current[i].transcriptPath, cases[i].expected) << i;

  // A later revert makes a newer revision the thread; a file gone is simply not found.
  folder.setModified(first, 1000);
  EXPECT_EQ(catalog::currentRevision(catalog::reference(folder / original, Agent::codex)).transcriptPath,
            folder / first);
  // The saved file need not exist. Its path still tells which "sessions" folder to search and the
  // session id tells what to look for, so a reference to a vanished file ends at the newest
  // revision too.
  ConversationReference moved = catalog::reference(folder / original, Agent::codex);
  moved.transcriptPath = folder / "codex/sessions/2026/12/16/gone.jsonl";
  EXPECT_EQ(catalog::currentRevision(moved).transcriptPath, folder / first);

  // The file the thread began in, found from any of its revisions (or a path gone); nothing
  // outside a "sessions" folder, and nothing when two files claim to be it.
  for (const std::string& file : {original, first, second}) {
    EXPECT_EQ(catalog::firstTranscript(catalog::reference(folder / file, Agent::codex)), folder / original) << file;
  }
  EXPECT_EQ(catalog::firstTranscript(moved), folder / original);
  EXPECT_EQ(catalog::firstTranscript(catalog::reference(folder / ("elsewhere/rollout-" + thread + ".jsonl"),
                                                        Agent::codex)),
            std::nullopt);
  // A second file with the thread's id and no history base makes the beginning undecidable. The
  // answer is then none, not the older or the newer of the two.
  folder.write("codex/sessions/2026/12/18/rollout-g-" + thread + ".jsonl", meta(thread), 50);
  EXPECT_EQ(catalog::firstTranscript(catalog::reference(folder / second, Agent::codex)), std::nullopt);
}

// The tool begins a thread anew when its first prompt is edited: a revision named after the thread
// and the revision whose session record has no history to start from (the tool writes no
// "history_base"; null reads the same). It is the thread from then on, in the list and for a saved
// reference, and the history of a later rewind begins in it. Records cut from what Codex 0.169.0
// wrote; a file of the thread not named as a revision stays a twin, as before.
TEST(ConversationCatalog, AThreadBegunAnewByAnEditedFirstPromptIsFollowed) {
  TemporaryFolder folder;
  // The defaults hold the fuller set of payload fields, including a source that is a plain string,
  // so telling subagents apart has to cope with a source that is not an object.
  const auto meta = [](const std::string& id, json::Json extra = json::Json::object()) {
    json::Json payload = {
        {"account_scoped", true}, {"session_id", id},       {"id", id}, {"cwd", "/w"}, {"originator", "codex-tui"},
        {"source", "cli"},        {"thread_source", "user"}};
    payload.update(extra);
    return line({{"type", "session_meta"}, {"payload", payload}});
  };
  const std::string thread = "01a28152-fe19-7c91-a903-59d2c48735ae";
  const std::string day = "codex/sessions/2026/12/17/";
  const std::string original = day + "rollout-2026-12-17T00-07-09-" + thread + ".jsonl";
  const std::string anew =
      day + "rollout-2026-12-17T00-07-56-" + thread + "_01a28153-b713-7b70-9661-0bf38da37d4d.jsonl";
  const std::string rewound =
      day + "rollout-2026-12-17T00-08-41-" + thread + "_01a28154-6538-7003-a08d-2843e22d3200.jsonl";
  const std::string root = folder / "codex/sessions";
  folder.write(original, meta(thread), 100);
  // Runs the same checks with the history_base key left out and with it set to null. The second
  // round writes over the same file with the same time, so the tree differs in nothing but that
  // key.
  for (const json::Json& base : {json::Json::object(), json::Json{{"history_base", nullptr}}}) {
    SCOPED_TRACE(base.dump());
    folder.write(anew, meta(thread, base), 200);
    const auto listed = catalog::discover({{Agent::codex, root}}, std::nullopt);
    ASSERT_EQ(paths(listed, folder), std::vector<std::string>{anew});
    EXPECT_EQ(catalog::currentRevision(catalog::reference(folder / original, Agent::codex)).transcriptPath,
              folder / anew);
    // The beginning moves as well: once a revision without a history base exists, the thread's
    // history starts there and no longer in the file the thread was first written to.
    EXPECT_EQ(catalog::firstTranscript(catalog::reference(folder / original, Agent::codex)), folder / anew);
  }

  // Rewound to a later prompt after that: the new revision is the thread, its history begins in the
  // file begun anew.
  folder.write(rewound,
               meta(thread, {{"history_base",
                              {{"thread_id", "01a28153-b713-7b70-9661-0bf38da37d4d"}, {"end_ordinal_exclusive", 18}}}}),
               300);
  EXPECT_EQ(paths(catalog::discover({{Agent::codex, root}}, std::nullopt), folder), std::vector<std::string>{rewound});
  // One index serves the three lookups, so its later answers come from what it kept. They have to
  // match whichever file of the thread is asked about.
  catalog::RevisionIndex index;
  for (const std::string& file : {original, anew, rewound}) {
    const ConversationReference saved = catalog::reference(folder / file, Agent::codex);
    EXPECT_EQ(index.currentRevision(saved).transcriptPath, folder / rewound) << file;
    EXPECT_EQ(index.firstTranscript(saved), folder / anew) << file;
  }

  // Written later but no revision of this thread: named after another thread or revision, or the
  // file of another thread named after this one.
  const std::string other = "01a28152-fe19-7c91-a903-59d2c48735af";
  folder.write(day + "rollout-x-" + other + "_01a28155-0000-7000-8000-000000000001.jsonl", meta(thread), 900);
  // A short suffix such as "_r9" is not enough to make a file without a history base a revision.
  // In the earlier tests "_r1" did count, but there the record named a history base.
  folder.write(day + "rollout-y-" + thread + "_r9.jsonl", meta(thread), 900);
  const std::string foreign = day + "rollout-z-" + thread + "_01a28155-0000-7000-8000-000000000002.jsonl";
  folder.write(foreign, meta("someone-else"), 900);
  // The two files that carry the thread's id at 900 are not listed although they are newer than
  // the revision at 300: once an id has a revision, its other files give way to it. The foreign
  // file is listed under its own id, "someone-else".
  EXPECT_EQ(paths(catalog::discover({{Agent::codex, root}}, std::nullopt), folder),
            (std::vector<std::string>{foreign, rewound}));
  EXPECT_EQ(catalog::currentRevision(catalog::reference(folder / original, Agent::codex)).transcriptPath,
            folder / rewound);
  EXPECT_EQ(catalog::firstTranscript(catalog::reference(folder / original, Agent::codex)), folder / anew);
}

// The receipt check asks every two seconds where each linked thread is written now. The index
// answers as a fresh walk would, after every kind of change, but walks a "sessions" folder only
// when one of its folders changed, and reads a file's session record once.
TEST(ConversationCatalog, TheRevisionIndexAnswersAsAWalkAndWalksOnlyAfterAFolderChanged) {
  TemporaryFolder folder;
  const auto meta = [](const std::string& id, json::Json extra = json::Json::object()) {
    json::Json payload = {{"id", id}, {"cwd", "/w"}};
    payload.update(extra);
    return line({{"type", "session_meta"}, {"payload", payload}});
  };
  // The history base names the thread itself, which is enough to mark the file as a revision. The
  // file's modification time then settles which revision is current.
  const auto revisionOf = [&](const std::string& id) { return meta(id, {{"history_base", {{"thread_id", id}}}}); };
  const std::string thread = "01a27d16-b95c-7030-9c5e-4a9bd7450209";
  const std::string other = "01a27d16-b95c-7030-9c5e-4a9bd745020a";
  const std::string day = "codex/sessions/2026/12/16/";
  folder.write(day + "rollout-a-" + thread + ".jsonl", meta(thread), 100);
  folder.write(day + "rollout-a-" + other + ".jsonl", meta(other), 100);
  folder.write("codex/sessions/plain-thread.jsonl", meta("plain-thread"), 100);
  // Folders last changed long ago: their times can be trusted.
  const auto settle = [&] {
    for (const std::string relative : {"codex/sessions/2026/12/16", "codex/sessions/2026/12", "codex/sessions/2026",
                                       "codex/sessions", "codex/sessions/2026/12/17"}) {
      // The folder of the 17th is created partway through the test, so it is skipped until it
      // exists.
      if (std::filesystem::exists(folder / relative)) folder.setModified(relative, 500);
    }
  };
  settle();
  // Three threads under one "sessions" folder. The last lies directly in that folder and has no
  // revisions, so its reference must come back unchanged at every step.
  const std::vector<ConversationReference> linked = {
      catalog::reference(folder / (day + "rollout-a-" + thread + ".jsonl"), Agent::codex),
      catalog::reference(folder / (day + "rollout-a-" + other + ".jsonl"), Agent::codex),
      catalog::reference(folder / "codex/sessions/plain-thread.jsonl", Agent::codex)};

  catalog::RevisionIndex index;
  // Puts the same question to the index and to the free function, which keeps nothing between
  // calls. Sizes are checked with EXPECT because an ASSERT can't be used in a lambda that returns
  // a value; the min() keeps the loop in range if they differ.
  const auto expectAsAWalk = [&](const std::string& step) {
    const auto indexed = index.currentRevisions(linked);
    const auto walked = catalog::currentRevisions(linked);
    EXPECT_EQ(indexed.size(), walked.size()) << step;
    for (std::size_t i = 0; i < std::min(indexed.size(), walked.size()); ++i) {
      EXPECT_EQ(indexed[i].transcriptPath, walked[i].transcriptPath) << step << ", thread " << i;
      EXPECT_EQ(indexed[i].modifiedAt, walked[i].modifiedAt) << step << ", thread " << i;
    }
    return indexed;
  };
  // Gives the number of walks the index made for one question, as a difference of its counter. The
  // stateless walk inside expectAsAWalk is not part of that count.
  const auto walksAfter = [&](const std::string& step) {
    const std::size_t before = index.counts().walks;
    expectAsAWalk(step);
    return index.counts().walks - before;
  };

  // One walk answers for the three references together, because they share a "sessions" folder.
  EXPECT_EQ(walksAfter("the first look"), 1u);
  const std::size_t reads = index.counts().recordReads;
  EXPECT_EQ(walksAfter("nothing changed"), 0u);
  EXPECT_EQ(index.counts().recordReads, reads) << "records are read once";

  // A rewind writes a revision, in a folder changed just now: noticed at once, and looked at
  // again until its time can be trusted.
  const std::string first = day + "rollout-b-" + thread + "_r1.jsonl";
  folder.write(first, revisionOf(thread), 200);
  EXPECT_EQ(expectAsAWalk("a revision").at(0).transcriptPath, folder / first);
  // Nothing changed since the previous question, yet a walk is expected: the folder's time is so
  // recent that another change could still fall on the same time. Once settled, the new time costs
  // one more walk, and after that none.
  EXPECT_EQ(walksAfter("a folder changed just now"), 1u);
  settle();
  EXPECT_EQ(walksAfter("settled"), 1u);
  EXPECT_EQ(walksAfter("settled, nothing changed"), 0u);

  // A second revision in a new day's folder; then the first written again is the newest: the
  // files' own times decide, without a walk.
  const std::string second = "codex/sessions/2026/12/17/rollout-c-" + thread + "_r2.jsonl";
  // The day's folder is new, so the change shows in its parent, a folder that held no transcript
  // of its own.
  folder.write(second, revisionOf(thread), 300);
  settle();
  EXPECT_EQ(expectAsAWalk("a second revision").at(0).transcriptPath, folder / second);
  // Changing a file's time leaves its folder untouched, so no walk is needed. The revision at 400
  // now beats the one at 300, which means the index must look at the files' current times when it
  // answers.
  folder.setModified(first, 400);
  EXPECT_EQ(walksAfter("the first revision changed last"), 0u);
  EXPECT_EQ(expectAsAWalk("the first revision changed last").at(0).transcriptPath, folder / first);

  // A file replaced under the same name (a new file, so its folder changed) is read again: the
  // other thread's file becomes a revision of it.
  const std::string replacement = folder / (day + "rollout-a-" + other + ".jsonl.new");
  {
    // The stream is a temporary that closes at the end of the statement, so the content is
    // complete before the rename puts it in place.
    std::ofstream(replacement) << revisionOf(other);
  }
  std::filesystem::rename(replacement, folder / (day + "rollout-a-" + other + ".jsonl"));
  // Gives the other thread a plain file beside the replaced one. The answer then depends on the
  // index having read the new record and seen that the old name now holds a revision.
  folder.write(day + "rollout-z-" + other + ".jsonl", meta(other), 100);
  settle();
  EXPECT_EQ(expectAsAWalk("a file replaced").at(1).transcriptPath, folder / (day + "rollout-a-" + other + ".jsonl"));

  // Revisions removed: the thread is back at the file its link saved.
  std::filesystem::remove(folder / first);
  std::filesystem::remove(folder / second);
  settle();
  // With both revisions gone the index has to drop what it remembered of them and return to the
  // original file, not to a path that no longer exists.
  EXPECT_EQ(expectAsAWalk("revisions removed").at(0).transcriptPath, folder / (day + "rollout-a-" + thread + ".jsonl"));
}

// The index keeps what it saw between calls, yet answers as a fresh walk at every step: a
// "sessions" folder the tool makes after the first look, and a file written anew under its name
// (same inode, same folder, so nothing but the file tells), are seen at the next call. A file that
// only grew keeps its record unread.
TEST(ConversationCatalog, TheRevisionIndexSeesAFolderMadeLaterAndAFileWrittenAnewInPlace) {
  TemporaryFolder folder;
  const auto meta = [](const std::string& id, bool revision) {
    json::Json payload = {{"id", id}, {"cwd", "/w"}};
    if (revision) payload["history_base"] = {{"thread_id", id}};
    return line({{"type", "session_meta"}, {"payload", payload}});
  };
  const std::string thread = "01a27d16-b95c-7030-9c5e-4a9bd7450209";
  const std::string other = "01a27d16-b95c-7030-9c5e-4a9bd745020a";
  const std::string day = "codex/sessions/2026/12/16/";
  const std::string original = day + "rollout-a-" + thread + ".jsonl";
  // The name carries the thread's id with no "_" part, so nothing but the record inside tells
  // whether this file is a revision.
  const std::string later = day + "rollout-b-" + thread + ".jsonl";
  // Linked while the thread's file lay elsewhere (the folder the index looks at has no files yet).
  ConversationReference linked;
  linked.agent = Agent::codex;
  linked.sessionID = thread;
  linked.transcriptPath = folder / original;

  catalog::RevisionIndex index;
  // The steps build on one another. The fourth is the hard one: it rewrites the revision with the
  // same time, 200, and the same size, since both ids have 36 characters. Neither the modification
  // time nor the length gives the change away, and an index that trusted those two would keep
  // naming another thread's file.
  const struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"no sessions folder yet", [] {}},
      {"the folder made with the thread's file", [&] { folder.write(original, meta(thread, false), 100); }},
      {"a revision in a day's folder", [&] { folder.write(later, meta(thread, true), 200); }},
      {"the revision written anew in place as another thread's",
       [&] { folder.write(later, meta(other, true), 200); }},
      {"and back, with a newer time", [&] { folder.write(later, meta(thread, true), 300); }},
      {"the first file written anew in place as a revision",
       [&] { folder.write(original, meta(thread, true), 400); }},
      {"the first file written anew as the thread's own again",
       [&] { folder.write(original, meta(thread, false) + line({{"type", "event_msg"}}), 100); }},
  };
  for (const Step& step : steps) {
    step.change();
    for (const std::string relative : {"codex/sessions/2026/12/16", "codex/sessions/2026/12", "codex/sessions/2026",
                                       "codex/sessions"}) {
      // Sets the folders back to the same time after the step, so the index can't lean on a fresh
      // folder time to notice what was written.
      if (std::filesystem::exists(folder / relative)) folder.setModified(relative, 500);
    }
    EXPECT_EQ(index.currentRevision(linked).transcriptPath, catalog::currentRevision(linked).transcriptPath)
        << step.what;
    EXPECT_EQ(index.firstTranscript(linked), catalog::firstTranscript(linked)) << step.what;
  }
  // After the last step the revision stands at 300 and the first file is the thread's own again at
  // 100. Spelled out here because the loop compares two computed answers, which could agree and
  // both be wrong.
  EXPECT_EQ(index.currentRevision(linked).transcriptPath, folder / later);
  EXPECT_EQ(index.firstTranscript(linked), folder / original);

  // Growing at the end, as the tool writes: the record stands without a read.
  const std::size_t reads = index.counts().recordReads;
  {
    // Appending changes the file's size and time but not its first line, where the session record
    // is. The count of record reads has to stay put while the answer is still given.
    std::ofstream(folder / later, std::ios::app) << line({{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}});
  }
  EXPECT_EQ(index.currentRevision(linked).transcriptPath, folder / later);
  EXPECT_EQ(index.counts().recordReads, reads);
}

// The listing kept between looks answers as a fresh discover() after every kind of change the
// agents' tools and the user make in the trees, told by a folder watch; a look reads only the
// transcripts whose stamps changed and lists only the folders that came or were told of whole.
TEST(ConversationCatalog, AListingKeptBetweenLooksAnswersAsDiscoverAndReadsOnlyWhatChanged) {
  namespace fs = std::filesystem;
  TemporaryFolder folder;
  const std::string thread = "01a27d16-b95c-7030-9c5e-4a9bd7450209";
  const auto revisionOf = [](const std::string& id) {
    return line(
        {{"type", "session_meta"}, {"payload", {{"id", id}, {"cwd", "/w"}, {"history_base", {{"thread_id", id}}}}}});
  };
  const auto subagent = [](const std::string& id) {
    return line({{"type", "session_meta"}, {"payload", {{"id", id}, {"source", {{"subagent", "review"}}}}}});
  };
  // Spreads twelve transcripts per agent over three folders: number 4 goes to "-w-1" for Claude
  // and to day "02" for Codex, both at time 104.
  for (int n = 0; n < 12; ++n) {
    const std::string i = std::to_string(n);
    folder.write("claude/projects/-w-" + std::to_string(n % 3) + "/s" + i + ".jsonl", claudeLine("s" + i, "/w"),
                 100 + n);
    folder.write("codex/sessions/2026/01/0" + std::to_string(1 + n % 3) + "/t" + i + ".jsonl", codexMeta("t" + i),
                 100 + n);
  }
  // The next few files must stay out of the listing: one in a "subagents" folder, one hidden, one
  // with another extension.
  folder.write("claude/projects/-w-0/subagents/agent.jsonl", claudeLine("sub", "/w"), 50);
  folder.write("claude/projects/-w-0/.hidden.jsonl", claudeLine("hidden", "/w"), 50);
  folder.write("claude/projects/-w-0/notes.txt", "notes", 50);
  folder.write("codex/sessions/2026/01/01/rollout-a-" + thread + ".jsonl", codexMeta(thread), 100);
  folder.write("codex/sessions/2026/01/01/child.jsonl", subagent("child"), 100);
  folder.write("codex/session_index.jsonl", line({{"id", "t1"}, {"thread_name", "Named"}}));
  folder.write("desktop/local_1.json", desktopFile("s1", "local_d1", "From the desktop"));
  folder.write("elsewhere/linked.jsonl", claudeLine("linked", "/w"), 100);
  const std::vector<ConversationRoot> roots = {{Agent::codex, folder / "codex/sessions"},
                                               {Agent::claude, folder / "claude/projects"}};
  const std::string desktop = folder / "desktop";

  files::FolderWatch watch;
  catalog::Listing listing(roots, desktop);
  // As the receipt ticks look: at what the watch told since the last look, until the folders
  // to watch stand.
  const auto look = [&] {
    for (int round = 0; round < 4; ++round) {
      const std::vector<std::string> folders = listing.folders();
      listing.look(watch.changes(folders));
      if (listing.folders() == folders) return;
    }
  };
  // Flattens the references to strings, so a mismatch prints readable text with the path, title,
  // folder, desktop id and time. "-" stands for an absent value.
  const auto described = [](const std::vector<ConversationReference>& references) {
    std::vector<std::string> out;
    for (const ConversationReference& r : references) {
      out.push_back(r.id() + " " + r.transcriptPath + " " + r.title + " " + r.workingDirectory.value_or("-") + " " +
                    r.desktopSessionID.value_or("-") + " " + std::to_string(r.modifiedAt.time_since_epoch().count()));
    }
    return out;
  };
  // Some conversations of each agent, the rewound Codex thread among them.
  const auto wanted = [&](Agent, std::string_view sessionID) {
    return sessionID == thread || sessionID.find('1') != std::string_view::npos;
  };
  // Compares three things with a fresh discover(): the full list, the filtered list, and the set
  // of folders to watch. The last matters because a folder missing from it would let later changes
  // pass unnoticed.
  const auto expectAsDiscover = [&](const std::string& step) {
    const std::vector<ConversationReference> discovered = catalog::discover(roots, desktop);
    EXPECT_EQ(described(listing.references()), described(discovered)) << step;
    // The expected filtered list is made by thinning the full one, so the filter must not change
    // which revision is chosen or the order of the rest.
    std::vector<ConversationReference> someOf = discovered;
    std::erase_if(someOf, [&](const ConversationReference& r) { return !wanted(r.agent, r.sessionID); });
    EXPECT_EQ(described(listing.references(wanted)), described(someOf)) << step << ", some of them";
    std::vector<std::string> walked;
    catalog::discover(roots, desktop, &walked);
    // Beside them, the folders that transcripts which are links lead into (dangling ones too).
    std::set<std::string> linkedInto;
    for (const std::string& walkedFolder : walked) {
      // The error code makes a folder that has gone yield no entries. Some steps remove whole
      // roots, and without it the iterator would throw.
      std::error_code failed;
      for (const auto& entry : fs::directory_iterator(walkedFolder, failed)) {
        // Keeps links named like transcripts unless they lead to a folder. is_directory follows
        // the link and is false for a dangling one, so the folder where its target may appear
        // later is watched as well.
        if (!entry.is_symlink() || entry.path().extension() != ".jsonl" || fs::is_directory(entry.path())) continue;
        const std::string target = files::followingLinks(entry.path().string());
        linkedInto.insert(target.substr(0, target.find_last_of('/')));
      }
    }
    for (const std::string& into : linkedInto) {
      if (std::find(walked.begin(), walked.end(), into) == walked.end()) walked.push_back(into);
    }
    std::vector<std::string> kept = listing.folders();
    // The order of the folders is not part of what is promised, so both lists are sorted before
    // they are compared.
    std::sort(walked.begin(), walked.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, walked) << step;
  };
  look();
  expectAsDiscover("the first look");
  // 12 Claude and 12 Codex transcripts, the rollout file and the subagent's file make 26. The
  // subagent has to be read before it can be left out; the hidden file, the notes and the one
  // under "subagents" are passed over unread.
  ASSERT_EQ(listing.counts().metadataReads, 26u) << "each transcript once, the Codex subagent's among them";

  // One transcript grows among many: it alone is read, and no folder is listed.
  const catalog::Listing::Counts before = listing.counts();
  // The open counts are taken beside the listing's own counters, as a check from outside that no
  // file or folder is opened beyond what those counters admit to.
  const files::OpenCounts opened = files::openCounts();
  { std::ofstream(folder / "claude/projects/-w-1/s4.jsonl", std::ios::app) << claudeLine("s4", "/w"); }
  look();
  // These counts are compared before expectAsDiscover runs, because discover() goes through the
  // same trees itself.
  EXPECT_EQ(listing.counts().metadataReads - before.metadataReads, 1u);
  EXPECT_EQ(listing.counts().foldersListed, before.foldersListed);
  EXPECT_EQ(files::openCounts().folders, opened.folders);
  EXPECT_EQ(files::openCounts().files - opened.files, 1u);
  expectAsDiscover("a transcript appended");

  // Each change works on the tree the earlier ones left: the renamed project is later replaced by
  // a file, and the linked transcript must exist before its target can grow. Reordering the steps
  // breaks these ties.
  const struct {
    const char* step;
    std::function<void()> change;
  } steps[] = {
      {"a conversation begun in a folder",
       [&] { folder.write("claude/projects/-w-2/new.jsonl", claudeLine("new", "/w")); }},
      {"a conversation in a new project",
       [&] { folder.write("claude/projects/-w-new/deeper/n.jsonl", claudeLine("n", "/w")); }},
      {"a transcript removed", [&] { fs::remove(folder / "claude/projects/-w-0/s3.jsonl"); }},
      {"a project renamed", [&] { fs::rename(folder / "claude/projects/-w-1", folder / "claude/projects/-w-moved"); }},
      {"a project removed", [&] { fs::remove_all(folder / "claude/projects/-w-new"); }},
      {"a transcript replaced by another conversation's",
       [&] {
         // Written under a hidden name and then moved over s2.jsonl, so the transcript changes
         // owner in one move and is never seen half written.
         folder.write("claude/projects/-w-2/.swap", claudeLine("swapped", "/w"));
         fs::rename(folder / "claude/projects/-w-2/.swap", folder / "claude/projects/-w-2/s2.jsonl");
       }},
      {"a file without metadata, then with it",
       [&] {
         folder.write("claude/projects/-w-2/late.jsonl", "{\"type\":\"summary\"}\n");
         // This look in between makes the listing meet the file while it has no id. It must
         // remember the file without offering it, and read it again when it grows.
         look();
         std::ofstream(folder / "claude/projects/-w-2/late.jsonl", std::ios::app) << claudeLine("late", "/w");
       }},
      {"a linked transcript and a linked folder",
       [&] {
         fs::create_symlink(folder / "elsewhere/linked.jsonl", folder / "claude/projects/-w-2/linked.jsonl");
         fs::create_directory_symlink(folder / "elsewhere", folder / "claude/projects/-w-elsewhere");
       }},
      // What a link leads to changes where no folder of the roots tells of it.
      {"a linked transcript's target grows",
       [&] { std::ofstream(folder / "elsewhere/linked.jsonl", std::ios::app) << claudeLine("linked", "/w/more"); }},
      {"a dangling link", [&] {
         // A relative target is resolved from the link's own folder: three levels up from
         // claude/projects/-w-2 is the temporary folder, where "elsewhere" lies.
         fs::create_symlink("../../../elsewhere/later.jsonl", folder / "claude/projects/-w-2/later.jsonl");
       }},
      {"a dangling link's target appears",
       [&] { folder.write("elsewhere/later.jsonl", claudeLine("later", "/w"), 700); }},
      {"a linked transcript's target goes", [&] { fs::remove(folder / "elsewhere/later.jsonl"); }},
      {"a folder replaced by a file",
       [&] {
         // The same path turns from a folder with transcripts into a plain file, so the listing
         // has to forget what lay under it and stop watching it as a folder.
         fs::remove_all(folder / "claude/projects/-w-moved");
         folder.write("claude/projects/-w-moved", "not a folder");
       }},
      {"a Codex thread rewound",
       [&] {
         folder.write("codex/sessions/2026/01/04/rollout-b-" + thread + "_01a27d17-2eb6-7fa0-94df-9a67284b6ce8.jsonl",
                      revisionOf(thread), 900);
       }},
      {"a Codex thread named",
       [&] {
         // Changes the title of a conversation without touching its transcript. The listing
         // therefore has to follow the index file as well as the trees.
         std::ofstream(folder / "codex/session_index.jsonl", std::ios::app)
             << line({{"id", thread}, {"thread_name", "Rewound"}});
       }},
      {"a day's folder removed and made again",
       [&] {
         fs::remove_all(folder / "codex/sessions/2026/01/02");
         folder.write("codex/sessions/2026/01/02/again.jsonl", codexMeta("again"));
       }},
      {"the root removed", [&] { fs::remove_all(folder / "claude/projects"); }},
      {"the root made again", [&] { folder.write("claude/projects/-w/back.jsonl", claudeLine("back", "/w")); }},
  };
  for (const auto& step : steps) {
    step.change();
    // The listing learns of a change during a look and not by itself, so comparing before this
    // call would show the previous state.
    look();
    expectAsDiscover(step.step);
  }

  // A look at everything reads nothing that did not change.
  const std::size_t reads = listing.counts().metadataReads;
  // Goes over the whole tree regardless of what the watch told. Unchanged stamps must be enough to
  // spare the reads, which keeps such a full look cheap.
  listing.lookAtEverything();
  EXPECT_EQ(listing.counts().metadataReads, reads);
  expectAsDiscover("everything looked at");
}

TEST(ConversationCatalog, AFileUnderTwoRootsIsListedOnceUnderTheFirst) {
  // Roots that are the same folder, or one inside the other, meet a file twice: it is listed as
  // the first root found it, and not at all when that root could not read it. Roots that only
  // share the start of a name meet different files.
  TemporaryFolder folder;
  // Holds a line of each agent, so either one can read the file and the first root alone decides
  // which agent it is listed for.
  folder.write("shared/t.jsonl", claudeLine("s") + codexMeta("s"), 10);
  folder.write("shared/inner/u.jsonl", claudeLine("u"), 20);
  folder.write("shared2/v.jsonl", codexMeta("v"), 30);
  // In the second row Codex takes the outer folder and can't read u.jsonl, so the Claude root
  // inside it doesn't get to offer that file and only "codex:s" is left. In the last row "shared2"
  // begins with the name "shared", and a comparison of paths as bare prefixes would wrongly treat
  // one as lying inside the other.
  const struct {
    std::vector<ConversationRoot> roots;
    std::vector<std::string> expected;  // agent, ":" and session id
  } cases[] = {
      {{{Agent::claude, folder / "shared"}, {Agent::codex, folder / "shared/."}}, {"claude:u", "claude:s"}},
      {{{Agent::codex, folder / "shared"}, {Agent::claude, folder / "shared/inner"}}, {"codex:s"}},
      {{{Agent::claude, folder / "shared/inner"}, {Agent::codex, folder / "shared"}}, {"claude:u", "codex:s"}},
      {{{Agent::codex, folder / "shared2"}, {Agent::claude, folder / "shared"}}, {"codex:v", "claude:u", "claude:s"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> listed;
    for (const auto& reference : catalog::discover(c.roots, std::nullopt)) listed.push_back(reference.id());
    EXPECT_EQ(listed, c.expected) << c.roots[0].path << " then " << c.roots[1].path;
  }
}

TEST(ConversationCatalog, DesktopSessionsNameClaudeConversations) {
  TemporaryFolder folder;
  const std::string desktop = folder / "desktop";
  folder.write("desktop/local_1.json", desktopFile("one", "local_d1", "Desktop title", "/desk"));
  // Two desktop files claim the conversation "two". Neither is used, so its title and folder come
  // from the transcript and it gets no desktop id.
  folder.write("desktop/a/b/local_2.json", desktopFile("two", "local_d2a"));
  folder.write("desktop/local_3.json", desktopFile("two", "local_d2b", "Never used"));
  folder.write("desktop/deep/local_4.json", desktopFile("three", "local_d3"));
  folder.write("desktop/local_5.json", desktopFile("four", "d4"));             // not a desktop id
  folder.write("desktop/session_6.json", desktopFile("five", "local_d5"));     // name
  folder.write("desktop/.old/local_7.json", desktopFile("five", "local_d5"));  // hidden
  folder.write("desktop/local_8.txt", desktopFile("five", "local_d5"));
  folder.write("desktop/local_9.json", desktopFile("", "local_d9"));
  makeFifo(folder / "desktop/local_10.json");
  // A file of exactly the limit is read; one byte more is not.
  std::string exact = desktopFile("six", "local_d6");
  // Padding with spaces after the closing brace keeps the JSON valid, so the size is the one thing
  // that separates the file that is read from the one that isn't.
  exact.append(catalog::desktopFileLimit - exact.size(), ' ');
  folder.write("desktop/local_11.json", exact);
  std::string over = desktopFile("seven", "local_d7");
  over.append(catalog::desktopFileLimit + 1 - over.size(), ' ');
  folder.write("desktop/local_12.json", over);

  // The times run down from 6 to 0 to fix the order of the list, which the expected table below
  // follows row by row.
  folder.write("projects/p/one.jsonl", claudeLine("one", "/own"), 6);
  folder.write("projects/p/two.jsonl", claudeLine("two", "/own"), 5);
  folder.write("projects/p/three.jsonl", claudeLine("three", "/own/x"), 4);
  folder.write("projects/p/four.jsonl", claudeLine("four"), 3);
  folder.write("projects/p/six.jsonl", claudeLine("six"), 2);
  folder.write("projects/p/seven.jsonl", claudeLine("seven"), 1);
  folder.write("sessions/one.jsonl", codexMeta("one"), 0);

  const auto references =
      catalog::discover({{Agent::claude, folder / "projects"}, {Agent::codex, folder / "sessions"}}, desktop);
  // Ends the test on a wrong count, since the loop below uses the same index for the seven
  // expected rows.
  ASSERT_EQ(references.size(), 7u);
  struct Expected {
    const char* id;
    const char* title;
    std::optional<std::string> cwd;
    std::optional<std::string> desktopID;
  } expected[] = {
      {"claude:one", "Desktop title", "/desk", "local_d1"},     {"claude:two", "own \u00B7 two", "/own", std::nullopt},
      {"claude:three", "x \u00B7 three", "/own/x", "local_d3"}, {"claude:four", "four", std::nullopt, std::nullopt},
      {"claude:six", "six", std::nullopt, "local_d6"},          {"claude:seven", "seven", std::nullopt, std::nullopt},
      {"codex:one", "one", std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < references.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(references[i].id(), expected[i].id);
    EXPECT_EQ(references[i].title, expected[i].title);
    EXPECT_EQ(references[i].workingDirectory, expected[i].cwd);
    EXPECT_EQ(references[i].desktopSessionID, expected[i].desktopID);
  }
  // Reading one file never consults the desktop sessions.
  EXPECT_FALSE(catalog::reference(folder / "projects/p/one.jsonl", Agent::claude).desktopSessionID);
  // A desktop id can stand in for the session id in a lookup; the result still carries Claude's
  // own id.
  EXPECT_EQ(catalog::resolve(Agent::claude, "local_d1", references).sessionID, "one");
}

TEST(ConversationCatalog, CodexThreadTitlesFromTheSessionIndex) {
  TemporaryFolder folder;
  // For one id the last usable name wins, so "t1" becomes " Second " with its spaces kept. The
  // blank name after it doesn't erase it, and lines with an empty id, a number for an id or name,
  // or no JSON at all are skipped without ending the read.
  const std::string index =
      line({{"id", "t1"}, {"thread_name", "First"}}) + line({{"id", "t1"}, {"thread_name", " Second "}}) +
      line({{"id", "t1"}, {"thread_name", " \n\t"}}) + "not json\n\n" + line({{"id", ""}, {"thread_name", "No id"}}) +
      line({{"id", 7}, {"thread_name", "Number"}}) + line({{"id", "t2"}, {"thread_name", 3}}) +
      line({{"id", "t3"}, {"thread_name", "Third"}});
  folder.write("home/.codex/session_index.jsonl", index);
  const std::unordered_map<std::string, std::string> expected{{"t1", " Second "}, {"t3", "Third"}};
  EXPECT_EQ(catalog::codexThreadTitles(folder / "home", {}), expected);

  folder.write("elsewhere/session_index.jsonl", index);
  // The variable names the folder that takes the place of ".codex" under home, so the index is
  // looked for directly in it.
  EXPECT_EQ(catalog::codexThreadTitles(folder / "home", {{"CODEX_HOME", folder / "elsewhere"}}), expected);
  EXPECT_TRUE(catalog::codexThreadTitles(folder / "nobody", {}).empty());

  // Neither a FIFO nor an oversized index is read.
  makeFifo(folder / "fifo/session_index.jsonl");
  EXPECT_TRUE(catalog::codexThreadTitles(folder / "home", {{"CODEX_HOME", folder / "fifo"}}).empty());
  const std::string large = folder.write("large/session_index.jsonl", index);
  // Extends the file with zero bytes to one byte past the limit, which is cheaper than writing
  // that much. Cut back to the limit it is read again, and the zeros after the last newline count
  // as one more line that isn't JSON.
  ASSERT_EQ(::truncate(large.c_str(), catalog::sessionIndexLimit + 1), 0);
  EXPECT_TRUE(catalog::codexThreadTitles(folder / "home", {{"CODEX_HOME", folder / "large"}}).empty());
  ASSERT_EQ(::truncate(large.c_str(), catalog::sessionIndexLimit), 0);
  EXPECT_EQ(catalog::codexThreadTitles(folder / "home", {{"CODEX_HOME", folder / "large"}}), expected);
}

TEST(ConversationCatalog, CodexTitlesComeFromTheIndexBesideTheSessionsFolder) {
  TemporaryFolder folder;
  folder.write("home/session_index.jsonl", line({{"id", "t1"}, {"thread_name", "Indexed"}}));
  // Has a title of its own and an entry in the index, and the index wins.
  folder.write("home/sessions/2026/01/01/a.jsonl", codexMeta("t1", "/w", "Own"), 2);
  folder.write("home/archived_sessions/b.jsonl", codexMeta("t1"), 1);
  // The file lies in neither "sessions" nor "archived_sessions", so the index is not consulted
  // although it is in the folder above. With no title or folder of its own, the conversation is
  // shown by its id.
  folder.write("home/other/c.jsonl", codexMeta("t1"));
  // A Claude transcript with an id that the Codex index names. The agent has to be considered, or
  // it would be titled "Indexed".
  folder.write("home/sessions/2026/claude.jsonl", claudeLine("t1"));
  struct Case {
    const char* file;
    Agent agent;
    const char* title;
  } cases[] = {
      {"home/sessions/2026/01/01/a.jsonl", Agent::codex, "Indexed"},
      {"home/archived_sessions/b.jsonl", Agent::codex, "Indexed"},
      {"home/other/c.jsonl", Agent::codex, "t1"},
      {"home/sessions/2026/claude.jsonl", Agent::claude, "t1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalog::reference(folder / c.file, c.agent).title, c.title) << c.file;
  }
  const auto listed = catalog::discover({{Agent::codex, folder / "home/sessions"}}, std::nullopt);
  ASSERT_EQ(listed.size(), 1u);  // a Claude line is no Codex metadata
  EXPECT_EQ(listed[0].title, "Indexed");
}

TEST(ConversationCatalog, ResolveFindsExactlyOneReference) {
  // Builds references in memory, since resolving against a given list works on that list and the
  // paths need not exist.
  auto reference = [](Agent agent, std::string session, std::string path,
                      std::optional<std::string> desktop = std::nullopt) {
    ConversationReference r;
    r.agent = agent;
    r.sessionID = std::move(session);
    r.transcriptPath = std::move(path);
    r.desktopSessionID = std::move(desktop);
    return r;
  };
  // "s2" belongs to two transcripts. "local_x" is the session id of one conversation and the
  // desktop id of another, so it matches two references by different fields.
  const std::vector<ConversationReference> references{
      reference(Agent::claude, "s1", "/a", "local_1"),
      reference(Agent::claude, "s2", "/b"),
      reference(Agent::claude, "s2", "/c"),
      reference(Agent::claude, "local_x", "/d"),
      reference(Agent::claude, "s3", "/e", "local_x"),
      reference(Agent::codex, "t1", "/f"),
  };
  // An empty id has to be reported as not found, although several references have no desktop id. A
  // Codex lookup for "s1" fails too, because ids are matched within one agent.
  struct Case {
    Agent agent;
    const char* id;
    std::optional<std::string> path;  // none: the error below
    ConversationCatalogError::Kind error = ConversationCatalogError::Kind::notFound;
  } cases[] = {
      {Agent::claude, "s1", "/a"},
      {Agent::claude, "local_1", "/a"},
      {Agent::codex, "t1", "/f"},
      {Agent::codex, "s1", std::nullopt, ConversationCatalogError::Kind::notFound},
      {Agent::claude, "t1", std::nullopt, ConversationCatalogError::Kind::notFound},
      {Agent::claude, "", std::nullopt, ConversationCatalogError::Kind::notFound},
      {Agent::claude, "s2", std::nullopt, ConversationCatalogError::Kind::ambiguous},
      {Agent::claude, "local_x", std::nullopt, ConversationCatalogError::Kind::ambiguous},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.path) {
      EXPECT_EQ(catalog::resolve(c.agent, c.id, references).transcriptPath, *c.path);
      continue;
    }
    try {
      catalog::resolve(c.agent, c.id, references);
      ADD_FAILURE() << "expected an error";
    } catch (const ConversationCatalogError& error) {
      EXPECT_EQ(error.kind(), c.error);
    }
  }

  TemporaryFolder folder;
  folder.write("projects/p/x.jsonl", claudeLine("s9"));
  // The overload with roots makes the listing itself and then resolves the id in it.
  EXPECT_EQ(catalog::resolve(Agent::claude, "s9", {{Agent::claude, folder / "projects"}}, std::nullopt).transcriptPath,
            folder / "projects/p/x.jsonl");
}

TEST(ConversationCatalog, DefaultLocationsFollowTheEnvironment) {
  // A trailing slash in "/c/" must not be doubled in the result. A relative or empty
  // XDG_CONFIG_HOME counts as unset and gives way to ".config" under home, as the XDG base
  // directory specification asks.
  struct Case {
    EnvironmentVariables environment;
    const char* codex;
    const char* claude;
    const char* desktop;
  } cases[] = {
      {{}, "/h/.codex/sessions", "/h/.claude/projects", "/h/.config/Claude/claude-code-sessions"},
      {{{"CODEX_HOME", "/c/"}, {"CLAUDE_CONFIG_DIR", "/cl"}, {"XDG_CONFIG_HOME", "/x"}},
       "/c/sessions",
       "/cl/projects",
       "/x/Claude/claude-code-sessions"},
      {{{"XDG_CONFIG_HOME", "relative"}},
       "/h/.codex/sessions",
       "/h/.claude/projects",
       "/h/.config/Claude/claude-code-sessions"},
      {{{"XDG_CONFIG_HOME", ""}},
       "/h/.codex/sessions",
       "/h/.claude/projects",
       "/h/.config/Claude/claude-code-sessions"},
  };
  for (const auto& c : cases) {
    const auto roots = catalog::defaultRoots("/h", c.environment);
    EXPECT_EQ(roots, (std::vector<ConversationRoot>{{Agent::codex, c.codex}, {Agent::claude, c.claude}}));
    EXPECT_EQ(catalog::defaultClaudeDesktopRoot("/h", c.environment), c.desktop);
  }

  TemporaryFolder folder;
  folder.write("home/.codex/sessions/a.jsonl", codexMeta("t1"), 1);
  folder.write("home/.codex/session_index.jsonl", line({{"id", "t1"}, {"thread_name", "Named"}}));
  folder.write("home/.claude/projects/p/b.jsonl", claudeLine("s1"), 2);
  folder.write("home/.config/Claude/claude-code-sessions/x/local_1.json", desktopFile("s1", "local_1"));
  // Puts the defaults together in one call: the newer Claude conversation comes first with its
  // desktop id, and the Codex one takes its title from the index beside its folder.
  const auto listed = catalog::list(folder / "home", {});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].desktopSessionID, "local_1");
  EXPECT_EQ(listed[1].title, "Named");
}

// The wording is compared exactly, so changing a message means changing it here too. what()
// returns a C string, hence STREQ; EQ would compare the pointers.
TEST(ConversationCatalog, ErrorTexts) {
  EXPECT_STREQ(ConversationCatalogError::notFound().what(),
               "No transcript was found for the specified conversation ID.");
  EXPECT_STREQ(ConversationCatalogError::ambiguous().what(),
               "Multiple transcripts have the same conversation ID. Choose the file to use.");
  EXPECT_STREQ(ConversationCatalogError::invalidMetadata().what(),
               "Couldn't verify the conversation ID from transcript metadata.");
}

// Transcripts written by the real Claude Code tool: the current version begins them with pieces
// that carry the session id but no working folder (a custom title, queue operations).
TEST(ConversationCatalog, ReadsTranscriptsOfTheRealClaudeCodeTool) {
  // Skips where the tool can't be run, with the reason in the output, so the suite does not fail
  // on machines without it.
  if (const auto missing = test::ClaudeCLIHome::unavailable()) GTEST_SKIP() << *missing;
  test::ClaudeCLIHome claude;
  const std::string named = claude.startConversation("Hello from a named conversation", "Kelvo fixture");
  const std::string plain = claude.startConversation("Hello from a plain conversation");
  // An empty id means the tool did not start a conversation. Stopping here also protects the
  // substr below, where size() - 8 would wrap around for an empty string.
  ASSERT_FALSE(named.empty());
  ASSERT_FALSE(plain.empty());
  // A second prompt must not turn one conversation into two: the listing below still expects two
  // references in total.
  claude.resumeConversation(plain, "A second prompt");

  const std::string folder = claude.work().string();
  const auto references =
      catalog::discover({{Agent::claude, (claude.configuration() / "projects").string()}}, std::nullopt);
  ASSERT_EQ(references.size(), 2u);
  for (const auto& reference : references) {
    SCOPED_TRACE(reference.sessionID);
    // Puts the titles found into the test report, where they can be read even when the test
    // passes.
    RecordProperty(reference.sessionID == named ? "namedTitle" : "plainTitle", reference.title);
    RecordProperty("folder", reference.workingDirectory.value_or(""));
    EXPECT_EQ(reference.workingDirectory, folder);
    // The conversation with a custom title shows that title. The other is named after the working
    // folder and the last eight characters of its id, by the same rule the handwritten transcripts
    // are checked against.
    EXPECT_EQ(reference.title, reference.sessionID == named
                                   ? "Kelvo fixture"
                                   : "kelvo-fixture-app \u00B7 " + plain.substr(plain.size() - 8));
    // Holds for the whole reference because no desktop root was passed to discover(), so neither
    // side has a desktop id.
    EXPECT_EQ(catalog::reference(reference.transcriptPath, Agent::claude), reference);
  }
  EXPECT_EQ(catalog::resolve(Agent::claude, plain, references).transcriptPath, claude.transcriptOf(plain).string());
}

}}  // namespace
