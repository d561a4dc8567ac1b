#pragma once
// The Codex keybindings file ("keybindings.json") at the location the user confirmed: the
// confirmed path kept in the user's settings, and a bounded, single-flight reader that accepts
// only a small regular file on a local volume and never makes its caller wait past a time-out.
// Nothing read is cached; every assessment reads the file again. Main thread only, except the
// reader's worker.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "KelvoCore/Commands/CodexCopyShortcutPolicy.h"
#include "KelvoCore/Commands/CodexKeybindingPolicy.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "Platform/UserDefaults.h"

namespace kelvo {

class CodexKeybindingFileReader {
 public:
  // `data` with the file's bytes (absent when nothing exists at the path), or unavailable.
  struct Result {
    bool available = false;
    std::optional<std::string> data;
    static Result unavailable() { return {}; }
    static Result bytes(std::optional<std::string> data) { return {true, std::move(data)}; }
    bool operator==(const Result&) const = default;
  };

  static constexpr std::size_t maximumBytes = 65'536;

  CodexKeybindingFileReader();
  ~CodexKeybindingFileReader();  // waits for a read still running
  CodexKeybindingFileReader(const CodexKeybindingFileReader&) = delete;
  CodexKeybindingFileReader& operator=(const CodexKeybindingFileReader&) = delete;

  // One bounded read: unavailable when another read is still running, or when the file was not
  // verified and read within `timeout` seconds (measured on the monotonic clock).
  Result read(const std::string& path, double timeout);

  // The checks and the read themselves; `expires` is a point of the monotonic clock.
  static Result readLocalFile(const std::string& path, std::chrono::steady_clock::time_point expires);

 private:
  struct Job;
  void work();

  std::mutex lock_;
  bool inFlight_ = false;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

class CodexKeybindingSettings {
 public:
  static constexpr std::string_view defaultsKey = "confirmedCodexKeybindingsPath";

  // `home` is the user's home folder; `environment` names the Codex home ("CODEX_HOME").
  CodexKeybindingSettings(platform::UserDefaults& defaults, std::string home, EnvironmentVariables environment);

  const std::string& path() const { return path_; }  // "" when no valid location is confirmed
  const std::string& home() const { return home_; }
  const std::string& status() const { return status_; }
  // Where Codex keeps the file by default: "keybindings.json" in the Codex home.
  std::string defaultPath() const;

  // How long one read of the file may take, in seconds of the monotonic clock: the short limit
  // where a key press waits for the answer, the longer one before a copy-link shortcut is posted.
  // The reads run on a real thread, so tests on a loaded machine widen both.
  void setReadTimeLimits(double whileDeciding, double beforeCopying) {
    decidingReadLimit_ = whileDeciding;
    copyingReadLimit_ = beforeCopying;
  }

  void confirm(const std::string& path);
  // Confirms defaultPath().
  void useDefaultLocation() { confirm(defaultPath()); }

  CodexKeybindingAssessment assessmentForUse();
  CodexCopyShortcutAssessment copyAssessmentForUse();
  // Why the default Return binding cannot be trusted for confirming a Japanese composition, or
  // nothing when it can.
  std::optional<std::string> googleOriginalReturnFailureForUse();

  static bool isValidLocation(std::string_view path);

 private:
  platform::UserDefaults& defaults_;
  std::string home_;
  EnvironmentVariables environment_;
  std::unique_ptr<CodexKeybindingFileReader> reader_;
  double decidingReadLimit_ = 0.005;
  double copyingReadLimit_ = 0.05;
  std::string path_;
  std::string status_;
};

}  // namespace kelvo
