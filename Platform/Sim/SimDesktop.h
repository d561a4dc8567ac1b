#pragma once
// An in-memory desktop that tests build and script.
//
//   ManualExecutor clock;                   // first: the simulated apps take virtual time
//   sim::SimDesktop desktop;                // installs itself as desktop()
//   auto& codex = desktop.addApplication("com.openai.codex", "Codex");
//   auto& editor = codex.element().addChild("AXWindow").addChild("AXTextArea");
//   editor.set("AXValue", AXValue::string("/kelvo")).setSettable("AXValue").setDelay(2ms);
//   desktop.setFrontmost(codex.pid);
//
// Every message to an element takes the element's delay on the virtual clock; past the handle's
// messaging time-out it answers cannotComplete and takes exactly the time-out. Any attribute can
// be given a status instead of a value, or a handler. Writes, actions, keys that reach an app,
// mouse events on an element and opened URLs go to handlers. Posted events go through the taps
// on a later turn, as on a real system; typeKey() and click() are the user's own input and go
// through the taps at once. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Desktop.h"
#include "Platform/Sim/SimUpdater.h"

namespace kelvo::platform::sim {

class SimDesktop;

class SimElement : public std::enable_shared_from_this<SimElement> {
 public:
  using ReadHandler = std::function<AXRead()>;
  using WriteHandler = std::function<AXStatus(const AXValue&)>;
  using ParameterizedHandler = std::function<AXRead(const AXValue&)>;
  using ActionHandler = std::function<AXStatus()>;

  SimElement(const SimElement&) = delete;
  SimElement& operator=(const SimElement&) = delete;

  // The attribute answers this value (success).
  SimElement& set(const std::string& name, AXValue value);
  SimElement& set(const std::string& name, const char* text) { return set(name, AXValue::string(text)); }
  // The attribute answers this status and no value.
  SimElement& setStatus(const std::string& name, AXStatus status);
  // Writes store the value (unless a write handler decides).
  SimElement& setSettable(const std::string& name, bool settable = true);
  SimElement& onRead(const std::string& name, ReadHandler handler);
  SimElement& onWrite(const std::string& name, WriteHandler handler);
  SimElement& onParameterized(const std::string& name, ParameterizedHandler handler);
  SimElement& onAction(const std::string& name, ActionHandler handler);
  SimElement& onMouse(std::function<void(const Event&)> handler);
  // Every message to this element takes `d`; reads of one attribute may take their own time.
  SimElement& setDelay(Duration d);
  SimElement& setDelay(const std::string& name, Duration d);
  SimElement& setFrame(double x, double y, double width, double height);  // AXPosition and AXSize
  // Whether a point on the element finds the element itself (its children stay hittable); an
  // application whose tree has not caught up answers the container instead.
  SimElement& setHittable(bool hittable);

  // A new last child whose AXRole is `role`.
  SimElement& addChild(const std::string& role);
  // Detaches the element (and its subtree): later messages answer invalidElement.
  void remove();

  std::optional<AXValue> value(const std::string& name) const;  // what the attribute holds now
  std::optional<std::string> string(const std::string& name) const;
  AXElement handle();  // a new handle, as a read would give
  std::int32_t pid() const { return pid_; }
  SimElement* parent() const { return parent_.lock().get(); }
  const std::vector<std::shared_ptr<SimElement>>& children() const { return children_; }
  bool isRemoved() const { return removed_; }

 private:
  friend class SimDesktop;
  struct Attribute {
    std::optional<AXValue> value;
    AXStatus status = ax::success;
    bool settable = false;
    ReadHandler read;
    WriteHandler write;
    std::optional<Duration> delay;
  };
  struct Token {};

 public:
  SimElement(Token, SimDesktop* desktop, std::int32_t pid) : desktop_(desktop), pid_(pid) {}

 private:
  Attribute& attribute(const std::string& name);
  const Attribute* findAttribute(std::string_view name) const;

  SimDesktop* desktop_;
  std::int32_t pid_;
  std::map<std::string, Attribute, std::less<>> attributes_;
  std::map<std::string, ParameterizedHandler, std::less<>> parameterized_;
  std::vector<std::pair<std::string, ActionHandler>> actions_;
  std::function<void(const Event&)> onMouse_;
  std::vector<std::shared_ptr<SimElement>> children_;
  std::weak_ptr<SimElement> parent_;
  Duration delay_{0};
  bool removed_ = false;
  bool hittable_ = true;
};

struct SimApplication {
  std::string bundleID;
  std::int32_t pid = 0;
  std::string name;
  std::optional<std::string> shortVersion;
  std::string bundlePath;
  bool running = true;
  bool terminated = false;
  bool launchFails = false;
  Duration launchTime{0};
  std::vector<std::string> urlSchemes;                    // URLs this app opens
  std::function<bool(const std::string& url)> onOpenURL;  // answers whether it opened
  std::function<void(const Event& event)> onKey;          // keys that reach the app
  // Asked when the system is asked to activate the app: answers whether it comes to the front
  // now (by default it does). It may also bring itself forward later with setFrontmost().
  std::function<bool()> onActivate;
  std::shared_ptr<SimElement> root;  // the application element

  SimElement& element() { return *root; }
  RunningApplication info() const;
};

class SimDesktop final : public Desktop {
 public:
  SimDesktop();  // needs the main executor (a ManualExecutor in tests)
  ~SimDesktop() override;
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // ---- applications ----
  // A running application with a fresh pid (from 1001), short version "1.0" and a bundle path.
  SimApplication& addApplication(const std::string& bundleID, const std::string& name);
  // This process itself as a running application (pid ownPid()), so that it can be frontmost.
  SimApplication& addOwnApplication(const std::string& name = "Kelvo");
  SimApplication* application(std::int32_t pid);
  SimApplication* applicationWithBundleID(const std::string& bundleID);
  void setFrontmost(std::int32_t pid);  // 0: no frontmost application
  void terminate(std::int32_t pid);
  // The short version of a bundle that is installed but not running.
  void setBundleVersion(const std::string& bundlePath, std::optional<std::string> version);
  // The identifier of a bundle that is installed but not running.
  void setBundleIdentifier(const std::string& bundlePath, std::optional<std::string> bundleID);
  // URLs that no application claims.
  std::function<bool(const std::string& url)> onOpenURL;
  const std::vector<std::string>& openedURLs() const { return openedURLs_; }

  // ---- input ----
  // The user's own key press (down and up) or click: through the taps now, then to the app.
  void typeKey(std::uint16_t keyCode, std::uint64_t flags = 0);
  void click(double x, double y);
  void deliverUserEvent(const Event& event);
  // The system disables every enabled tap and tells each (tapDisabledByTimeout or ...UserInput).
  void disableTaps(EventType reason);
  struct Delivered {
    std::int32_t pid;  // the application that received it (0: none)
    Event event;
  };
  const std::vector<Delivered>& deliveredEvents() const { return delivered_; }
  std::size_t swallowedEvents() const { return swallowed_; }
  // The taps that exist now, enabled or not.
  std::size_t tapCount() const;
  void setTapCreationFails(bool fails) { tapCreationFails_ = fails; }
  void setEventCreationFails(bool fails) { eventCreationFails_ = fails; }

  // ---- pasteboard scripting ----
  void setPasteboardRefusesWrites(bool refuses);
  void setPasteboardUnreadableType(const std::string& type);       // listed, but its data cannot be read
  void setPasteboardNonItemTypes(std::vector<std::string> types);  // contents that are not items

  // ---- Desktop ----
  Accessibility& accessibility() override;
  Events& events() override;
  Pasteboard& pasteboard() override;
  Applications& applications() override;
  InputSources& inputSources() override { return inputSources_; }
  WindowList& windowList() override { return windowList_; }
  Permissions& permissions() override { return permissions_; }
  UserDefaults& defaults() override { return defaults_; }
  const BundleInfo& bundleInfo() override { return bundleInfo_; }
  void setBundleInfo(BundleInfo info) { bundleInfo_ = std::move(info); }
  // Keeps the settings in a file from now on (a later desktop on the same file reads them back).
  void useDefaultsFile(std::string path) { defaults_ = UserDefaults(std::move(path)); }

  // ---- updates ----
  std::unique_ptr<Updater> makeUpdater(UpdaterDelegate delegate) override;
  // Prepares each updater as it is made, before its owner sees it.
  std::function<void(SimUpdater&)> onMakeUpdater;
  // The last updater made while it exists; null otherwise.
  SimUpdater* updater() const { return updater_; }
  int updatersMade() const { return updatersMade_; }
  std::int32_t ownPid() const override { return 999; }

  class SimAccessibility;
  class SimEvents;
  class SimPasteboard;
  class SimApplications;

 private:
  friend class SimElement;
  std::shared_ptr<SimElement> makeElement(std::int32_t pid);
  void deliver(Event event, std::int32_t targetPid);
  SimElement* hitTest(SimElement& root, double x, double y);

  std::unique_ptr<SimAccessibility> accessibility_;
  std::unique_ptr<SimEvents> events_;
  std::unique_ptr<SimPasteboard> pasteboard_;
  std::unique_ptr<SimApplications> applications_;
  InputSources inputSources_;
  WindowList windowList_;
  Permissions permissions_;
  UserDefaults defaults_;
  BundleInfo bundleInfo_;

  std::vector<std::unique_ptr<SimApplication>> apps_;
  std::shared_ptr<SimElement> systemWide_;
  std::map<std::string, std::optional<std::string>> bundleVersions_;
  std::map<std::string, std::optional<std::string>> bundleIDs_;
  std::int32_t frontmost_ = 0;
  std::int32_t nextPid_ = 1001;
  std::vector<std::string> openedURLs_;
  std::vector<Delivered> delivered_;
  std::size_t swallowed_ = 0;
  SimUpdater* updater_ = nullptr;
  int updatersMade_ = 0;
  bool tapCreationFails_ = false;
  bool eventCreationFails_ = false;
  Lifetime lifetime_;
};

}  // namespace kelvo::platform::sim
