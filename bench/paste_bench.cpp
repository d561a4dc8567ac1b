// Reading a Claude Code message that holds pasted text: a line of many openings of the paste
// wrapper that nothing closes (a transcript written to hurt) against a line of the same size that
// holds one long paste, the plain case. Reading stays linear in the line's length, so the ratio
// stays near 1 at every size.
// Also the receipt of a pasted transfer of terminal output (an escape sequence every few words,
// strings that never end, escapes in a row) against one of prose of the same size: the editor's
// rewrite of the payload stays linear in its length.
//
//   ./build/bench/paste_bench

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "bench/RatioReporter.h"
#include "KelvoCore/Relay/ReceiptMatcher.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"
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

// A transfer of terminal output: colours, hyperlinks, titles that never end, escapes in a row.
std::string terminalOutput(std::size_t bytes) {
  std::string text = "me: the log\n\ncodex: ";
  for (int line = 0; text.size() < bytes; ++line) {
    text += "\033[1;31merror\033[0m: see \033]8;;file:///src/a.c\007a.c\033]8;;\033\\ \033(B\033\033[?25h caf\u00e9 ";
    text += line % 4 == 0 ? "\033]0;a title that never ends\n" : "\n";
  }
  return text;
}

// Prose of the same size, beyond ASCII, so the editor's rewrite reads all of it too.
std::string prose(std::size_t bytes) {
  std::string text = "me: the log\n\ncodex: ";
  while (text.size() < bytes) text += "error: see a.c, a line of caf\u00e9 prose with words \u2014 and more\n";
  return text;
}

void receipt(benchmark::State& state, const std::string& payload) {
  const std::string recorded = kelvo::ClaudeCodePaste::editorForm(payload);
  for (auto _ : state) {
    const kelvo::ReceiptMatcher matcher(payload, kelvo::Agent::claude);
    benchmark::DoNotOptimize(matcher.matches(recorded));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_ReceiptOfTerminalOutput(benchmark::State& state) {
  receipt(state, terminalOutput(static_cast<std::size_t>(state.range(0)) * 1'000'000));
}

void BM_ReceiptOfProse(benchmark::State& state) {
  receipt(state, prose(static_cast<std::size_t>(state.range(0)) * 1'000'000));
}

}  // namespace

BENCHMARK(BM_ReceiptOfTerminalOutput)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiptOfProse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUnclosedOpenings)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOnePaste)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return kelvo::bench::runWithRatios(
      argc, argv,
      {{"BM_ReadUnclosedOpenings/1", "BM_ReadOnePaste/1", "1 MB line"},
       {"BM_ReadUnclosedOpenings/10", "BM_ReadOnePaste/10", "10 MB line"},
       {"BM_ReceiptOfTerminalOutput/1", "BM_ReceiptOfProse/1", "1 MB terminal output"},
       {"BM_ReceiptOfTerminalOutput/10", "BM_ReceiptOfProse/10", "10 MB terminal output"}});
}
