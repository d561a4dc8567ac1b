/*
 * Keeps the one installed desktop in an atomic pointer that desktop() reads; installing a second,
 * or asking for one when none is installed, aborts.
 */
#include "Platform/Desktop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kelvo::platform {

namespace {
std::atomic<Desktop*> installed{nullptr};
}

Desktop& desktop() {
  Desktop* d = installed.load();
  if (!d) {
    std::fputs("kelvo: no desktop is installed\n", stderr);
    std::abort();
  }
  return *d;
}

bool hasDesktop() { return installed.load() != nullptr; }

namespace detail {

void installDesktop(Desktop* d) {
  Desktop* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, d)) {
    std::fputs("kelvo: a desktop is already installed\n", stderr);
    std::abort();
  }
}

void uninstallDesktop(Desktop* d) {
  // The exchange clears the pointer only if it still holds d.
  Desktop* expected = d;
  installed.compare_exchange_strong(expected, nullptr);
}

}  // namespace detail
}  // namespace kelvo::platform
