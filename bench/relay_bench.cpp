// The receipt check runs every two seconds over each pending transfer's destination transcript,
// and every save encodes the whole relay state. This measures reconcile on a long transcript whose
// receipt is the last message, against a plain byte-equality scan of the same messages, and the
// relay file's encoding and strict decoding against a plain JSON dump and parse of the same text,
// and the preview of a transfer back past many that arrived against a plain filter of their
// receipts. Each pair prints the ratio.

#include "KelvoCore/Relay/RelayState.h"

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <cstdio>
#include <map>
#include <unordered_set>

using namespace kelvo;

namespace {

ConversationReference reference(Agent agent, const std::string& session) {
  ConversationReference r;
  r.agent = agent;
  r.sessionID = session;
  r.title = "Title";
  r.transcriptPath = "/home/user/.codex/sessions/" + session + ".jsonl";
  return r;
}

constexpr int transcriptLength = 20000;

// A Claude transcript of long user and assistant messages, with the payload arriving last.
Conversation destination(const std::string& payload, bool unicode) {
  Conversation c;
  c.id = "k";
  c.source = Agent::claude;
  for (int i = 0; i < transcriptLength; ++i) {
    std::string text = "Message " + std::to_string(i) + (unicode ? " — caf\xC3\xA9 " : " - cafe ");
    while (text.size() < 600) text += "lorem ipsum dolor sit amet ";
    c.messages.push_back({"k" + std::to_string(i), i % 2 ? "assistant" : "user", text});
  }
  c.messages.push_back({"last", "user", payload});
  return c;
}

RelayState pendingState(const std::string& payload) {
  RelayRecords r;
  r.pairs.emplace_back("P", reference(Agent::codex, "c"), reference(Agent::claude, "k"));
  RelayTransfer t;
  t.id = "T";
  t.pairID = "P";
  t.source = Agent::codex;
  t.payload = payload;
  r.transfers.push_back(t);
  return RelayState(r);
}

std::string payload() {
  std::string p = "Review this\n\n";
  while (p.size() < 4000) p += "codex: a reply with some text in it\n\n";
  return p;
}

void BM_Reconcile(benchmark::State& state) {
  const bool unicode = state.range(0) != 0;
  const auto p = payload();
  const auto conversation = destination(p, unicode);
  const auto base = pendingState(p);
  for (auto _ : state) {
    auto copy = base;
    benchmark::DoNotOptimize(copy.reconcile("T", conversation));
  }
}

void BM_PlainScan(benchmark::State& state) {
  const auto p = payload();
  const auto conversation = destination(p, state.range(0) != 0);
  for (auto _ : state) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < conversation.messages.size(); ++i) {
      if (conversation.messages[i].role == "user" && conversation.messages[i].text == p) found = i;
    }
    benchmark::DoNotOptimize(found);
  }
}

// A pasted log of 10 MB awaiting its receipt, looked for in a short Claude transcript (of
// accented messages when the range is 1, and the log then holds such characters too): what each
// receipt check does on the main thread until the log arrives.
void BM_LongPendingPayload(benchmark::State& state) {
  const bool unicode = state.range(0) != 0;
  std::string log;
  for (int line = 0; log.size() < 10 * 1024 * 1024; ++line) {
    log += "2026-12-16 00:00:" + std::to_string(line % 60) + (unicode ? " caf\xC3\xA9 " : " cafe ") +
           "worker " + std::to_string(line) + " handled the request in a few milliseconds\n";
  }
  Conversation conversation = destination("", unicode);
  conversation.messages = conversation.messages.slice(conversation.messages.size() - 9);
  const auto pending = pendingState(log);
  for (auto _ : state) benchmark::DoNotOptimize(pending.hasArrived("T", conversation));
}

// The first transfer back from a Claude conversation into which 500 transfers arrived (each a
// message of its own among 20,000), with no position of that side's own: the preview looks at the
// whole conversation for what came in, and for copies of it, against dropping the receipts alone
// by their ids.
constexpr int arrivals = 500;

struct Arrived {
  RelayState state;
  Conversation conversation;
};

const Arrived& arrived() {
  static const Arrived made = [] {
    Arrived a;
    a.conversation = destination("", false);
    a.conversation.messages = a.conversation.messages.slice(0, transcriptLength);
    std::vector<Message> messages = a.conversation.messages.toVector();
    RelayRecords r;
    r.pairs.emplace_back("P", reference(Agent::codex, "c"), reference(Agent::claude, "k"));
    for (int i = 0; i < arrivals; ++i) {
      RelayTransfer t;
      t.id = "T" + std::to_string(i);
      t.pairID = "P";
      t.source = Agent::codex;
      t.payload = payload() + "codex: part " + std::to_string(i);
      t.status = RelayTransfer::Status::received;
      Message& receipt = messages[static_cast<std::size_t>(i) * (transcriptLength / arrivals)];
      receipt.text = t.payload;
      t.receivedMessageID = receipt.id.str();
      if (i > 0)
        t.destinationBefore = messages[static_cast<std::size_t>(i) * (transcriptLength / arrivals) - 1].id.str();
      r.transfers.push_back(t);
    }
    r.incomingStarts["P:claude"] = messages.front().id.str();
    a.conversation.messages = std::move(messages);
    a.state = RelayState(r);
    return a;
  }();
  return made;
}

void BM_PreviewPastReceipts(benchmark::State& state) {
  const Arrived& a = arrived();
  for (auto _ : state) benchmark::DoNotOptimize(a.state.preview("P", Agent::claude, a.conversation, std::nullopt));
}

void BM_PlainReceiptFilter(benchmark::State& state) {
  const Arrived& a = arrived();
  for (auto _ : state) {
    std::unordered_set<std::string> receipts;
    for (const RelayTransfer& t : a.state.transfers()) receipts.insert(*t.receivedMessageID);
    std::vector<Message> kept;
    for (const Message& m : a.conversation.messages) {
      if (!receipts.contains(m.id.str())) kept.push_back(m);
    }
    benchmark::DoNotOptimize(kept.data());
  }
}

RelayState largeState() {
  RelayRecords r;
  for (int i = 0; i < 200; ++i) {
    const auto id = std::to_string(i);
    r.pairs.emplace_back("P" + id, reference(Agent::codex, "c" + id), reference(Agent::claude, "k" + id));
    for (int j = 0; j < 5; ++j) {
      RelayTransfer t;
      t.id = "T" + id + "-" + std::to_string(j);
      t.pairID = "P" + id;
      t.payload = payload();
      t.sourceThrough = "m" + std::to_string(j);
      t.status = RelayTransfer::Status::received;
      t.receivedMessageID = "r";
      r.transfers.push_back(t);
    }
    r.checkpoints["P" + id + ":codex"] = "m4";
    r.drafts["P" + id + ":claude"] = RelayDraft{"draft", std::nullopt, std::nullopt};
  }
  return RelayState(r);
}

void BM_EncodeRelayState(benchmark::State& state) {
  const auto relay = largeState();
  for (auto _ : state) benchmark::DoNotOptimize(encodeRelayState(relay));
}

void BM_DecodeRelayState(benchmark::State& state) {
  const auto text = encodeRelayState(largeState());
  for (auto _ : state) benchmark::DoNotOptimize(decodeRelayState(text));
}

void BM_PlainJsonParseAndDump(benchmark::State& state) {
  const auto text = encodeRelayState(largeState());
  for (auto _ : state) benchmark::DoNotOptimize(json::Json::parse(text).dump());
}

}  // namespace

BENCHMARK(BM_Reconcile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongPendingPayload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewPastReceipts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReceiptFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeRelayState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRelayState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJsonParseAndDump)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return kelvo::bench::runWithRatios(argc, argv,
                                     {{"BM_Reconcile/0", "BM_PlainScan/0", ""},
                                      {"BM_Reconcile/1", "BM_PlainScan/1", ""},
                                      {"BM_PreviewPastReceipts", "BM_PlainReceiptFilter", ""},
                                      {"BM_EncodeRelayState", "BM_PlainJsonParseAndDump", ""},
                                      {"BM_DecodeRelayState", "BM_PlainJsonParseAndDump", ""}});
}
