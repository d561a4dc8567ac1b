#include "Kelvo/Common/GoogleIMEWindowReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"

using namespace kelvo;
using namespace std::chrono_literals;
using GoogleIMEWindowDiagnostic::Sample;
using GoogleIMEWindowDiagnostic::State;

namespace { namespace KELVO_UNITY_ID {

using Names = std::vector<std::optional<std::string>>;

Names named(std::size_t count) {
  Names names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("Window " + std::to_string(i));
  return names;
}

TEST(GoogleIMEWindowDiagnostic, Classification) {
  const std::string renderer = "GoogleJapaneseInputRenderer";
  Names withRenderer = named(2048);
  withRenderer.back() = renderer;
  struct Case {
    const char* name;
    std::optional<Names> owners;
    State state;
  } cases[] = {
      {"no list", std::nullopt, State::unavailable},
      {"empty", Names{}, State::absent},
      {"renderer and unnamed", Names{std::nullopt, renderer}, State::present},
      {"unnamed only", Names{"Finder", std::nullopt}, State::unavailable},
      {"2048 named", named(2048), State::absent},
      {"2049 named", named(2049), State::unavailable},
      {"renderer among 2048", withRenderer, State::present},
      {"letter case differs", Names{"googlejapaneseinputrenderer"}, State::absent},
  };
  for (const Case& c : cases) EXPECT_EQ(GoogleIMEWindowDiagnostic::classify(c.owners), c.state) << c.name;
}

TEST(GoogleIMEWindowDiagnostic, ReadsTheWindowListAndTimesIt) {
  ManualExecutor clock;
  platform::sim::SimDesktop desktop;
  auto& list = desktop.windowList();
  list.setWindows(std::vector<platform::WindowInfo>{{"Claude", 1}, {"GoogleJapaneseInputRenderer", 2}});
  list.setQueryTime(10ms);
  Sample s = GoogleIMEWindowDiagnostic::read();
  EXPECT_EQ(s.state, State::present);
  EXPECT_NEAR(s.duration, 0.010, 1e-9);
  list.setQueryTime(300ms);  // a slow reading counts as unavailable, whatever it found
  EXPECT_EQ(GoogleIMEWindowDiagnostic::read().state, State::unavailable);
  list.setQueryTime(0ms);
  list.setWindows(std::nullopt);
  EXPECT_EQ(GoogleIMEWindowDiagnostic::read().state, State::unavailable);
}

TEST(GoogleIMEWindowDiagnostic, Summary) {
  const Sample s{State::absent, 100.0, 0.0049};
  EXPECT_EQ(s.summary(100.0123), "state=absence, age_ms=12, query_ms=4");
  EXPECT_EQ(s.summary(99.0), "state=absence, age_ms=0, query_ms=4");
}

TEST(GoogleIMEWindowReader, UnusableWaitsStartNoQuery) {
  ManualExecutor clock;
  std::atomic<int> queries{0};
  GoogleIMEWindowReader reader([&] {
    ++queries;
    return Sample{State::absent, 0, 0};
  });
  for (double wait : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(reader.readFresh(wait));
  }
  EXPECT_EQ(queries, 0);
  const auto sample = reader.readFresh(1.0);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->state, State::absent);
  EXPECT_EQ(queries, 1);
}

TEST(GoogleIMEWindowReader, AResultLateOnTheUptimeClockIsDropped) {
  ManualExecutor clock;
  GoogleIMEWindowReader reader([] {
    mainExecutor().block(30ms);  // the query "takes" longer than the wait
    return Sample{State::absent, 0, 0.03};
  });
  EXPECT_FALSE(reader.readFresh(1.0));
  // The reader is free again: the next call runs a new query (and is late again).
  EXPECT_FALSE(reader.readFresh(0.025));
}

TEST(GoogleIMEWindowReader, OneQueryAtATimeAndAGivenUpQueryBlocksLaterCallers) {
  ManualExecutor clock;
  clock.setRealTimeWaitFloor(25ms);  // the query is held, so giving up needs no margin
  std::atomic<bool> release{false};
  std::atomic<int> queries{0};
  GoogleIMEWindowReader reader([&] {
    ++queries;
    while (!release) std::this_thread::sleep_for(1ms);
    return Sample{State::present, 0, 0};
  });
  EXPECT_FALSE(reader.readFresh(0.025));  // times out; the query keeps running
  // On a loaded machine the reader's thread may not even have begun the query within the wait.
  for (int i = 0; i < 10000 && queries == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(reader.readFresh(0.025));  // still running: nothing, no new query
  EXPECT_EQ(queries, 1);
  release = true;
  for (int i = 0; i < 1000 && reader.readFresh(0.025) == std::nullopt; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(queries, 2);
}

TEST(GoogleIMEWindowReader, ALateResultNeverReachesALaterCaller) {
  ManualExecutor clock;
  clock.setRealTimeWaitFloor(25ms);  // the first query is held until the caller has given up
  std::atomic<bool> release{false};
  std::atomic<int> queries{0};
  GoogleIMEWindowReader reader([&] {
    const int n = ++queries;
    if (n == 1) {
      while (!release) std::this_thread::sleep_for(1ms);
      mainExecutor().block(30ms);  // ends late on the uptime clock too
      return Sample{State::present, 1, 0};
    }
    return Sample{State::absent, static_cast<double>(n), 0};
  });
  EXPECT_FALSE(reader.readFresh(0.025));  // the caller gives up on the held query
  release = true;
  std::optional<Sample> later;
  for (int i = 0; i < 1000 && !later; ++i) {
    later = reader.readFresh(0.025);
    if (!later) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->state, State::absent);  // a fresh query's result, never the held one
  EXPECT_GE(later->started, 2);
}

TEST(GoogleIMEWindowReader, UnderVirtualTimeASlowThreadStillAnswersInTime) {
  // The query's thread is slow in real time but takes no virtual time: the answer counts.
  ManualExecutor clock;
  GoogleIMEWindowReader reader([] {
    std::this_thread::sleep_for(60ms);
    return Sample{State::absent, 0, 0};
  });
  const auto sample = reader.readFresh(0.025);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->state, State::absent);
}

}}  // namespace
