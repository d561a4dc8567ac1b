// Claude Code transcripts whose prompts hang on one parent (sent, withdrawn before any reply and
// sent again, or rewound away, many times over) read as fast as the same prompts spread over a
// thousand records or along one branch: what the tool shows, what it took back and when each
// branch was left, and where a session that ended resumes, are each found in one pass. Prints the
// ratios.
//
//   ./build/bench/branches_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

namespace {

constexpr int prompts = 300'000;

// A record as the tool writes it, with the time it was written (one second apart).
std::string record(const std::string& type, const std::string& uuid, const std::string& parent,
                   const std::string& content, int second, bool timed = true) {
  std::string line = R"({"type":")" + type + R"(","uuid":")" + uuid + R"(","parentUuid":)";
  line += parent.empty() ? "null" : "\"" + parent + "\"";
  char time[80] = "";
  std::snprintf(time, sizeof time, "2026-12-%02dT%02d:%02d:%02d.000Z", 1 + second / 86400, second / 3600 % 24,
                second / 60 % 60, second % 60);
  if (timed) line += R"(,"timestamp":")" + std::string(time) + "\"";
  line += R"(,"sessionId":"5f0c6a7e-1b2c-4d3e-8f4a-5b6c7d8e9f0a","message":{"role":")" + type + "\"";
  if (type == "assistant") line += R"(,"stop_reason":"end_turn")";
  return line + R"(,"content":")" + content + "\"}}\n";
}

enum class Shape { onOneParent, onAThousand, alongOneBranch };

// `prompts` user records after a first exchange and 999 more replies: each answers the first reply
// (a prompt rewound to again and again), one of the thousand replies in turn, or the one before.
// With `leafNamed`, a session that ended named an early prompt as its leaf, after all was written:
// the tool resumes there, below where another session went on.
std::string transcript(Shape shape, bool leafNamed, bool timed) {
  int second = 2;
  std::string text = record("user", "u0", "", "first", 0) + record("assistant", "a0", "u0", "answer", 1);
  std::vector<std::string> replies{"a0"};
  for (int i = 1; i < 1000; ++i) {
    const std::string uuid = "r" + std::to_string(i);
    text += record("assistant", uuid, replies.back(), "more", second++, timed);
    replies.push_back(uuid);
  }
  std::string parent = "a0";
  for (int i = 0; i < prompts; ++i) {
    const std::string uuid = "p" + std::to_string(i);
    if (shape == Shape::onAThousand) parent = replies[static_cast<std::size_t>(i) % replies.size()];
    text += record("user", uuid, parent, "the same prompt again", second++, timed);
    if (shape == Shape::alongOneBranch) parent = uuid;
  }
  text += record("assistant", "last", parent, "at last", second++, timed);
  if (leafNamed) {
    text += R"({"type":"last-prompt","lastPrompt":"the same prompt again","leafUuid":"p7",)"
            R"("sessionId":"5f0c6a7e-1b2c-4d3e-8f4a-5b6c7d8e9f0a"})"
            "\n";
  }
  return text;
}

void read(benchmark::State& state, Shape shape, bool leafNamed, bool timed = true) {
  const std::string text = transcript(shape, leafNamed, timed);
  for (auto _ : state) {
    const kelvo::Conversation conversation =
        kelvo::TranscriptReader::parse(text, kelvo::Agent::claude, "fallback", "Title");
    benchmark::DoNotOptimize(conversation.messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PromptsOnOneParent(benchmark::State& state) { read(state, Shape::onOneParent, false); }
void BM_PromptsOnAThousand(benchmark::State& state) { read(state, Shape::onAThousand, false); }
void BM_PromptsAlongOneBranch(benchmark::State& state) { read(state, Shape::alongOneBranch, false); }
// Records without a time (as older versions of the tool wrote some of them).
void BM_UntimedOnOneParent(benchmark::State& state) { read(state, Shape::onOneParent, false, false); }
void BM_UntimedOnAThousand(benchmark::State& state) { read(state, Shape::onAThousand, false, false); }
void BM_ResumedOnOneParent(benchmark::State& state) { read(state, Shape::onOneParent, true); }
void BM_ResumedOnAThousand(benchmark::State& state) { read(state, Shape::onAThousand, true); }

BENCHMARK(BM_PromptsOnOneParent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptsOnAThousand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptsAlongOneBranch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UntimedOnOneParent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UntimedOnAThousand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumedOnOneParent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResumedOnAThousand)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo::bench::RatioReporter reporter(
      {{"BM_PromptsOnOneParent", "BM_PromptsOnAThousand", "300,000 prompts on one parent / on a thousand"},
       {"BM_PromptsOnOneParent", "BM_PromptsAlongOneBranch", "300,000 prompts on one parent / along one branch"},
       {"BM_UntimedOnOneParent", "BM_UntimedOnAThousand", "without times: one parent / a thousand"},
       {"BM_ResumedOnOneParent", "BM_ResumedOnAThousand", "resumed below a leaf named: one parent / a thousand"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
