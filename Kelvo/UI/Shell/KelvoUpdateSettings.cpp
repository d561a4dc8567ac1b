/*
 * Shows the update controller's state as a form and passes the user's changes on to it. Every
 * notice from the controller runs render(), which empties the layout and draws the whole page
 * again, so no widget pointer is kept in a member. The check boxes write to the underlying updater
 * but always display what the controller reports back.
 */
#include "Kelvo/UI/Shell/KelvoUpdateSettings.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Kelvo/UI/Shell/ShellViewParts.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"
#include "KelvoCore/Support/Url.h"
#include "Platform/Desktop.h"

namespace kelvo {

using namespace ui;

// Subscribing only covers later changes, so the current state is drawn once by hand. The
// controller is held by reference and must outlive this page.
KelvoUpdateSettings::KelvoUpdateSettings(KelvoUpdateController& updates, QWidget* parent)
    : QWidget(parent), updates_(updates) {
  layout_ = new QVBoxLayout(this);
  subscription_ = updates_.subscribe([this] { render(); });
  render();
}

// Ends the notices before the layout that render() fills is destroyed.
KelvoUpdateSettings::~KelvoUpdateSettings() { subscription_.reset(); }

// Each value falls back on its own: version 1.4 without a build number reads "Version 1.4 (build
// —)".
std::string KelvoUpdateSettings::versionLine() {
  const auto& info = platform::desktop().bundleInfo();
  const std::string dash = "—";
  return "Version " + info.string("CFBundleShortVersionString").value_or(dash) + " (build " +
         info.string("CFBundleVersion").value_or(dash) + ")";
}

std::string KelvoUpdateSettings::updateServerHost() {
  if (auto feed = platform::desktop().bundleInfo().string("KelvoUpdateFeedURL")) {
    // An address that does not parse, has no host or has an empty one falls through to the generic
    // wording, so the sentence built from it stays readable.
    if (auto parsed = url::parse(*feed); parsed && parsed->host && !parsed->host->empty()) return *parsed->host;
  }
  return "the update server";
}

void KelvoUpdateSettings::render() {
  clearLayout(layout_);
  auto* section = formSection(this, "Updates");
  auto* layout = section->layout();
  // Only the controls depend on this; the version line below is drawn in either case.
  if (KelvoUpdateController::productionUpdatesEnabled()) {
    auto* checks = new QCheckBox("Automatically check for updates");
    checks->setChecked(updates_.automaticallyChecks());
    QObject::connect(checks, &QCheckBox::toggled, this, [this, checks](bool on) {
      // With no updater nothing is written, and the box then goes back to the reported value.
      if (auto* updater = updates_.controller()) updater->setAutomaticallyChecksForUpdates(on);
      // The box shows the framework's setting, which the mirror reports once taken.
      const QSignalBlocker quiet(checks);
      // If the user ticks the box but the controller still reports false, it is unticked again.
      // Without the blocker that change would emit toggled and run this handler a second time.
      checks->setChecked(updates_.automaticallyChecks());
    });
    layout->addWidget(checks);
    auto* downloads = new QCheckBox("Download updates and install on quit");
    downloads->setChecked(updates_.automaticallyDownloads());
    // Automatic downloads build on automatic checks, so this box is greyed out while those are
    // off, yet still shows its own setting.
    downloads->setEnabled(updates_.automaticallyChecks());
    QObject::connect(downloads, &QCheckBox::toggled, this, [this, downloads](bool on) {
      if (auto* updater = updates_.controller()) updater->setAutomaticallyDownloadsUpdates(on);
      const QSignalBlocker quiet(downloads);
      downloads->setChecked(updates_.automaticallyDownloads());
    });
    layout->addWidget(downloads);
    // The same button checks or installs. An update that is ready keeps it enabled even when a new
    // check is not possible at the moment.
    auto* action = formButton(
        updateButtonTitle(updates_.isReadyToInstall()), [this] { updates_.performUpdateAction(); },
        updates_.canCheckForUpdates() || updates_.isReadyToInstall());
    action->setObjectName("updateAction");
    layout->addWidget(buttonRow({action}));
    layout->addWidget(
        formText("Kelvo asks about automatic checks on the second launch. Updates are normally checked "
                 "daily and installed when you quit. Active transfers must finish before quitting."));
    layout->addWidget(formText(qs("Update checks connect to " + updateServerHost() +
                                  ". Conversations, notes and usage statistics are not sent. Installing from a manual "
                                  "check quits and relaunches Kelvo.")));
    if (updates_.status()) {
      auto* status = formText(qs(*updates_.status()));
      status->setObjectName("updateStatus");
      layout->addWidget(status);
    }
  } else {
    layout->addWidget(
        formText("Updates are disabled in this local development build. Install the distribution build "
                 "to receive updates."));
  }
  auto* version = formText(qs(versionLine()));
  version->setObjectName("versionLine");
  layout->addWidget(version);
  layout_->addWidget(section);
  layout_->addStretch();
}

}  // namespace kelvo
