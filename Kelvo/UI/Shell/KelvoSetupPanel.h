#pragma once
// The settings window's "General" tab: what command capture needs, top to bottom — editor access
// (Accessibility), the Codex keybindings file, automatic monitoring with its Input Monitoring
// guidance, and the switch that shows the developer tools. Drawn from plain values on every
// update; acts only through its actions. Its own state: whether the confirmation for the default
// keybindings location is open, and which disclosure groups the user opened.

#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "Kelvo/Shell/KelvoSetupState.h"

class QMessageBox;
class QVBoxLayout;

namespace kelvo {

class KelvoSetupPanel : public QWidget {
 public:
  explicit KelvoSetupPanel(QWidget* parent = nullptr);
  ~KelvoSetupPanel() override;

  void update(const KelvoSetupState& state, const std::string& codexDetails, const std::string& monitoringStatus,
              bool showDeveloperTools, std::function<void(bool)> setShowDeveloperTools, KelvoSetupActions actions);

  bool confirmsDefaultPath() const { return confirmation_ != nullptr; }
  QMessageBox* confirmation() const { return confirmation_; }

 private:
  void rebuild();
  void section1();
  void section2();
  QWidget* pathControls();
  QWidget* codexToolControls();
  void section3();
  void section4();
  void askToConfirmDefault();

  KelvoSetupState state_;
  std::string codexDetails_;
  std::string monitoringStatus_;
  bool showDeveloperTools_ = false;
  std::function<void(bool)> setShowDeveloperTools_;
  KelvoSetupActions actions_;
  std::map<std::string, bool> openGroups_;
  QVBoxLayout* layout_ = nullptr;
  QMessageBox* confirmation_ = nullptr;
  bool hasDrawn_ = false;
};

}  // namespace kelvo
