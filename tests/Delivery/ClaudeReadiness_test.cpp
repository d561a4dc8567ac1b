// The readiness wait, the app launcher, the delivery failure and the attempt history.

#include "Kelvo/Delivery/ClaudeReadiness.h"

#include <gtest/gtest.h>

#include "Kelvo/Delivery/ClaudeRelayDiagnosticHistory.h"
#include "Kelvo/Delivery/DestinationAppLauncher.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "Platform/Task.h"

using namespace kelvo;
using namespace std::chrono_literals;

namespace { namespace KELVO_UNITY_ID {

// Runs one wait in virtual time and notes when each read happens. The read function keeps a
// pointer to this object, so it must outlive the task.
struct WaitRun {
  ManualExecutor clock;
  std::vector<std::pair<int, double>> reads;  // number, uptime seconds

  // From the start of the first read to the start of the last. Time spent inside the last read, or
  // after it, isn't included.
  double elapsed() const { return reads.empty() ? 0 : reads.back().second - reads.front().second; }

  TaskHandle<int> start(std::function<std::optional<int>(int)> body) {
    std::function<std::optional<int>(int)> read = [this, body](int n) {
      // Noted before the body runs, so a read that throws is counted too.
      reads.emplace_back(n, seconds(uptime().time_since_epoch()));
      return body(n);
    };
    // Two limits apply, 50 reads and 5 s, and the tests below reach each of them separately.
    return spawn(ClaudeReadiness::wait<int>(50, 5s, std::move(read)));
  }
  template <class T>
  void finish(const TaskHandle<T>& h) {
    clock.runUntil([&] { return h.isDone(); }, 60s);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(h.isDone());
  }
};

TEST(ClaudeReadiness, AValueOnTheFirstReadReturnsWithoutAPause) {
  WaitRun run;
  const double before = seconds(uptime().time_since_epoch());
  auto h = run.start([](int) { return std::optional<int>(7); });
  run.finish(h);
  EXPECT_EQ(h.result(), 7);
  EXPECT_EQ(run.reads.size(), 1u);
  // Virtual time moves only when something waits, so even one pause would show here.
  EXPECT_DOUBLE_EQ(seconds(uptime().time_since_epoch()), before);
}

TEST(ClaudeReadiness, NotReadyStatusesAreReadAgainUntilFiftyReads) {
  for (std::int32_t status : {-25204, -25202}) {
    WaitRun run;
    auto h = run.start([status](int) -> std::optional<int> { throw ClaudeAXReadFailure("AXChildren", status); });
    run.finish(h);
    EXPECT_TRUE(h.failedWith<ClaudeReadiness::TimedOut>());
    EXPECT_EQ(run.reads.size(), 50u);
    // The number of reads ends this wait, not the deadline: the fiftieth read starts at 4.9 s,
    // still within the 5 s.
    EXPECT_NEAR(run.elapsed(), 4.9, 1e-9);  // 49 pauses of 100 ms
    try {
      h.result();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "The Claude view did not become ready in time. No message was inserted.");
    }
  }
}

TEST(ClaudeReadiness, AnotherStatusEndsTheWaitWithThatFailure) {
  WaitRun run;
  // The original failure comes out with its attribute and status, not as TimedOut, and no second
  // read is tried.
  auto h = run.start([](int) -> std::optional<int> { throw ClaudeAXReadFailure("AXURL", -25212); });
  run.finish(h);
  ASSERT_TRUE(h.failedWith<ClaudeAXReadFailure>());
  EXPECT_EQ(run.reads.size(), 1u);
  try {
    h.result();
  } catch (const ClaudeAXReadFailure& e) {
    EXPECT_STREQ(e.what(), "Couldn't read the Claude view. AX status=-25212. Message content is kept.");
    EXPECT_EQ(e.attribute(), "AXURL");
  }
}

TEST(ClaudeReadiness, SlowReadsHitTheDeadlineAndALateValueIsNotUsed) {
  WaitRun run;
  // Each read takes 1.2 s: the fourth read ends at 5.1 s, so its value is dropped.
  auto h = run.start([](int n) -> std::optional<int> {
    // Time passes inside the read itself. Four reads of 1.2 s and three pauses of 0.1 s make 5.1
    // s; the fourth starts at 3.9 s, before the deadline, and ends after it.
    mainExecutor().block(1200ms);
    if (n == 4) return 4;
    return std::nullopt;
  });
  run.finish(h);
  EXPECT_TRUE(h.failedWith<ClaudeReadiness::TimedOut>());
  EXPECT_EQ(run.reads.size(), 4u);
}

TEST(ClaudeReadiness, CancellationEndsTheWait) {
  WaitRun run;
  auto h = run.start([](int) -> std::optional<int> { return std::nullopt; });
  // Enough for the reads at 0, 100 and 200 ms. The bound of five below leaves room for one more
  // around the cancellation.
  run.clock.advance(250ms);
  h.cancel();
  run.finish(h);
  EXPECT_TRUE(h.failedWith<CancellationError>());
  EXPECT_LT(run.reads.size(), 5u);
}

TEST(DestinationAppLauncher, OutcomesForMissingRunningSlowAndFailingApps) {
  ManualExecutor clock;
  platform::sim::SimDesktop desktop;
  // Starts a launch and runs the clock until it has ended, so each call below gives a final
  // outcome.
  const auto open = [&] {
    auto h = spawn(DestinationAppLauncher::open(Agent::claude));
    clock.runUntil([&] { return h.isDone(); }, 60s);
    return h.result();
  };
  EXPECT_EQ(open(), DestinationAppLauncher::Outcome::notInstalled);
  EXPECT_TRUE(desktop.openedURLs().empty());

  auto& claude = desktop.addApplication("com.anthropic.claudefordesktop", "Claude");
  EXPECT_EQ(open(), DestinationAppLauncher::Outcome::opened);
  EXPECT_EQ(desktop.applications().frontmostApplication()->pid, claude.pid);

  // Puts no application in front and stops Claude, so that the next call has to launch it.
  desktop.setFrontmost(0);
  claude.running = false;
  claude.launchTime = 2s;
  const Uptime before = uptime();
  EXPECT_EQ(open(), DestinationAppLauncher::Outcome::opened);
  // The call returns only once the launch is over, and adds no waiting of its own.
  EXPECT_EQ(uptime() - before, 2s);
  EXPECT_TRUE(claude.running);

  // Stopped again, because an app that is already running wouldn't need the launch that is set to
  // fail.
  claude.running = false;
  claude.launchFails = true;
  EXPECT_EQ(open(), DestinationAppLauncher::Outcome::failed);
}

TEST(RelaySendError, TheMessageIsTheDescription) {
  const RelaySendError error("Nothing was sent.", true);
  EXPECT_STREQ(error.what(), "Nothing was sent.");
  EXPECT_EQ(error.message(), "Nothing was sent.");
  EXPECT_TRUE(error.canRetry());
}

// ---------------------------------------------------------------- attempt history

const WallTime t0 = WallTime(std::chrono::seconds(1'800'000'000));
const std::string header = "Claude transfer attempts (this app session, no content):\n";

TEST(ClaudeRelayDiagnosticHistory, EmptyHistoryAndTheLineFormat) {
  ClaudeRelayDiagnosticHistory history;
  EXPECT_EQ(history.description(), header + "No records");

  history.begin("0a1b2c3d-0000-4000-8000-00000000abcd", t0);
  ASSERT_NE(history.active(), nullptr);
  EXPECT_EQ(history.description(), header + "No records");  // the active attempt is not listed
  // Copied now, because finish clears the active attempt.
  const std::string attemptID = history.active()->attemptID;
  // 1234567 µs becomes 1234 ms: the rest is cut off, not rounded up to 1235.
  history.finish(false, true, t0 + 1234567us);
  // The transfer ID is written in upper case, and values that no read has set appear as Unread.
  EXPECT_EQ(history.description(),
            header + "transfer=0A1B2C3D-0000-4000-8000-00000000ABCD attempt=" + attemptID +
                " stage=launch readiness_reads=0 elapsed_ms=1234 route_same=Unread pages=Unread "
                "code_pages=Unread front=Unread editors=Unread parent_depth=Unread AX=No failure recorded "
                "result=Stopped; retry before insertion allowed");
  EXPECT_EQ(history.active(), nullptr);
}

TEST(ClaudeRelayDiagnosticHistory, RecordsStagesCountsAndFailures) {
  ClaudeRelayDiagnosticHistory history;
  history.begin("not a uuid", t0);
  auto* a = history.active();
  // All five values are set before the stage changes. In the final line pages, editors and parents
  // are Unread again, while the route and the Code page count are kept.
  a->pages = 1;
  a->editors = 1;
  a->parents = 5;
  a->routeMatches = true;
  a->codePages = 1;
  history.stage(ClaudeRelayDiagnosticHistory::Stage::targetRecheck);
  // These statuses leave no failure in the record.
  for (std::int32_t ignored : {0, -25212, -25205}) history.axFailure("AXRole", ignored);
  EXPECT_FALSE(a->axFailure);
  history.axFailure("AXSelectedTextRange", -25204);
  // An attribute name outside the known ones is recorded as "other".
  EXPECT_EQ(a->axFailure, "targetRecheck:other:-25204");
  // A later failure replaces the earlier one, so the line shows the last.
  history.axFailure("AXChildren", -25202);
  // The end lies 5 s before the start, as after a change of the wall clock. The elapsed time is
  // then 0, not -5000.
  history.finish(true, false, t0 - 5s);
  const auto& line = history.completed().back();
  EXPECT_EQ(line.transferID, "Unknown");
  EXPECT_EQ(line.elapsedMilliseconds, 0);
  const std::string text = line.line();
  EXPECT_NE(text.find("stage=targetRecheck "), std::string::npos);
  EXPECT_NE(text.find("route_same=true pages=Unread code_pages=1 "), std::string::npos);
  EXPECT_NE(text.find("editors=Unread parent_depth=Unread AX=targetRecheck:AXChildren:-25202 result=Completed"),
            std::string::npos);
}

TEST(ClaudeRelayDiagnosticHistory, KeepsTheLastEightAndDropsUnfinishedAttempts) {
  ClaudeRelayDiagnosticHistory history;
  history.stage(ClaudeRelayDiagnosticHistory::Stage::insertion);  // nothing active: no effect
  history.finish(true, false, t0);
  EXPECT_TRUE(history.completed().empty());
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    // Never finished: the next begin replaces it, and it must not take one of the eight places.
    history.begin("abandoned", t0);
    history.begin("0a1b2c3d-0000-4000-8000-00000000000" + std::to_string(i), t0);
    ids.push_back(history.active()->attemptID);
    history.finish(false, false, t0);
  }
  ASSERT_EQ(history.completed().size(), 8u);
  // Nine attempts finish, so the oldest, ids[0], is dropped. The order stays oldest first: place 0
  // holds ids[1] and place 7 holds ids[8].
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(history.completed()[i].attemptID, ids[i + 1]);
  EXPECT_EQ(history.completed().front().outcome, "Stopped; automatic retry not allowed");
}

}}  // namespace
