// The "/kelvo" grammar, the diagnostic input classification and the Codex editor recogniser run
// inside the 160 ms budget of a Return press. This measures them at their limits (a 100,000-byte
// editor text; a tree that takes all 160 element reads) and compares each with a plain
// alternative over the same input (a byte-prefix test; reading every element once), printing the
// ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>

#include "KelvoCore/Commands/CodexComposerStructure.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Commands/ReturnDiagnosticHistory.h"

using namespace kelvo;

namespace {

// A command of exactly maximumEditorBytes, made almost wholly of three-byte UTF-8 characters. The
// loop stops before a character would cross the limit, so the resize only ever pads and cannot cut
// one in half. With a limit of 12, the 7-byte prefix and one character make 10, and two 'a's fill
// the rest; with 100,000, 33,331 characters fit exactly and nothing is padded.
std::string largestCommand() {
  std::string text = "/kelvo ";
  while (text.size() + 3 <= KelvoCommand::maximumEditorBytes) text += "\u3042";
  text.resize(KelvoCommand::maximumEditorBytes, 'a');
  return text;
}

struct Tree {
  std::unordered_map<std::int64_t, CodexComposerNode> nodes;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
  std::int64_t next = 1;
  std::int64_t add(std::optional<std::int64_t> parent, std::string role, std::vector<std::string> labels = {}) {
    const auto h = next++;
    nodes[h] = CodexComposerNode{std::move(role), std::nullopt, parent, {}, std::move(labels)};
    // Registers the element with no children yet, so that childrenReader can use `at` on leaves
    // too.
    children[h];
    if (parent) children[*parent].push_back(h);
    return h;
  }
  // Captures the tree by pointer: the tree has to stay alive and in place while the reader is in
  // use.
  CodexComposerStructure::ReadNode reader() const {
    return [this](std::int64_t h) -> std::optional<CodexComposerNode> { return nodes.at(h); };
  }
  CodexComposerStructure::ReadChildren childrenReader() const {
    return [this](std::int64_t h) -> std::optional<std::vector<std::int64_t>> { return children.at(h); };
  }
};

// window → web area → group { editor, Send, add files, 7 groups of up to 22 leaves }: 160 reads.
struct ComposerTree {
  Tree t;
  std::int64_t window, group, editor;
  ComposerTree() {
    window = t.add(std::nullopt, "AXWindow");
    group = t.add(t.add(window, "AXWebArea"), "AXGroup");
    editor = t.add(group, "AXTextArea");
    t.add(group, "AXButton", {"Send"});
    t.add(group, "AXButton", {"Add files and more"});
    // The leaves and their groups share this budget. A full group uses 23 (itself and 22 leaves),
    // so six groups take 138 and the seventh gets the last 17: itself and 16 leaves.
    int remaining = 155;
    while (remaining > 0) {
      const auto sub = t.add(group, "AXGroup");
      --remaining;
      for (int i = 0; i < 22 && remaining > 0; ++i, --remaining) t.add(sub, "AXStaticText");
    }
  }
  // `group` is passed as the editor's parent, which holds because the constructor adds the editor
  // directly under it.
  ComposerRecognition inspect() const {
    return CodexComposerStructure::inspect(editor, group, t.reader(), t.childrenReader());
  }
  // The plain alternative: read every element once, breadth-first from the window.
  std::size_t plainWalk() const {
    const auto readNode = t.reader();
    const auto readChildren = t.childrenReader();
    std::deque<std::int64_t> queue{window};
    std::size_t count = 0;
    while (!queue.empty()) {
      const auto h = queue.front();
      queue.pop_front();
      // The sum gives the walk a result that depends on every node read, for the caller to hand to
      // DoNotOptimize.
      count += readNode(h)->role.size();
      const auto kids = readChildren(h);
      queue.insert(queue.end(), kids->begin(), kids->end());
    }
    return count;
  }
};

// Mean wall time of one call in seconds. The result of `f` is dropped here, so the callable itself
// has to keep its work alive with DoNotOptimize. `iterations` must be above zero, as it is the
// divisor.
template <typename F>
double secondsPerCall(F&& f, int iterations) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;
}

void BM_ParseLargestCommand(benchmark::State& state) {
  const auto text = largestCommand();
  for (auto _ : state) benchmark::DoNotOptimize(KelvoCommand::parse(text));
  // Total bytes over all iterations, from which the library reports a throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargestCommand);

void BM_ClassifyLargestCommand(benchmark::State& state) {
  const auto text = largestCommand();
  for (auto _ : state) benchmark::DoNotOptimize(classifyReturnInput(text));
}
BENCHMARK(BM_ClassifyLargestCommand);

void BM_PlainPrefixTest(benchmark::State& state) {
  const auto text = largestCommand();
  // Copies everything after the 7-byte "/kelvo " prefix, the baseline that the parser is set
  // against; no bytes are compared.
  for (auto _ : state) benchmark::DoNotOptimize(std::string(text.substr(7)));
}
BENCHMARK(BM_PlainPrefixTest);

void BM_InspectCodexComposer(benchmark::State& state) {
  const ComposerTree tree;
  for (auto _ : state) benchmark::DoNotOptimize(tree.inspect());
}
BENCHMARK(BM_InspectCodexComposer);

void BM_PlainWalk(benchmark::State& state) {
  const ComposerTree tree;
  for (auto _ : state) benchmark::DoNotOptimize(tree.plainWalk());
}
BENCHMARK(BM_PlainWalk);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The comparisons below use their own timer and fixed call counts, so they run whatever
  // benchmarks the command line selected.
  const auto text = largestCommand();
  // 200 calls are used for the long text and 2000 for the tree; each ratio compares two means
  // taken over the same count.
  const double parse = secondsPerCall([&] { benchmark::DoNotOptimize(KelvoCommand::parse(text)); }, 200);
  const double copy = secondsPerCall([&] { benchmark::DoNotOptimize(std::string(text.substr(7))); }, 200);
  const ComposerTree tree;
  // A tree that is not recognised may have been given up early, which would make its timing
  // misleading. The message only warns: the figures are still printed and the exit status stays 0.
  if (tree.inspect() != ComposerRecognition::verified) std::printf("unexpected recognition\n");
  const double inspect = secondsPerCall([&] { benchmark::DoNotOptimize(tree.inspect()); }, 2000);
  const double walk = secondsPerCall([&] { benchmark::DoNotOptimize(tree.plainWalk()); }, 2000);
  // Seconds times 1e6 gives microseconds: 0.00025 s prints as 250.0 us.
  std::printf("command parse of 100,000 bytes: %.1f us (%.1fx a plain copy of the instructions)\n", parse * 1e6,
              parse / copy);
  std::printf("Codex editor inspection at 160 reads: %.1f us (%.1fx a plain walk)\n", inspect * 1e6, inspect / walk);
  return 0;
}
