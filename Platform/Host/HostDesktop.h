#pragma once
// This Linux machine as Kelvo's desktop: the real clipboard (through Qt, with our own change
// count), URLs opened by the desktop's opener, settings in a file under the XDG config folder.
// No other application's accessibility tree or input stream is reachable here, so the trust
// check answers false, every accessibility call answers apiDisabled, an event tap cannot be
// created and posted events go nowhere.
//
// Create it on the main thread after the Qt application object and the QtExecutor. The
// clipboard needs a QGuiApplication (or QApplication); under a plain QCoreApplication it stays
// empty and refuses writes.

#include <memory>

#include "Platform/Desktop.h"

class QObject;

namespace kelvo::platform::host {

class HostDesktop final : public Desktop {
 public:
  explicit HostDesktop(BundleInfo info, std::string defaultsPath = UserDefaults::defaultFilePath());
  ~HostDesktop() override;
  HostDesktop(const HostDesktop&) = delete;
  HostDesktop& operator=(const HostDesktop&) = delete;

  Accessibility& accessibility() override;
  Events& events() override;
  Pasteboard& pasteboard() override;
  Applications& applications() override;
  InputSources& inputSources() override { return inputSources_; }
  WindowList& windowList() override { return windowList_; }
  Permissions& permissions() override { return permissions_; }
  UserDefaults& defaults() override { return defaults_; }
  const BundleInfo& bundleInfo() override { return bundleInfo_; }
  std::int32_t ownPid() const override;

  class HostAccessibility;
  class HostEvents;
  class HostPasteboard;
  class HostApplications;

 private:
  BundleInfo bundleInfo_;
  std::unique_ptr<HostAccessibility> accessibility_;
  std::unique_ptr<HostEvents> events_;
  std::unique_ptr<HostPasteboard> pasteboard_;
  std::unique_ptr<HostApplications> applications_;
  InputSources inputSources_;
  WindowList windowList_;
  Permissions permissions_;
  UserDefaults defaults_;
};

}  // namespace kelvo::platform::host
