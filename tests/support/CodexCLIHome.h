#pragma once
// A real Codex command-line tool in a home of its own, offline: a temporary CODEX_HOME whose model
// provider is the stand-in model server of the shared folder, threads made with "codex exec",
// and, on request, a running app-server that resumed threads and queued messages go through.
// Every process it starts is stopped and reaped when it goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ChildProcess.h"

namespace kelvo::test {

class CodexCLIHome {
 public:
  // The tool (KELVO_CODEX_CLI, else .tools/codex in the source folder) and the stand-in model
  // server (KELVO_SHARED_DIR, else the shared folder beside the project); empty when missing.
  static std::filesystem::path executable();
  static std::filesystem::path modelServer();
  // Why the tests of the real tool cannot run here, or nothing when they can.
  static std::optional<std::string> unavailable();

  struct Options {
    // How often the tool tries a failed model request again (its own default when absent): a test
    // of a reply that fails sets none, and the failure comes at once instead of after the
    // tool's back-off.
    std::optional<int> modelRetries;
  };
  // Starts the model server and writes the configuration. Sets CODEX_HOME of this process for as
  // long as it lives (the app-server sessions inherit it).
  explicit CodexCLIHome(Options options = {});
  ~CodexCLIHome();
  CodexCLIHome(const CodexCLIHome&) = delete;
  CodexCLIHome& operator=(const CodexCLIHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // A folder for PATH whose "codex" runs the real tool and, when the test runs under
  // tests/peer-retry.sh, reports the tool's own failures on a starved machine to it (see there).
  std::filesystem::path toolFolder() const { return directory_ / "bin"; }
  // The tool's home folder: the login shell it starts for its commands reads no profile of the
  // machine's user (which can take longer than the tool itself), and nothing of that user's leaks in.
  std::filesystem::path userHome() const { return directory_ / "user"; }
  const std::filesystem::path& work() const { return work_; }
  // This process's environment with CODEX_HOME set to this home.
  std::vector<std::string> environment() const;

  // "codex exec" with a first prompt; the new thread's id (empty on failure, with a test failure).
  std::string createThread(const std::string& prompt);
  // The same with further arguments after the prompt (attachments, flags, -c overrides).
  std::string createThread(const std::string& prompt, const std::vector<std::string>& arguments);
  void resumeThread(const std::string& threadID, const std::string& prompt);
  // Starts "codex app-server --listen unix://" and waits for its control socket.
  bool startAppServer();
  // Kills that app-server and everything it runs at once (SIGKILL), as when its terminal is
  // closed: a turn it runs is left as the tool last wrote it.
  void killAppServer();
  // A second app-server on a socket of its own, and a "codex" for it: a script that runs the tool
  // with "--sock" naming that socket, so a session made with it is a writer in another process.
  bool startSecondAppServer();
  std::filesystem::path secondServerTool() const { return directory_ / "second/codex"; }
  // The stand-in model server stopped and started again on its port: it counts its replies, and
  // the ids it gives them, from 1 again.
  bool restartModelServer();
  // The thread's transcript below "sessions", or empty.
  std::filesystem::path transcriptOf(const std::string& threadID) const;

 private:
  void writeToolWrapper() const;
  // Starts the stand-in model server on `port` ("0": a free one) and keeps the port it listens on.
  bool startModelServer(const std::string& port);
  // Starts an app-server with `arguments` and waits for its socket; a server that exits or never
  // makes its socket is started again, a bounded number of times.
  bool startServer(std::unique_ptr<platform::ChildProcess>& server, std::vector<std::string> arguments,
                   const std::filesystem::path& socket);

  std::filesystem::path directory_, home_, work_;
  std::optional<std::string> previousCodexHome_;
  std::string port_;
  std::unique_ptr<platform::ChildProcess> modelServer_, appServer_, secondAppServer_;
};

}  // namespace kelvo::test
