// The Claude editor recognisers and the page-route parser run inside the 160 ms budget of a
// Return press. This measures them on the largest trees their limits allow and compares each with
// a plain walk over the same elements (the reads alone), printing the ratio.

#include "KelvoCore/Commands/ClaudeCodeComposerIdentity.h"
#include "KelvoCore/Commands/ClaudeComposerIdentity.h"
#include "KelvoCore/Commands/ClaudeRoutes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <unordered_map>

using namespace kelvo;

namespace {

// An in-memory element tree addressed by integer handles: `nodes` holds what a read returns,
// `children` the order below each element. Handles count up from 1 and are not reused, so a handle
// keeps naming the same element.
struct Tree {
  std::unordered_map<std::int64_t, ComposerNode> nodes;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
  std::int64_t next = 1;
  std::int64_t add(std::optional<std::int64_t> parent, std::string role, std::vector<std::string> labels = {}) {
    const auto h = next++;
    nodes[h] = ComposerNode{std::move(role), std::nullopt, parent, std::move(labels), {}, {}};
    // Gives a new element an empty child list; without it the `at` in childrenReader would throw
    // for a leaf.
    children[h];
    if (parent) children[*parent].push_back(h);
    return h;
  }
  // The reader keeps a pointer to this tree, so it must not outlive it. Each read copies the node
  // out, a cost that the recogniser and the plain walk both pay.
  ComposerNodeReader reader() const {
    return [this](std::int64_t h) -> std::optional<ComposerNode> { return nodes.at(h); };
  }
  ComposerChildrenReader childrenReader() const {
    return [this](std::int64_t h) -> std::optional<std::vector<std::int64_t>> { return children.at(h); };
  }
  // The plain alternative: read every element once, breadth-first from `root`.
  std::size_t plainWalk(std::int64_t root) const {
    const auto readNode = reader();
    const auto readChildren = childrenReader();
    std::deque<std::int64_t> queue{root};
    // Summing the role lengths makes the result depend on each node read. No visited set is
    // needed, because `add` gives an element at most one parent.
    std::size_t count = 0;
    while (!queue.empty()) {
      const auto h = queue.front();
      queue.pop_front();
      count += readNode(h)->role.size();
      const auto kids = readChildren(h);
      queue.insert(queue.end(), kids->begin(), kids->end());
    }
    return count;
  }
};

// 58 plain ancestors, then four groups holding 40 elements in all around the editor.
struct ChatTree {
  Tree t;
  std::int64_t window, editor;
  ChatTree() {
    window = t.add(std::nullopt, "AXWindow");
    std::int64_t p = t.add(window, "AXWebArea");
    t.nodes[p].webRoute = ClaudeChatRoute::conversation;
    // Each pass hangs the next element under the last one, so `p` sinks a level at a time. The
    // editor added below ends up with 64 ancestors: 4 groups, 58 scroll areas, the web area and
    // the window.
    for (int i = 0; i < 58; ++i) p = t.add(p, "AXScrollArea");
    for (int i = 0; i < 4; ++i) p = t.add(p, "AXGroup");
    // Three side groups of 12 elements (the group and its 11 texts), then the button and the
    // editor beside them: 38 elements below the innermost group, 102 in the whole tree.
    for (int g = 0; g < 3; ++g) {
      const auto inner = t.add(p, "AXGroup");
      for (int i = 0; i < 11; ++i) t.add(inner, "AXStaticText");
    }
    t.add(p, "AXButton", {"Send message"});
    editor = t.add(p, "AXTextArea");
  }
};

// Five groups whose subtree holds 100 elements.
struct CodeTree {
  Tree t;
  std::int64_t window, root, editor;
  CodeTree() {
    window = t.add(std::nullopt, "AXWindow");
    std::int64_t p = t.add(window, "AXWebArea");
    t.nodes[p].codeRoute = ClaudeCodeRoute::conversation("local_0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    // `root` stays at the outermost group while `p` goes on down to the editor's parent.
    root = p = t.add(p, "AXGroup");
    t.add(p, "AXButton", {"Send"});
    for (int i = 0; i < 4; ++i) p = t.add(p, "AXGroup");
    editor = t.add(p, "AXTextArea");
    // These hang directly from `root`, after the button and the nested chain. They bring its
    // subtree to 100: root, button, 4 groups, editor and 93 texts.
    for (int i = 0; i < 93; ++i) t.add(root, "AXStaticText");
  }
};

// Makes new readers on every call, so building them counts towards the measured time.
ClaudeComposerDiagnosis inspect(const ChatTree& tree) {
  return ClaudeComposerIdentity::inspect(tree.editor, tree.t.nodes.at(tree.editor).parent, tree.t.reader(),
                                         tree.t.childrenReader(), nullptr, nullptr);
}

ClaudeCodeComposerIdentity::Inspection inspect(const CodeTree& tree) {
  return ClaudeCodeComposerIdentity::inspect(tree.editor, tree.t.nodes.at(tree.editor).parent, tree.t.reader(),
                                             tree.t.childrenReader(), nullptr);
}

void BM_ChatRecogniser(benchmark::State& state) {
  // Built before the loop, so only the inspection is timed.
  const ChatTree tree;
  for (auto _ : state) benchmark::DoNotOptimize(inspect(tree));
}
BENCHMARK(BM_ChatRecogniser);

void BM_ChatPlainWalk(benchmark::State& state) {
  const ChatTree tree;
  for (auto _ : state) benchmark::DoNotOptimize(tree.t.plainWalk(tree.window));
}
BENCHMARK(BM_ChatPlainWalk);

void BM_CodeRecogniser(benchmark::State& state) {
  const CodeTree tree;
  for (auto _ : state) benchmark::DoNotOptimize(inspect(tree));
}
BENCHMARK(BM_CodeRecogniser);

void BM_CodePlainWalk(benchmark::State& state) {
  const CodeTree tree;
  for (auto _ : state) benchmark::DoNotOptimize(tree.t.plainWalk(tree.window));
}
BENCHMARK(BM_CodePlainWalk);

void BM_CodeRoute(benchmark::State& state) {
  const std::string address = "https://claude.ai/epitaxy/local_0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D?tab=1#top";
  for (auto _ : state) benchmark::DoNotOptimize(claudeCodeRoute(address));
}
BENCHMARK(BM_CodeRoute);

// Mean wall time of one call over 2000 calls in a row. The clock is read only before and after the
// loop, which spreads its own cost thinly; DoNotOptimize keeps each result from being discarded.
template <typename F>
double nanosecondsPerCall(F&& f) {
  constexpr int rounds = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(f());
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const ChatTree chat;
  const CodeTree code;
  // Timed again by hand, because the ratios below need both figures in one place.
  const double chatRules = nanosecondsPerCall([&] { return inspect(chat); });
  const double chatPlain = nanosecondsPerCall([&] { return chat.t.plainWalk(chat.window); });
  const double codeRules = nanosecondsPerCall([&] { return inspect(code).diagnosis; });
  const double codePlain = nanosecondsPerCall([&] { return code.t.plainWalk(code.window); });
  // Shows what the recognisers decided, so a reader can tell whether the timings belong to an
  // accepted tree; nothing here stops on a rejection. The temporary strings live until printf
  // returns, which keeps their c_str() pointers valid.
  std::printf("results: %s / %s\n", std::string(rawValue(inspect(chat))).c_str(),
              std::string(rawValue(inspect(code).diagnosis)).c_str());
  // Both times are in nanoseconds: 1500 against 500 would print a ratio of 3.00 and 1.5 us.
  std::printf("chat recogniser / plain walk of the same %zu elements: %.2f (%.1f us per inspection)\n",
              chat.t.nodes.size(), chatRules / chatPlain, chatRules / 1000);
  std::printf("Claude Code recogniser / plain walk of the same %zu elements: %.2f (%.1f us per inspection)\n",
              code.t.nodes.size(), codeRules / codePlain, codeRules / 1000);
  benchmark::Shutdown();
  return 0;
}
