/*
 * Opens an agent's desktop app, suspending until the attempt ends, and reports a missing app apart
 * from a failed start.
 */
#include "Kelvo/Delivery/DestinationAppLauncher.h"

#include "KelvoCore/Commands/KelvoCommand.h"
#include "Platform/Desktop.h"

namespace kelvo::DestinationAppLauncher {

Task<Outcome> open(Agent agent) {
  const std::string bundleID(KelvoCommandPolicy::bundleID(agent));
  if (bundleID.empty()) co_return Outcome::notInstalled;
  platform::Applications& applications = platform::desktop().applications();
  // Asked first, so that an empty result of the opening below means failure and not absence.
  if (!applications.applicationPath(bundleID)) co_return Outcome::notInstalled;
  std::optional<platform::RunningApplication> app = co_await applications.openApplication(bundleID, true);
  co_return app ? Outcome::opened : Outcome::failed;
}

}  // namespace kelvo::DestinationAppLauncher
