/*
 * Simulates a desktop in memory: element trees that answer accessibility calls, applications, a
 * pasteboard, event taps and input delivery. SimDesktop owns one object per interface, and those
 * except the pasteboard keep a reference back to it for shared state such as the applications and
 * the frontmost pid. Reads, writes and actions on elements go through one common check, which
 * spends the element's answer time on the main executor's clock. Posted events reach delivery on a
 * later turn of that executor, while simulated user input enters it directly. The executor
 * therefore has to be installed before the desktop is constructed.
 */
#include "Platform/Sim/SimDesktop.h"

#include <algorithm>
#include <cmath>

namespace kelvo::platform::sim {

namespace {

// Only the address matters: handle() stores it with each element and resolve() asks for nodes
// under it.
const char backendTag = 0;
const void* simBackend() { return &backendTag; }

// Event types not listed here are treated by deliver as mouse events and routed by their location.
bool isKeyEvent(EventType type) {
  return type == EventType::keyDown || type == EventType::keyUp || type == EventType::flagsChanged;
}

// Time-outs are set in single precision; whole microseconds keep "exactly the time-out" exact.
Duration timeoutDuration(float seconds) {
  // As a float, 0.7 is about 0.699999988 s. Unrounded, a delay of exactly 700 ms would count as
  // longer than that; rounded to 700000 microseconds the two are equal and the element still
  // answers.
  return std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---------------------------------------------------------------- elements

SimElement::Attribute& SimElement::attribute(const std::string& name) { return attributes_[name]; }

const SimElement::Attribute* SimElement::findAttribute(std::string_view name) const {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? nullptr : &it->second;
}

// Stores the value and clears an earlier error status, but keeps the attribute's handlers, delay
// and settable flag. A read handler still takes precedence over the value stored here.
SimElement& SimElement::set(const std::string& name, AXValue value) {
  Attribute& a = attribute(name);
  a.value = std::move(value);
  a.status = ax::success;
  return *this;
}

// Drops the stored value, so reads return this status. With a success status and no value, a read
// answers noValue.
SimElement& SimElement::setStatus(const std::string& name, AXStatus status) {
  Attribute& a = attribute(name);
  a.value.reset();
  a.status = status;
  return *this;
}

// Creates the attribute if it is missing, as the other setters by name do, so the name then
// appears in attributeNames.
SimElement& SimElement::setSettable(const std::string& name, bool settable) {
  attribute(name).settable = settable;
  return *this;
}

// The handler replaces the stored value and status, and runs on each read that passes the common
// check.
SimElement& SimElement::onRead(const std::string& name, ReadHandler handler) {
  attribute(name).read = std::move(handler);
  return *this;
}

// A write handler alone makes the attribute settable. Its result is returned as it is, and
// setAttribute then stores nothing itself, so the handler has to record the new value if later
// reads should show it.
SimElement& SimElement::onWrite(const std::string& name, WriteHandler handler) {
  attribute(name).write = std::move(handler);
  return *this;
}

SimElement& SimElement::onParameterized(const std::string& name, ParameterizedHandler handler) {
  parameterized_[name] = std::move(handler);
  return *this;
}

// Actions stay in the order in which they were first registered, which is the order actionNames
// reports. Registering a name again replaces its handler in place.
SimElement& SimElement::onAction(const std::string& name, ActionHandler handler) {
  for (auto& [n, h] : actions_) {
    if (n == name) {
      h = std::move(handler);
      return *this;
    }
  }
  actions_.emplace_back(name, std::move(handler));
  return *this;
}

// Mouse delivery climbs from the element hit to the nearest one with a handler, so a handler here
// also receives clicks on descendants that have none.
SimElement& SimElement::onMouse(std::function<void(const Event&)> handler) {
  onMouse_ = std::move(handler);
  return *this;
}

// The answer time of calls to this element, except reads of an attribute that has its own delay.
SimElement& SimElement::setDelay(Duration d) {
  delay_ = d;
  return *this;
}

// Replaces the element's delay for reads of this attribute only; writes and settable queries still
// take the element's delay.
SimElement& SimElement::setDelay(const std::string& name, Duration d) {
  attribute(name).delay = d;
  return *this;
}

SimElement& SimElement::setFrame(double x, double y, double width, double height) {
  set("AXPosition", AXValue::point(x, y));
  return set("AXSize", AXValue::size(width, height));
}

// An element that is not hittable is passed over itself, but its frame still limits where its
// children can be hit.
SimElement& SimElement::setHittable(bool hittable) {
  hittable_ = hittable;
  return *this;
}

SimElement& SimElement::addChild(const std::string& role) {
  auto child = desktop_->makeElement(pid_);
  // The parent owns the child, and the link back is weak so that the two do not keep each other
  // alive.
  child->parent_ = weak_from_this();
  child->set("AXRole", AXValue::string(role));
  children_.push_back(child);
  return *child;
}

// Marks the whole subtree before detaching it, so handles still held to a descendant also answer
// invalidElement. The nodes themselves live on for as long as something holds them.
void SimElement::remove() {
  std::vector<SimElement*> pending{this};
  while (!pending.empty()) {
    SimElement* e = pending.back();
    pending.pop_back();
    e->removed_ = true;
    for (auto& c : e->children_) pending.push_back(c.get());
  }
  if (auto p = parent_.lock()) {
    // Keeps this element alive while the parent's list, possibly its last owner, lets go of it.
    auto self = shared_from_this();
    auto& siblings = p->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), self), siblings.end());
  }
}

// Looks only at the stored value; a read handler is not run.
std::optional<AXValue> SimElement::value(const std::string& name) const {
  const Attribute* a = findAttribute(name);
  return a ? a->value : std::nullopt;
}

std::optional<std::string> SimElement::string(const std::string& name) const {
  auto v = value(name);
  if (v && v->asString()) return *v->asString();
  return std::nullopt;
}

AXElement SimElement::handle() { return AXElement(shared_from_this(), simBackend()); }

RunningApplication SimApplication::info() const {
  return RunningApplication{bundleID, pid, name, shortVersion, bundlePath, terminated};
}

// ---------------------------------------------------------------- accessibility

class SimDesktop::SimAccessibility final : public Accessibility {
 public:
  explicit SimAccessibility(SimDesktop& desktop) : d_(desktop) {}

  // An unknown pid gets an element that is already marked removed, so calls that go through pass
  // answer invalidElement. It is kept per pid, so asking again yields the same node.
  AXElement applicationElement(std::int32_t pid) override {
    if (SimApplication* app = d_.application(pid)) return app->root->handle();
    auto& gone = missing_[pid];
    if (!gone) {
      gone = d_.makeElement(pid);
      gone->removed_ = true;
    }
    return gone->handle();
  }

  AXElement systemWideElement() override { return d_.systemWide_->handle(); }

  AXStatus setMessagingTimeout(const AXElement& element, float seconds) override {
    AXStatus status = Accessibility::setMessagingTimeout(element, seconds);
    // A time-out set on the system-wide element becomes the default for handles that have none of
    // their own.
    if (status == ax::success && resolve(element).get() == d_.systemWide_.get()) globalTimeout_ = seconds;
    return status;
  }

  AXRead attribute(const AXElement& element, std::string_view name) override {
    auto node = resolve(element);
    const SimElement::Attribute* a = node ? node->findAttribute(name) : nullptr;
    AXStatus status = pass(element, node.get(), a && a->delay ? *a->delay : delayOf(node.get()));
    if (status != ax::success) return {status, std::nullopt};
    // Looked up again after the wait, so the answer is the attribute as it stands once the delay
    // has passed, even if it was added or changed meanwhile.
    if ((a = node->findAttribute(name))) {
      if (a->read) {
        // Copied because the handler may replace itself through onRead, which would destroy the
        // function while it runs. The other handlers are copied before their calls for the same
        // reason.
        auto read = a->read;
        return read();
      }
      if (a->status != ax::success) return {a->status, std::nullopt};
      if (a->value) return {ax::success, a->value};
      return {ax::noValue, std::nullopt};
    }
    // Children and parent come from the tree only when no attribute of that name is stored; a
    // stored one, even with an error status, overrides the tree.
    if (name == "AXChildren") {
      std::vector<AXElement> children;
      for (auto& c : node->children_) children.push_back(c->handle());
      return {ax::success, AXValue::elements(std::move(children))};
    }
    if (name == "AXParent") {
      if (auto p = node->parent_.lock()) return {ax::success, AXValue::element(p->handle())};
      return {ax::noValue, std::nullopt};
    }
    return {ax::attributeUnsupported, std::nullopt};
  }

  AXRead parameterizedAttribute(const AXElement& element, std::string_view name, const AXValue& parameter) override {
    auto node = resolve(element);
    AXStatus status = pass(element, node.get(), delayOf(node.get()));
    if (status != ax::success) return {status, std::nullopt};
    auto it = node->parameterized_.find(name);
    if (it == node->parameterized_.end()) return {ax::parameterizedAttributeUnsupported, std::nullopt};
    auto handler = it->second;
    return handler(parameter);
  }

  AXResult<bool> isAttributeSettable(const AXElement& element, std::string_view name) override {
    auto node = resolve(element);
    AXStatus status = pass(element, node.get(), delayOf(node.get()));
    if (status != ax::success) return {status, std::nullopt};
    const SimElement::Attribute* a = node->findAttribute(name);
    if (!a) {
      if (name == "AXChildren" || name == "AXParent") return {ax::success, false};
      return {ax::attributeUnsupported, std::nullopt};
    }
    return {ax::success, a->settable || static_cast<bool>(a->write)};
  }

  AXStatus setAttribute(const AXElement& element, std::string_view name, const AXValue& value) override {
    auto node = resolve(element);
    AXStatus status = pass(element, node.get(), delayOf(node.get()));
    if (status != ax::success) return status;
    auto it = node->attributes_.find(name);
    if (it == node->attributes_.end()) return ax::attributeUnsupported;
    // A write handler goes first, even when the attribute is not marked settable. Without one, a
    // write to an attribute that is not settable fails and leaves the value alone.
    if (it->second.write) {
      auto write = it->second.write;
      return write(value);
    }
    if (!it->second.settable) return ax::failure;
    it->second.value = value;
    it->second.status = ax::success;
    return ax::success;
  }

  AXStatus performAction(const AXElement& element, std::string_view action) override {
    auto node = resolve(element);
    AXStatus status = pass(element, node.get(), delayOf(node.get()));
    if (status != ax::success) return status;
    for (auto& [name, handler] : node->actions_) {
      if (name == action) {
        auto h = handler;
        // An action registered with an empty handler succeeds and does nothing.
        return h ? h() : ax::success;
      }
    }
    return ax::actionUnsupported;
  }

  // Lists the stored names, including attributes whose reads fail, and adds the two names the tree
  // supplies. AXParent is added only while the element has a parent.
  AXResult<std::vector<std::string>> attributeNames(const AXElement& element) override {
    auto node = resolve(element);
    AXStatus status = pass(element, node.get(), delayOf(node.get()));
    if (status != ax::success) return {status, std::nullopt};
    std::vector<std::string> names;
    for (const auto& entry : node->attributes_) names.push_back(entry.first);
    if (!node->findAttribute("AXChildren")) names.push_back("AXChildren");
    if (!node->findAttribute("AXParent") && !node->parent_.expired()) names.push_back("AXParent");
    return {ax::success, std::move(names)};
  }

  AXResult<std::vector<std::string>> parameterizedAttributeNames(const AXElement& element) override {
    auto node = resolve(element);
    AXStatus status = pass(element, node.get(), delayOf(node.get()));
    if (status != ax::success) return {status, std::nullopt};
    std::vector<std::string> names;
    for (const auto& entry : node->parameterized_) names.push_back(entry.first);
    return {ax::success, std::move(names)};
  }

  AXResult<std::vector<std::string>> actionNames(const AXElement& element) override {
    auto node = resolve(element);
    AXStatus status = pass(element, node.get(), delayOf(node.get()));
    if (status != ax::success) return {status, std::nullopt};
    std::vector<std::string> names;
    for (const auto& entry : node->actions_) names.push_back(entry.first);
    return {ax::success, std::move(names)};
  }

  // From the system-wide element the frontmost application is searched first, then the other
  // running ones in the order they were added, and the first tree with a hit wins. From another
  // element only its own subtree is searched.
  AXResult<AXElement> elementAtPosition(const AXElement& root, float x, float y) override {
    auto node = resolve(root);
    std::vector<SimElement*> roots;
    if (node.get() == d_.systemWide_.get()) {
      if (SimApplication* front = d_.application(d_.frontmost_); front && front->running)
        roots.push_back(front->root.get());
      for (auto& app : d_.apps_) {
        if (app->running && app->pid != d_.frontmost_) roots.push_back(app->root.get());
      }
    } else if (node) {
      roots.push_back(node.get());
    }
    // Only the first root's delay is charged, however many trees are then searched. With no roots
    // the call takes no time.
    AXStatus status = pass(root, node.get(), roots.empty() ? Duration::zero() : delayOf(roots.front()));
    if (status != ax::success) return {status, std::nullopt};
    for (SimElement* r : roots) {
      if (SimElement* hit = d_.hitTest(*r, x, y)) return {ax::success, hit->handle()};
    }
    return {ax::noValue, std::nullopt};
  }

  // Skips the common check, so it answers without accessibility trust, takes no time and also
  // works for removed elements.
  AXResult<std::int32_t> pid(const AXElement& element) override {
    auto node = resolve(element);
    if (!node) return {ax::illegalArgument, std::nullopt};
    return {ax::success, node->pid_};
  }

 private:
  // A null result is passed on to pass, which turns it into illegalArgument.
  std::shared_ptr<SimElement> resolve(const AXElement& element) const {
    auto node = element.node<SimElement>(simBackend());
    return std::const_pointer_cast<SimElement>(node);
  }

  static Duration delayOf(const SimElement* node) { return node ? node->delay_ : Duration::zero(); }

  // One message to an element: the trust check, then the element's answer time, bounded by the
  // handle's messaging time-out.
  AXStatus pass(const AXElement& handle, const SimElement* node, Duration delay) {
    // Trust comes first, so without it even an invalid or removed element answers apiDisabled, and
    // no time is spent.
    if (!d_.permissions_.isAccessibilityTrusted()) return ax::apiDisabled;
    if (!node) return ax::illegalArgument;
    if (node->removed_) return ax::invalidElement;
    float seconds = handle.messagingTimeout() > 0 ? handle.messagingTimeout() : globalTimeout_;
    Duration timeout = timeoutDuration(seconds);
    // A delay equal to the time-out still answers. With a 2 s delay and a 1 s time-out the caller
    // is blocked for 1 s and gets cannotComplete.
    if (delay > timeout) {
      mainExecutor().block(timeout);
      return ax::cannotComplete;
    }
    mainExecutor().block(delay);
    // Checked a second time because the element may have been removed during the wait.
    return node->removed_ ? ax::invalidElement : ax::success;
  }

  SimDesktop& d_;
  std::map<std::int32_t, std::shared_ptr<SimElement>> missing_;
  float globalTimeout_ = ax::defaultMessagingTimeout;
};

// ---------------------------------------------------------------- events

namespace {

// Owned by the SimTap handed to the caller, while SimEvents holds it only weakly. Destroying the
// tap thus ends its registration without a call to unregister.
struct TapState {
  std::uint64_t mask = 0;
  TapCallback callback;
  bool enabled = true;
};

class SimTap final : public EventTap {
 public:
  explicit SimTap(std::shared_ptr<TapState> state) : state_(std::move(state)) {}
  void setEnabled(bool enabled) override { state_->enabled = enabled; }
  bool isEnabled() const override { return state_->enabled; }

 private:
  std::shared_ptr<TapState> state_;
};

}  // namespace

class SimDesktop::SimEvents final : public Events {
 public:
  explicit SimEvents(SimDesktop& desktop) : d_(desktop) {}

  std::unique_ptr<EventTap> createTap(std::uint64_t eventMask, TapCallback callback) override {
    if (d_.tapCreationFails_) return nullptr;
    auto state = std::make_shared<TapState>();
    state->mask = eventMask;
    state->callback = std::move(callback);
    // Newest first, so a later tap sees an event before the earlier ones and can swallow it.
    taps_.insert(taps_.begin(), state);
    return std::make_unique<SimTap>(state);
  }

  std::optional<Event> makeKeyEvent(std::uint16_t keyCode, bool keyDown) override {
    if (d_.eventCreationFails_) return std::nullopt;
    Event e;
    e.type = keyDown ? EventType::keyDown : EventType::keyUp;
    e.keyCode = keyCode;
    return e;
  }

  std::optional<Event> makeMouseEvent(EventType type, EventPoint location) override {
    if (d_.eventCreationFails_) return std::nullopt;
    Event e;
    e.type = type;
    e.location = location;
    return e;
  }

  void postToProcess(std::int32_t pid, const Event& event) override { postLater(event, pid); }
  // Pid 0 means no target process: deliver then starts from the frontmost application.
  void post(const Event& event) override { postLater(event, 0); }

  // The live taps, newest first.
  std::vector<std::shared_ptr<TapState>> liveTaps() {
    // The strong references keep each state alive while a caller loops over the result, even if a
    // callback destroys its tap or creates another one.
    std::vector<std::shared_ptr<TapState>> live;
    taps_.erase(std::remove_if(taps_.begin(), taps_.end(), [](const auto& w) { return w.expired(); }), taps_.end());
    for (auto& w : taps_) {
      if (auto s = w.lock()) live.push_back(s);
    }
    return live;
  }

 private:
  void postLater(Event event, std::int32_t pid) {
    // Marks the event as posted by this process; typeKey and click leave the field at its default.
    event.sourcePid = d_.ownPid();
    // Delivery waits for a later turn, so the poster returns before a tap or application sees the
    // event. The guard drops it if the desktop is gone by then.
    mainExecutor().post(d_.lifetime_.guard([this, event, pid] { d_.deliver(event, pid); }));
  }

  SimDesktop& d_;
  std::vector<std::weak_ptr<TapState>> taps_;
};

// ---------------------------------------------------------------- pasteboard

class SimDesktop::SimPasteboard final : public Pasteboard {
 public:
  std::int64_t changeCount() override { return changeCount_; }

  // Non-item types come first, then those of the items without repeats: items with types a, b and
  // b, c give a, b, c.
  std::vector<std::string> types() override {
    std::vector<std::string> all = nonItemTypes_;
    for (const auto& item : items_) {
      for (const auto& t : item.types()) {
        if (std::find(all.begin(), all.end(), t) == all.end()) all.push_back(t);
      }
    }
    return all;
  }

  std::size_t itemCount() override { return items_.size(); }

  std::vector<std::string> itemTypes(std::size_t item) override {
    return item < items_.size() ? items_[item].types() : std::vector<std::string>{};
  }

  std::optional<std::string> itemData(std::size_t item, std::string_view type) override {
    // A type marked unreadable is still listed by types and itemTypes; only its data is withheld.
    if (item >= items_.size() || unreadable_.count(std::string(type))) return std::nullopt;
    return items_[item].data(type);
  }

  // Also works while writes are refused, and leaves the unreadable types and the refusal setting
  // in place.
  std::int64_t clear() override {
    items_.clear();
    nonItemTypes_.clear();
    return ++changeCount_;
  }

  // Appends to the present items, so replacing the contents takes a clear first. Both steps count
  // as changes: from 1, clear gives 2 and write gives 3. A refused write changes neither the items
  // nor the count.
  bool write(const std::vector<PasteboardItem>& items) override {
    if (refusesWrites_) return false;
    items_.insert(items_.end(), items.begin(), items.end());
    ++changeCount_;
    return true;
  }

  std::vector<PasteboardItem> items_;
  std::vector<std::string> nonItemTypes_;
  std::set<std::string> unreadable_;
  std::int64_t changeCount_ = 1;
  bool refusesWrites_ = false;
};

// ---------------------------------------------------------------- applications

class SimDesktop::SimApplications final : public Applications {
 public:
  explicit SimApplications(SimDesktop& desktop) : d_(desktop) {}

  std::vector<RunningApplication> runningApplications() override {
    std::vector<RunningApplication> result;
    for (auto& app : d_.apps_) {
      if (app->running && !app->terminated) result.push_back(app->info());
    }
    return result;
  }

  std::optional<RunningApplication> frontmostApplication() override {
    SimApplication* app = d_.application(d_.frontmost_);
    if (!app || !app->running || app->terminated) return std::nullopt;
    return app->info();
  }

  std::optional<RunningApplication> application(std::int32_t pid) override {
    SimApplication* app = d_.application(pid);
    // A terminated application is still reported, with its terminated flag set; one that is
    // neither running nor terminated is not.
    if (!app || (!app->running && !app->terminated)) return std::nullopt;
    return app->info();
  }

  // Records the URL even if nothing handles it. The first application added that lists the scheme
  // decides the result, whether it is running or not, and counts as successful without a handler.
  // The desktop's own handler is asked only when no application lists the scheme.
  bool openURL(const std::string& url) override {
    d_.openedURLs_.push_back(url);
    std::string scheme = url.substr(0, url.find(':'));
    for (auto& app : d_.apps_) {
      if (std::find(app->urlSchemes.begin(), app->urlSchemes.end(), scheme) != app->urlSchemes.end()) {
        auto handler = app->onOpenURL;
        return handler ? handler(url) : true;
      }
    }
    auto handler = d_.onOpenURL;
    return handler ? handler(url) : false;
  }

  std::optional<std::string> applicationPath(const std::string& bundleID) override {
    SimApplication* app = d_.applicationWithBundleID(bundleID);
    return app ? std::optional<std::string>(app->bundlePath) : std::nullopt;
  }

  Task<std::optional<RunningApplication>> openApplication(std::string bundleID, bool activate) override {
    // Taken before the wait, because the desktop may be destroyed during it and d_ must not be
    // touched after that.
    LifeToken alive = d_.lifetime_.token();
    SimApplication* app = d_.applicationWithBundleID(bundleID);
    if (!app) co_return std::nullopt;
    Duration launchTime = app->running ? Duration::zero() : app->launchTime;
    co_await sleep(launchTime);
    if (!alive) co_return std::nullopt;
    // The pointer from before the wait may be out of date: another entry may have started or this
    // one quit in the meantime.
    app = d_.applicationWithBundleID(bundleID);
    // A launch set to fail does so only after the launch time has passed.
    if (!app || app->launchFails) co_return std::nullopt;
    if (app->terminated) {
      // A relaunched application is a new process with a new tree.
      app->pid = d_.nextPid_++;
      app->root = d_.makeElement(app->pid);
      app->root->set("AXRole", AXValue::string("AXApplication"));
      app->root->set("AXTitle", AXValue::string(app->name));
    }
    app->running = true;
    app->terminated = false;
    if (activate) d_.frontmost_ = app->pid;
    co_return app->info();
  }

  bool activate(std::int32_t pid) override {
    SimApplication* app = d_.application(pid);
    if (!app || !app->running || app->terminated) return false;
    // A handler that returns false models an activation that is accepted but has no effect: the
    // caller sees true while the frontmost application stays the same.
    if (auto onActivate = app->onActivate; onActivate && !onActivate()) return true;
    d_.frontmost_ = pid;
    return true;
  }

  std::optional<std::string> bundleShortVersion(const std::string& bundlePath) override {
    for (auto& app : d_.apps_) {
      if (app->bundlePath == bundlePath) return app->shortVersion;
    }
    auto it = d_.bundleVersions_.find(bundlePath);
    return it == d_.bundleVersions_.end() ? std::nullopt : it->second;
  }

  std::optional<std::string> bundleIdentifier(const std::string& bundlePath) override {
    for (auto& app : d_.apps_) {
      if (app->bundlePath == bundlePath) return app->bundleID;
    }
    auto it = d_.bundleIDs_.find(bundlePath);
    return it == d_.bundleIDs_.end() ? std::nullopt : it->second;
  }

 private:
  SimDesktop& d_;
};

// ---------------------------------------------------------------- desktop

SimDesktop::SimDesktop()
    : accessibility_(std::make_unique<SimAccessibility>(*this)),
      events_(std::make_unique<SimEvents>(*this)),
      pasteboard_(std::make_unique<SimPasteboard>()),
      applications_(std::make_unique<SimApplications>(*this)),
      bundleInfo_("com.kelvo.Kelvo",
                  {{"CFBundleShortVersionString", std::string("1.0")}, {"CFBundleVersion", std::string("1")}}) {
  (void)mainExecutor();  // the simulated apps answer on its clock
  // Pid 0 belongs to no application, and deliver uses the same number for an event without a
  // receiver.
  systemWide_ = makeElement(0);
  systemWide_->set("AXRole", AXValue::string("AXSystemWide"));
  // Permissions starts with both of these denied, so the desktop grants them here; a test that
  // needs a denial has to set it afterwards.
  permissions_.setAccessibilityTrusted(true);
  permissions_.setInputMonitoringGranted(true);
  detail::installDesktop(this);
}

SimDesktop::~SimDesktop() { detail::uninstallDesktop(this); }

std::unique_ptr<Updater> SimDesktop::makeUpdater(UpdaterDelegate delegate) {
  // The callback clears updater_ only if it still points at the updater that is calling, so an
  // older one cannot erase a newer one. The token is tested first because the caller owns the
  // updater and may keep it longer than the desktop.
  auto made = std::make_unique<SimUpdater>(std::move(delegate), [token = lifetime_.token(), this](SimUpdater* gone) {
    if (token && updater_ == gone) updater_ = nullptr;
  });
  updater_ = made.get();
  ++updatersMade_;
  if (onMakeUpdater) onMakeUpdater(*made);
  return made;
}

// Elements keep a plain pointer to the desktop, which addChild uses, so the desktop has to exist
// for as long as children are added.
std::shared_ptr<SimElement> SimDesktop::makeElement(std::int32_t pid) {
  return std::make_shared<SimElement>(SimElement::Token{}, this, pid);
}

Accessibility& SimDesktop::accessibility() { return *accessibility_; }
Events& SimDesktop::events() { return *events_; }

std::size_t SimDesktop::tapCount() const { return events_->liveTaps().size(); }
Pasteboard& SimDesktop::pasteboard() { return *pasteboard_; }
Applications& SimDesktop::applications() { return *applications_; }

SimApplication& SimDesktop::addApplication(const std::string& bundleID, const std::string& name) {
  auto app = std::make_unique<SimApplication>();
  app->bundleID = bundleID;
  app->pid = nextPid_++;
  app->name = name;
  app->shortVersion = "1.0";
  app->bundlePath = "/Applications/" + name + ".app";
  app->root = makeElement(app->pid);
  app->root->set("AXRole", AXValue::string("AXApplication"));
  app->root->set("AXTitle", AXValue::string(name));
  // Each application is held by pointer, so the returned reference stays valid when the vector
  // grows.
  apps_.push_back(std::move(app));
  return *apps_.back();
}

// Lends the process's own pid to the counter for one call, then restores it. If the next pid was
// 500, the own application leaves it at 500.
SimApplication& SimDesktop::addOwnApplication(const std::string& name) {
  const std::int32_t next = nextPid_;
  nextPid_ = ownPid();
  SimApplication& app = addApplication("com.kelvo.Kelvo", name);
  nextPid_ = next;
  return app;
}

SimApplication* SimDesktop::application(std::int32_t pid) {
  for (auto& app : apps_) {
    if (app->pid == pid) return app.get();
  }
  return nullptr;
}

SimApplication* SimDesktop::applicationWithBundleID(const std::string& bundleID) {
  // An application that quit and was started again is a second entry: the running one answers.
  SimApplication* found = nullptr;
  for (auto& app : apps_) {
    if (app->bundleID != bundleID) continue;
    if (app->running && !app->terminated) return app.get();
    // With no running instance, the first entry added answers; this is the one openApplication
    // starts again.
    if (!found) found = app.get();
  }
  return found;
}

void SimDesktop::setFrontmost(std::int32_t pid) { frontmost_ = pid; }

// The entry stays in the list, so the pid can still be looked up and the application relaunched.
// Removing the root invalidates handles into its tree, and if it was frontmost, no application is
// afterwards.
void SimDesktop::terminate(std::int32_t pid) {
  if (SimApplication* app = application(pid)) {
    app->running = false;
    app->terminated = true;
    app->root->remove();
    if (frontmost_ == pid) frontmost_ = 0;
  }
}

// Consulted only for paths that belong to no added application. An empty version is stored as such
// and reads the same as an unknown path.
void SimDesktop::setBundleVersion(const std::string& bundlePath, std::optional<std::string> version) {
  bundleVersions_[bundlePath] = std::move(version);
}

void SimDesktop::setBundleIdentifier(const std::string& bundlePath, std::optional<std::string> bundleID) {
  bundleIDs_[bundlePath] = std::move(bundleID);
}

// Both events are delivered before this returns. Modifiers travel only in the flags; no
// flagsChanged event is produced for them.
void SimDesktop::typeKey(std::uint16_t keyCode, std::uint64_t flags) {
  for (EventType type : {EventType::keyDown, EventType::keyUp}) {
    Event e;
    e.type = type;
    e.keyCode = keyCode;
    e.flags = flags;
    deliverUserEvent(e);
  }
}

void SimDesktop::click(double x, double y) {
  for (EventType type : {EventType::leftMouseDown, EventType::leftMouseUp}) {
    Event e;
    e.type = type;
    e.location = {x, y};
    e.clickState = 1;
    deliverUserEvent(e);
  }
}

void SimDesktop::deliverUserEvent(const Event& event) { deliver(event, 0); }

void SimDesktop::disableTaps(EventType reason) {
  for (auto& tap : events_->liveTaps()) {
    if (!tap->enabled) continue;
    // Switched off before the callback runs, so that a callback which enables its tap again on
    // this notice is not overruled. Taps that were already off get no notice.
    tap->enabled = false;
    Event notice;
    notice.type = reason;
    auto callback = tap->callback;
    callback(reason, notice);
  }
}

void SimDesktop::deliver(Event event, std::int32_t targetPid) {
  for (auto& tap : events_->liveTaps()) {
    if (!tap->enabled || !(tap->mask & eventMaskBit(event.type))) continue;
    auto callback = tap->callback;
    // A swallowed event goes no further: older taps do not see it, no application receives it, and
    // it is counted but not added to delivered_.
    if (callback(event.type, event) == TapVerdict::swallow) {
      ++swallowed_;
      return;
    }
  }
  std::int32_t pid = 0;
  if (isKeyEvent(event.type)) {
    pid = targetPid ? targetPid : frontmost_;
    SimApplication* app = application(pid);
    if (app && app->running) {
      if (auto onKey = app->onKey) onKey(event);
    } else {
      // A key event without a running receiver is still recorded below, under pid 0.
      pid = 0;
    }
  } else {
    SimElement* hit = nullptr;
    if (SimApplication* app = application(targetPid ? targetPid : frontmost_); app && app->running) {
      hit = hitTest(*app->root, event.location.x, event.location.y);
    }
    for (auto& app : apps_) {
      // An event posted to one process stays with that process: if its tree has no hit, the others
      // are not tried. Untargeted events fall through to the running applications in the order
      // they were added.
      if (hit || targetPid) break;
      if (app->running) hit = hitTest(*app->root, event.location.x, event.location.y);
    }
    if (hit) pid = hit->pid_;
    // Only the nearest handler on the way up is called. The recorded pid comes from the element
    // hit, even when no handler is found.
    for (SimElement* e = hit; e; e = e->parent()) {
      if (e->onMouse_) {
        auto onMouse = e->onMouse_;
        onMouse(event);
        break;
      }
    }
  }
  delivered_.push_back({pid, event});
}

// Searches depth first and lets later results replace earlier ones, so a child wins over its
// parent and a later sibling over an earlier one. An element without a usable frame cannot be hit
// itself, but its children are still searched.
SimElement* SimDesktop::hitTest(SimElement& root, double x, double y) {
  if (root.removed_) return nullptr;
  SimElement* best = nullptr;
  auto position = root.value("AXPosition");
  auto size = root.value("AXSize");
  if (position && size && position->asPoint() && size->asSize()) {
    AXPoint p = *position->asPoint();
    AXSize s = *size->asSize();
    // The far edges are outside: a frame at x 10 with width 20 covers 10 up to but not including
    // 30. Returning here also rules out children that stick out of this frame.
    if (!(x >= p.x && y >= p.y && x < p.x + s.width && y < p.y + s.height)) return nullptr;
    if (root.hittable_) best = &root;
  }
  for (auto& child : root.children_) {
    if (SimElement* hit = hitTest(*child, x, y)) best = hit;
  }
  return best;
}

void SimDesktop::setPasteboardRefusesWrites(bool refuses) { pasteboard_->refusesWrites_ = refuses; }

void SimDesktop::setPasteboardUnreadableType(const std::string& type) { pasteboard_->unreadable_.insert(type); }

// Replaces the earlier list and counts as a change, so code that watches changeCount notices it.
// The next clear empties the list again.
void SimDesktop::setPasteboardNonItemTypes(std::vector<std::string> types) {
  pasteboard_->nonItemTypes_ = std::move(types);
  ++pasteboard_->changeCount_;
}

}  // namespace kelvo::platform::sim
