// The window recomputes its snapshot and the sidebar's link labels on every change of the model.
// This measures both on a model with 200 pairs and a catalog of 5,000 conversations (real files,
// so titles resolve real paths), against a plain copy of the same records and catalog. Each pair
// prints the ratio; the goal is well under one frame (16 ms).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Kelvo/Workspace/KelvoModel.h"
#include "Kelvo/Workspace/KelvoWorkspacePresentation.h"
#include "Kelvo/Workspace/RelayFileWriter.h"
#include "Platform/ManualExecutor.h"
#include "bench/RatioReporter.h"

using namespace kelvo;
namespace fs = std::filesystem;

namespace {

constexpr int pairCount = 200;
constexpr int catalogCount = 5000;

struct World {
  ManualExecutor executor;
  fs::path folder;
  std::unique_ptr<KelvoModel> model;
  std::vector<ConversationReference> catalog;

  World() {
    char pattern[] = "/tmp/kelvo-snapshot-bench-XXXXXX";
    folder = mkdtemp(pattern);
    fs::create_directories(folder / ".codex/sessions");
    fs::create_directories(folder / ".claude/projects/-home-user-project");
    for (int i = 0; i < catalogCount; ++i) {
      ConversationReference r;
      r.agent = i % 2 ? Agent::claude : Agent::codex;
      char id[40];
      std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
      r.sessionID = id;
      r.title = "Conversation " + std::to_string(i);
      r.workingDirectory = "/home/user/project";
      // A transcript of one message, as the agent writes it, so the catalog's scan lists it.
      if (r.agent == Agent::codex) {
        r.transcriptPath = (folder / ".codex/sessions" / (r.sessionID + ".jsonl")).string();
        std::ofstream(r.transcriptPath)
            << R"({"type":"session_meta","payload":{"id":")" << id << R"(","cwd":"/home/user/project","title":")"
            << r.title << "\"}}\n"
            << R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Hello"}]}})"
            << "\n";
      } else {
        r.transcriptPath = (folder / ".claude/projects/-home-user-project" / (r.sessionID + ".jsonl")).string();
        std::ofstream(r.transcriptPath) << R"({"type":"user","uuid":"u1","parentUuid":null,"sessionId":")" << id
                                        << R"(","cwd":"/home/user/project","customTitle":")" << r.title
                                        << R"(","message":{"role":"user","content":"Hello"}})"
                                        << "\n";
      }
      catalog.push_back(r);
    }
    EnvironmentVariables env;
    env["HOME"] = folder.string();
    env["XDG_DATA_HOME"] = (folder / "data").string();
    RelayRecords records;
    for (int i = 0; i < pairCount; ++i) {
      records.pairs.emplace_back("PAIR-" + std::to_string(i), catalog[2 * i], catalog[2 * i + 1]);
    }
    // The records as an earlier run left them, read at start.
    RelayFileWriter((folder / "data/Kelvo/relay-state.json").string(), nullptr).writeNow(RelayState(records));
    model = std::make_unique<KelvoModel>(std::nullopt, env);
    model->restoreRelay();
    model->discoverConversations();
    executor.runUntilIdle();
    model->chooseWorkspaceRoute(records.pairs[100].id + ":codex");
    executor.runUntilIdle();
  }
  ~World() {
    model.reset();
    fs::remove_all(folder);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_Snapshot(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto snapshot = w.model->workspaceSnapshot();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_Snapshot);

void BM_SidebarLabels(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    const auto& pairs = w.model->relayState().pairs();
    std::vector<std::size_t> active;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].isActive()) active.push_back(i);
    }
    std::vector<std::string> labels;
    for (const std::size_t i : w.model->representativePairIndices(active))
      labels.push_back(w.model->pairLabel(pairs[i]));
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(BM_SidebarLabels);

void BM_PlainCopy(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    RelayState records = w.model->relayState();
    std::vector<ConversationReference> catalog = w.model->catalog();
    benchmark::DoNotOptimize(records);
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_PlainCopy);

}  // namespace

int main(int argc, char** argv) {
  return kelvo::bench::runWithRatios(argc, argv,
                                     {{"BM_Snapshot", "BM_PlainCopy", "snapshot / plain copy"},
                                      {"BM_SidebarLabels", "BM_PlainCopy", "sidebar labels / plain copy"}});
}
