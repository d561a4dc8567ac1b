// Preparing a ChatGPT archive of a 32 MB plain folder, against the floor of plainly copying the same
// files. Prints the ratio at the end.

#include "Kelvo/Consultation/ChatGPTRepositoryArchive.h"
#include "KelvoCore/Support/Digest.h"

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace fs = std::filesystem;
using kelvo::ChatGPTRepositoryArchive;

namespace {

// Both benchmarks work on this one source tree and each writes to `output`. The members initialise
// in declaration order, so `root` must stay first: the other two paths are built from it.
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("kelvo-archive-bench-" + kelvo::digest::makeUUID());
  fs::path folder = root / "folder";
  fs::path output = root / "output";

  Fixture() {
    std::mt19937_64 random(42);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 32; ++i) {
      // Eight files land in each of four folders. Even numbers go to dir0 and dir2, odd ones to
      // dir1 and dir3, so a folder holds either random bytes or text, not both.
      const fs::path file = folder / ("dir" + std::to_string(i % 4)) / ("file" + std::to_string(i));
      fs::create_directories(file.parent_path());
      // Half incompressible, half source-like text.
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        // The text is 25 characters with its newline, so the modulus wraps before the terminating
        // null.
        chunk[k] = i % 2 == 0 ? static_cast<char>(random()) : "int main() { return 0; }\n"[k % 25];
      }
      std::ofstream(file, std::ios::binary).write(chunk.data(), static_cast<long>(chunk.size()));
    }
  }
  ~Fixture() { fs::remove_all(root); }
};

// Built on the first call, which both benchmarks make before their timed loop, so writing the 32
// files is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PrepareArchive(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto archive = ChatGPTRepositoryArchive::prepare(f.folder, f.output);
    benchmark::DoNotOptimize(archive.sha256);
    // Deleting the result is kept off the clock, and each iteration starts without an output
    // folder.
    state.PauseTiming();
    fs::remove_all(f.output);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 32 * (1 << 20));
}

void BM_PlainCopy(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    fs::create_directories(f.output);
    // Without an overwrite option this throws when a target file exists, so the removal below is
    // required between iterations.
    fs::copy(f.folder, f.output / "copy", fs::copy_options::recursive);
    state.PauseTiming();
    fs::remove_all(f.output);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 32 * (1 << 20));
}

// UseRealTime appends "/real_time" to the registered name. The ratio in main looks the runs up by
// that full name and is silently left out when it doesn't match.
BENCHMARK(BM_PrepareArchive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kelvo::bench::runWithRatios(
      argc, argv, {{"BM_PrepareArchive/real_time", "BM_PlainCopy/real_time", "prepare / plain copy"}});
}
