#include "support/FakeCodexTool.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>

#include <nlohmann/json.hpp>

#include "support/TestPaths.h"

namespace kelvo::test {

namespace {

const std::string initializeSteps =
    "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\nexpect thread/resume\n";

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void putBack(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

}  // namespace

const std::string FakeCodexTool::idleThread =
    initializeSteps + "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"idle\"}}}}\n";
const std::string FakeCodexTool::busyThread =
    initializeSteps +
    "send {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":\"active\"}}}}\n";

FakeCodexTool::FakeCodexTool(const TemporaryFolder& folder, const std::string& server, const std::string& queue)
    : folder_(folder / "codex-bin"),
      oldLog_(environmentValue("FAKE_APP_SERVER_LOG")),
      oldServerScript_(environmentValue("FAKE_APP_SERVER_SCRIPT_FILE")) {
  std::filesystem::create_directories(folder_);
  std::filesystem::create_symlink(KELVO_FAKE_CODEX_APP_SERVER, folder_ + "/codex");
  scriptServer(server);
  scriptQueue(queue);
  ::setenv("FAKE_APP_SERVER_LOG", (folder_ + "/log").c_str(), 1);
  ::setenv("FAKE_APP_SERVER_SCRIPT_FILE", (folder_ + "/server.script").c_str(), 1);
}

FakeCodexTool::~FakeCodexTool() {
  putBack("FAKE_APP_SERVER_LOG", oldLog_);
  putBack("FAKE_APP_SERVER_SCRIPT_FILE", oldServerScript_);
}

void FakeCodexTool::addTo(EnvironmentVariables& environment) const {
  environment["PATH"] = folder_ + ":/usr/bin:/bin";
  environment["FAKE_APP_SERVER_LOG"] = folder_ + "/log";
  environment["FAKE_QUEUE_SCRIPT_FILE"] = folder_ + "/queue.script";
}

void FakeCodexTool::scriptServer(const std::string& steps) const { writeFile(folder_ + "/server.script", steps); }

void FakeCodexTool::scriptQueue(const std::string& steps) const { writeFile(folder_ + "/queue.script", steps); }

std::string FakeCodexTool::heldQueue() const { return "wait-for " + folder_ + "/release\nexit-status 0\n"; }

void FakeCodexTool::releaseQueue() const {
  writeFile(folder_ + "/release", "");
  // The command logs its pid once released; it has ended when its process is gone.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::string> pid;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (!pid) {
      std::istringstream lines(log());
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("released ")) pid = line.substr(9);
      }
    }
    if (pid && !std::filesystem::exists("/proc/" + *pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string FakeCodexTool::log() const {
  std::ifstream in(folder_ + "/log");
  std::ostringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  all.erase(all.find_last_of('\n') == std::string::npos ? 0 : all.find_last_of('\n') + 1);
  return all;
}

std::vector<FakeCodexTool::Queued> FakeCodexTool::queued() const {
  std::vector<Queued> out;
  std::istringstream lines(log());
  const std::string prefix = "queue-args ";
  const std::string messageOption = "--message=";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    const auto arguments = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
    if (!arguments.is_array()) continue;
    Queued queued;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string argument = arguments[i].is_string() ? arguments[i].get<std::string>() : "";
      if (argument == "--thread" && i + 1 < arguments.size()) queued.threadID = arguments[i + 1].get<std::string>();
      if (argument.starts_with(messageOption)) queued.message = argument.substr(messageOption.size());
    }
    out.push_back(std::move(queued));
  }
  return out;
}

bool FakeCodexTool::logged(std::string_view line) const {
  std::istringstream lines(log());
  for (std::string each; std::getline(lines, each);) {
    if (each == line) return true;
  }
  return false;
}

}  // namespace kelvo::test
