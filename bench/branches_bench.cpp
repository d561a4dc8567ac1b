// Claude Code transcripts whose prompts hang on one parent (sent, withdrawn before any reply and
// sent again, or rewound away, many times over) read as fast as the same prompts spread along one
// branch: what the tool shows, and what it took back, is found in one pass. Prints the ratio.
//
//   ./build/bench/branches_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <string>

#include "bench/RatioReporter.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

namespace {

constexpr int prompts = 300'000;

std::string record(const std::string& type, const std::string& uuid, const std::string& parent,
                   const std::string& content) {
  std::string line = R"({"type":")" + type + R"(","uuid":")" + uuid + R"(","parentUuid":)";
  line += parent.empty() ? "null" : "\"" + parent + "\"";
  line += R"(,"sessionId":"5f0c6a7e-1b2c-4d3e-8f4a-5b6c7d8e9f0a","message":{"role":")" + type + "\"";
  if (type == "assistant") line += R"(,"stop_reason":"end_turn")";
  return line + R"(,"content":")" + content + "\"}}\n";
}

// `prompts` user records, each on the first reply (`onOneParent`) or each on the one before.
std::string transcript(bool onOneParent) {
  std::string text = record("user", "u0", "", "first") + record("assistant", "a0", "u0", "answer");
  std::string parent = "a0";
  for (int i = 0; i < prompts; ++i) {
    const std::string uuid = "p" + std::to_string(i);
    text += record("user", uuid, parent, "the same prompt again");
    if (!onOneParent) parent = uuid;
  }
  return text + record("assistant", "a1", parent, "at last");
}

void read(benchmark::State& state, bool onOneParent) {
  const std::string text = transcript(onOneParent);
  for (auto _ : state) {
    const kelvo::Conversation conversation =
        kelvo::TranscriptReader::parse(text, kelvo::Agent::claude, "fallback", "Title");
    benchmark::DoNotOptimize(conversation.messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PromptsOnOneParent(benchmark::State& state) { read(state, true); }
void BM_PromptsSpreadOut(benchmark::State& state) { read(state, false); }

BENCHMARK(BM_PromptsOnOneParent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptsSpreadOut)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo::bench::RatioReporter reporter(
      {{"BM_PromptsOnOneParent", "BM_PromptsSpreadOut", "300,000 prompts on one parent / spread out"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
