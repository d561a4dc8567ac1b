// What Claude Code's running instances tell of a conversation whose transcript reads busy, from
// register entries of the form 2.1.347 writes ("<config>/sessions/<pid>.json") and real processes:
// this test's own (alive), a child that ended and was reaped (gone), one that ended and is not
// reaped yet, and this process under another start time (its id taken again after a reboot).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/TemporaryFolder.h"

using namespace kelvo;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ClaudeCodeSessions::Turn;

namespace { namespace KELVO_UNITY_ID {

const std::string session = "42dc9804-6c03-4eee-91eb-6003b2a8b5ce";

std::string procStartOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::string rest = stat.substr(stat.rfind(')') + 2);
  for (int field = 3; field < 22; ++field) rest = rest.substr(rest.find(' ') + 1);
  return rest.substr(0, rest.find(' '));
}

char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos ? '?' : stat[close + 2];
}

// A child that has ended; reaped unless `keep` (then it stays until reap()).
struct EndedChild {
  explicit EndedChild(bool keep) {
    pid = ::fork();
    if (pid == 0) ::_exit(0);
    start = procStartOf(pid);
    if (keep) {
      while (stateOf(pid) != 'Z') std::this_thread::sleep_for(1ms);
    } else {
      reap();
    }
  }
  ~EndedChild() { reap(); }
  void reap() {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -pid;
  }
  pid_t pid;
  std::string start;
};

long long millisecondsSince1970(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// An entry as the tool writes it.
Json entry(pid_t pid, const std::string& start, const std::string& status, std::chrono::system_clock::time_point changed,
           std::optional<std::string> domain = ClaudeCodeSessions::processDomain(), const std::string& id = session) {
  Json e = {{"pid", pid},
            {"sessionId", id},
            {"cwd", "/work"},
            {"procStart", start},
            {"version", "2.1.347"},
            {"kind", "interactive"},
            {"entrypoint", "cli"},
            {"status", status},
            {"updatedAt", millisecondsSince1970(changed)},
            {"statusUpdatedAt", millisecondsSince1970(changed)}};
  if (domain) e["pidDomain"] = *domain;
  return e;
}

// The entry with a name whose last character was cut in half: JSON.stringify writes the half
// left as an escape of its own, which strict parsers refuse.
std::string halfCharacterNamed(const Json& entry) {
  std::string text = entry.dump();
  text.insert(text.size() - 1, R"(,"name":"Fix the \ud83d")");
  return text;
}

TEST(ClaudeCodeSessions, TheRegisterTellsWhetherABusyTurnStillRuns) {
  ASSERT_TRUE(ClaudeCodeSessions::processDomain()) << "no machine id or process namespace to compare with";
  EndedChild gone(false);
  EndedChild unreaped(true);
  const pid_t self = ::getpid();
  const std::string selfStart = procStartOf(self);
  const auto now = std::chrono::system_clock::now();
  const auto transcriptChanged = now - 10s;
  const auto before = transcriptChanged - 5s, after = transcriptChanged + 5s;
  const auto named = [](pid_t pid) { return std::to_string(pid) + ".json"; };

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below "sessions"; none: no such folder
    bool folder;
    Turn expected;
  } cases[] = {
      {"no register", {}, false, Turn::unknown},
      {"no instance holds it (closed, or exited)", {}, true, Turn::over},
      {"killed mid-reply", {{named(gone.pid), entry(gone.pid, gone.start, "busy", before).dump()}}, true, Turn::over},
      {"killed, not yet reaped",
       {{named(unreaped.pid), entry(unreaped.pid, unreaped.start, "busy", before).dump()}}, true, Turn::over},
      {"its process id taken by another process",
       {{named(self), entry(self, selfStart + "0", "busy", before).dump()}}, true, Turn::over},
      {"working", {{named(self), entry(self, selfStart, "busy", before).dump()}}, true, Turn::running},
      {"working, its name cut in half a character as JSON.stringify writes it",
       {{named(self), halfCharacterNamed(entry(self, selfStart, "busy", before))}}, true, Turn::running},
      {"idle since the transcript changed (resumed after a kill, a fork waiting for its prompt)",
       {{named(self), entry(self, selfStart, "idle", after).dump()}}, true, Turn::over},
      {"idle before the transcript changed (a prompt it has not yet marked itself busy for)",
       {{named(self), entry(self, selfStart, "idle", before).dump()}}, true, Turn::running},
      {"a killed instance and a live one working",
       {{named(gone.pid), entry(gone.pid, gone.start, "idle", after).dump()},
        {named(self), entry(self, selfStart, "busy", before).dump()}},
       true, Turn::running},
      {"another conversation held",
       {{named(self), entry(self, selfStart, "busy", before, ClaudeCodeSessions::processDomain(), "other").dump()}},
       true, Turn::over},
      {"another machine or namespace",
       {{named(self), entry(self, selfStart, "busy", before, "linux:0123:pid:[1]").dump()}}, true, Turn::unknown},
      {"an older entry without a domain", {{named(self), entry(self, selfStart, "busy", before, std::nullopt).dump()}},
       true, Turn::unknown},
      {"an entry that cannot be read", {{"7.json", "{\"pid\": 7, \"sessi"}}, true, Turn::unknown},
      {"an entry that cannot be read beside a working one",
       {{"7.json", "{"}, {named(self), entry(self, selfStart, "busy", before).dump()}}, true, Turn::running},
      // Only "<pid>.json" entries: the files beside them are not read.
      {"other files", {{named(self) + ".key", "{}"}, {"notes.json", entry(self, selfStart, "busy", before).dump()}},
       true, Turn::over},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryFolder config;
    if (c.folder) std::filesystem::create_directories(config / "sessions");
    for (const auto& [name, content] : c.files) config.write("sessions/" + name, content);
    EXPECT_EQ(ClaudeCodeSessions::Register::read(config.path()).turnOf(session, transcriptChanged), c.expected);
  }
}

// The configuration folder of a transcript is the one above its "projects" folder, read from the
// path as it stands for itself; a transcript anywhere else has none.
TEST(ClaudeCodeSessions, TheConfigurationOfATranscriptIsAboveItsProjectsFolder) {
  const struct {
    const char* path;
    std::optional<std::string> configuration;
  } cases[] = {
      {"/home/u/.claude/projects/-work/s.jsonl", "/home/u/.claude"},
      {"/home/u/.claude/projects/-work/../-other/s.jsonl", "/home/u/.claude"},
      {"/home/u/.claude//projects/-work/s.jsonl", "/home/u/.claude"},
      {"/projects/-work/s.jsonl", "/"},
      {"projects/-work/s.jsonl", ""},
      {"/home/u/.claude/projects/s.jsonl", std::nullopt},
      {"/home/u/projects-old/-work/s.jsonl", std::nullopt},
      {"/s.jsonl", std::nullopt},
      {"s.jsonl", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClaudeCodeSessions::configurationOf(c.path), c.configuration) << c.path;
}

// A conversation read busy is settled by the register beside its transcript: a turn that is over
// reads idle, one nothing tells of stays busy and says so, and an idle one is left alone.
TEST(ClaudeCodeSessions, ABusyReadingIsSettledByTheRegisterBesideItsTranscript) {
  test::TemporaryFolder config;
  const std::string busy = config.write(
      "projects/-work/" + session + ".jsonl",
      Json{{"type", "user"}, {"uuid", "u1"}, {"parentUuid", nullptr}, {"sessionId", session},
           {"message", {{"role", "user"}, {"content", "second [[slow]]"}}}}
              .dump() +
          "\n");
  EXPECT_EQ(ClaudeCodeSessions::configurationOf(busy), config.path());
  EXPECT_EQ(ClaudeCodeSessions::configurationOf("/elsewhere/" + session + ".jsonl"), std::nullopt);

  const auto settled = [&] {
    Conversation reading = TranscriptReader::read(busy, Agent::claude);
    EXPECT_TRUE(reading.isBusy);
    ClaudeCodeSessions::settleTurn(reading, busy);
    return std::pair(reading.isBusy, reading.busyUnconfirmed);
  };
  EXPECT_EQ(settled(), std::pair(true, true)) << "no register: nothing tells";
  std::filesystem::create_directories(config / "sessions");
  EXPECT_EQ(settled(), std::pair(false, false)) << "no instance runs it";
  const pid_t self = ::getpid();
  config.write("sessions/" + std::to_string(self) + ".json",
               entry(self, procStartOf(self), "busy", std::chrono::system_clock::now()).dump());
  EXPECT_EQ(settled(), std::pair(true, false)) << "an instance works on it";

  // A Codex conversation, or one that reads idle, is left as read.
  Conversation codex{session, Agent::codex, "T", {}, true};
  ClaudeCodeSessions::settleTurn(codex, busy);
  EXPECT_TRUE(codex.isBusy);
  EXPECT_FALSE(codex.busyUnconfirmed);
}

// A child that runs until the test ends.
struct RunningChild {
  RunningChild() {
    pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    start = procStartOf(pid);
  }
  ~RunningChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
  std::string start;
};

// Two terminals on one conversation, each on a branch of its own: while more than one of them may
// be on a branch of its own (started before the last record was written), every branch may be
// shown and they cannot be told apart; so may they while the one left open may show another branch
// than the one the session that ended last named, which the reading follows. Otherwise the branch
// read is the one shown. Records as two terminals of 2.1.347 wrote them: B took a paste and its
// reply, then the user typed in A; A then ended, or B, or neither.
TEST(ClaudeCodeSessions, TwoTerminalsOnOneConversation) {
  ASSERT_TRUE(ClaudeCodeSessions::processDomain()) << "no machine id or process namespace to compare with";
  RunningChild other;
  const pid_t self = ::getpid();
  const std::string selfStart = procStartOf(self);
  const auto lastWritten = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797472090500));
  const auto before = lastWritten - 60s, after = lastWritten + 60s;
  const auto record = [](const char* type, const char* uuid, const char* parent, Json more) {
    Json r = {{"type", type}, {"uuid", uuid}, {"parentUuid", parent ? Json(parent) : Json(nullptr)},
              {"sessionId", session}, {"isSidechain", false}};
    r.update(more);
    return r.dump() + "\n";
  };
  const auto user = [&](const char* uuid, const char* parent, const char* text, const char* time) {
    return record("user", uuid, parent, {{"timestamp", time}, {"message", {{"role", "user"}, {"content", text}}}});
  };
  const auto reply = [&](const char* uuid, const char* parent, const char* time) {
    return record("assistant", uuid, parent,
                  {{"timestamp", time},
                   {"message", {{"role", "assistant"}, {"stop_reason", "end_turn"}, {"content", "ok"}}}});
  };
  const std::string bThenA =
      user("u1", nullptr, "q1", "2026-12-17T01:46:59.000Z") + reply("a1", "u1", "2026-12-17T01:47:00.000Z") +
      user("b1", "a1", "pasted in B", "2026-12-17T01:48:02.606Z") + reply("rb", "b1", "2026-12-17T01:48:03.000Z") +
      user("c1", "a1", "typed in A", "2026-12-17T01:48:09.696Z") + reply("rc", "c1", "2026-12-17T01:48:10.500Z");
  const auto typedInA = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797472089696));
  const auto leaf = [](const char* uuid) {
    return Json{{"type", "last-prompt"}, {"leafUuid", uuid}, {"sessionId", session}}.dump() + "\n";
  };
  // Each sent while the other replied, then B ended: the tool would resume B's branch.
  const std::string atOnceBEnded = bThenA + user("b2", "rb", "B again", "2026-12-17T01:48:10.100Z") +
                                   reply("rb2", "b2", "2026-12-17T01:48:10.500Z") + leaf("rb2");
  // A ended after everything was written, naming its own leaf, which the tool resumes.
  const std::string aEnded = bThenA + leaf("rc");
  // A sent and ended, naming its leaf; then B, left open on the reply before A's prompt, sent
  // there: a branch beside the leaf named, not below it, and the tool still resumes A's.
  const std::string aEndedThenBWrote =
      user("u1", nullptr, "q1", "2026-12-17T01:46:59.000Z") + reply("a1", "u1", "2026-12-17T01:47:00.000Z") +
      user("c1", "a1", "typed in A", "2026-12-17T01:48:09.696Z") + reply("rc", "c1", "2026-12-17T01:48:10.500Z") +
      leaf("rc") + user("b1", "a1", "pasted in B", "2026-12-17T01:48:12.000Z") +
      reply("rb", "b1", "2026-12-17T01:48:12.500Z");
  // B wrote a branch; A wrote beside it and ended, naming its leaf; B went on with its own branch
  // later, and has left since.
  const std::string bWentOnBesideTheLeafNamed =
      bThenA + leaf("rc") + user("b2", "rb", "B again", "2026-12-17T01:48:20.000Z") +
      reply("rb2", "b2", "2026-12-17T01:48:20.500Z");
  const auto instance = [](pid_t pid, const std::string& start, std::chrono::system_clock::time_point started,
                           std::optional<std::string> domain = ClaudeCodeSessions::processDomain(),
                           std::optional<std::chrono::system_clock::time_point> said = std::nullopt) {
    Json e = entry(pid, start, "idle", said.value_or(started), std::move(domain));
    e["startedAt"] = millisecondsSince1970(started);
    return std::pair(std::to_string(pid) + ".json", e.dump());
  };
  const auto domain = ClaudeCodeSessions::processDomain();
  struct Case {
    const char* name;
    const std::string* transcript;
    std::vector<std::pair<std::string, std::string>> files;
    bool folder;
    bool several;
    std::optional<bool> ambiguous;  // nothing: as read (the register cannot tell)
    const char* follows = nullptr;   // the prompt of the branch the reading follows, where told
  } cases[] = {
      {"no register", &bThenA, {}, false, false, std::nullopt},
      {"both closed", &bThenA, {}, true, false, false},
      {"the one that wrote last open", &bThenA, {instance(self, selfStart, before, domain, typedInA + 900ms)}, true,
       false, false},
      // B left open, idle since before A's prompt; A left without naming a leaf (/clear, or another
      // conversation resumed there): B shows a branch of its own.
      {"one left open beside one that wrote last and cleared", &bThenA,
       {instance(self, selfStart, before, domain, typedInA - 6s)}, true, true, true},
      // Each said it was idle once its reply ended.
      {"both open", &bThenA,
       {instance(self, selfStart, before, domain, typedInA - 6s),
        instance(other.pid, other.start, before, domain, typedInA + 900ms)},
       true, true, true},
      {"one open since, and one that ran beside", &bThenA,
       {instance(self, selfStart, after), instance(other.pid, other.start, before, domain, typedInA + 900ms)}, true,
       false, false},
      {"one left open beside the one that ended last", &atOnceBEnded,
       {instance(self, selfStart, before, domain, typedInA + 900ms)}, true, true, true},
      {"opened again after both ended", &atOnceBEnded, {instance(self, selfStart, after)}, true, false, false},
      // B left open, idle since its own reply: A's prompt, which the reading follows, is not what B
      // shows.
      {"one left open beside the one that wrote last and ended", &aEnded,
       {instance(self, selfStart, before, domain, typedInA - 6s)}, true, true, true},
      // The one left open sent the last prompt and has said it is idle since: it shows the branch the
      // session that ended (one that only looked) named.
      {"one left open that wrote last, beside one that ended", &aEnded,
       {instance(self, selfStart, before, domain, typedInA + 900ms)}, true, false, false},
      {"opened again after A ended", &aEnded, {instance(self, selfStart, after)}, true, false, false},
      // B, left open on an older point, wrote beside the leaf A named as it ended: B shows its
      // branch, a terminal opened now the one the tool resumes, A's.
      {"one left open on an older point that wrote beside the leaf named", &aEndedThenBWrote,
       {instance(self, selfStart, before, domain, lastWritten + 3s)}, true, true, true, "typed in A"},
      // Then B cleared (it writes nothing into the conversation): the tool resumes A's.
      {"the one that wrote beside the leaf named cleared since", &aEndedThenBWrote, {}, true, false, false,
       "typed in A"},
      // Then B cleared, and a terminal C opened after A ended but before B wrote is left, idle: it
      // resumed A's leaf, and B's branch, written after it opened, is shown nowhere.
      {"one opened after the leaf was named, before the branch beside it was written", &aEndedThenBWrote,
       {instance(self, selfStart, lastWritten + 1s)}, true, false, false, "typed in A"},
      // A terminal C opened after A ended, before B went on, and left alone: it resumed A's leaf and
      // shows none of B's branch, also the part written before it opened.
      {"one opened between the leaf named and a branch beside it going on", &bWentOnBesideTheLeafNamed,
       {instance(self, selfStart, lastWritten + 5s, domain, lastWritten + 5300ms)}, true, false, false, "typed in A"},
      // The same terminal, had it written since it opened: it cannot be told what it shows.
      {"one opened between, that wrote since", &bWentOnBesideTheLeafNamed,
       {instance(self, selfStart, lastWritten + 5s, domain, lastWritten + 11s)}, true, true, true, "typed in A"},
      {"one open on another machine", &bThenA,
       {instance(self, selfStart, before), instance(other.pid, other.start, before, "linux:0123:pid:[1]")}, true, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryFolder config;
    const std::string path = config.write("projects/-work/" + session + ".jsonl", *c.transcript);
    if (c.folder) std::filesystem::create_directories(config / "sessions");
    for (const auto& [name, content] : c.files) config.write("sessions/" + name, content);
    Conversation reading = TranscriptReader::read(path, Agent::claude);
    ASSERT_FALSE(reading.takenBack.empty());
    const bool readAmbiguous = reading.hasAmbiguousBranches;
    ClaudeCodeSessions::settle(reading, path);
    EXPECT_EQ(reading.shownInSeveralTerminals, c.several);
    EXPECT_EQ(reading.hasAmbiguousBranches, c.ambiguous.value_or(readAmbiguous));
    if (c.follows) {
      ASSERT_EQ(reading.messages.size(), 4u);
      EXPECT_EQ(reading.messages[2].text, c.follows);
    }
  }
}

// A straight conversation: a terminal that is idle, opened before its last record and silent since
// shows it as it stood then; the reading tells since when, beside when each prompt was written.
TEST(ClaudeCodeSessions, ATerminalOpenOnAnEarlierPoint) {
  ASSERT_TRUE(ClaudeCodeSessions::processDomain()) << "no machine id or process namespace to compare with";
  RunningChild other;
  EndedChild ended(true);
  const pid_t self = ::getpid();
  const std::string selfStart = procStartOf(self);
  const std::string transcript =
      Json{{"type", "user"}, {"uuid", "u1"}, {"parentUuid", nullptr}, {"sessionId", session}, {"isSidechain", false},
           {"timestamp", "2026-12-17T01:46:59.000Z"}, {"message", {{"role", "user"}, {"content", "q1"}}}}
          .dump() +
      "\n" +
      Json{{"type", "user"}, {"uuid", "u2"}, {"parentUuid", "u1"}, {"sessionId", session}, {"isSidechain", false},
           {"timestamp", "2026-12-17T01:48:10.000Z"}, {"message", {{"role", "user"}, {"content", "pasted in A"}}}}
          .dump() +
      "\n";
  const auto pasted = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797472090000));
  const auto before = pasted - 60s, after = pasted + 60s;
  const auto instance = [](pid_t pid, const std::string& start, const std::string& status,
                           std::optional<std::chrono::system_clock::time_point> started,
                           std::chrono::system_clock::time_point said,
                           std::optional<std::string> domain = ClaudeCodeSessions::processDomain()) {
    Json e = entry(pid, start, status, said, std::move(domain));
    if (started) e["startedAt"] = millisecondsSince1970(*started);
    return std::pair(std::to_string(pid) + ".json", e.dump());
  };
  const auto writer = instance(self, selfStart, "idle", before, after);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::chrono::system_clock::time_point> earlier;
  } cases[] = {
      {"the one that wrote alone", {writer}, {}},
      {"one opened before, idle since", {writer, instance(other.pid, other.start, "idle", before, before + 1s)},
       {before + 1s}},
      {"one opened before that works", {writer, instance(other.pid, other.start, "busy", before, before + 1s)}, {}},
      {"one opened since", {writer, instance(other.pid, other.start, "idle", after, after)}, {}},
      {"one that tells no start", {writer, instance(other.pid, other.start, "idle", std::nullopt, before)}, {}},
      {"one that ended", {writer, instance(ended.pid, ended.start, "idle", before, before)}, {}},
      {"one on another machine",
       {writer, instance(other.pid, other.start, "idle", before, before, "linux:0123:pid:[1]")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryFolder config;
    const std::string path = config.write("projects/-work/" + session + ".jsonl", transcript);
    std::filesystem::create_directories(config / "sessions");
    for (const auto& [name, content] : c.files) config.write("sessions/" + name, content);
    Conversation reading = TranscriptReader::read(path, Agent::claude);
    ASSERT_EQ(reading.messages.size(), 2u);
    EXPECT_EQ(reading.messages[1].writtenAt, pasted);
    ClaudeCodeSessions::settle(reading, path);
    EXPECT_EQ(reading.terminalsShowingEarlier, c.earlier);
  }
}

}}  // namespace
