#pragma once
// A Codex app-server's control socket, for the tests that play the Codex tool with the stand-in:
// Kelvo asks the tool about a thread only while an app-server listens on the socket of the Codex
// home its sessions reach ("app-server-control/app-server-control.sock"). This one accepts every
// connection and closes it at once, on a thread of its own. Stopped, it leaves the socket file
// behind as a killed app-server does, and connections to it are refused. While it lives, the
// process's CODEX_HOME names its home (the tool's sessions run with the process's environment).

#include <optional>
#include <string>
#include <thread>

namespace kelvo::test {

class AppServerSocket {
 public:
  // Listens at once.
  explicit AppServerSocket(std::string codexHome);
  ~AppServerSocket();
  AppServerSocket(const AppServerSocket&) = delete;
  AppServerSocket& operator=(const AppServerSocket&) = delete;

  // The app-server goes (its socket file stays) or comes back. Either waits until it is so.
  void stop();
  void start();
  bool listening() const { return listener_ >= 0; }

 private:
  std::optional<std::string> previousCodexHome_;
  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to end the thread
  std::thread thread_;
};

}  // namespace kelvo::test
