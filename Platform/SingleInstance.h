#pragma once
// One running Kelvo per user. The first launch listens on a local socket in a folder only that
// user owns; a later launch hands the arguments it was given (the "kelvo:" URLs the desktop opened
// it with) to the running one and exits. Both ends check that the other is a process of the same
// user, so no other user can take the URLs or send some. Needs a Qt application object; the
// listening side runs on the Qt event loop, the handing side blocks for at most its time-out.
//
// A message is a count and then each argument, every number 4 bytes big-endian before the bytes
// it counts, so any argument (line breaks and all) goes over unchanged. The answer is one line:
// "ok", or "refused: " and why.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace kelvo::platform {

class SingleInstance {
 public:
  using Receiver = std::function<void(std::vector<std::string> arguments)>;

  // The largest message taken; far more than a command line can hold.
  static constexpr std::size_t messageLimit = 16 * 1024 * 1024;
  // A connection that has not delivered a whole message within the idle limit is closed, and no
  // more than this many are served at once.
  static constexpr std::chrono::milliseconds defaultIdleLimit{2000};
  static constexpr int connectionLimit = 16;

  // `path`: the socket's absolute path; its folder must be owned by `owner` and reachable by no
  // one else. `owner` is the user both ends must belong to (tests pass another to see refusals).
  explicit SingleInstance(std::string path, uid_t owner = ::geteuid());
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  enum class Outcome { listening, anotherRuns, failed };
  struct Listening {
    Outcome outcome = Outcome::failed;
    std::string message;  // for `failed`: a sentence that says what is wrong
  };
  // Becomes the running instance. `anotherRuns` when a process of the same user answers on the
  // path (a socket left behind by one that ended is removed and taken over).
  Listening listen(Receiver receiver);
  bool isListening() const;
  // Stops listening and removes the socket, so a new launch can take the place at once.
  void close();
  const std::string& name() const { return path_; }
  void setIdleLimit(std::chrono::milliseconds limit) { idleLimit_ = limit; }

  struct Handing {
    bool handed = false;
    std::string message;  // when not handed: why, as a sentence
  };
  // Hands `arguments` to the instance listening on `path`; handed once it confirmed them.
  static Handing send(const std::string& path, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000), uid_t owner = ::geteuid());

  // Where this user's socket lies: "$XDG_RUNTIME_DIR/kelvo.socket" when that folder is absolute,
  // this user's and private; else "kelvo.socket" in a private folder "kelvo" of the user's cache
  // folder ($XDG_CACHE_HOME, else ~/.cache), created when missing. `error` says why none can be
  // used (a folder of another user, or one others can reach).
  struct Location {
    std::string path;
    std::string error;
  };
  static Location defaultLocation(uid_t owner = ::geteuid());

  // Empty when `folder` is a real folder (no link) of `owner` that no one else can reach;
  // otherwise the sentence that says what is wrong with it.
  static std::string checkPrivateFolder(const std::string& folder, uid_t owner = ::geteuid());

 private:
  void acceptConnections();
  void serve(QLocalSocket* socket);

  std::string path_;
  uid_t owner_;
  Receiver receiver_;
  std::unique_ptr<QLocalServer> server_;
  int connections_ = 0;
  std::chrono::milliseconds idleLimit_ = defaultIdleLimit;
};

}  // namespace kelvo::platform
