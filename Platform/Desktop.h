#pragma once
// The desktop Kelvo works on: one object holding every desktop service. A backend (the simulated
// desktop in tests, this machine in the application) is installed once, at start-up, by
// constructing it; code reaches it through desktop().

#include <memory>

#include "Platform/Accessibility.h"
#include "Platform/Applications.h"
#include "Platform/Events.h"
#include "Platform/Pasteboard.h"
#include "Platform/BundleInfo.h"
#include "Platform/InputSources.h"
#include "Platform/Permissions.h"
#include "Platform/Updater.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowList.h"

namespace kelvo::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Accessibility& accessibility() = 0;
  virtual Events& events() = 0;
  virtual Pasteboard& pasteboard() = 0;
  virtual Applications& applications() = 0;
  virtual InputSources& inputSources() = 0;
  virtual WindowList& windowList() = 0;
  virtual Permissions& permissions() = 0;
  virtual UserDefaults& defaults() = 0;
  virtual const BundleInfo& bundleInfo() = 0;
  // The software-update service's updater, created without starting; none where the desktop has
  // no update service (this machine).
  virtual std::unique_ptr<Updater> makeUpdater(UpdaterDelegate delegate) {
    (void)delegate;
    return nullptr;
  }
  // This process's id as other applications see it.
  virtual std::int32_t ownPid() const = 0;
};

// The installed desktop; calling it without one is a programming error (the process aborts).
Desktop& desktop();
bool hasDesktop();

namespace detail {
void installDesktop(Desktop* d);
void uninstallDesktop(Desktop* d);
}  // namespace detail

}  // namespace kelvo::platform
