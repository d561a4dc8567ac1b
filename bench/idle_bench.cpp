// What an idle Kelvo costs: the real `kelvo` program, shown on Qt's offscreen platform, with
// Codex → Claude pairs (the first one's transfer waits for its paste) among 5,000 Claude Code
// transcripts and 5,000 Codex threads (every tenth rewound once). Nothing changes on disk while it
// is measured, so every receipt tick finds nothing new. After a warm-up it samples the process's CPU
// time and reads over a minute and prints them.
//
//   idle_bench [path/to/kelvo] [seconds]     (defaults: the kelvo of this build folder, 60)
//   KELVO_IDLE_TRANSCRIPTS sets the number of transcripts of each agent (default 5000),
//   KELVO_IDLE_LINKS the number of pairs (default 1), KELVO_IDLE_APPEND=1 appends a prompt to the
//   last linked Claude Code transcript every two seconds while it measures.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/RandomUUID.h"

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace kelvo;

using kelvo::bench::uuid;

// A Claude Code transcript as the current tool begins it: queue operations, then the messages.
std::string claudeTranscript(const std::string& id, const std::string& cwd, std::mt19937_64& random) {
  std::string out;
  // The default dump has no line breaks, so each record takes exactly one line.
  auto add = [&](json line) { out += line.dump() + "\n"; };
  add({{"type", "queue-operation"},
       {"operation", "enqueue"},
       {"timestamp", "2026-12-01T10:00:00.000Z"},
       {"sessionId", id},
       {"content", "Look at the build"}});
  add({{"type", "queue-operation"},
       {"operation", "dequeue"},
       {"timestamp", "2026-12-01T10:00:00.001Z"},
       {"sessionId", id}});
  // Holds the uuid of the last reply, so the turns form one chain: the first prompt has a null
  // parent, its reply names the prompt, and the next prompt names that reply.
  std::string parent;
  for (int turn = 0; turn < 6; ++turn) {
    const std::string user = uuid(random), assistant = uuid(random);
    add({{"parentUuid", parent.empty() ? json(nullptr) : json(parent)},
         {"isSidechain", false},
         {"type", "user"},
         {"message", {{"role", "user"}, {"content", "Question " + std::to_string(turn) + std::string(200, 'q')}}},
         {"uuid", user},
         {"timestamp", "2026-12-01T10:00:01.000Z"},
         {"cwd", cwd},
         {"sessionId", id}});
    add({{"parentUuid", user},
         {"isSidechain", false},
         {"type", "assistant"},
         {"message",
          {{"role", "assistant"},
           {"stop_reason", "end_turn"},
           {"content", json::array({{{"type", "text"}, {"text", std::string(400, 'a')}}})}}},
         {"uuid", assistant},
         {"timestamp", "2026-12-01T10:00:02.000Z"},
         {"cwd", cwd},
         {"sessionId", id}});
    parent = assistant;
  }
  return out;
}

// Takes nothing from the random generator: the same id and folder give the same text. main relies
// on this to build the revision of a rewound thread, which differs from the first file only in its
// first line.
std::string codexTranscript(const std::string& id, const std::string& cwd) {
  std::string out;
  auto add = [&](const char* type, json payload) {
    out +=
        json{{"timestamp", "2026-12-01T10:00:00.000Z"}, {"type", type}, {"payload", std::move(payload)}}.dump() + "\n";
  };
  // main searches the dumped text for this id in the form "id":"...", so the key and the compact
  // output have to stay as they are.
  add("session_meta", {{"id", id}, {"cwd", cwd}});
  for (int turn = 0; turn < 6; ++turn) {
    add("event_msg", {{"type", "task_started"}});
    add("response_item",
        {{"type", "message"},
         {"role", "user"},
         {"content", json::array({{{"type", "input_text"}, {"text", "Task " + std::to_string(turn)}}})}});
    add("response_item",
        {{"type", "message"},
         {"role", "assistant"},
         {"content", json::array({{{"type", "output_text"}, {"text", "Done " + std::to_string(turn)}}})}});
    add("event_msg", {{"type", "task_complete"}});
  }
  return out;
}

void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Running totals since the process started. Only the difference between two samples says what the
// measured period cost.
struct Sample {
  double cpuSeconds = 0;
  unsigned long long readCalls = 0, readChars = 0, readBytes = 0;
};

// Reads the counters from Linux's /proc, so the process must still exist when this is called.
Sample sample(pid_t pid) {
  Sample result;
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  // The second field is the program name in parentheses and may itself contain spaces or
  // parentheses. Starting after the last closing one, and past the space behind it, makes the next
  // field number 3, where the loop starts counting.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 250 and 50
  // make 3 seconds.
  result.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string name; io >> name;) {
    unsigned long long value = 0;
    io >> value;
    // `rchar` counts the bytes returned by read calls, even those served from the page cache,
    // while `read_bytes` counts what was fetched from storage. Files already cached therefore
    // raise the first and not the second.
    if (name == "syscr:") result.readCalls = value;
    if (name == "rchar:") result.readChars = value;
    if (name == "read_bytes:") result.readBytes = value;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // By default the path goes up two levels from this program: build/bench/idle_bench leads to
  // build/app/kelvo.
  const fs::path program = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path().parent_path() / "app/kelvo";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int transcripts =
      std::getenv("KELVO_IDLE_TRANSCRIPTS") ? std::atoi(std::getenv("KELVO_IDLE_TRANSCRIPTS")) : 5000;
  // At least one pair, and no more than there are transcripts, since pair i uses transcript i of
  // each agent: 0 becomes 1, and 6,000 with 5,000 transcripts becomes 5,000.
  const int links =
      std::min(transcripts, std::getenv("KELVO_IDLE_LINKS") ? std::max(1, std::atoi(std::getenv("KELVO_IDLE_LINKS"))) : 1);
  // KELVO_IDLE_APPEND=1: one linked transcript grows every two seconds while it is measured.
  const bool appending = std::getenv("KELVO_IDLE_APPEND") && std::string_view(std::getenv("KELVO_IDLE_APPEND")) == "1";
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no kelvo program at %s\n", program.c_str());
    return 2;
  }

  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/kelvo-idle-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const fs::path home = folder / "home", data = folder / "data", config = folder / "config", runtime = folder / "run";
  fs::create_directories(runtime);
  // The runtime directory named by XDG_RUNTIME_DIR must be accessible to its owner alone; Qt
  // checks this and complains about other permissions.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  std::mt19937_64 random(7);
  const fs::path projects = home / ".claude/projects";
  std::vector<std::string> claudePaths, codexPaths;
  // Project numbers repeat every 50 in this loop and in the Codex one. Entry i of both path lists
  // therefore has the same working directory, and the pairs made below join conversations of one
  // project.
  for (int i = 0; i < transcripts; ++i) {
    const std::string id = uuid(random);
    const std::string cwd = "/home/user/project-" + std::to_string(i % 50);
    const fs::path file = projects / ("-home-user-project-" + std::to_string(i % 50)) / (id + ".jsonl");
    write(file, claudeTranscript(id, cwd, random));
    claudePaths.push_back(file.string());
  }
  for (int i = 0; i < transcripts; ++i) {
    const std::string threadID = uuid(random);
    char day[16];
    // Fourteen threads share a day folder, then month and day both move on: i = 14 gives
    // 2026/02/02, i = 168 gives 2026/01/13. Stopping at day 28 keeps the date valid in every
    // month.
    std::snprintf(day, sizeof day, "2026/%02d/%02d", 1 + (i / 14) % 12, 1 + (i / 14) % 28);
    const fs::path file = home / ".codex/sessions" / day / ("rollout-2026-01-01T10-00-00-" + threadID + ".jsonl");
    write(file, codexTranscript(threadID, "/home/user/project-" + std::to_string(i % 50)));
    // A rewound thread has a second file beside the first, with the same thread id, a later date
    // in its name and a `history_base` entry in its first line.
    if (i % 10 == 0) {
      std::string revision = codexTranscript(threadID, "/home/user/project-" + std::to_string(i % 50));
      const std::string meta = "\"id\":\"" + threadID + "\"";
      // The search finds the id in the session_meta line. If the text were not there, replace
      // would throw, so a change to how codexTranscript writes the id has to be made here too.
      revision.replace(revision.find(meta), meta.size(), meta + ",\"history_base\":{\"thread_id\":\"" + threadID + "\"}");
      write(fs::path(file).replace_filename("rollout-2026-01-02T10-00-00-" + threadID + ".jsonl"), revision);
    }
    // The first file is the one kept for pairing, also for a rewound thread such as number 0.
    codexPaths.push_back(file.string());
  }

  // The pairs, the first with a transfer from Codex to Claude saved as copied: waiting for its paste.
  RelayState state;
  for (int i = 0; i < links; ++i) {
    const ConversationReference codex = ConversationCatalog::reference(codexPaths[i], Agent::codex);
    const ConversationReference claude = ConversationCatalog::reference(claudePaths[i], Agent::claude);
    const RelayPair pair = state.pair(codex, claude);
    if (i == 0) {
      state.prepare(pair.id, Agent::codex, TranscriptReader::read(codex.transcriptPath, Agent::codex),
                    TranscriptReader::read(claude.transcriptPath, Agent::claude), "Please review.", std::nullopt,
                    RelayDeliveryMode::copied);
    }
  }
  // Has to be on disk before the program starts. The folder is the one passed below as
  // XDG_DATA_HOME.
  write(data / "Kelvo/relay-state.json", encodeRelayState(state));

  // This is the child's whole environment; nothing is inherited. HOME and the XDG folders all lie
  // in the temporary folder, so the user's own conversations and settings stay out of the
  // measurement.
  std::vector<std::string> environment = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + data.string(),
      "XDG_CONFIG_HOME=" + config.string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "QT_QPA_PLATFORM=offscreen",
      "PATH=/usr/bin:/bin",
  };
  std::vector<char*> envp;
  // These pointers refer to the strings' own buffers, so `environment` must not be changed or
  // destroyed before the spawn. The list has to end with a null pointer.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string programText = program.string();
  char* arguments[] = {programText.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and zero means success.
  if (::posix_spawn(&pid, programText.c_str(), nullptr, nullptr, arguments, envp.data()) != 0) {
    std::fprintf(stderr, "couldn't start %s\n", programText.c_str());
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::seconds(15));  // start-up, the first scans
  const Sample before = sample(pid);
  const auto start = std::chrono::steady_clock::now();
  if (appending) {
    // The last linked Claude Code transcript grows by a prompt every two seconds, as a
    // conversation in use does.
    const std::string& grown = claudePaths[static_cast<std::size_t>(links - 1)];
    // The time is checked only before each append, so the loop can run up to about two seconds
    // over: with 5 seconds it appends at 0, 2 and 4 and ends near 6. The report uses the measured
    // time, not the requested one.
    for (int n = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds); ++n) {
      // The stream is a temporary that closes with this statement, so the program can see each
      // line before the pause begins.
      std::ofstream(grown, std::ios::binary | std::ios::app)
          << R"({"type":"user","uuid":"grown-)" << n << R"(","parentUuid":null,"message":{"role":"user","content":"More )"
          << n << "\"}}\n";
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  // Taken before the process is told to stop, so its shutdown is not counted and its /proc entries
  // are still there.
  const Sample after = sample(pid);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::kill(pid, SIGTERM);
  // Waiting for the exit ensures the program no longer uses the folder when it is deleted below.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // With an error code passed, a failed deletion doesn't throw, and the results are still printed.
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  std::printf("%s kelvo, %d transcripts of each agent, %d pairs, one transfer waiting for its paste, %.1f s:\n",
              appending ? "one linked transcript appended every 2 s," : "idle", transcripts, links, elapsed);
  // Shares are of a single core: 0.3 s of CPU time over 60 s is 0.50%, and several busy threads
  // could exceed 100%.
  std::printf("  CPU: %.3f s = %.2f%% of one core\n", after.cpuSeconds - before.cpuSeconds,
              100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed);
  std::printf("  reads: %llu calls, %.1f MB through read calls, %.1f MB from the device\n",
              after.readCalls - before.readCalls, static_cast<double>(after.readChars - before.readChars) / 1e6,
              static_cast<double>(after.readBytes - before.readBytes) / 1e6);
  return 0;
}
