// What has arrived along a direction (RelayState::settle), worked out at every receipt check on a
// Claude Code destination of 4,000 messages (about 4.8 MB: prompts, replies with code, logs pasted
// by the user, the pastes of the transfers that stand) into which 50 transfers do not stand: each
// was taken back by a rewind, its paste left on a branch the tool shows no more, after the
// transfers that stand were made, so none of them drops out. Goal: under 16 ms for a settle.
//
// - BM_SettleAfterAppend/N: the every-check cost: a settle with the memo the last check left,
//   after one message was appended (a reply); N transfers do not stand. Against: none that does
//   not stand. BM_SettleAfterALongPrompt/N: the same after a long prompt (a log the user pasted),
//   which every transfer that does not stand looks at.
// - BM_ColdSettle/N: the first check after a start: a settle without a memo, each transfer that
//   does not stand looked for in everything after where the destination stood when it was made.
//   Against: one that does not stand.
// - BM_ModelCheck/N: the model's own check on that transcript on disk: a message appended, then a
//   tick (the transcript's stamp, a read of what it grew by, the settle, the records compared).
//   Against: none that does not stand.
//
//   ./build/bench/ledger_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/RelayFormatter.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/ManualExecutor.h"
#include "bench/RandomUUID.h"
#include "bench/RatioReporter.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kelvo;

constexpr int turns = 2000;         // a prompt and its reply each: 4,000 messages on the branch shown
constexpr int standing = 20;        // transfers that stand, pasted in the first 40% of the turns
constexpr int maxNotStanding = 50;  // taken back by rewinds in the later turns

// ---- texts ----

const char* const words[] = {
    "the",     "parser",  "reads", "each",    "record", "and",     "keeps",   "what",    "it",      "needs",   "for",
    "later",   "checks",  "a",     "build",   "failed", "because", "of",      "missing", "header",  "in",      "tests",
    "we",      "should",  "move",  "this",    "into",   "helper",  "that",    "runs",    "once",    "per",     "file",
    "then",    "compare", "with",  "old",     "output", "before",  "merge",   "branch",  "review",  "comment", "fixed",
    "typo",    "cache",   "stale", "entries", "after",  "restart", "timeout", "retry",   "request", "server",  "client",
    "returns", "error",   "when",  "input",   "empty",  "list",    "sorted",  "order",   "index",   "offset",  "length",
    "buffer",  "grows",   "twice", "memory",  "usage",  "drops",
};

std::string sentence(std::mt19937_64& random) {
  std::string out;
  const int count = 6 + static_cast<int>(random() % 14);
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += words[random() % std::size(words)];
  }
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out + (random() % 5 == 0 ? "?" : ".");
}

std::string prose(std::mt19937_64& random, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += random() % 4 == 0 ? "\n\n" : " ";
    out += sentence(random);
  }
  return out;
}

std::string code(std::mt19937_64& random, int lines) {
  std::string out = "```cpp\n";
  for (int i = 0; i < lines; ++i) {
    out += std::string(2 * (random() % 3), ' ');
    switch (random() % 4) {
      case 0:
        out += "const auto " + std::string(words[random() % std::size(words)]) + " = read(file, " +
               std::to_string(random() % 512) + ");\n";
        break;
      case 1:
        out += "if (" + std::string(words[random() % std::size(words)]) + ".empty()) return std::nullopt;\n";
        break;
      case 2:
        out += "for (std::size_t i = 0; i < " + std::string(words[random() % std::size(words)]) + ".size(); ++i) {\n";
        break;
      default:
        out += "}\n";
        break;
    }
  }
  return out + "```";
}

std::string logLines(std::mt19937_64& random, std::size_t bytes) {
  std::string out;
  for (int n = 0; out.size() < bytes; ++n) {
    out += "2026-05-01 10:" + std::to_string(10 + n % 50) + ":07 INFO worker-" + std::to_string(random() % 8) +
           " handled request " + std::to_string(random() % 100000) + " in " + std::to_string(random() % 900) + " ms\n";
  }
  return out;
}

std::string reply(std::mt19937_64& random) {
  std::string out = prose(random, 250 + random() % 800);
  if (random() % 2 == 0) out += "\n\n" + code(random, 8 + static_cast<int>(random() % 30));
  return out + "\n\n" + prose(random, 80 + random() % 280);
}

// A transfer from Codex as Kelvo writes it: a note, then a few messages under their speakers.
std::string payloadOf(std::mt19937_64& random, int n) {
  std::vector<Message> carried;
  const int count = 1 + static_cast<int>(random() % 5);
  for (int i = 0; i < count; ++i) {
    const bool user = i % 2 == 0;
    carried.push_back(Message{"s" + std::to_string(n) + "-" + std::to_string(i),
                              user ? "user" : "assistant",
                              user ? prose(random, 60 + random() % 300) : reply(random),
                              {}});
  }
  return RelayFormatter::render(Agent::codex, carried, "Review step " + std::to_string(n) + " and carry on");
}

// ---- the destination ----

// The Claude Code transcript, written record by record; each record one message.
class ClaudeTranscript {
 public:
  explicit ClaudeTranscript(std::string sessionID) : session_(std::move(sessionID)) {}

  // Appends a message after `parent` (none: after the last one written); answers its uuid.
  std::string add(const std::string& role, const std::string& text, std::optional<std::string> parent = std::nullopt) {
    const std::string uuid = "r" + std::to_string(++count_);
    json record = {
        {"type", role}, {"uuid", uuid}, {"sessionId", session_}, {"cwd", "/work"}, {"timestamp", timestamp()}};
    record["parentUuid"] = parent ? json(*parent) : (last_.empty() ? json(nullptr) : json(last_));
    if (role == "assistant") {
      record["message"] = {{"role", "assistant"}, {"stop_reason", "end_turn"}, {"content", text}};
    } else {
      record["message"] = {{"role", "user"}, {"content", text}};
    }
    text_ += record.dump() + "\n";
    last_ = uuid;
    return uuid;
  }
  const std::string& text() const { return text_; }
  // What was added since the last call.
  std::string takeText() {
    std::string taken = std::move(text_);
    text_.clear();
    return taken;
  }
  const std::string& last() const { return last_; }

 private:
  std::string timestamp() {
    char buffer[40];
    const int seconds = count_ * 7;
    std::snprintf(buffer, sizeof buffer, "2026-05-%02dT%02d:%02d:%02d.000Z", 1 + seconds / 86400 % 28,
                  seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
    return buffer;
  }
  std::string session_;
  std::string text_;
  std::string last_;
  int count_ = 0;
};

kelvo::json::Date dateAt(int n) { return kelvo::json::Date(std::chrono::seconds(800'000'000 + n)); }

// The destination and the records of its pair, with `notStanding` transfers taken back.
struct Ledger {
  fs::path folder;
  std::string claudePath;
  RelayState records;
  Conversation destination;         // as read now
  Conversation grown;               // after one message more: a reply
  Conversation prompted;            // after one message more: a long prompt (a log pasted)
  std::string appended;             // that message's record
  ClaudeTranscript transcript{""};  // to append more
  std::size_t bytes = 0;
  std::size_t appendedToFile = 0;  // messages appended to the file since
};

Ledger makeLedger(int notStanding) {
  std::mt19937_64 random(2026);
  Ledger out;
  char pattern[] = "/tmp/kelvo-ledger-bench-XXXXXX";
  out.folder = ::mkdtemp(pattern);
  const std::string claudeID = bench::uuid(random);
  const std::string codexID = bench::uuid(random);
  const fs::path claude = out.folder / "home/.claude/projects/-work" / (claudeID + ".jsonl");
  const fs::path codex =
      out.folder / "home/.codex/sessions/2026/05/01" / ("rollout-2026-05-01T10-00-00-" + codexID + ".jsonl");
  fs::create_directories(claude.parent_path());
  fs::create_directories(codex.parent_path());
  {
    std::ofstream file(codex, std::ios::binary);
    file << json{{"type", "session_meta"}, {"payload", {{"id", codexID}, {"cwd", "/work"}}}}.dump() << "\n";
    file << json{{"type", "response_item"},
                 {"payload",
                  {{"type", "message"},
                   {"role", "user"},
                   {"content", json::array({{{"type", "input_text"}, {"text", "Plan it"}}})}}}}
                .dump()
         << "\n";
  }

  // Where the transfers went: the turns whose prompt is a transfer's paste that stands, and the
  // turns before which a transfer's paste was rewound away.
  std::map<int, int> standingAt, takenBackAt;
  for (int k = 0; k < standing; ++k) standingAt[10 + k * (turns * 2 / 5) / standing] = k;
  for (int k = 0; k < notStanding; ++k) takenBackAt[turns * 2 / 5 + 5 + k * (turns * 3 / 5 - 10) / maxNotStanding] = k;
  std::vector<std::string> standingPayloads, takenBackPayloads;
  for (int k = 0; k < standing; ++k) standingPayloads.push_back(payloadOf(random, k));
  for (int k = 0; k < notStanding; ++k) takenBackPayloads.push_back(payloadOf(random, 100 + k));

  ClaudeTranscript transcript(claudeID);
  for (int turn = 0; turn < turns; ++turn) {
    if (const auto k = takenBackAt.find(turn); k != takenBackAt.end()) {
      // Pasted, answered, then rewound: the conversation goes on from before the paste.
      const std::string before = transcript.last();
      transcript.add("user", takenBackPayloads[static_cast<std::size_t>(k->second)], before);
      transcript.add("assistant", reply(random));
      transcript.add("user", prose(random, 40 + random() % 400), before);
    } else if (const auto s = standingAt.find(turn); s != standingAt.end()) {
      transcript.add("user", standingPayloads[static_cast<std::size_t>(s->second)]);
    } else if (random() % 30 == 0) {
      transcript.add("user", "This fails, see the log:\n\n" + logLines(random, 2000 + random() % 14000));
    } else {
      transcript.add("user", prose(random, 40 + random() % 400));
    }
    transcript.add("assistant", reply(random));
  }
  out.bytes = transcript.text().size();
  { std::ofstream(claude, std::ios::binary) << transcript.takeText(); }
  out.claudePath = claude.string();
  out.destination = TranscriptReader::read(out.claudePath, Agent::claude);
  const Conversation& read = out.destination;

  // The records: the pair, the transfers that stand (each pasted as a prompt), those taken back.
  RelayRecords records;
  records.pairs.emplace_back("P", ConversationCatalog::reference(codex.string(), Agent::codex),
                             ConversationCatalog::reference(out.claudePath, Agent::claude));
  const auto messageAt = [&](int turn, int offset) {
    return read.messages[static_cast<std::size_t>(2 * turn + offset)];
  };
  int created = 0;
  // A transfer of the direction made where the paste at `turn` was, numbered `step` in its texts.
  const auto transferAt = [&](std::string id, int turn, int step, const std::string& payload) {
    RelayTransfer t;
    t.id = std::move(id);
    t.pairID = "P";
    t.source = Agent::codex;
    t.payload = payload;
    t.instruction = "Review step " + std::to_string(step) + " and carry on";
    t.sourceThrough = "source-" + std::to_string(step);
    t.destinationBefore = messageAt(turn - 1, 1).id.str();
    t.createdAt = dateAt(++created);
    return t;
  };
  for (const auto& [turn, k] : standingAt) {
    RelayTransfer t = transferAt("S" + std::to_string(k), turn, k, standingPayloads[static_cast<std::size_t>(k)]);
    t.status = RelayTransfer::Status::received;
    t.receivedMessageID = messageAt(turn, 0).id.str();
    if (messageAt(turn, 0).text != t.payload) throw std::logic_error("a standing paste is not where it was put");
    records.transfers.push_back(std::move(t));
  }
  for (const auto& [turn, k] : takenBackAt) {
    RelayTransfer t =
        transferAt("B" + std::to_string(k), turn, 100 + k, takenBackPayloads[static_cast<std::size_t>(k)]);
    t.status = RelayTransfer::Status::setAside;
    t.setAsideAt = dateAt(10'000 + k);
    t.noteBack = RelayTransfer::NoteBack::held;
    records.transfers.push_back(std::move(t));
  }
  records.checkpoints["P:codex"] = "source-" + std::to_string(standing - 1);
  out.records = RelayState(std::move(records));
  // Settled once as a check would, so that the settles measured change nothing.
  out.records.settle("P", Agent::codex, read);
  const RelayState::Settlement again = out.records.settle("P", Agent::codex, read);
  if (again.changed || static_cast<int>(again.received.size()) != 0)
    throw std::logic_error("the records do not settle");
  for (const RelayTransfer& t : out.records.transfers()) {
    if (t.id.starts_with("S") != t.isReceived())
      throw std::logic_error("a transfer stands where it should not: " + t.id);
  }

  out.grown = out.destination;
  out.grown.messages.push_back(Message{"appended", "assistant", reply(random), {}});
  out.prompted = out.destination;
  out.prompted.messages.push_back(
      Message{"appended", "user", "This fails, see the log:\n\n" + logLines(random, 12000), {}});
  out.transcript = std::move(transcript);
  return out;
}

// Each set of records made once and kept for the run (it takes a second to make).
std::map<int, std::unique_ptr<Ledger>> made;

Ledger& ledger(int notStanding) {
  auto& slot = made[notStanding];
  if (!slot) slot = std::make_unique<Ledger>(makeLedger(notStanding));
  return *slot;
}

void describe(benchmark::State& state, const Ledger& l) {
  state.counters["messages"] = static_cast<double>(l.destination.messages.size());
  state.counters["MB"] = static_cast<double>(l.bytes) / 1e6;
}

void settleAfterAppend(benchmark::State& state, const Conversation Ledger::*after) {
  Ledger& l = ledger(static_cast<int>(state.range(0)));
  // The memo the check before left: everything up to the message before the appended one.
  RelayState::ReceiptMemo before;
  RelayState warm = l.records;
  warm.settle("P", Agent::codex, l.destination, &before);
  for (auto _ : state) {
    RelayState::ReceiptMemo memo = before;
    const RelayState::Settlement settlement = l.records.settle("P", Agent::codex, l.*after, &memo);
    if (settlement.changed) state.SkipWithError("the appended message changed the records");
    benchmark::DoNotOptimize(memo);
  }
  describe(state, l);
}

void BM_SettleAfterAppend(benchmark::State& state) { settleAfterAppend(state, &Ledger::grown); }
void BM_SettleAfterALongPrompt(benchmark::State& state) { settleAfterAppend(state, &Ledger::prompted); }

void BM_ColdSettle(benchmark::State& state) {
  Ledger& l = ledger(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const RelayState::Settlement settlement = l.records.settle("P", Agent::codex, l.grown);
    if (settlement.changed) state.SkipWithError("the appended message changed the records");
  }
  describe(state, l);
}

// The model's check on the transcript on disk: one message appended, then one tick.
void BM_ModelCheck(benchmark::State& state) {
  Ledger& l = ledger(static_cast<int>(state.range(0)));
  const fs::path home = l.folder / "home";
  fs::create_directories(l.folder / "data/Kelvo");
  std::ofstream(l.folder / "data/Kelvo/relay-state.json", std::ios::binary) << encodeRelayState(l.records);
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(l.folder)) {
    if (entry.is_directory()) ::utimensat(AT_FDCWD, entry.path().c_str(), hourAgo, 0);
  }
  const EnvironmentVariables environment = {{"HOME", home.string()},
                                            {"XDG_DATA_HOME", (l.folder / "data").string()},
                                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                                            {"PATH", "/usr/bin:/bin"}};
  ManualExecutor executor;  // made first, gone last
  KelvoModel model(std::nullopt, environment);
  model.restoreRelay();
  executor.runUntilIdle();
  model.startReceiptPolling();
  for (int tick = 0; tick < 3; ++tick) {  // the first ticks read the transcript whole, and settle cold
    executor.advance(std::chrono::seconds(2));
    executor.runUntilIdle();
  }
  const std::size_t transfers = model.relayState().transfers().size();
  for (auto _ : state) {
    state.PauseTiming();
    {
      const std::size_t n = ++l.appendedToFile;
      const bool user = n % 2 == 1;
      l.transcript.add(user ? "user" : "assistant",
                       user ? "And the next step " + std::to_string(n) + "?" : "Done with it.");
      std::ofstream(l.claudePath, std::ios::app | std::ios::binary) << l.transcript.takeText();
    }
    state.ResumeTiming();
    executor.advance(std::chrono::seconds(2));
    executor.runUntilIdle();
  }
  model.stopReceiptPolling();
  const auto reading = model.kept().pairReadings.find(readingKey(model.relayState().pairs().front().claude));
  if (reading == model.kept().pairReadings.end() ||
      reading->second.messages.size() != l.destination.messages.size() + l.appendedToFile) {
    state.SkipWithError("the ticks did not read the appended messages");
  }
  if (model.relayState().transfers().size() != transfers || model.relayState().pendingTransfers().size() != 0) {
    state.SkipWithError("the records changed");
  }
  describe(state, l);
}

}  // namespace

BENCHMARK(BM_SettleAfterAppend)->Arg(0)->Arg(maxNotStanding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettleAfterALongPrompt)->Arg(0)->Arg(maxNotStanding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdSettle)->Arg(1)->Arg(maxNotStanding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelCheck)->Arg(0)->Arg(maxNotStanding)->Iterations(40)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const int status = kelvo::bench::runWithRatios(
      argc, argv,
      {{"BM_SettleAfterAppend/50", "BM_SettleAfterAppend/0", "settle after one message, 50 not standing / none"},
       {"BM_SettleAfterALongPrompt/50", "BM_SettleAfterALongPrompt/0",
        "settle after a long prompt, 50 not standing / none"},
       {"BM_ColdSettle/50", "BM_ColdSettle/1", "cold settle, 50 not standing / one"},
       {"BM_ModelCheck/50", "BM_ModelCheck/0", "model check after one message, 50 not standing / none"}});
  for (const auto& [count, ledger] : made) {
    std::error_code ignored;
    fs::remove_all(ledger->folder, ignored);
  }
  return status;
}
