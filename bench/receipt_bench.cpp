// The receipt check re-reads the destination transcript of every pair with a pending transfer
// every two seconds. This compares one such tick over 10 destinations of 50 MB each, after one line
// was appended to one of them, served by the transcript cache against the same tick with whole
// reads. KELVO_RECEIPT_BENCH_MB sets the size of each transcript (default 50).
//
// Every tick also looks where the tool writes each linked Codex thread now (a rewound thread has a
// newer revision file): over a "sessions" tree of 5,000 threads with 20, 200, 1,000 and 2,000 of
// them linked (a tenth of those rewound), the revision index when nothing changed, and when a new
// file came since the last tick, against a fresh walk each tick; and the model's whole tick when
// nothing changed, with 20, 200 and 1,000 links (goal: under 10 ms of CPU time with 1,000), with
// what it costs an idle Kelvo ("idle_cpu_%", goal under 1 %), against a whole check of the same
// 1,000 links.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/TranscriptCache.h"
#include "bench/RandomUUID.h"
#include "bench/RatioReporter.h"
#include "Platform/ManualExecutor.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int destinations = 10;

std::size_t transcriptBytes() {
  const char* megabytes = std::getenv("KELVO_RECEIPT_BENCH_MB");
  return static_cast<std::size_t>(megabytes ? std::atof(megabytes) : 50.0) * 1'000'000;
}

std::string words(std::mt19937_64& random, std::size_t size) {
  static const char* list[] = {"the",    "receipt", "check", "reads", "each", "destination", "again",
                               "日本語", "café",    "→",     "build", "file", "turn",        "message"};
  std::string out;
  while (out.size() < size) {
    out += list[random() % std::size(list)];
    out += random() % 12 == 0 ? ".\n" : " ";
  }
  return out;
}

std::string line(const char* type, json payload) {
  return json{{"timestamp", "2026-05-01T10:00:00.000Z"}, {"type", type}, {"payload", std::move(payload)}}.dump() + "\n";
}

std::string message(const std::string& role, const std::string& text) {
  const char* kind = role == "user" ? "input_text" : "output_text";
  return line("response_item",
              {{"type", "message"}, {"role", role}, {"content", json::array({{{"type", kind}, {"text", text}}})}});
}

// A Codex transcript as agents write them: most bytes are tool calls and their output.
void writeCodex(const fs::path& path, std::size_t bytes, unsigned seed) {
  std::mt19937_64 random(seed);
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  auto emit = [&](const std::string& text) {
    out << text;
    written += text.size();
  };
  emit(line("session_meta", {{"id", "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f" + std::to_string(seed % 10)},
                             {"cwd", "/home/user/projects/kelvo"}}));
  while (written < bytes) {
    emit(line("event_msg", {{"type", "task_started"}}));
    emit(message("user", words(random, 200 + random() % 1500)));
    for (int step = 0, steps = 1 + static_cast<int>(random() % 8); step < steps; ++step) {
      emit(line("response_item",
                {{"type", "reasoning"},
                 {"summary", json::array({{{"type", "summary_text"}, {"text", words(random, 300)}}})}}));
      emit(line("response_item", {{"type", "function_call"},
                                  {"name", "shell"},
                                  {"arguments", "{\"command\":[\"sed\",\"-n\",\"1,200p\",\"file.cpp\"]}"},
                                  {"call_id", "call_" + std::to_string(random())}}));
      emit(line(
          "response_item",
          {{"type", "function_call_output"}, {"call_id", "call"}, {"output", words(random, 2000 + random() % 30000)}}));
    }
    emit(message("assistant", words(random, 200 + random() % 3000)));
    emit(line("event_msg", {{"type", "token_count"}, {"info", {{"total", random() % 100000}}}}));
    emit(line("event_msg", {{"type", "task_complete"}}));
  }
}

class Destinations {
 public:
  Destinations() {
    char pattern[] = "/tmp/kelvo-receipt-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    for (int i = 0; i < destinations; ++i) {
      paths_.push_back(folder_ + "/rollout-" + std::to_string(i) + ".jsonl");
      writeCodex(paths_.back(), transcriptBytes(), static_cast<unsigned>(i + 1));
    }
  }
  ~Destinations() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const std::vector<std::string>& paths() const { return paths_; }

  // One more line at the end of one destination, as an agent appends it.
  void appendToOne() {
    const std::size_t index = next_++ % paths_.size();
    std::ofstream(paths_[index], std::ios::app | std::ios::binary)
        << message("assistant", "one more line " + std::to_string(next_));
  }

 private:
  std::string folder_;
  std::vector<std::string> paths_;
  std::size_t next_ = 0;
};

Destinations& shared() {
  static Destinations files;
  return files;
}

void BM_ReceiptTick_Cached(benchmark::State& state) {
  kelvo::TranscriptCache cache;
  for (const auto& path : shared().paths()) cache.read(path, kelvo::Agent::codex);  // the previous tick
  std::size_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    shared().appendToOne();
    state.ResumeTiming();
    for (const auto& path : shared().paths()) messages += cache.read(path, kelvo::Agent::codex).messages.size();
  }
  benchmark::DoNotOptimize(messages);
  const auto counts = cache.counts();
  state.counters["grown"] = static_cast<double>(counts.grown);
  state.counters["whole"] = static_cast<double>(counts.whole);
}

void BM_ReceiptTick_WholeReads(benchmark::State& state) {
  std::size_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    shared().appendToOne();
    state.ResumeTiming();
    for (const auto& path : shared().paths()) {
      messages += kelvo::TranscriptReader::read(path, kelvo::Agent::codex).messages.size();
    }
  }
  benchmark::DoNotOptimize(messages);
}

BENCHMARK(BM_ReceiptTick_Cached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiptTick_WholeReads)->Unit(benchmark::kMillisecond);

// A home with a Codex home of 5,000 threads over a year of day folders, as the tool lays them out
// (every tenth thread was rewound once: a revision file of the same id beside the original), and
// Claude Code conversations made as links need them.
class CodexSessions {
 public:
  static constexpr int threads = 5000;

  CodexSessions() {
    char pattern[] = "/tmp/kelvo-revision-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    std::mt19937_64 random(11);
    for (int i = 0; i < threads; ++i) {
      const std::string id = kelvo::bench::uuid(random);
      char day[32];
      std::snprintf(day, sizeof day, "2026/%02d/%02d", 1 + (i / 14) % 12, 1 + (i / 14) % 28);
      const fs::path file = sessionsFolder() / day / ("rollout-2026-01-01T10-00-00-" + id + ".jsonl");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << line("session_meta", {{"id", id}, {"cwd", "/w"}}) << message("user", "hi");
      if (i % 10 == 0) {
        std::ofstream(fs::path(file).replace_filename("rollout-2026-01-02T10-00-00-" + id + ".jsonl"), std::ios::binary)
            << line("session_meta", {{"id", id}, {"cwd", "/w"}, {"history_base", {{"thread_id", id}}}});
      }
      kelvo::ConversationReference reference;
      reference.agent = kelvo::Agent::codex;
      reference.sessionID = id;
      reference.transcriptPath = file.string();
      references_.push_back(std::move(reference));
    }
    settle();
  }
  ~CodexSessions() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path home() const { return fs::path(folder_) / "home"; }
  fs::path sessionsFolder() const { return home() / ".codex/sessions"; }
  fs::path dataFolder() const { return fs::path(folder_) / "data"; }

  // The first `count` threads, as the links saved them.
  std::vector<kelvo::ConversationReference> linked(std::size_t count) const {
    return {references_.begin(), references_.begin() + static_cast<std::ptrdiff_t>(count)};
  }

  // A thread started since the last tick: one new file in today's folder.
  void addThread() {
    const fs::path today = sessionsFolder() / "2026/12/16";
    fs::create_directories(today);
    std::ofstream(today / ("rollout-new-" + std::to_string(added_++) + ".jsonl")) << "{}\n";
    settle();
  }

 private:
  // Folders last changed an hour ago: long enough for the index to trust their times.
  void settle() const {
    const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
      if (entry.is_directory()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
    ::utimensat(AT_FDCWD, sessionsFolder().c_str(), times, 0);
  }

  std::string folder_;
  std::vector<kelvo::ConversationReference> references_;
  int added_ = 0;
};

CodexSessions& sessions() {
  static CodexSessions files;
  return files;
}

void BM_RevisionLookup_FreshWalk(benchmark::State& state) {
  const auto linked = sessions().linked(static_cast<std::size_t>(state.range(0)));
  std::size_t moved = 0;
  for (auto _ : state) {
    const auto current = kelvo::ConversationCatalog::currentRevisions(linked);
    for (std::size_t i = 0; i < current.size(); ++i) moved += current[i].transcriptPath != linked[i].transcriptPath;
  }
  benchmark::DoNotOptimize(moved);
}

void BM_RevisionLookup_Index(benchmark::State& state) {
  const auto linked = sessions().linked(static_cast<std::size_t>(state.range(0)));
  kelvo::ConversationCatalog::RevisionIndex index;
  index.currentRevisions(linked);  // the first tick walks
  std::size_t moved = 0;
  for (auto _ : state) {
    const auto current = index.currentRevisions(linked);
    for (std::size_t i = 0; i < current.size(); ++i) moved += current[i].transcriptPath != linked[i].transcriptPath;
  }
  benchmark::DoNotOptimize(moved);
  state.counters["walks"] = static_cast<double>(index.counts().walks - 1);
}

void BM_RevisionLookup_IndexAfterANewThread(benchmark::State& state) {
  const auto linked = sessions().linked(static_cast<std::size_t>(state.range(0)));
  kelvo::ConversationCatalog::RevisionIndex index;
  index.currentRevisions(linked);
  std::size_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sessions().addThread();
    state.ResumeTiming();
    const auto current = index.currentRevisions(linked);
    for (std::size_t i = 0; i < current.size(); ++i) moved += current[i].transcriptPath != linked[i].transcriptPath;
  }
  benchmark::DoNotOptimize(moved);
  state.counters["walks"] = benchmark::Counter(static_cast<double>(index.counts().walks - 1),
                                               benchmark::Counter::kAvgIterations);
}

// One tick of the polling timer and all it sets going (the stamps taken in the background, the
// comparison on the main thread); out of line, so that a profiler can name it (valgrind
// --tool=callgrind --collect-atstart=no --toggle-collect='*quietTick*' with
// --benchmark_filter=Tick_NothingChanged/1000 counts the instructions of the ticks alone).
[[gnu::noinline]] void quietTick(kelvo::ManualExecutor& executor) {
  executor.advance(std::chrono::seconds(2));
  executor.runUntilIdle();
}

// A whole check as "Check delivery" asks for it when nothing changed: every linked transcript read
// again (from the cache), reconciled with the records. Out of line for the same reason.
[[gnu::noinline]] void wholeCheck(kelvo::ManualExecutor& executor, kelvo::KelvoModel& model) {
  model.checkRelayReceipts();
  executor.runUntilIdle();
}

// The process's CPU time so far, in its own code and in the system's (file look-ups), in seconds.
struct CPUTime {
  double user = 0, system = 0;
  static CPUTime now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
  }
};

// A workspace model with `links` Codex threads among the 5,000, each paired with a Claude Code
// conversation of its own, restored from its relay file and polling, after the first ticks (which
// read every transcript).
class LinkedModel {
 public:
  explicit LinkedModel(std::size_t links) : links_(links) {
    CodexSessions& home = sessions();
    kelvo::RelayState records;
    const fs::path projects = home.home() / ".claude/projects/-w";
    fs::create_directories(projects);
    std::mt19937_64 random(13);
    for (const kelvo::ConversationReference& codex : home.linked(links)) {
      const std::string id = kelvo::bench::uuid(random);
      const fs::path file = projects / (id + ".jsonl");
      if (!fs::exists(file)) {
        std::ofstream(file, std::ios::binary)
            << json{{"type", "user"},  {"uuid", "u1"}, {"parentUuid", nullptr},
                    {"sessionId", id}, {"cwd", "/w"},  {"message", {{"role", "user"}, {"content", "Plan it"}}}}
                   .dump()
            << "\n";
      }
      records.pair(kelvo::ConversationCatalog::reference(codex.transcriptPath, kelvo::Agent::codex),
                   kelvo::ConversationCatalog::reference(file.string(), kelvo::Agent::claude));
    }
    fs::create_directories(home.dataFolder() / "Kelvo");
    std::ofstream(home.dataFolder() / "Kelvo/relay-state.json", std::ios::binary) << kelvo::encodeRelayState(records);
    const kelvo::EnvironmentVariables environment = {{"HOME", home.home().string()},
                                                     {"XDG_DATA_HOME", home.dataFolder().string()},
                                                     {"XDG_CONFIG_HOME", (home.home() / ".config").string()},
                                                     {"PATH", "/usr/bin:/bin"}};
    model_.emplace(std::nullopt, environment);
    model_->restoreRelay();
    executor_.runUntilIdle();
    model_->startReceiptPolling();
    for (int tick = 0; tick < 3; ++tick) {  // the first ticks read every transcript
      executor_.advance(std::chrono::seconds(2));
      executor_.runUntilIdle();
    }
  }

  bool restored() const { return model_->relayState().pairs().size() == links_; }
  kelvo::KelvoModel& model() { return *model_; }
  kelvo::ManualExecutor& executor() { return executor_; }

  // What the index and the cache did since `Reads()` was made.
  struct Reads {
    std::size_t walks = kelvo::ConversationCatalog::RevisionIndex::shared().counts().walks;
    kelvo::TranscriptCache::Counts cache = kelvo::TranscriptCache::shared().counts();
    void count(benchmark::State& state) const {
      const auto now = kelvo::TranscriptCache::shared().counts();
      state.counters["walks"] =
          static_cast<double>(kelvo::ConversationCatalog::RevisionIndex::shared().counts().walks - walks);
      state.counters["reads"] = static_cast<double>(now.whole - cache.whole + now.grown - cache.grown);
    }
  };

 private:
  std::size_t links_;
  kelvo::ManualExecutor executor_;  // made first, gone last
  std::optional<kelvo::KelvoModel> model_;
};

// A whole receipt tick of the workspace model when nothing changed, as the application's timer
// runs it every two seconds; "idle_cpu_%" is what that costs an idle Kelvo of one core (a tick
// every two seconds), "system_ms" the part of a tick spent in the system (looking at files).
void BM_ReceiptTick_NothingChanged(benchmark::State& state) {
  LinkedModel linked(static_cast<std::size_t>(state.range(0)));
  if (!linked.restored()) state.SkipWithError("the pairs were not restored");
  const LinkedModel::Reads reads;
  const CPUTime before = CPUTime::now();
  std::vector<double> each;  // milliseconds, one a tick
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    quietTick(linked.executor());
    each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const CPUTime after = CPUTime::now();
  const double ticks = static_cast<double>(state.iterations());
  state.counters["idle_cpu_%"] = (after.user + after.system - before.user - before.system) / ticks / 2.0 * 100.0;
  state.counters["system_ms"] = (after.system - before.system) / ticks * 1000.0;
  // A tick whose watch tells of no change (the median), and the tick that looks at every file,
  // once a minute (the longest): the mean above is about one of those to 29 of these.
  std::sort(each.begin(), each.end());
  state.counters["quiet_tick_ms"] = each.empty() ? 0 : each[each.size() / 2];
  state.counters["minute_look_ms"] = each.empty() ? 0 : each.back();
  reads.count(state);
}

// A whole check with nothing changed, which a quiet tick avoids.
void BM_ReceiptCheck_NothingChanged(benchmark::State& state) {
  LinkedModel linked(static_cast<std::size_t>(state.range(0)));
  if (!linked.restored()) state.SkipWithError("the pairs were not restored");
  const LinkedModel::Reads reads;
  for (auto _ : state) wholeCheck(linked.executor(), linked.model());
  reads.count(state);
}

BENCHMARK(BM_RevisionLookup_FreshWalk)->Arg(20)->Arg(200)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RevisionLookup_Index)->Arg(20)->Arg(200)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RevisionLookup_IndexAfterANewThread)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiptTick_NothingChanged)->Arg(20)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiptCheck_NothingChanged)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return kelvo::bench::runWithRatios(
      argc, argv,
      {{"BM_ReceiptTick_WholeReads", "BM_ReceiptTick_Cached", "receipt tick, whole reads / cached (goal >= 50x)"},
       {"BM_RevisionLookup_FreshWalk/1000", "BM_RevisionLookup_Index/1000",
        "current revisions of 1,000 linked threads among 5,000, fresh walk / index (goal: index < 10 ms)"},
       {"BM_ReceiptCheck_NothingChanged/1000", "BM_ReceiptTick_NothingChanged/1000",
        "nothing changed with 1,000 links, whole check / quiet tick (goal: the tick < 10 ms of CPU, idle < 1 %)"}});
}
