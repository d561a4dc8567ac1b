// A flow that polls a simulated element 40 times 150 ms apart (6 s of virtual time) must finish
// in well under a second of real time. This runs it on the manual executor, with the coroutine
// sleeps and the simulated reads, and compares it with the same 41 reads made in a plain loop
// without any waiting; it prints the ratio and the real time per flow.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "Platform/Task.h"

using namespace kelvo;
using namespace kelvo::platform;
using namespace std::chrono_literals;

namespace {

Task<int> poll(AXElement editor) {
  int done = 0;
  for (int i = 0; i < 40; ++i) {
    if (*desktop().accessibility().attribute(editor, "AXValue").value->asString() == "done") ++done;
    co_await sleep(150ms);
  }
  if (*desktop().accessibility().attribute(editor, "AXValue").value->asString() == "done") ++done;
  co_return done;
}

struct Scene {
  ManualExecutor clock;
  sim::SimDesktop sim;
  sim::SimElement* editor = nullptr;
  Scene() {
    auto& app = sim.addApplication("com.example.editor", "Editor");
    editor = &app.element().addChild("AXTextArea");
    editor->set("AXValue", "waiting").setDelay(3ms);
  }
};

void BM_FortyPollsInVirtualTime(benchmark::State& state) {
  for (auto _ : state) {
    Scene scene;
    postAfter(3s, [e = scene.editor] { e->set("AXValue", "done"); });
    auto task = spawn(poll(scene.editor->handle()));
    scene.clock.runUntil([&] { return task.isDone(); }, 1h);
    benchmark::DoNotOptimize(task.result());
  }
}
BENCHMARK(BM_FortyPollsInVirtualTime);

void BM_FortyOneReadsInAPlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    Scene scene;
    AXElement handle = scene.editor->handle();
    int done = 0;
    for (int i = 0; i < 41; ++i) {
      if (*scene.sim.accessibility().attribute(handle, "AXValue").value->asString() == "done") ++done;
    }
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_FortyOneReadsInAPlainLoop);

double secondsPerRun(void (*run)()) {
  constexpr int runs = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double flow = secondsPerRun([] {
    Scene scene;
    postAfter(3s, [e = scene.editor] { e->set("AXValue", "done"); });
    auto task = spawn(poll(scene.editor->handle()));
    scene.clock.runUntil([&] { return task.isDone(); }, 1h);
  });
  double plain = secondsPerRun([] {
    Scene scene;
    AXElement handle = scene.editor->handle();
    for (int i = 0; i < 41; ++i) benchmark::DoNotOptimize(scene.sim.accessibility().attribute(handle, "AXValue"));
  });
  std::printf("40 polls over 6 s of virtual time: %.1f us real per flow; plain loop %.1f us; ratio %.2f\n", flow * 1e6,
              plain * 1e6, flow / plain);
  benchmark::Shutdown();
}
