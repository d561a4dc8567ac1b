// The receipt ticks while an agent works in one linked conversation: 1,000 links (Codex threads
// among 5,000 in a year of day folders, each paired with a Claude Code conversation), one Claude
// Code transcript appended before every tick, as a working agent appends it every two seconds.
// Prints the CPU time of the ticks alone (user and system, per tick) and what that costs a Kelvo
// whose timer ticks every two seconds ("cpu_%"). The whole process (the home made, the first
// ticks that read every transcript, then the ticks) can be timed from outside, against another
// build of this same program, with /usr/bin/time -v. Arguments: links (default 1000), ticks
// (default 30).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kelvo/Workspace/KelvoModel.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "Platform/ManualExecutor.h"
#include "bench/RandomUUID.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string line(const char* type, json payload) {
  return json{{"timestamp", "2026-05-01T10:00:00.000Z"}, {"type", type}, {"payload", std::move(payload)}}.dump() + "\n";
}

std::string codexMessage(const std::string& role, const std::string& text) {
  const char* kind = role == "user" ? "input_text" : "output_text";
  return line("response_item",
              {{"type", "message"}, {"role", role}, {"content", json::array({{{"type", kind}, {"text", text}}})}});
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t links = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 1000;
  const int ticks = argc > 2 ? std::atoi(argv[2]) : 30;
  constexpr int threads = 5000;

  char pattern[] = "/tmp/kelvo-change-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const fs::path home = folder / "home";
  const fs::path sessions = home / ".codex/sessions";
  const fs::path projects = home / ".claude/projects/-w";
  fs::create_directories(projects);
  std::mt19937_64 random(11);
  kelvo::RelayState records;
  std::vector<std::string> claudeFiles;
  for (int i = 0; i < threads; ++i) {
    const std::string id = kelvo::bench::uuid(random);
    char day[32];
    std::snprintf(day, sizeof day, "2026/%02d/%02d", 1 + (i / 14) % 12, 1 + (i / 14) % 28);
    const fs::path file = sessions / day / ("rollout-2026-01-01T10-00-00-" + id + ".jsonl");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << line("session_meta", {{"id", id}, {"cwd", "/w"}})
                                          << codexMessage("user", "hi") << codexMessage("assistant", "hello");
    if (static_cast<std::size_t>(i) >= links) continue;
    const std::string claudeID = kelvo::bench::uuid(random);
    const fs::path claude = projects / (claudeID + ".jsonl");
    std::ofstream(claude, std::ios::binary)
        << json{{"type", "user"},        {"uuid", "u1"}, {"parentUuid", nullptr},
                {"sessionId", claudeID}, {"cwd", "/w"},  {"message", {{"role", "user"}, {"content", "Plan it"}}}}
               .dump()
        << "\n";
    claudeFiles.push_back(claude.string());
    records.pair(kelvo::ConversationCatalog::reference(file.string(), kelvo::Agent::codex),
                 kelvo::ConversationCatalog::reference(claude.string(), kelvo::Agent::claude));
  }
  // Folders last changed an hour ago, as on a desktop where the trees were made earlier.
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_directory()) ::utimensat(AT_FDCWD, entry.path().c_str(), hourAgo, 0);
  }
  fs::create_directories(folder / "data/Kelvo");
  std::ofstream(folder / "data/Kelvo/relay-state.json", std::ios::binary) << kelvo::encodeRelayState(records);
  const kelvo::EnvironmentVariables environment = {{"HOME", home.string()},
                                                   {"XDG_DATA_HOME", (folder / "data").string()},
                                                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                   {"PATH", "/usr/bin:/bin"}};
  double tickCPU = 0;
  std::size_t restored = 0;
  {
    kelvo::ManualExecutor executor;  // made first, gone last
    kelvo::KelvoModel model(std::nullopt, environment);
    model.restoreRelay();
    executor.runUntilIdle();
    restored = model.relayState().pairs().size();
    model.startReceiptPolling();
    for (int tick = 0; tick < 3; ++tick) {  // the first ticks read every transcript
      executor.advance(std::chrono::seconds(2));
      executor.runUntilIdle();
    }
    for (int tick = 0; tick < ticks; ++tick) {
      const std::string& file = claudeFiles[static_cast<std::size_t>(tick) % 7 % claudeFiles.size()];
      std::ofstream(file, std::ios::app | std::ios::binary)
          << json{{"type", "assistant"},
                  {"uuid", "a" + std::to_string(tick)},
                  {"parentUuid", tick == 0 ? "u1" : "a" + std::to_string(tick - 1)},
                  {"sessionId", fs::path(file).stem().string()},
                  {"cwd", "/w"},
                  {"message", {{"role", "assistant"}, {"content", "step " + std::to_string(tick)}}}}
                 .dump()
          << "\n";
      const double before = cpuSeconds();
      executor.advance(std::chrono::seconds(2));
      executor.runUntilIdle();
      tickCPU += cpuSeconds() - before;
    }
    model.stopReceiptPolling();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (restored != links) {
    std::fprintf(stderr, "only %zu of %zu pairs were restored\n", restored, links);
    return 1;
  }
  const double perTick = tickCPU / ticks;
  std::printf("links %zu, ticks %d, one transcript appended before each: %.3f ms of CPU a tick, cpu_%% %.2f\n", links,
              ticks, perTick * 1000.0, perTick / 2.0 * 100.0);
  return 0;
}
