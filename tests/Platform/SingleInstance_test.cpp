// One running instance: the first listens, a later one finds it and hands over its arguments, a
// socket left behind is taken over, and a message the protocol cannot carry is refused.

#include "Platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <fstream>
#include <thread>

#include "QtTestApp.h"
#include "support/TemporaryFolder.h"

namespace kelvo::platform {
namespace {

// Runs `send` on another thread while this thread serves the Qt event loop.
bool sendWhileServing(const std::string& name, const std::vector<std::string>& arguments) {
  std::atomic<bool> done = false;
  bool answered = false;
  std::thread client([&] {
    answered = SingleInstance::send(name, arguments, std::chrono::milliseconds(5000));
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  client.join();
  QCoreApplication::processEvents();
  return answered;
}

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheRunningOne) {
  qtTestApp();
  test::TemporaryFolder folder;
  const std::string name = folder / "kelvo.socket";
  // A socket file left by an instance that ended is taken over.
  std::ofstream(name) << "";
  SingleInstance running(name);
  std::vector<std::vector<std::string>> received;
  ASSERT_TRUE(running.listen([&](std::vector<std::string> arguments) { received.push_back(std::move(arguments)); }));

  SingleInstance later(name);
  EXPECT_FALSE(later.listen([](std::vector<std::string>) {}));
  EXPECT_TRUE(running.isListening());

  EXPECT_TRUE(sendWhileServing(name, {"kelvo://handoff?source=codex&file=/a%20b.jsonl", "second"}));
  EXPECT_TRUE(sendWhileServing(name, {}));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (std::vector<std::string>{"kelvo://handoff?source=codex&file=/a%20b.jsonl", "second"}));
  EXPECT_TRUE(received[1].empty());

  // A line break would split the argument: refused before anything is sent.
  EXPECT_FALSE(SingleInstance::send(name, {"kelvo://x\nsecond"}));
  EXPECT_EQ(received.size(), 2u);
}

TEST(SingleInstance, NobodyListeningMeansNoAnswer) {
  qtTestApp();
  test::TemporaryFolder folder;
  EXPECT_FALSE(SingleInstance::send(folder / "nobody.socket", {"kelvo://x"}, std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace kelvo::platform
