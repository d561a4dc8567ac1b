// Every keystroke in the note saves the relay file (setInstruction → draft → save). BM_Keystroke
// measures the main thread's part of one keystroke (what the window waits for) on states of 1,000
// and 17,000 transfers (four per pair) with realistic payloads; the write that follows it, off the
// main thread, runs outside the timed part. BM_KeystrokeWritten measures a keystroke with its
// write. The parts: copying the records and setting the draft, encoding the file, and writing it
// atomically (with its flushes), beside a plain nlohmann dump of the same document. The writer
// keeps the encoded text of unchanged records between saves; the whole encoding is measured too,
// and the same for 5,000 links.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "Kelvo/Workspace/KelvoModel.h"
#include "Kelvo/Workspace/RelayFileWriter.h"
#include "KelvoCore/Relay/RelayFileEncoder.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileAccess.h"
#include "Platform/ManualExecutor.h"
#include "bench/RatioReporter.h"

using namespace kelvo;

namespace {

constexpr int transfersPerPair = 4;
constexpr int defaultTransfers = 1000;

ConversationReference reference(Agent agent, int n) {
  ConversationReference r;
  r.agent = agent;
  r.sessionID = digest::makeUUID();
  r.title = (agent == Agent::codex ? "Refactor the parser, part " : "Review of the storage layer ") + std::to_string(n);
  r.transcriptPath = (agent == Agent::codex ? "/home/user/.codex/sessions/2026/01/02/rollout-2026-01-02T10-00-00-"
                                            : "/home/user/.claude/projects/-home-user-work/") +
                     r.sessionID + ".jsonl";
  r.workingDirectory = "/home/user/work/project";
  r.modifiedAt = json::dateFromSecondsSinceReferenceDate(790000000 + n);
  return r;
}

// A transfer's text: a note and a few messages, about 2.5 KB with some non-ASCII text and the
// quotes, line breaks and backslashes that JSON must escape.
std::string payload(int n) {
  std::string text = "Please check the \"edge cases\" below before merging (#" + std::to_string(n) + ").\n\n";
  for (int m = 0; m < 6; ++m) {
    text += m % 2 ? "codex: " : "me: ";
    text += "Looking at src\\parser.cpp line " + std::to_string(40 + m) +
            ": the tokenizer keeps a \"pending\" state — café, naïve, 日本語 — that is reset only on "
            "a newline.\nA second line follows with a tab\tand more words to make it longer.\n";
    text += "More explanation of the change and why it is safe to make now. ";
    text += "\n\n";
  }
  return text;
}

std::string statePath() {
  static const std::string folder = [] {
    const auto path = std::filesystem::temp_directory_path() / ("kelvo-keystroke-bench-" + digest::makeUUID());
    std::filesystem::create_directories(path / "Kelvo");
    return path.string();
  }();
  return folder + "/Kelvo/state.json";
}

// The model keeps its relay records beside the state file.
std::filesystem::path relayFile() { return std::filesystem::path(statePath()).parent_path() / "relay-state.json"; }

RelayRecords records(int transfers = defaultTransfers) {
  RelayRecords r;
  for (int p = 0; p < transfers / transfersPerPair; ++p) {
    RelayPair pair(digest::makeUUID(), reference(Agent::codex, p), reference(Agent::claude, p));
    for (int t = 0; t < transfersPerPair; ++t) {
      RelayTransfer transfer;
      transfer.id = digest::makeUUID();
      transfer.pairID = pair.id;
      transfer.source = t % 2 ? Agent::claude : Agent::codex;
      transfer.payload = payload(p * 10 + t);
      transfer.instruction = "Please check the edge cases below before merging.";
      transfer.sourceThrough = "msg-" + std::to_string(t);
      transfer.destinationBefore = "msg-" + std::to_string(t + 100);
      transfer.createdAt = json::dateFromSecondsSinceReferenceDate(790000000 + t);
      transfer.status = RelayTransfer::Status::received;
      transfer.receivedMessageID = "msg-" + std::to_string(t + 200);
      transfer.deliveryMode = RelayDeliveryMode::submitted;
      transfer.retryable = false;
      r.transfers.push_back(std::move(transfer));
    }
    r.checkpoints[pair.id + ":codex"] = "msg-4";
    r.checkpoints[pair.id + ":claude"] = "msg-3";
    r.drafts[pair.id + ":codex"] = RelayDraft{"A note typed earlier for this pair.", std::nullopt, std::nullopt};
    r.pairs.push_back(std::move(pair));
  }
  return r;
}

// The model started on the records and the last pair open.
struct Workspace {
  ManualExecutor executor;
  std::unique_ptr<KelvoModel> model;
  explicit Workspace(int transfers) {
    // The records as an earlier run left them, read at start.
    RelayFileWriter(relayFile(), nullptr).writeNow(RelayState(records(transfers)));
    model = std::make_unique<KelvoModel>(statePath());
    model->restoreRelay();  // opens the last pair
    executor.runUntilIdle();
  }
};

void BM_Keystroke(benchmark::State& state) {
  Workspace workspace(static_cast<int>(state.range(0)));
  std::string note = "Check";
  for (auto _ : state) {
    note += 'x';
    workspace.model->setInstruction(note);
    state.PauseTiming();
    workspace.executor.runUntilIdle();  // the write, off the main thread in the application
    state.ResumeTiming();
  }
  if (workspace.model->hasUnsavedDraft()) state.SkipWithError("the draft was not saved");
  state.counters["file bytes"] = static_cast<double>(std::filesystem::file_size(relayFile()));
}
// Fixed iterations: each one also runs its write outside the timed part.
BENCHMARK(BM_Keystroke)->Arg(1000)->Arg(17000)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_KeystrokeWritten(benchmark::State& state) {
  Workspace workspace(static_cast<int>(state.range(0)));
  std::string note = "Check";
  for (auto _ : state) {
    note += 'x';
    workspace.model->setInstruction(note);
    workspace.executor.runUntilIdle();
  }
  if (workspace.model->hasUnsavedDraft()) state.SkipWithError("the draft was not saved");
}
BENCHMARK(BM_KeystrokeWritten)->Arg(1000)->Arg(17000)->Unit(benchmark::kMillisecond);

void BM_CopyAndSetDraft(benchmark::State& state) {
  const RelayState base(records());
  const std::string pairID = base.pairs().back().id;
  std::string note = "Check";
  for (auto _ : state) {
    RelayState copy = base;
    note += 'x';
    copy.setDraft(pairID, Agent::codex, note, std::nullopt, false);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyAndSetDraft)->Unit(benchmark::kMillisecond);

void BM_EncodeRelayFile(benchmark::State& state) {
  const RelayState relay(records());
  for (auto _ : state) {
    std::string text = encodeRelayState(relay);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeRelayFile)->Unit(benchmark::kMillisecond);

// What the model does on a keystroke: the encoder kept from the last save encodes the changed
// draft and reuses the text of every other record (the draft change itself is included).
void BM_EncodeAfterKeystroke(benchmark::State& state) {
  RelayState relay(records());
  const std::string pairID = relay.pairs().back().id;
  RelayFileEncoder encoder;
  benchmark::DoNotOptimize(encoder.encode(relay));
  std::string note = "Check";
  for (auto _ : state) {
    note += 'x';
    relay.setDraft(pairID, Agent::codex, note, std::nullopt, false);
    std::string text = encoder.encode(relay);
    benchmark::DoNotOptimize(text);
  }
  if (encoder.encodedLastTime() != 1) state.SkipWithError("more than the draft was encoded again");
}
BENCHMARK(BM_EncodeAfterKeystroke)->Unit(benchmark::kMillisecond);

// 5,000 links without transfers. The writer encodes the file and then packs the texts it kept,
// off the main thread: a keystroke (a draft) and a change to one link's conversation (its title),
// each encoded and packed; the first encoding with nothing kept (what a save on the main thread
// costs when it is the first), and the same with its packing.
RelayState manyLinks() {
  RelayRecords r;
  for (int p = 0; p < 5000; ++p)
    r.pairs.emplace_back(digest::makeUUID(), reference(Agent::codex, p), reference(Agent::claude, p));
  return RelayState(std::move(r));
}

void BM_EncodeManyLinksAfterKeystroke(benchmark::State& state) {
  RelayState relay = manyLinks();
  const std::string pairID = relay.pairs()[2500].id;
  RelayFileEncoder encoder;
  benchmark::DoNotOptimize(encoder.encode(relay));
  encoder.pack();
  std::string note = "Check";
  for (auto _ : state) {
    note += 'x';
    relay.setDraft(pairID, Agent::codex, note, std::nullopt, false);
    std::string text = encoder.encode(relay);
    encoder.pack();
    benchmark::DoNotOptimize(text);
  }
  if (encoder.encodedLastTime() != 1) state.SkipWithError("more than the draft was encoded again");
}
BENCHMARK(BM_EncodeManyLinksAfterKeystroke)->Unit(benchmark::kMillisecond);

void BM_EncodeManyLinksAfterLinkChange(benchmark::State& state) {
  RelayState relay = manyLinks();
  RelayFileEncoder encoder;
  benchmark::DoNotOptimize(encoder.encode(relay));
  encoder.pack();
  int n = 0;
  for (auto _ : state) {
    RelayRecords changed = relay.records();
    changed.pairs.edit(2500).codex.title = "Renamed " + std::to_string(++n);
    relay = RelayState(std::move(changed));
    std::string text = encoder.encode(relay);
    encoder.pack();
    benchmark::DoNotOptimize(text);
  }
  if (encoder.encodedLastTime() != 1) state.SkipWithError("more than the link was encoded again");
}
BENCHMARK(BM_EncodeManyLinksAfterLinkChange)->Unit(benchmark::kMillisecond);

void BM_EncodeManyLinksFirst(benchmark::State& state) {
  const RelayState relay = manyLinks();
  for (auto _ : state) {
    RelayFileEncoder encoder;
    std::string text = encoder.encode(relay);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeManyLinksFirst)->Unit(benchmark::kMillisecond);

void BM_EncodeManyLinksFirstAndPack(benchmark::State& state) {
  const RelayState relay = manyLinks();
  for (auto _ : state) {
    RelayFileEncoder encoder;
    std::string text = encoder.encode(relay);
    encoder.pack();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeManyLinksFirstAndPack)->Unit(benchmark::kMillisecond);

void BM_PlainDump(benchmark::State& state) {
  const nlohmann::json document = nlohmann::json::parse(encodeRelayState(RelayState(records())));
  for (auto _ : state) {
    std::string text = document.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PlainDump)->Unit(benchmark::kMillisecond);

void BM_WriteAtomically(benchmark::State& state) {
  const std::string text = encodeRelayState(RelayState(records()));
  const std::string file = std::filesystem::path(statePath()).parent_path() / "write-bench.json";
  for (auto _ : state) files::writeAtomically(file, text);
}
BENCHMARK(BM_WriteAtomically)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int result = kelvo::bench::runWithRatios(
      argc, argv,
      {{"BM_EncodeRelayFile", "BM_PlainDump", "relay file encoding / plain nlohmann dump"},
       {"BM_EncodeAfterKeystroke", "BM_EncodeRelayFile", "encoding after a keystroke (kept texts) / whole encoding"},
       {"BM_KeystrokeWritten/1000", "BM_PlainDump", "keystroke with its write / plain nlohmann dump"}});
  std::filesystem::remove_all(std::filesystem::path(statePath()).parent_path().parent_path());
  return result;
}
