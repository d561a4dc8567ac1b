#pragma once
// Version-4 shaped UUID text from a seeded generator, so generated trees are the same every run.

#include <cstdio>
#include <random>
#include <string>

namespace kelvo::bench {

inline std::string uuid(std::mt19937_64& random) {
  char text[37];
  const auto a = random(), b = random();
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a & 0xFFFF), static_cast<unsigned>((a >> 16) & 0xFFF),
                static_cast<unsigned>(b & 0xFFF), static_cast<unsigned long long>(b >> 16) & 0xFFFFFFFFFFFFULL);
  return text;
}

}  // namespace kelvo::bench
