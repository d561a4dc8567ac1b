// The transcript cache always answers what a plain read of the whole file answers, over appends,
// unclosed last lines, rewrites, truncation, replacement by another file and failures, while
// reading only what is new when a file just grew.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <variant>

#include "KelvoCore/Transcripts/TranscriptCache.h"
#include "support/TemporaryFolder.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

namespace fs = std::filesystem;
using test::TemporaryFolder;

// A read's outcome: the conversation, or the failure's type and text.
using Outcome = std::variant<Conversation, std::string>;

template <class Read>
Outcome outcomeOf(Read read) {
  try {
    return read();
  } catch (const TranscriptError& error) {
    return std::string("TranscriptError: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
}

std::string describe(const Outcome& outcome) {
  if (const auto* failure = std::get_if<std::string>(&outcome)) return *failure;
  const auto& c = std::get<Conversation>(outcome);
  return c.id + " with " + std::to_string(c.messages.size()) + " messages, busy " + std::to_string(c.isBusy) +
         ", branches " + std::to_string(c.hasAmbiguousBranches);
}

std::string codexMessage(const std::string& role, const std::string& text, int n) {
  const std::string kind = role == "user" ? "input_text" : "output_text";
  return R"({"type":"response_item","payload":{"type":"message","id":"m)" + std::to_string(n) + R"(","role":")" + role +
         R"(","content":[{"type":")" + kind + R"(","text":")" + text + "\"}]}}\n";
}

std::string claudeRecord(const std::string& type, const std::string& uuid, const std::string& parent,
                         const std::string& text) {
  std::string record = R"({"type":")" + type + R"(","uuid":")" + uuid + R"(","parentUuid":)" +
                       (parent.empty() ? "null" : "\"" + parent + "\"") +
                       R"(,"sessionId":"claude-session","message":{)";
  if (type == "assistant") record += R"("stop_reason":"end_turn",)";
  return record + R"("content":")" + text + "\"}}\n";
}

class TranscriptCacheTest : public ::testing::Test {
 protected:
  void append(const std::string& text) { std::ofstream(path_, std::ios::app | std::ios::binary) << text; }
  void rewrite(const std::string& text) { std::ofstream(path_, std::ios::trunc | std::ios::binary) << text; }
  std::string contents() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The cache and a plain read agree.
  void expectSame(Agent agent, const std::string& step) {
    const Outcome plain = outcomeOf([&] { return TranscriptReader::read(path_, agent); });
    const Outcome cached = outcomeOf([&] { return cache_.read(path_, agent); });
    EXPECT_EQ(cached, plain) << step << ": cache gave " << describe(cached) << ", plain read " << describe(plain);
  }

  TemporaryFolder folder_;
  std::string path_ = folder_ / "rollout.jsonl";
  TranscriptCache cache_;
};

TEST_F(TranscriptCacheTest, CodexTranscriptThroughAppendsRewritesTruncationAndReplacement) {
  append(R"({"type":"session_meta","payload":{"id":"codex-session"}})"
         "\n");
  expectSame(Agent::codex, "no messages yet");
  append(codexMessage("user", "first question", 1));
  expectSame(Agent::codex, "one message");
  expectSame(Agent::codex, "unchanged");
  append(R"({"type":"event_msg","payload":{"type":"task_started"}})"
         "\n");
  expectSame(Agent::codex, "busy");
  append(codexMessage("assistant", "an answer", 2).substr(0, 40));
  expectSame(Agent::codex, "an unclosed last line");
  append(codexMessage("assistant", "an answer", 2).substr(40));
  expectSame(Agent::codex, "the line closed");
  append(R"({"type":"event_msg","payload":{"type":"task_complete"}})"
         "\n" +
         codexMessage("user", "same", 3) + codexMessage("user", "same", 3));
  expectSame(Agent::codex, "a repeated message");
  const Conversation grown = cache_.read(path_, Agent::codex);
  EXPECT_GE(cache_.counts().grown, 4u);
  EXPECT_GE(cache_.counts().unchanged, 1u);

  // The same length and modification time, other bytes: not taken for unchanged.
  std::string text = contents();
  folder_.setModified("rollout.jsonl", 1'700'000'000);
  expectSame(Agent::codex, "before a same-size rewrite");
  std::string same = text;
  same.replace(same.find("an answer"), 9, "AN ANSWER");
  rewrite(same);
  folder_.setModified("rollout.jsonl", 1'700'000'000);
  expectSame(Agent::codex, "rewritten in place, same size and time");

  // The same length, other bytes: the block before the old end no longer matches.
  text.replace(text.find("first question"), 14, "FIRST QUESTION");
  rewrite(text + codexMessage("assistant", "more", 4));
  expectSame(Agent::codex, "rewritten and grown");

  rewrite(text.substr(0, text.size() / 2) + "\n");
  expectSame(Agent::codex, "truncated to a broken line");
  rewrite(text);
  expectSame(Agent::codex, "repaired");
  append("{not json}\n");
  expectSame(Agent::codex, "a malformed line appended");
  append(codexMessage("user", "after the damage", 5));
  expectSame(Agent::codex, "grown past the damage");
  rewrite(text + "\xff\xfe\n");
  expectSame(Agent::codex, "invalid UTF-8 appended");

  // Another file moved into its place.
  rewrite(text);
  expectSame(Agent::codex, "restored");
  const std::string other = folder_ / "other.jsonl";
  std::ofstream(other) << R"({"type":"session_meta","payload":{"id":"another"}})"
                          "\n"
                       << codexMessage("user", "x", 9);
  fs::rename(other, path_);
  expectSame(Agent::codex, "replaced by another file");
  fs::remove(path_);
  expectSame(Agent::codex, "removed");
  append(R"({"type":"session_meta","payload":{"id":"s","history_base":{"id":"p"}}})"
         "\n");
  expectSame(Agent::codex, "inherited history");
  (void)grown;
}

// The kept reading shares its messages with the conversations it answered; reading on after the
// file grew (or with an unclosed last line) leaves those conversations as they were.
TEST_F(TranscriptCacheTest, EarlierReadingsStayAsTheyWereWhileTheFileGrows) {
  append(R"({"type":"session_meta","payload":{"id":"codex-session"}})"
         "\n" +
         codexMessage("user", "first", 1));
  const Conversation first = cache_.read(path_, Agent::codex);
  const Conversation again = cache_.read(path_, Agent::codex);
  EXPECT_TRUE(first.messages.sameList(again.messages));
  append(codexMessage("assistant", "second", 2));
  const Conversation grown = cache_.read(path_, Agent::codex);
  // A whole last line without its line end is read from a copy of the kept state.
  const std::string third = codexMessage("user", "third", 3);
  append(third.substr(0, third.size() - 1));
  const Conversation unclosed = cache_.read(path_, Agent::codex);
  append("\n" + codexMessage("assistant", "fourth", 4));
  const Conversation closed = cache_.read(path_, Agent::codex);
  EXPECT_EQ(first.messages.size(), 1u);
  EXPECT_EQ(first.messages.back().text, "first");
  EXPECT_EQ(again, first);
  EXPECT_EQ(grown.messages.size(), 2u);
  EXPECT_EQ(grown.messages.back().text, "second");
  EXPECT_EQ(unclosed.messages.size(), 3u);
  EXPECT_EQ(unclosed.messages.back().text, "third");
  EXPECT_EQ(closed.messages.size(), 4u);
  EXPECT_EQ(closed.messages.back().text, "fourth");
  expectSame(Agent::codex, "after the kept readings");
}

// A receipt check reads the open transcript again at every tick, and many small ones once each: the
// open one stays kept however many others pass through.
TEST_F(TranscriptCacheTest, AFileReadAgainOutlastsAScanOfMoreFilesThanTheCacheHolds) {
  TranscriptCache cache(4);
  append(R"({"type":"session_meta","payload":{"id":"open"}})"
         "\n" +
         codexMessage("user", "kept", 1));
  std::vector<std::string> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back(folder_ / ("other-" + std::to_string(i) + ".jsonl"));
    std::ofstream(others.back()) << codexMessage("user", "once", i);
  }
  cache.read(path_, Agent::codex);  // loaded
  for (int tick = 0; tick < 3; ++tick) {
    const auto before = cache.counts().unchanged;
    cache.read(path_, Agent::codex);
    EXPECT_EQ(cache.counts().unchanged, before + 1) << "tick " << tick;
    for (const auto& other : others) cache.read(other, Agent::codex);
  }
}

// A receipt check reads every pair's transcript once in turn: a long one, read once per check,
// stays kept through the small ones, so the next check does not parse it again.
TEST_F(TranscriptCacheTest, ALargeFileOutlastsSmallFilesReadAfterIt) {
  TranscriptCache cache(4);
  append(R"({"type":"session_meta","payload":{"id":"long"}})"
         "\n" +
         codexMessage("user", std::string(TranscriptCache::largeFile, 'x'), 1));
  std::vector<std::string> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back(folder_ / ("other-" + std::to_string(i) + ".jsonl"));
    std::ofstream(others.back()) << codexMessage("user", "small", i);
  }
  const Conversation first = cache.read(path_, Agent::codex);
  for (int check = 0; check < 2; ++check) {
    for (const auto& other : others) cache.read(other, Agent::codex);
    const auto before = cache.counts().unchanged;
    const Conversation again = cache.read(path_, Agent::codex);
    EXPECT_EQ(cache.counts().unchanged, before + 1) << "check " << check;
    EXPECT_EQ(again, first);
  }
}

TEST_F(TranscriptCacheTest, ClaudeBranchesAcrossReads) {
  append(claudeRecord("user", "u1", "", "question"));
  expectSame(Agent::claude, "one user record");
  append(claudeRecord("assistant", "a1", "u1", "answer"));
  expectSame(Agent::claude, "answered");
  append(claudeRecord("user", "u2", "a1", "follow-up"));
  append(claudeRecord("assistant", "a2", "u2", "second answer"));
  expectSame(Agent::claude, "two turns");
  // An edit of the follow-up starts a second branch from the same parent.
  append(claudeRecord("user", "u3", "a1", "edited follow-up"));
  expectSame(Agent::claude, "a second branch");
  append(claudeRecord("assistant", "a3", "u3", "answer on the new branch"));
  expectSame(Agent::claude, "the new branch answered");
}

// Random appends, some of them cut mid-line, with occasional rewrites: after each step the cache
// answers exactly what a plain read answers.
TEST_F(TranscriptCacheTest, RandomGrowthMatchesPlainReads) {
  std::mt19937 random(18);
  std::string pending;  // a line cut in two, waiting for its second half
  append(R"({"type":"session_meta","payload":{"id":"random"}})"
         "\n");
  for (int step = 0; step < 300; ++step) {
    const int choice = static_cast<int>(random() % 20);
    if (!pending.empty()) {
      append(pending);
      pending.clear();
    } else if (choice < 12) {
      append(codexMessage(random() % 2 ? "user" : "assistant", "text " + std::to_string(step), step));
    } else if (choice < 15) {
      const std::string line = codexMessage("user", "split " + std::to_string(step), step);
      const std::size_t cut = 1 + random() % (line.size() - 1);
      append(line.substr(0, cut));
      pending = line.substr(cut);
    } else if (choice < 17) {
      append(step % 2 ? R"({"type":"event_msg","payload":{"type":"task_started"}})"
                        "\n"
                      : R"({"type":"event_msg","payload":{"type":"task_complete"}})"
                        "\n");
    } else if (choice < 18) {
      append("\n  \n");
    } else {
      // A rewrite that keeps the start and drops the end.
      const std::string text = contents();
      const std::size_t keep = text.rfind('\n', text.size() / 2 + random() % (text.size() / 2 + 1));
      rewrite(text.substr(0, keep == std::string::npos ? 0 : keep + 1));
    }
    expectSame(Agent::codex, "step " + std::to_string(step));
    if (HasFailure()) return;
  }
  EXPECT_GT(cache_.counts().grown, 100u);
}

}}  // namespace
}  // namespace kelvo
