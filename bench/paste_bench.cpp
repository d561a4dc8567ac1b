// Reading a Claude Code message that holds pasted text: a line of many openings of the paste
// wrapper that nothing closes (a transcript written to hurt) against a line of the same size that
// holds one long paste, the plain case. Reading stays linear in the line's length, so the ratio
// stays near 1 at every size.
//
//   ./build/bench/paste_bench

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "bench/RatioReporter.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"

namespace {

std::string userLine(const std::string& content) {
  const nlohmann::json record = {{"type", "user"},
                                 {"uuid", "u1"},
                                 {"parentUuid", nullptr},
                                 {"sessionId", "S"},
                                 {"message", {{"role", "user"}, {"content", content}}}};
  return record.dump() + "\n";
}

std::string unclosedOpenings(std::size_t bytes) {
  std::string content;
  while (content.size() < bytes) content += "<pasted_content id=\"abcd\">\nx";
  return userLine(content);
}

std::string onePaste(std::size_t bytes) {
  return userLine("\n\n<pasted_content id=\"abcd\">\n" + std::string(bytes, 'x') + "\n</pasted_content id=\"abcd\">\n");
}

void read(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvo::TranscriptReader::parse(line, kelvo::Agent::claude, "fallback", "T"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_ReadUnclosedOpenings(benchmark::State& state) {
  read(state, unclosedOpenings(static_cast<std::size_t>(state.range(0)) * 1'000'000));
}

void BM_ReadOnePaste(benchmark::State& state) {
  read(state, onePaste(static_cast<std::size_t>(state.range(0)) * 1'000'000));
}

}  // namespace

BENCHMARK(BM_ReadUnclosedOpenings)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnePaste)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return kelvo::bench::runWithRatios(argc, argv,
                                     {{"BM_ReadUnclosedOpenings/1", "BM_ReadOnePaste/1", "1 MB line"},
                                      {"BM_ReadUnclosedOpenings/10", "BM_ReadOnePaste/10", "10 MB line"}});
}
