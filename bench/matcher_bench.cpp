// The receipt matcher on messages written to hurt it, each against an ordinary message of the same
// size, so the ratio stays near 1 at every size when the matcher is linear in the message:
//
// - A transfer that ends in a long run of one character (a dump of zeros, padding) searched for in
//   a long message of that character: a search that compares from the needle's end and moves on one
//   byte after each mismatch reads the whole run at every byte (4 KB in 400 KB took a second).
//   Against: a transfer of prose of the same size searched for in a message of prose.
// - The way back (the preview of the next transfer to Codex, on the main thread) taking many copies
//   of a small transfer out of one message, typed among other words or pasted as blocks: taking one
//   out at a time and looking again costs the message's length for each copy. Against: the same
//   message size holding one copy.
// - The way back past a long message (a log pasted into Claude Code) after many transfers arrived
//   there: each transfer looks at the message. Against: the same after one transfer.
//
//   ./build/bench/matcher_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "KelvoCore/Relay/ReceiptMatcher.h"
#include "KelvoCore/Relay/RelayState.h"

namespace {

using namespace kelvo;

// A message of `messageBytes` and a transfer of `payloadBytes`; the transfer is not in it.
struct Search {
  std::string payload;
  std::string message;
};

Search runOfZeros(std::size_t payloadBytes, std::size_t messageBytes) {
  std::string payload = "me: the dump\n\ncodex: ";
  payload.append(payloadBytes - payload.size(), '0');
  return {payload, "see " + std::string(messageBytes, '0') + " ok"};
}

std::string proseOf(std::size_t bytes, const char* seed) {
  std::string text;
  for (unsigned n = 0; text.size() < bytes; ++n) {
    text += seed;
    text += " line " + std::to_string(n * 7919 % 1000) + (n % 9 == 0 ? "\n" : " ");
  }
  text.resize(bytes);
  return text;
}

Search prose(std::size_t payloadBytes, std::size_t messageBytes) {
  std::string payload = "me: the log\n\ncodex: ";
  payload += proseOf(payloadBytes - payload.size(), "the build of the parser");
  return {payload, proseOf(messageBytes, "the build of the reader")};
}

void search(benchmark::State& state, const Search& input) {
  for (auto _ : state) {
    const ReceiptMatcher matcher(input.payload, Agent::claude);
    benchmark::DoNotOptimize(matcher.matches(input.message));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.message.size()));
}

// Sizes in kilobytes: the transfer, the message (x100).
void BM_PayloadEndingInARun(benchmark::State& state) {
  const auto kb = static_cast<std::size_t>(state.range(0)) * 1000;
  search(state, runOfZeros(kb, kb * 100));
}

void BM_PayloadInProse(benchmark::State& state) {
  const auto kb = static_cast<std::size_t>(state.range(0)) * 1000;
  search(state, prose(kb, kb * 100));
}

// The way back from Claude Code to Codex: transfer "T" arrived in Claude Code's message "k1"; the
// message after it holds `copies` copies of T's payload (or one, with typed words filling the
// rest), typed among words or pasted as blocks.
const std::string smallPayload = "me: run it\n\ncodex: done";

ConversationReference reference(Agent agent, const std::string& session) {
  ConversationReference r;
  r.agent = agent;
  r.sessionID = session;
  r.title = session;
  r.transcriptPath = "/nonexistent/" + session + ".jsonl";
  return r;
}

RelayState arrived() {
  RelayRecords records;
  records.pairs.emplace_back("P", reference(Agent::codex, "c"), reference(Agent::claude, "k"));
  RelayTransfer t;
  t.id = "T";
  t.pairID = "P";
  t.source = Agent::codex;
  t.payload = smallPayload;
  t.status = RelayTransfer::Status::received;
  t.receivedMessageID = "k1";
  records.transfers.push_back(t);
  records.incomingStarts["P:claude"] = "k1";
  return RelayState(std::move(records));
}

Conversation wayBack(std::size_t copies, bool many, bool pastedBlocks) {
  const std::string separator = "\n\nand ";
  std::string text;
  std::vector<PastedSpan> spans;
  for (std::size_t n = 0; n < copies; ++n) {
    text += separator;
    if (many || n == copies / 2) {
      if (pastedBlocks)
        spans.push_back({static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(smallPayload.size())});
      text += smallPayload;
    } else {
      text += std::string(smallPayload.size() - 2, 'w') + ".";
      text += " ";
    }
  }
  Conversation c;
  c.id = "k";
  c.source = Agent::claude;
  c.messages = MessageList(std::vector<Message>{
      Message{"k1", "user", smallPayload, {}}, Message{"k2", "assistant", "ok", {}},
      Message{"k3", "user", "words" + text, spans.empty() ? PastedSpans{} : PastedSpans(std::move(spans))}});
  return c;
}

void takeOut(benchmark::State& state, bool many, bool pastedBlocks) {
  const RelayState records = arrived();
  const Conversation source = wayBack(static_cast<std::size_t>(state.range(0)), many, pastedBlocks);
  for (auto _ : state) benchmark::DoNotOptimize(records.preview("P", Agent::claude, source, std::nullopt));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A log of 1 MB pasted into Claude Code after `state.range(0)` transfers arrived there: each of
// them looks at it on the way back, and the forms they compare are made once for all.
void BM_LongMessagePastArrivals(benchmark::State& state) {
  RelayRecords records;
  records.pairs.emplace_back("P", reference(Agent::codex, "c"), reference(Agent::claude, "k"));
  std::vector<Message> messages;
  for (int i = 0; i < state.range(0); ++i) {
    const std::string n = std::to_string(i);
    RelayTransfer t;
    t.id = "T" + n;
    t.pairID = "P";
    t.source = Agent::codex;
    t.payload = "me: step " + n + "\n\ncodex: done " + n;
    t.status = RelayTransfer::Status::received;
    t.receivedMessageID = "r" + n;
    records.transfers.push_back(t);
    messages.push_back(Message{"r" + n, "user", t.payload, {}});
    messages.push_back(Message{"a" + n, "assistant", "ok", {}});
  }
  records.incomingStarts["P:claude"] = "r0";
  std::string log;
  for (int line = 0; log.size() < 1'000'000; ++line) {
    log += "2026-12-16 worker " + std::to_string(line) + " handled the request\n";
  }
  messages.push_back(Message{"log", "user", log, {}});
  Conversation source;
  source.id = "k";
  source.source = Agent::claude;
  source.messages = std::move(messages);
  const RelayState relay(std::move(records));
  for (auto _ : state) benchmark::DoNotOptimize(relay.preview("P", Agent::claude, source, std::nullopt));
}

void BM_TakingOutManyTypedCopies(benchmark::State& state) { takeOut(state, true, false); }
void BM_TakingOutOneTypedCopy(benchmark::State& state) { takeOut(state, false, false); }
void BM_TakingOutManyPastedCopies(benchmark::State& state) { takeOut(state, true, true); }
void BM_TakingOutOnePastedCopy(benchmark::State& state) { takeOut(state, false, true); }

}  // namespace

BENCHMARK(BM_PayloadEndingInARun)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PayloadInProse)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakingOutManyTypedCopies)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakingOutOneTypedCopy)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakingOutManyPastedCopies)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TakingOutOnePastedCopy)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongMessagePastArrivals)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return kelvo::bench::runWithRatios(
      argc, argv,
      {{"BM_PayloadEndingInARun/4", "BM_PayloadInProse/4", "4 KB ending in a run, in 400 KB / prose"},
       {"BM_PayloadEndingInARun/16", "BM_PayloadInProse/16", "16 KB ending in a run, in 1.6 MB / prose"},
       {"BM_TakingOutManyTypedCopies/8000", "BM_TakingOutOneTypedCopy/8000", "8,000 typed copies / one"},
       {"BM_TakingOutManyTypedCopies/32000", "BM_TakingOutOneTypedCopy/32000", "32,000 typed copies / one"},
       {"BM_TakingOutManyPastedCopies/8000", "BM_TakingOutOnePastedCopy/8000", "8,000 pasted copies / one"},
       {"BM_TakingOutManyPastedCopies/32000", "BM_TakingOutOnePastedCopy/32000", "32,000 pasted copies / one"},
       {"BM_LongMessagePastArrivals/100", "BM_LongMessagePastArrivals/1", "1 MB message, 100 arrivals / one"}});
}
