#pragma once
// What every fuzz target shares: a property check that stops the run with a message (libFuzzer
// then reports the input as a crash and saves it), and a private scratch folder for readers that
// take a file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::fuzz {

[[noreturn]] void failed(const char* condition, const char* file, int line);

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own below $TMPDIR (else /dev/shm or /tmp), made on first use and
// removed at exit.
const std::string& scratchFolder();
// scratchFolder() + "/" + name.
std::string scratchPath(std::string_view name);
// Replaces the file's contents; stops the run when that fails.
void writeFile(const std::string& path, std::string_view contents);
// Adds `contents` at the file's end, as a writer that only appends does; stops the run when that
// fails.
void appendFile(const std::string& path, std::string_view contents);

}  // namespace kelvo::fuzz

// Stops the run when `condition` does not hold.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::kelvo::fuzz::failed(#condition, __FILE__, __LINE__))
