// One running instance: the first listens, a later one finds it and hands over any arguments, a
// socket left behind is taken over, a folder or socket another user could own is refused with a
// sentence that says so, a process of another user is refused at either end, and connections
// that deliver nothing are closed.

#include "Platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <atomic>
#include <fstream>
#include <thread>

#include "QtTestApp.h"
#include "support/TemporaryFolder.h"

namespace kelvo::platform {
namespace { namespace KELVO_UNITY_ID {

// Runs `send` on another thread while this thread serves the Qt event loop.
SingleInstance::Handing sendWhileServing(const std::string& name, const std::vector<std::string>& arguments) {
  std::atomic<bool> done = false;
  SingleInstance::Handing answer;
  std::thread client([&] {
    answer = SingleInstance::send(name, arguments, std::chrono::milliseconds(5000));
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  client.join();
  QCoreApplication::processEvents();
  return answer;
}

void serveUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(SingleInstance, ALaterLaunchHandsAnyArgumentsToTheRunningOne) {
  qtTestApp();
  test::TemporaryFolder folder;
  const std::string name = folder / "kelvo.socket";
  // A socket file left by an instance that ended is taken over.
  std::ofstream(name) << "";
  SingleInstance running(name);
  std::vector<std::vector<std::string>> received;
  ASSERT_EQ(
      running.listen([&](std::vector<std::string> arguments) { received.push_back(std::move(arguments)); }).outcome,
      SingleInstance::Outcome::listening);

  SingleInstance later(name);
  EXPECT_EQ(later.listen([](std::vector<std::string>) {}).outcome, SingleInstance::Outcome::anotherRuns);
  EXPECT_TRUE(running.isListening());

  const std::vector<std::vector<std::string>> launches = {
      {"kelvo://handoff?source=codex&file=/a%20b.jsonl", "second"},
      {},
      {"kelvo://x\nsecond\r\n", "", std::string(300 * 1024, 'a') + std::string(1, '\0') + "z"},
  };
  for (const auto& arguments : launches) {
    const auto answer = sendWhileServing(name, arguments);
    EXPECT_TRUE(answer.handed) << answer.message;
  }
  EXPECT_EQ(received, launches);

  // More than the limit: refused before anything is sent, with the reason.
  const auto tooLarge = SingleInstance::send(name, {std::string(SingleInstance::messageLimit, 'x')});
  EXPECT_FALSE(tooLarge.handed);
  EXPECT_TRUE(contains(tooLarge.message, "more than the 16 MiB")) << tooLarge.message;

  // Closing frees the path at once for the next launch.
  running.close();
  EXPECT_FALSE(std::filesystem::exists(name));
  SingleInstance next(name);
  EXPECT_EQ(next.listen([](std::vector<std::string>) {}).outcome, SingleInstance::Outcome::listening);
}

TEST(SingleInstance, NobodyListeningMeansNoAnswer) {
  qtTestApp();
  test::TemporaryFolder folder;
  const auto answer = SingleInstance::send(folder / "nobody.socket", {"kelvo://x"}, std::chrono::milliseconds(200));
  EXPECT_FALSE(answer.handed);
  EXPECT_EQ(answer.message, "No Kelvo listens on " + (folder / "nobody.socket") + ".");
}

// A socket path another user could have made first: its folder reachable by others, owned by
// someone else, or a link; the owner is simulated by naming another user as ours.
TEST(SingleInstance, ASquattedPathIsRefusedWithWhatIsWrong) {
  qtTestApp();
  test::TemporaryFolder folder;
  const std::string open = folder / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  const std::string other = folder / "other";
  std::filesystem::create_directory(other);
  ::chmod(other.c_str(), 0700);
  std::filesystem::create_directory_symlink(other, folder / "link");
  const uid_t me = ::geteuid();
  const uid_t stranger = me + 4242;

  struct Case {
    std::string socket;
    uid_t owner;
    std::string says;
  };
  const Case cases[] = {
      {open + "/kelvo.socket", me, "can be reached by other users (mode 0755)"},
      {other + "/kelvo.socket", stranger, "belongs to user " + std::to_string(me) + ", not to you"},
      {folder / "link/kelvo.socket", me, "is not a folder"},
  };
  for (const auto& c : cases) {
    SingleInstance instance(c.socket, c.owner);
    const auto listening = instance.listen([](std::vector<std::string>) {});
    EXPECT_EQ(listening.outcome, SingleInstance::Outcome::failed) << c.socket;
    EXPECT_TRUE(contains(listening.message, c.says)) << listening.message;
    EXPECT_FALSE(std::filesystem::exists(c.socket));
    const auto handing = SingleInstance::send(c.socket, {"kelvo://x"}, std::chrono::milliseconds(200), c.owner);
    EXPECT_FALSE(handing.handed);
    EXPECT_TRUE(contains(handing.message, c.says)) << handing.message;
  }

  // A socket in a private folder that is not ours: refused, and nothing connects to it.
  SingleInstance mine(other + "/kelvo.socket");
  ASSERT_EQ(mine.listen([](std::vector<std::string>) { ADD_FAILURE() << "nothing may arrive"; }).outcome,
            SingleInstance::Outcome::listening);
  const auto foreign = SingleInstance(other + "/kelvo.socket", stranger).listen([](std::vector<std::string>) {});
  EXPECT_EQ(foreign.outcome, SingleInstance::Outcome::failed);
}

// ---- a second user: forked processes that become user 65534 (root only) ----

constexpr uid_t otherUser = 65534;

// In a forked child: becomes `uid` for good (raw calls: nothing else of the test runs here).
bool becomeUser(uid_t uid) {
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
         ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// Waits up to 10 s (serving the Qt loop meanwhile) for `size` bytes from `fd`; how many came.
std::size_t readServing(int fd, void* into, std::size_t size) {
  std::size_t got = 0;
  serveUntil([&] {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1) {
      const ssize_t n = ::read(fd, static_cast<char*>(into) + got, size - got);
      if (n <= 0) return true;
      got += static_cast<std::size_t>(n);
    }
    return got == size;
  });
  return got;
}

TEST(SingleInstance, AProcessOfAnotherUserIsRefusedAtEitherEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  qtTestApp();
  test::TemporaryFolder folder;

  // A listener of another user behind a socket file that is ours (made before it became that
  // user): a later launch and a sender both ask who listens, and hand nothing over.
  {
    const std::string name = folder / "squatted.socket";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
      ::close(report[0]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un address = addressOf(name);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          !becomeUser(otherUser) || ::listen(fd, 4) != 0) {
        ::_exit(2);
      }
      const int listening = 1;
      (void)!::write(report[1], &listening, sizeof listening);
      // Says how many bytes each connection brought.
      while (true) {
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) ::_exit(3);
        int bytes = 0;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(connection, buffer, sizeof buffer)) > 0) bytes += static_cast<int>(n);
        ::close(connection);
        (void)!::write(report[1], &bytes, sizeof bytes);
      }
    }
    ::close(report[1]);
    int listening = 0;
    ASSERT_EQ(::read(report[0], &listening, sizeof listening), static_cast<ssize_t>(sizeof listening));
    struct stat info {};
    ASSERT_EQ(::lstat(name.c_str(), &info), 0);
    ASSERT_EQ(info.st_uid, 0u);

    const auto launch = SingleInstance(name).listen([](std::vector<std::string>) {});
    EXPECT_EQ(launch.outcome, SingleInstance::Outcome::failed);
    EXPECT_EQ(launch.message, "A process of user 65534 listens on " + name + "; Kelvo did not use it.");
    const auto handing = SingleInstance::send(name, {"kelvo://open?file=/home/me/secret.jsonl"});
    EXPECT_FALSE(handing.handed);
    EXPECT_EQ(handing.message,
              "The process listening on " + name + " belongs to user 65534, not to you; nothing was handed to it.");
    for (int connection = 0; connection < 2; ++connection) {
      int bytes = -1;
      ASSERT_EQ(::read(report[0], &bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
      EXPECT_EQ(bytes, 0) << "connection " << connection;
    }
    ::close(report[0]);
    ::kill(squatter, SIGKILL);
    ASSERT_EQ(::waitpid(squatter, nullptr, 0), squatter);
  }

  // Our listener, its folder and socket opened to everyone after it started: another user's
  // process connects and sends a whole message, and the connection is dropped unanswered.
  {
    const std::string name = folder / "kelvo.socket";
    SingleInstance running(name);
    int received = 0;
    ASSERT_EQ(running.listen([&](std::vector<std::string>) { ++received; }).outcome,
              SingleInstance::Outcome::listening);
    ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(name.c_str(), 0777), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t stranger = ::fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
      ::close(report[0]);
      ::alarm(20);
      const sockaddr_un address = addressOf(name);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || !becomeUser(otherUser) ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::_exit(2);
      }
      const int connected = 1;
      (void)!::write(report[1], &connected, sizeof connected);
      // One argument, "kelvo://x", in the form a later launch sends. The listener may drop the
      // connection before reading it: that write then fails without a signal.
      const char message[] = {0, 0, 0, 1, 0, 0, 0, 9, 'k', 'e', 'l', 'v', 'o', ':', '/', '/', 'x'};
      (void)!::send(fd, message, sizeof message, MSG_NOSIGNAL);
      // The answer, whatever came before the connection ended.
      char answer[64];
      ssize_t total = 0, n;
      while (total < static_cast<ssize_t>(sizeof answer) &&
             (n = ::read(fd, answer + total, sizeof answer - total)) > 0) {
        total += n;
      }
      (void)!::write(report[1], answer, static_cast<std::size_t>(total));
      ::_exit(0);
    }
    ::close(report[1]);
    int connected = 0;
    EXPECT_EQ(readServing(report[0], &connected, sizeof connected), sizeof connected) << "it could not connect";
    char answer[64];
    EXPECT_EQ(readServing(report[0], answer, sizeof answer), 0u) << "it got an answer";
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(received, 0);
    EXPECT_TRUE(running.isListening());
    ::chmod(folder.path().c_str(), 0700);
  }
}

TEST(SingleInstance, IdleAndMalformedConnectionsAreClosed) {
  qtTestApp();
  test::TemporaryFolder folder;
  const std::string name = folder / "kelvo.socket";
  SingleInstance running(name);
  running.setIdleLimit(std::chrono::milliseconds(100));
  int received = 0;
  ASSERT_EQ(running.listen([&](std::vector<std::string>) { ++received; }).outcome, SingleInstance::Outcome::listening);

  // Idle connections end after the idle limit; past the connection limit they end at once.
  std::vector<std::unique_ptr<QLocalSocket>> idle;
  for (int i = 0; i < SingleInstance::connectionLimit + 4; ++i) {
    idle.push_back(std::make_unique<QLocalSocket>());
    idle.back()->connectToServer(QString::fromStdString(name));
    ASSERT_TRUE(idle.back()->waitForConnected(2000));
  }
  serveUntil([&] {
    return std::all_of(idle.begin(), idle.end(),
                       [](const auto& s) { return s->state() == QLocalSocket::UnconnectedState; });
  });
  for (const auto& socket : idle) EXPECT_EQ(socket->state(), QLocalSocket::UnconnectedState);

  // A count larger than any message, and bytes after a whole message: each refused with its reason.
  const std::pair<QByteArray, std::string> raw[] = {
      {QByteArray("\xff\xff\xff\xff", 4), "refused: the message is larger than the 16 MiB a running Kelvo takes\n"},
      {QByteArray("\0\0\0\0extra", 9), "refused: the message is not in the form Kelvo sends\n"},
  };
  for (const auto& [bytes, expected] : raw) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(name));
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write(bytes);
    socket.flush();
    QByteArray answer;
    serveUntil([&] {
      answer += socket.readAll();
      return answer.endsWith('\n');
    });
    EXPECT_EQ(answer.toStdString(), expected);
  }
  EXPECT_EQ(received, 0);
}

}}  // namespace
}  // namespace kelvo::platform
