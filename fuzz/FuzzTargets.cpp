// The fuzz targets share one program (see CMakeLists.txt): the program's name, fuzz_NAME, chooses
// the target whose input function libFuzzer calls.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// The list is included twice: here each entry becomes a declaration, below a table row pairing its
// name with that function.
#define KELVO_FUZZ_TARGET(name) extern "C" int kelvoFuzz_##name(const std::uint8_t* data, std::size_t size);
#include "FuzzTargetList.h"
#undef KELVO_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

constexpr Target targets[] = {
#define KELVO_FUZZ_TARGET(name) {#name, kelvoFuzz_##name},
#include "FuzzTargetList.h"
#undef KELVO_FUZZ_TARGET
};

int (*chosen)(const std::uint8_t*, std::size_t) = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view program = *argc > 0 ? (*argv)[0] : "";
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, keeping the whole name;
  // "./fuzz_abc" becomes "fuzz_abc", then "abc".
  program = program.substr(program.find_last_of('/') + 1);
  constexpr std::string_view prefix = "fuzz_";
  const std::string_view name = program.starts_with(prefix) ? program.substr(prefix.size()) : program;
  for (const Target& target : targets) {
    if (target.name == name) chosen = target.run;
  }
  // An unknown name ends the program here, before any input runs, which is what lets the input
  // function call `chosen` without a null check.
  if (!chosen) {
    std::fprintf(stderr, "run this program as fuzz_NAME (a link to it), NAME one of:");
    for (const Target& target : targets) std::fprintf(stderr, " %.*s", static_cast<int>(target.name.size()), target.name.data());
    std::fprintf(stderr, "\n");
    std::exit(2);
  }
  return 0;
}

// Relies on LLVMFuzzerInitialize having run first, as libFuzzer does at startup.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return chosen(data, size); }
