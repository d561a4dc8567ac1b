/*
 * Keeps one running Kelvo per user by means of a local socket, and lets a later start hand its
 * arguments to the one that runs. The running side picks a path with defaultLocation(), then
 * listen() probes for a live listener, takes the place and passes new connections through
 * acceptConnections() to serve(). The sending side is send(), which writes one length-prefixed
 * message and waits for a one-line answer. Both sides check that folder, socket file and peer
 * process belong to the expected user before arguments pass. The receiving side works through Qt
 * signals, so it needs a running event loop, while send() blocks.
 */
#include "Platform/SingleInstance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace kelvo::platform {

namespace {

// serve() writes these and send() compares against them, so both must change together. The newline
// is what ends an answer for send().
constexpr char confirmation[] = "ok\n";
constexpr char refusalPrefix[] = "refused: ";

// The mask drops the file type bits, so 040755 becomes "0755".
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can go straight to
// lstat.
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The user of the process at the other end of a connected local socket.
std::optional<uid_t> peerUser(qintptr descriptor) {
  // The kernel fills in these credentials, so the peer cannot choose them. A failure gives
  // nullopt, which equals no uid, so callers that compare with the owner treat an unknown peer as
  // a stranger.
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (descriptor < 0 || ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

// Most significant byte first, whatever the machine's own order: 258 becomes 00 00 01 02.
void appendNumber(QByteArray& out, std::uint32_t n) {
  const char bytes[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
  out.append(bytes, 4);
}

// The caller must have checked that four bytes exist at this offset. Reading them as unsigned
// keeps a byte such as 0xFF from being sign-extended into the higher bits.
std::uint32_t numberAt(const QByteArray& data, qsizetype at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData() + at);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

enum class Parse { needMore, complete, tooLarge, malformed };

// A message is an argument count, then a length and the bytes for each argument: {"ab"} takes 4 +
// 4 + 2 = 10 bytes. Parsing starts from the first byte on every call, so the caller keeps the
// whole buffer until the result is something other than needMore; until then the arguments may be
// half filled.
Parse parseMessage(const QByteArray& data, std::vector<std::string>& arguments) {
  if (data.size() < 4) return Parse::needMore;
  const std::uint32_t count = numberAt(data, 0);
  // Every argument costs at least its four length bytes, so a higher count could not fit within
  // the limit.
  if (count > SingleInstance::messageLimit / 4) return Parse::tooLarge;
  qsizetype at = 4;
  std::size_t declared = 4;
  arguments.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (data.size() < at + 4) return Parse::needMore;
    const std::uint32_t length = numberAt(data, at);
    // Adds up what the lengths promise, not what has arrived, so an oversized message is refused
    // before its bytes are collected.
    declared += 4 + std::size_t{length};
    if (declared > SingleInstance::messageLimit) return Parse::tooLarge;
    at += 4;
    if (data.size() < at + static_cast<qsizetype>(length)) return Parse::needMore;
    arguments.emplace_back(data.constData() + at, length);
    at += static_cast<qsizetype>(length);
  }
  // Bytes left over after the last argument make the message malformed.
  return at == data.size() ? Parse::complete : Parse::malformed;
}

}  // namespace

SingleInstance::SingleInstance(std::string path, uid_t owner) : path_(std::move(path)), owner_(owner) {}

SingleInstance::~SingleInstance() { close(); }

// Returns an empty string when the folder may be used, otherwise the message for the user.
std::string SingleInstance::checkPrivateFolder(const std::string& folder, uid_t owner) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return "Couldn't use the folder " + folder + " for Kelvo's socket: " + std::strerror(errno) + ".";
  }
  // lstat describes a link in the last place of the path, not its target, so a link fails here
  // even if it leads to a private folder.
  if (!S_ISDIR(info.st_mode)) {
    return "The path " + folder + " for Kelvo's socket is not a folder (a link or a file); Kelvo did not use it.";
  }
  if (info.st_uid != owner) {
    return "The folder " + folder + " for Kelvo's socket belongs to user " + std::to_string(info.st_uid) +
           ", not to you; Kelvo did not use it.";
  }
  // Any group or other permission bit is enough to refuse: 0750 & 077 leaves 050, while 0700
  // leaves 0.
  if ((info.st_mode & 077) != 0) {
    return "The folder " + folder + " for Kelvo's socket can be reached by other users (mode " +
           modeText(info.st_mode) + "); Kelvo did not use it. Make it private (chmod 700) or remove it.";
  }
  return {};
}

SingleInstance::Location SingleInstance::defaultLocation(uid_t owner) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    const std::string folder = std::filesystem::path(runtime).lexically_normal().string();
    // An unsuitable runtime folder is not reported; the cache folder below is tried instead.
    if (checkPrivateFolder(folder, owner).empty()) return {folder + "/kelvo.socket", {}};
  }
  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    cache = std::string(home) + "/.cache";
  } else {
    return {{}, "Couldn't find a private folder for Kelvo's socket. Set XDG_RUNTIME_DIR or HOME."};
  }
  const std::string folder = std::filesystem::path(cache + "/kelvo").lexically_normal().string();
  std::error_code ignored;
  // The error can be ignored because mkdir below fails too if the parent is absent, and that
  // failure is reported.
  std::filesystem::create_directories(cache, ignored);
  // Made private from the start: no moment in which another user could reach it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return {{}, "Couldn't create the folder " + folder + " for Kelvo's socket: " + std::strerror(errno) + "."};
  }
  // EEXIST was accepted above, so the folder may be an old one with another owner or mode, or no
  // folder at all.
  if (auto problem = checkPrivateFolder(folder, owner); !problem.empty()) return {{}, std::move(problem)};
  return {folder + "/kelvo.socket", {}};
}

bool SingleInstance::isListening() const { return server_ && server_->isListening(); }

void SingleInstance::close() {
  if (!server_) return;
  const bool listened = server_->isListening();
  server_->close();
  server_.reset();
  // Only an instance that was listening removes the file; one that found another running leaves
  // that one's socket in place.
  if (listened) ::unlink(path_.c_str());
}

SingleInstance::Listening SingleInstance::listen(Receiver receiver) {
  receiver_ = std::move(receiver);
  if (auto problem = checkPrivateFolder(folderOf(path_), owner_); !problem.empty()) {
    return {Outcome::failed, std::move(problem)};
  }
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && info.st_uid != owner_) {
    return {Outcome::failed, "The socket " + path_ + " belongs to user " + std::to_string(info.st_uid) +
                                 ", not to you; Kelvo did not use it."};
  }
  const QString name = QString::fromStdString(path_);
  // Someone answers: another instance runs. (Listening would not tell: Qt replaces an existing
  // socket file.) Nobody answers: a socket left by an instance that ended, or none; take the place.
  {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(500)) {
      // The descriptor has to be read before abort() closes it.
      const auto user = peerUser(probe.socketDescriptor());
      probe.abort();
      if (user == owner_) return {Outcome::anotherRuns, {}};
      return {Outcome::failed, "A process of user " + (user ? std::to_string(*user) : std::string("unknown")) +
                                   " listens on " + path_ + "; Kelvo did not use it."};
    }
  }
  QLocalServer::removeServer(name);
  server_ = std::make_unique<QLocalServer>();
  // Qt applies socket options when listening begins, so this must come before listen().
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    std::string reason = server_->errorString().toStdString();
    server_.reset();
    return {Outcome::failed, "Couldn't listen on " + path_ + ": " + reason + "."};
  }
  // With the server as context, the connection ends with it and the captured pointer is not used
  // after close().
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { acceptConnections(); });
  return {Outcome::listening, {}};
}

void SingleInstance::acceptConnections() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) serve(socket);
}

void SingleInstance::serve(QLocalSocket* socket) {
  QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  // Only this user's processes may hand anything over, and idle connections cost nothing for long.
  if (connections_ >= connectionLimit || peerUser(socket->socketDescriptor()) != owner_) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  // Counted only after the checks, and paired with the destroyed signal below, so a refused socket
  // never lowers the count.
  ++connections_;
  QObject::connect(socket, &QObject::destroyed, server_.get(), [this] { --connections_; });
  // Arriving data does not restart this timer, so it bounds the whole exchange. With the socket as
  // context, it lapses if the socket is destroyed first.
  QTimer::singleShot(idleLimit_, socket, [socket] { socket->abort(); });
  // A message may arrive in several pieces; the handler's copies of these pointers keep the state
  // between calls.
  auto buffer = std::make_shared<QByteArray>();
  auto handled = std::make_shared<bool>(false);
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer, handled] {
    // One message per connection: whatever follows the answered one is read and dropped.
    if (*handled) {
      socket->readAll();
      return;
    }
    buffer->append(socket->readAll());
    std::vector<std::string> arguments;
    const Parse parsed = parseMessage(*buffer, arguments);
    if (parsed == Parse::needMore) return;
    *handled = true;
    buffer->clear();
    if (parsed == Parse::complete) {
      socket->write(confirmation);
    } else {
      socket->write(QByteArray(refusalPrefix) +
                    (parsed == Parse::tooLarge ? "the message is larger than the 16 MiB a running Kelvo takes"
                                               : "the message is not in the form Kelvo sends") +
                    "\n");
    }
    socket->flush();
    // Qt closes the socket only once pending bytes are written, so the answer is not cut off.
    socket->disconnectFromServer();
    // Runs after the answer is sent, so "ok" tells the sender that the message arrived whole, not
    // that the receiver has acted on it.
    if (parsed == Parse::complete && receiver_) receiver_(std::move(arguments));
  });
}

SingleInstance::Handing SingleInstance::send(const std::string& path, const std::vector<std::string>& arguments,
                                             std::chrono::milliseconds timeout, uid_t owner) {
  QByteArray message;
  appendNumber(message, static_cast<std::uint32_t>(arguments.size()));
  // Added up before the arguments are copied, by the same count that parseMessage() keeps.
  std::size_t total = 4;
  for (const auto& argument : arguments) total += 4 + argument.size();
  if (total > messageLimit) {
    return {false, "The arguments come to " + std::to_string(total) +
                       " bytes, more than the 16 MiB a running Kelvo takes; nothing was handed over."};
  }
  for (const auto& argument : arguments) {
    appendNumber(message, static_cast<std::uint32_t>(argument.size()));
    message.append(argument.data(), static_cast<qsizetype>(argument.size()));
  }

  if (auto problem = checkPrivateFolder(folderOf(path), owner); !problem.empty()) return {false, std::move(problem)};
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {false, "No Kelvo listens on " + path + "."};
  if (!S_ISSOCK(info.st_mode)) return {false, "The path " + path + " is not a socket; nothing was handed over."};
  if (info.st_uid != owner) {
    return {false, "The socket " + path + " belongs to user " + std::to_string(info.st_uid) +
                       ", not to you; nothing was handed to it."};
  }
  // The limit applies to each wait separately, so the whole call can take longer than the timeout.
  const int wait = static_cast<int>(timeout.count());
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path));
  if (!socket.waitForConnected(wait)) return {false, "The Kelvo on " + path + " did not answer."};
  // Checked before the first write, so no argument reaches another user's process.
  if (const auto user = peerUser(socket.socketDescriptor()); user != owner) {
    socket.abort();
    return {false, "The process listening on " + path + " belongs to user " +
                       (user ? std::to_string(*user) : std::string("unknown")) +
                       ", not to you; nothing was handed to it."};
  }
  socket.write(message);
  while (socket.bytesToWrite() > 0) {
    if (!socket.waitForBytesWritten(wait)) return {false, "The Kelvo on " + path + " did not take the message."};
  }
  QByteArray answer;
  while (!answer.contains('\n')) {
    // A time-out or a closed connection ends the loop; an incomplete answer then falls through to
    // the last return.
    if (!socket.waitForReadyRead(wait)) break;
    answer.append(socket.readAll());
  }
  if (answer == confirmation) return {true, {}};
  if (answer.startsWith(refusalPrefix) && answer.endsWith('\n')) {
    // The prefix has 9 characters and the newline is 1 more: "refused: x\n" has 11, so mid(9, 1)
    // gives "x". A new prefix length means changing both numbers.
    return {false, "The running Kelvo refused it: " + answer.mid(9, answer.size() - 10).toStdString() + "."};
  }
  return {false, "The Kelvo on " + path + " did not confirm the message."};
}

}  // namespace kelvo::platform
