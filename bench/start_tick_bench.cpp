// The receipt ticks while a start waits for its paste into a new Claude Code conversation, on a
// home of 2,000 transcripts of each agent (Claude Code ones in 40 projects, Codex threads in day
// folders) and one pair, while the agent works in another conversation: one Claude Code
// transcript that is not the pair's grows before every tick.
//
// - BM_TickAfterAnUnrelatedChange/1: that tick with the start waiting: the tree it may appear in
//   changed, so the tick checks; it looks only at what changed (no folder listed, one transcript
//   read for its metadata). Against: /0, the same tick with no start waiting.
// - BM_QuietTick/1: a tick that finds nothing changed, with the start waiting. Against: /0.
// - BM_ListingAfterOneChange: what such a tick's look at the trees costs alone (the listing kept
//   between looks, told of one change by the folder watch). Against: BM_CatalogWalk, the walk of
//   both trees that reads every transcript's metadata, as every such tick did before; and
//   BM_ListingLookAtEverything, the look at every folder and file that reads nothing unchanged
//   (at the first look after a start, and at least once a minute).
// Counters: folders opened and files read per iteration.
//
//   ./build/bench/start_tick_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Support/FileAccess.h"
#include "KelvoCore/Support/FolderWatch.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "Platform/ManualExecutor.h"
#include "bench/RandomUUID.h"
#include "bench/RatioReporter.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kelvo;

constexpr int perAgent = 2000;

std::string codexLine(const char* type, json payload) {
  return json{{"timestamp", "2026-05-01T10:00:00.000Z"}, {"type", type}, {"payload", std::move(payload)}}.dump() + "\n";
}

std::string codexMessage(const std::string& role, const std::string& text) {
  const char* kind = role == "user" ? "input_text" : "output_text";
  return codexLine("response_item",
                   {{"type", "message"}, {"role", role}, {"content", json::array({{{"type", kind}, {"text", text}}})}});
}

std::string claudeRecord(const std::string& session, const std::string& uuid, const std::string& parent,
                         const std::string& role, const std::string& text) {
  json record = {{"type", role}, {"uuid", uuid}, {"sessionId", session}, {"cwd", "/work"}};
  record["parentUuid"] = parent.empty() ? json(nullptr) : json(parent);
  record["message"] = {{"role", role}, {"content", text}};
  return record.dump() + "\n";
}

// The home: 2,000 transcripts of each agent, and the records of one pair, with a start waiting
// for its paste into Claude Code or none.
struct Home {
  fs::path folder;
  EnvironmentVariables environment;
  std::vector<ConversationRoot> roots;
  std::vector<std::string> others;  // Claude Code transcripts that are not the pair's
  int appended = 0;

  explicit Home(bool start) {
    char pattern[] = "/tmp/kelvo-start-tick-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    const fs::path home = folder / "home";
    std::mt19937_64 random(7);
    std::vector<std::string> codexFiles, claudeFiles, claudeKeys;
    for (int i = 0; i < perAgent; ++i) {
      const std::string id = bench::uuid(random);
      char day[32];
      std::snprintf(day, sizeof day, "2026/%02d/%02d", 1 + (i / 14) % 12, 1 + (i / 14) % 28);
      const fs::path file = home / ".codex/sessions" / day / ("rollout-2026-01-01T10-00-00-" + id + ".jsonl");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << codexLine("session_meta", {{"id", id}, {"cwd", "/work"}})
                                            << codexMessage("user", "Look at step " + std::to_string(i))
                                            << codexMessage("assistant", std::string(600, 'x'));
      codexFiles.push_back(file.string());

      const std::string session = bench::uuid(random);
      const fs::path claude = home / ".claude/projects" / ("-work-p" + std::to_string(i % 40)) / (session + ".jsonl");
      fs::create_directories(claude.parent_path());
      std::ofstream(claude, std::ios::binary)
          << claudeRecord(session, "u1", "", "user", "Plan step " + std::to_string(i))
          << claudeRecord(session, "a1", "u1", "assistant", std::string(600, 'y'));
      claudeFiles.push_back(claude.string());
      claudeKeys.push_back("claude:" + session);
    }
    RelayState records;
    records.pair(ConversationCatalog::reference(codexFiles[0], Agent::codex),
                 ConversationCatalog::reference(claudeFiles[0], Agent::claude));
    RelayRecords withStart = records.records();
    if (start) {
      RelayInitialTransfer initial;
      initial.id = "START";
      initial.sourceReference = ConversationCatalog::reference(codexFiles[1], Agent::codex);
      initial.destinationAgent = Agent::claude;
      initial.instruction = "Carry on";
      initial.payload = "Carry on\n\nme: Look at step 1\n\ncodex: " + std::string(600, 'x');
      initial.existingDestinationIDs = claudeKeys;
      initial.createdAt = kelvo::json::Date(std::chrono::seconds(800'000'000));
      withStart.initialTransfers.push_back(std::move(initial));
    }
    for (std::size_t i = 1; i < 8; ++i) others.push_back(claudeFiles[i * 37]);
    // Folders last changed an hour ago, as on a desktop where the trees were made earlier.
    const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_directory()) ::utimensat(AT_FDCWD, entry.path().c_str(), hourAgo, 0);
    }
    fs::create_directories(folder / "data/Kelvo");
    std::ofstream(folder / "data/Kelvo/relay-state.json", std::ios::binary)
        << encodeRelayState(RelayState(std::move(withStart)));
    environment = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", (folder / "data").string()},
                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"PATH", "/usr/bin:/bin"}};
    roots = ConversationCatalog::defaultRoots(home.string(), environment);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // Another conversation goes on: one of its records appended.
  void growAnother() {
    const std::string& file = others[static_cast<std::size_t>(appended) % others.size()];
    std::string& parent = lastOf[file];
    if (parent.empty()) parent = "a1";
    const std::string uuid = "g" + std::to_string(++appended);
    std::ofstream(file, std::ios::app | std::ios::binary)
        << claudeRecord(fs::path(file).stem().string(), uuid, parent, "user", "More " + uuid);
    parent = uuid;
  }
  std::map<std::string, std::string> lastOf;  // the last record appended to each
};

// Folders opened and files read per iteration, as counters.
class Opened {
 public:
  Opened() : before_(files::openCounts()) {}
  void report(benchmark::State& state) const {
    const files::OpenCounts after = files::openCounts();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["folders_opened"] = static_cast<double>(after.folders - before_.folders) / iterations;
    state.counters["files_read"] = static_cast<double>(after.files - before_.files) / iterations;
  }

 private:
  files::OpenCounts before_;
};

// A model over the home, its ticks running, past the first ticks that read everything.
struct Ticking {
  ManualExecutor executor;  // made first, gone last
  KelvoModel model;
  explicit Ticking(const Home& home) : model(std::nullopt, home.environment) {
    model.restoreRelay();
    executor.runUntilIdle();
    if (model.relayState().pairs().size() != 1) throw std::logic_error("the pair was not restored");
    model.startReceiptPolling();
    for (int tick = 0; tick < 4; ++tick) this->tick();
  }
  ~Ticking() { model.stopReceiptPolling(); }
  void tick() {
    executor.advance(std::chrono::seconds(2));
    executor.runUntilIdle();
  }
};

void BM_TickAfterAnUnrelatedChange(benchmark::State& state) {
  const bool start = state.range(0) != 0;
  Home home(start);
  Ticking ticking(home);
  const Opened opened;
  for (auto _ : state) {
    state.PauseTiming();
    home.growAnother();
    state.ResumeTiming();
    ticking.tick();
  }
  opened.report(state);
  if (ticking.model.relayState().pendingInitialTransfers().size() != (start ? 1u : 0u)) {
    state.SkipWithError("the start is not waiting as it should");
  }
}

void BM_QuietTick(benchmark::State& state) {
  Home home(state.range(0) != 0);
  Ticking ticking(home);
  const Opened opened;
  for (auto _ : state) ticking.tick();
  opened.report(state);
}

// The trees a start into Claude Code waits in: the Claude Code ones.
std::vector<ConversationRoot> claudeRoots(const Home& home) {
  std::vector<ConversationRoot> roots = home.roots;
  std::erase_if(roots, [](const ConversationRoot& root) { return root.agent != Agent::claude; });
  return roots;
}

void BM_CatalogWalk(benchmark::State& state) {
  Home home(false);
  const std::vector<ConversationRoot> roots = claudeRoots(home);
  const Opened opened;
  for (auto _ : state) {
    std::vector<std::string> folders;
    benchmark::DoNotOptimize(ConversationCatalog::discover(roots, std::nullopt, &folders));
  }
  opened.report(state);
}

void BM_ListingAfterOneChange(benchmark::State& state) {
  Home home(false);
  ConversationCatalog::Listing listing(claudeRoots(home), std::nullopt);
  files::FolderWatch watch;
  for (int round = 0; round < 2; ++round) listing.look(watch.changes(listing.folders()));
  const std::vector<std::string> folders = listing.folders();
  const Opened opened;
  for (auto _ : state) {
    state.PauseTiming();
    home.growAnother();
    state.ResumeTiming();
    listing.look(watch.changes(folders));
    benchmark::DoNotOptimize(listing.references());
  }
  opened.report(state);
}

void BM_ListingLookAtEverything(benchmark::State& state) {
  Home home(false);
  ConversationCatalog::Listing listing(claudeRoots(home), std::nullopt);
  listing.lookAtEverything();
  const Opened opened;
  for (auto _ : state) {
    listing.lookAtEverything();
    benchmark::DoNotOptimize(listing.references());
  }
  opened.report(state);
}

}  // namespace

BENCHMARK(BM_TickAfterAnUnrelatedChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuietTick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingAfterOneChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingLookAtEverything)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return kelvo::bench::runWithRatios(
      argc, argv,
      {{"BM_TickAfterAnUnrelatedChange/1", "BM_TickAfterAnUnrelatedChange/0",
        "tick after another conversation changed, a start waiting / none"},
       {"BM_QuietTick/1", "BM_QuietTick/0", "quiet tick, a start waiting / none"},
       {"BM_ListingAfterOneChange", "BM_CatalogWalk", "the trees' look after one change / a walk of them"},
       {"BM_ListingLookAtEverything", "BM_CatalogWalk", "a look at everything kept / a walk of them"}});
}
