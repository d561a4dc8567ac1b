/*
 * Binds a Unix stream socket under the given home and serves it from one thread, which polls the
 * listener together with the read end of a pipe. A byte in that pipe ends the thread. The
 * listener's descriptor doubles as the running flag, so starting twice or stopping twice does
 * nothing.
 */
#include "support/AppServerSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kelvo::test {

AppServerSocket::AppServerSocket(std::string codexHome)
    : path_(codexHome + "/app-server-control/app-server-control.sock") {
  // Copied before setenv, which may invalidate getenv's pointer; stays empty if the variable was
  // unset, so the destructor unsets it.
  if (const char* previous = std::getenv("CODEX_HOME")) previousCodexHome_ = previous;
  ::setenv("CODEX_HOME", codexHome.c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  start();
}

AppServerSocket::~AppServerSocket() {
  stop();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  if (previousCodexHome_) {
    ::setenv("CODEX_HOME", previousCodexHome_->c_str(), 1);
  } else {
    ::unsetenv("CODEX_HOME");
  }
}

void AppServerSocket::start() {
  if (listening()) return;
  sockaddr_un address{};
  // The terminating null must fit too: Linux's 108 bytes take at most 107 characters.
  if (path_.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path_);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  std::error_code ignored;
  // bind refuses an existing path, and stop() leaves the file there.
  std::filesystem::remove(path_, ignored);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("couldn't listen at " + path_);
  }
  thread_ = std::thread([listener = listener_, wake = wake_[0]] {
    pollfd watched[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    while (::poll(watched, 2, -1) >= 0 && !(watched[1].revents & POLLIN)) {
      if (watched[0].revents & POLLIN) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) ::close(connection);
      }
    }
  });
}

void AppServerSocket::stop() {
  if (!listening()) return;
  (void)!::write(wake_[1], "x", 1);
  // Joined before closing, so the thread never polls a closed or reused descriptor.
  thread_.join();
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    ::close(*fd);
    *fd = -1;
  }
}

}  // namespace kelvo::test
