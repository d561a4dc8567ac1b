// The catalog scans every transcript the user has each time the workspace refreshes. This
// measures a scan of a generated tree of 5,000 transcripts of both agents (realistic first lines,
// some files of several megabytes) and compares it with a plain scan that reads each file line by
// line with a stream and a general JSON parser until the metadata line, printing the ratio.

#include "KelvoCore/Transcripts/ConversationCatalog.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "bench/RandomUUID.h"

using namespace kelvo;
namespace fs = std::filesystem;

namespace {

// Tree writes this many for each agent, and BM_CatalogDiscover expects exactly twice the number
// back.
constexpr int transcriptsPerAgent = 2'500;
constexpr int largeEvery = 100;                   // one file in a hundred is large
constexpr std::size_t largeSize = 6 * 1'048'576;  // past the metadata read limit

using kelvo::bench::uuid;

// Appends whole words until `length` is reached, so the text ends in a space and can run over by
// up to 9 bytes (the longest word is 9 letters plus its space).
std::string prose(std::mt19937_64& random, std::size_t length) {
  static const char* words[] = {"the",       "build",  "fails", "when", "tests",  "run",    "under",
                                "sanitizer", "please", "check", "file", "module", "change", "and"};
  std::string out;
  while (out.size() < length) {
    out += words[random() % std::size(words)];
    out += ' ';
  }
  return out;
}

void writeFile(const fs::path& file, const std::string& content, std::int64_t mtime) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement. The times have to be set after that,
  // because a later flush would replace the modification time.
  std::ofstream(file, std::ios::binary) << content;
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Grows `content` with message lines to at least `size` bytes.
void pad(std::string& content, std::mt19937_64& random, std::size_t size, bool codex) {
  // Whole records of a little over 1,200 bytes are added, so the result overshoots `size` by up to
  // one record. Content that is long enough already stays as it is.
  while (content.size() < size) {
    nlohmann::json record =
        codex ? nlohmann::json{{"type", "response_item"},
                               {"payload",
                                {{"type", "message"},
                                 {"role", "assistant"},
                                 {"content", {{{"type", "output_text"}, {"text", prose(random, 1200)}}}}}}}
              : nlohmann::json{{"type", "assistant"},
                               {"uuid", uuid(random)},
                               {"sessionId", "x"},
                               {"message", {{"role", "assistant"}, {"content", prose(random, 1200)}}}};
    content += record.dump() + "\n";
  }
}

// The generated files and the roots that both scans receive. The seed is fixed, so ids, texts and
// sizes repeat from run to run; only the process id in the folder name differs.
struct Tree {
  fs::path root;
  std::vector<ConversationRoot> roots;
  std::string desktop;

  Tree() {
    root = fs::temp_directory_path() / ("kelvo-catalog-bench-" + std::to_string(::getpid()));
    // A process id can come round again. Files left under the same name would be listed too and
    // upset the expected count.
    fs::remove_all(root);
    std::mt19937_64 random(7);
    // Drawn once and put in every Codex transcript, which makes each session_meta line longer than
    // 9,000 bytes: a scan has to get through all of it to parse the line.
    const std::string instructions = prose(random, 9'000);
    for (int i = 0; i < transcriptsPerAgent; ++i) {
      const std::string id = uuid(random);
      const std::string cwd = "/home/user/projects/repo" + std::to_string(i % 40);
      // Codex: the session_meta line carries the base instructions.
      std::string codex = nlohmann::json{{"timestamp", "2026-03-01T10:00:00.000Z"},
                                         {"type", "session_meta"},
                                         {"payload",
                                          {{"id", id},
                                           {"timestamp", "2026-03-01T10:00:00.000Z"},
                                           {"cwd", cwd},
                                           {"originator", "codex_cli_rs"},
                                           {"cli_version", "0.50.0"},
                                           {"instructions", instructions},
                                           {"git", {{"commit_hash", "0123abcd"}, {"branch", "main"}}}}}}
                              .dump() +
                          "\n";
      // Numbers 0, 100, 200 and so on give 25 large Codex files. The others are padded to a target
      // of 12,000 to 51,999 bytes, first line included.
      pad(codex, random, i % largeEvery == 0 ? largeSize : 12'000 + random() % 40'000, true);
      // The day folder runs from 1 to 28 and wraps: i = 27 gives 28, i = 28 gives 1 again. The
      // modification times are scattered rather than rising: i = 135 adds 4,995 seconds, i = 136
      // adds 32. As 37 shares no factor with 5,000, no two Codex files get the same time.
      writeFile(root / "codex/sessions/2026/03" / std::to_string(1 + i % 28) /
                    ("rollout-2026-03-01T10-00-00-" + id + ".jsonl"),
                codex, 1'770'000'000 + i * 37 % 5'000);

      // Claude Code: snapshot and summary lines without a session id come first.
      const std::string session = uuid(random);
      std::string claude =
          nlohmann::json{{"type", "summary"}, {"summary", prose(random, 60)}, {"leafUuid", uuid(random)}}.dump() +
          "\n" +
          nlohmann::json{{"type", "file-history-snapshot"},
                         {"messageId", uuid(random)},
                         {"snapshot", {{"trackedFileBackups", nlohmann::json::object()}}}}
              .dump() +
          "\n" +
          nlohmann::json{{"parentUuid", nullptr},
                         {"isSidechain", false},
                         {"userType", "external"},
                         {"cwd", cwd},
                         {"sessionId", session},
                         {"version", "2.0.0"},
                         {"gitBranch", "main"},
                         {"type", "user"},
                         {"uuid", uuid(random)},
                         {"timestamp", "2026-03-01T10:00:00.000Z"},
                         {"message", {{"role", "user"}, {"content", prose(random, 400)}}}}
              .dump() +
          "\n";
      // The remainder is 1 here and 0 for Codex, so a large Claude transcript never comes from the
      // same step as a large Codex one. Small ones aim at 8,000 to 47,999 bytes.
      pad(claude, random, i % largeEvery == 1 ? largeSize : 8'000 + random() % 40'000, false);
      writeFile(root / "claude/projects" / ("-home-user-projects-repo" + std::to_string(i % 40)) / (session + ".jsonl"),
                claude, 1'770'000'000 + i * 53 % 5'000);
      // Every fifth Claude session, 500 in all, also gets a desktop file. It points to the
      // transcript through `cliSessionId`; its own `sessionId` and its file name are separate
      // random ids.
      if (i % 5 == 0) {
        writeFile(root / "desktop" / ("local_" + uuid(random) + ".json"),
                  nlohmann::json{{"sessionId", "local_" + uuid(random)},
                                 {"cliSessionId", session},
                                 {"cwd", cwd},
                                 {"title", prose(random, 30)}}
                      .dump(),
                  1'770'000'000);
      }
    }
    roots = {{Agent::codex, (root / "codex/sessions").string()}, {Agent::claude, (root / "claude/projects").string()}};
    desktop = (root / "desktop").string();
  }
  ~Tree() { fs::remove_all(root); }
};

// The first benchmark to run builds the tree, outside its timed loop, and the others reuse it. It
// is deleted when the program exits.
Tree& tree() {
  static Tree shared;
  return shared;
}

// The plain alternative: a recursive directory iterator, a line stream and a general JSON parser.
std::size_t plainScan(const Tree& t) {
  std::size_t found = 0;
  for (const auto& root : t.roots) {
    for (const auto& entry : fs::recursive_directory_iterator(root.path)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        // With exceptions turned off, a malformed line yields a discarded value, which is not an
        // object and is skipped below.
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        // In the generated Claude transcripts the first two lines have no session id, so three
        // lines are parsed for each file; in the Codex ones the first line already matches.
        if (root.agent == Agent::claude ? record.contains("sessionId") : record.value("type", "") == "session_meta") {
          ++found;
          // Stopping here counts a file once and leaves the rest unparsed, which is why the large
          // files cost this scan little more than small ones.
          break;
        }
      }
    }
  }
  return found;
}

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CatalogDiscover(benchmark::State& state) {
  auto& t = tree();
  std::size_t count = 0;
  for (auto _ : state) {
    const auto references = ConversationCatalog::discover(t.roots, t.desktop);
    count = references.size();
    benchmark::DoNotOptimize(references.data());
  }
  state.counters["transcripts"] = static_cast<double>(count);
  // A scan that misses transcripts would look fast, so any count other than 5,000 turns the result
  // into an error.
  if (count != 2 * transcriptsPerAgent) state.SkipWithError("not every transcript was listed");
}

void BM_PlainScan(benchmark::State& state) {
  auto& t = tree();
  std::size_t count = 0;
  for (auto _ : state) count = plainScan(t);
  state.counters["transcripts"] = static_cast<double>(count);
}

// One timed run of each, side by side, with the ratio.
void BM_CatalogVersusPlain(benchmark::State& state) {
  auto& t = tree();
  double catalog = 0, plain = 0;
  for (auto _ : state) {
    // The catalog goes first, so the plain scan reads files that have just been visited and gains
    // from whatever the system still has cached.
    catalog = secondsOf([&] { benchmark::DoNotOptimize(ConversationCatalog::discover(t.roots, t.desktop)); });
    plain = secondsOf([&] { benchmark::DoNotOptimize(plainScan(t)); });
  }
  state.counters["catalog_ms"] = catalog * 1e3;
  state.counters["plain_ms"] = plain * 1e3;
  // Above 1 the catalog is faster: 900 ms for the plain scan against 300 ms gives 3.
  state.counters["plain_over_catalog"] = plain / catalog;
}

}  // namespace

BENCHMARK(BM_CatalogDiscover)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMillisecond)->Iterations(2);
// The counters keep only the values of the last pass through the loop, so with a single iteration
// they describe the whole run.
BENCHMARK(BM_CatalogVersusPlain)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
