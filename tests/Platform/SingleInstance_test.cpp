// One running instance: the first listens, a later one finds it and hands over any arguments, a
// socket left behind is taken over, a folder or socket another user could own is refused with a
// sentence that says so, and connections that deliver nothing are closed.

#include "Platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <atomic>
#include <fstream>
#include <thread>

#include "QtTestApp.h"
#include "support/TemporaryFolder.h"

namespace kelvo::platform {
namespace {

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
  ASSERT_EQ(running.listen([&](std::vector<std::string> arguments) { received.push_back(std::move(arguments)); }).outcome,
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

}  // namespace
}  // namespace kelvo::platform
