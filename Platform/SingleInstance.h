#pragma once
// One running Kelvo per user. The first launch listens on a local socket that only the same user
// can reach; a later launch hands the arguments it was given (the "kelvo:" URLs the desktop opened
// it with) to the running one and exits. Needs a Qt application object; the listening side runs on
// the Qt event loop, the handing side blocks for at most its time-out.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;

namespace kelvo::platform {

class SingleInstance {
 public:
  using Receiver = std::function<void(std::vector<std::string> arguments)>;

  // The largest message a running instance accepts; longer ones are dropped unread.
  static constexpr std::size_t messageLimit = 256 * 1024;

  // `name`: the socket's path, or a bare name that Qt places in its temporary folder.
  explicit SingleInstance(std::string name = defaultName());
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the running instance: true once listening. False when another instance answers on
  // the name (a socket left behind by one that ended is removed and taken over).
  bool listen(Receiver receiver);
  bool isListening() const;
  const std::string& name() const { return name_; }

  // Hands `arguments` to the instance running on `name`; true once it confirmed them. An argument
  // holding a line break is refused (false, nothing sent).
  static bool send(const std::string& name, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  // "$XDG_RUNTIME_DIR/kelvo.socket" when that folder is set and absolute, else "kelvo-<uid>".
  static std::string defaultName();

 private:
  void acceptConnections();

  std::string name_;
  Receiver receiver_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace kelvo::platform
