// The update controller over the simulated update service: one start, the inert cases, the three
// mirrors, the update action and the install-on-quit announcement.

#include "Kelvo/Shell/KelvoUpdateController.h"

#include <gtest/gtest.h>

#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

using platform::BundleInfo;

// Runs a KelvoUpdateController against a simulated desktop whose updater counts its starts and
// checks, so the tests can compare what the controller reports with what the updater was asked to
// do. The bundle info and the updater hook are in place before the controller is built, and the
// updater itself is made only by start(). After that, tests change the updater, let the executor
// run, and read the controller's mirrored values or trigger its action.
struct Updates {
  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  std::unique_ptr<KelvoUpdateController> updates;

  explicit Updates(std::map<std::string, BundleInfo::Value> info = {{"KelvoEnableUpdates", true}},
                   EnvironmentVariables environment = {}) {
    desktop.setBundleInfo(BundleInfo("com.kelvo.Kelvo", std::move(info)));
    // Prepares the updater as it is made, so its values are there for start() to pick up. A test
    // may still replace this hook until it calls start().
    desktop.onMakeUpdater = [](platform::sim::SimUpdater& updater) {
      updater.setCanCheck(true);
      updater.setAutomaticallyChecksForUpdates(true);
    };
    updates = std::make_unique<KelvoUpdateController>(std::move(environment));
  }
  ~Updates() {
    // The controller goes first, so that work it left queued runs while the executor and desktop
    // still exist. A test that has already reset it does no harm, as resetting an empty pointer
    // does nothing.
    updates.reset();
    executor.runUntilIdle();
  }
};

TEST(UpdateController, InertWhenUpdatesAreNotEnabledOrUnderTheTestRunner) {
  // Only a boolean true enables updates: a missing key, false and the string "true" all leave the
  // controller inert.
  const std::vector<std::pair<const char*, std::map<std::string, BundleInfo::Value>>> bundles = {
      {"absent", {}},
      {"false", {{"KelvoEnableUpdates", false}}},
      {"a string", {{"KelvoEnableUpdates", std::string("true")}}},
  };
  for (const auto& [name, info] : bundles) {
    SCOPED_TRACE(name);
    Updates u(info);
    EXPECT_FALSE(KelvoUpdateController::productionUpdatesEnabled());
    u.updates->start();
    u.updates->start();
    EXPECT_EQ(u.desktop.updatersMade(), 0);
    EXPECT_FALSE(u.updates->canCheckForUpdates());
    u.updates->performUpdateAction();  // nothing to do, nothing happens
    EXPECT_EQ(u.updates->controller(), nullptr);
  }
  // The bundle enables updates here, so the environment entry alone must keep the updater from
  // being made.
  Updates underTests({{"KelvoEnableUpdates", true}}, {{"XCTestConfigurationFilePath", ""}});
  underTests.updates->start();
  EXPECT_EQ(underTests.desktop.updatersMade(), 0);
  // A start counts as started even when it made no updater.
  EXPECT_TRUE(underTests.updates->hasStarted());
}

TEST(UpdateController, StartsOnceMirrorsTheUpdaterAndChecksOnDemand) {
  Updates u;
  u.updates->start();
  u.updates->start();
  ASSERT_EQ(u.desktop.updatersMade(), 1);
  auto& updater = *u.desktop.updater();
  EXPECT_EQ(updater.starts(), 1);
  EXPECT_FALSE(updater.sendsSystemProfile());
  EXPECT_TRUE(updater.delegate().allowedSystemProfileKeys().empty());
  EXPECT_TRUE(updater.delegate().feedParameters(true).empty());
  // The values the updater had are there right after start, before any check.
  EXPECT_TRUE(u.updates->canCheckForUpdates());
  EXPECT_TRUE(u.updates->automaticallyChecks());
  EXPECT_FALSE(u.updates->automaticallyDownloads());
  EXPECT_FALSE(u.updates->status());

  // Later changes arrive through the mirrors.
  updater.setAutomaticallyDownloadsUpdates(true);
  updater.setCanCheck(false);
  // Runs the queued work before the mirrored values are read.
  u.executor.runUntilIdle();
  EXPECT_TRUE(u.updates->automaticallyDownloads());
  EXPECT_FALSE(u.updates->canCheckForUpdates());
  u.updates->performUpdateAction();
  EXPECT_EQ(updater.checks(), 0) << "no check while the updater refuses one";
  updater.setCanCheck(true);
  u.executor.runUntilIdle();
  u.updates->performUpdateAction();
  EXPECT_EQ(updater.checks(), 1);
}

TEST(UpdateController, AFailedStartSaysSoOnce) {
  Updates u;
  // Replaces the fixture's hook, which works because the updater is not made until start().
  u.desktop.onMakeUpdater = [](platform::sim::SimUpdater& updater) { updater.setStartFails(true); };
  u.updates->start();
  EXPECT_EQ(u.updates->status(), "Couldn’t start update checking. Restart Kelvo and try again.");
  // The controller is kept after the failure, and the second start() does not try again: the count
  // stays at 1.
  ASSERT_NE(u.updates->controller(), nullptr);
  u.updates->start();
  EXPECT_EQ(u.desktop.updater()->starts(), 1);
}

TEST(UpdateController, AReadyUpdateIsInstalledByTheActionAsOftenAsAsked) {
  Updates u;
  u.updates->start();
  auto& updater = *u.desktop.updater();
  int first = 0, second = 0;
  EXPECT_TRUE(updater.announceInstallOnQuit([&] { ++first; }));
  EXPECT_TRUE(u.updates->isReadyToInstall());
  EXPECT_EQ(u.updates->status(),
            "Update ready. Quit Kelvo when your transfers have finished, or install and relaunch now.");
  // With checks refused, the action can only be installing: two calls bring first to 2 and leave
  // checks at 0.
  updater.setCanCheck(false);
  u.executor.runUntilIdle();
  u.updates->performUpdateAction();
  u.updates->performUpdateAction();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(updater.checks(), 0);
  // A second announcement replaces the action; the rest stays.
  EXPECT_TRUE(updater.announceInstallOnQuit([&] { ++second; }));
  u.updates->performUpdateAction();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(u.updates->isReadyToInstall());
}

TEST(UpdateController, AControllerGoneBeforeItsUpdaterAnswersNothing) {
  Updates u;
  u.updates->start();
  // The updater belongs to the controller; destroying the controller destroys it too.
  u.updates.reset();
  EXPECT_EQ(u.desktop.updater(), nullptr);
}

}}  // namespace
}  // namespace kelvo
