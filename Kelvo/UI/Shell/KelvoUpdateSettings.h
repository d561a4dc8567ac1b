#pragma once
// The settings window's "Updates" tab: automatic checks and downloads, the check or install
// button, what the update support sends, its status, and the version line. In builds without
// update support it says so and shows only the version. Redrawn from the update controller.

#include <QWidget>

#include "Kelvo/Shell/KelvoUpdateController.h"

class QVBoxLayout;

namespace kelvo {

class KelvoUpdateSettings : public QWidget {
 public:
  explicit KelvoUpdateSettings(KelvoUpdateController& updates, QWidget* parent = nullptr);
  ~KelvoUpdateSettings() override;

  // "Version 1.4 (build 27)"; a value that is absent or not a string reads "—".
  static std::string versionLine();
  // The host of the update feed named in the bundle information ("KelvoUpdateFeedURL"); "the update server"
  // when none is configured.
  static std::string updateServerHost();
  static constexpr const char* updateButtonTitle(bool readyToInstall) {
    return readyToInstall ? "Install Update and Relaunch…" : "Check for Updates…";
  }

  void render();

 private:
  KelvoUpdateController& updates_;
  QVBoxLayout* layout_ = nullptr;
  ChangeNotifier::Subscription subscription_;
};

}  // namespace kelvo
