#include "Platform/SingleInstance.h"

#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <cstdlib>
#include <memory>

namespace kelvo::platform {

namespace {

constexpr char confirmation[] = "ok\n";

// Splits a complete message (lines ended by "\n", then an empty line) into its arguments;
// false while the terminating empty line has not arrived.
bool parseMessage(const QByteArray& data, std::vector<std::string>& arguments) {
  if (data == "\n") {
    arguments.clear();
    return true;
  }
  if (!data.endsWith("\n\n")) return false;
  arguments.clear();
  const QByteArray body = data.left(data.size() - 2);
  for (const QByteArray& line : body.split('\n')) arguments.emplace_back(line.constData(), line.size());
  return true;
}

}  // namespace

SingleInstance::SingleInstance(std::string name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

std::string SingleInstance::defaultName() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/kelvo.socket";
  return "kelvo-" + std::to_string(::getuid());
}

bool SingleInstance::isListening() const { return server_ && server_->isListening(); }

bool SingleInstance::listen(Receiver receiver) {
  receiver_ = std::move(receiver);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = QString::fromStdString(name_);
  // Someone answers: another instance runs. (Listening would not tell: Qt replaces an existing
  // socket file.) Nobody answers: a socket left by an instance that ended, or none; take the place.
  {
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(500)) {
      probe.disconnectFromServer();
      server_.reset();
      return false;
    }
  }
  QLocalServer::removeServer(name);
  if (!server_->listen(name)) {
    server_.reset();
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { acceptConnections(); });
  return true;
}

void SingleInstance::acceptConnections() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    auto handled = std::make_shared<bool>(false);
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer, handled] {
      if (*handled) {
        socket->readAll();
        return;
      }
      buffer->append(socket->readAll());
      if (static_cast<std::size_t>(buffer->size()) > messageLimit) {
        *handled = true;
        socket->abort();
        return;
      }
      std::vector<std::string> arguments;
      if (!parseMessage(*buffer, arguments)) return;
      *handled = true;
      socket->write(confirmation);
      socket->flush();
      socket->disconnectFromServer();
      if (receiver_) receiver_(std::move(arguments));
    });
  }
}

bool SingleInstance::send(const std::string& name, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout) {
  QByteArray message;
  for (const auto& argument : arguments) {
    if (argument.find('\n') != std::string::npos || argument.find('\r') != std::string::npos) return false;
    message.append(argument.data(), static_cast<qsizetype>(argument.size()));
    message.append('\n');
  }
  message.append('\n');
  if (static_cast<std::size_t>(message.size()) > messageLimit) return false;

  const int wait = static_cast<int>(timeout.count());
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(name));
  if (!socket.waitForConnected(wait)) return false;
  socket.write(message);
  if (!socket.waitForBytesWritten(wait)) return false;
  QByteArray answer;
  while (!answer.contains('\n')) {
    if (!socket.waitForReadyRead(wait)) break;
    answer.append(socket.readAll());
  }
  return answer == confirmation;
}

}  // namespace kelvo::platform
