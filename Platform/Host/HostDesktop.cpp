/*
 * Serves the desktop interfaces on a Linux machine through four nested backends that HostDesktop
 * owns and hands out by reference. Clipboard access and URL opening do real work through Qt and
 * helper programs, while the accessibility, event and most application calls give fixed refusals
 * or empty answers. The application backend reads the bundle information held by HostDesktop, so
 * that member has to exist first. The constructor registers the desktop as its last step and the
 * destructor takes it back before the backends go away.
 */
#include "Platform/Host/HostDesktop.h"

#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <map>

namespace kelvo::platform::host {

namespace {
// Its address marks the elements made here; the value itself is not used.
const char backendTag = 0;
const void* hostBackend() { return &backendTag; }
}  // namespace

// ---------------------------------------------------------------- accessibility

class HostDesktop::HostAccessibility final : public Accessibility {
 public:
  // Keeps one shared number per pid, so asking twice for pid 42 gives two elements built on the
  // same pointer. Whether such a process exists is not checked.
  AXElement applicationElement(std::int32_t pid) override {
    auto& anchor = anchors_[pid];
    if (!anchor) anchor = std::make_shared<const std::int32_t>(pid);
    return AXElement(anchor, hostBackend());
  }
  // Pid 0 stands for the whole system, so pid() on this element succeeds with 0.
  AXElement systemWideElement() override { return applicationElement(0); }

  // This call and the refusals below pair the status with an empty value, so callers have to look
  // at the status before using a result.
  AXRead attribute(const AXElement&, std::string_view) override { return {ax::apiDisabled, std::nullopt}; }
  AXRead parameterizedAttribute(const AXElement&, std::string_view, const AXValue&) override {
    return {ax::apiDisabled, std::nullopt};
  }
  AXResult<bool> isAttributeSettable(const AXElement&, std::string_view) override {
    return {ax::apiDisabled, std::nullopt};
  }
  AXStatus setAttribute(const AXElement&, std::string_view, const AXValue&) override { return ax::apiDisabled; }
  AXStatus performAction(const AXElement&, std::string_view) override { return ax::apiDisabled; }
  AXResult<std::vector<std::string>> attributeNames(const AXElement&) override {
    return {ax::apiDisabled, std::nullopt};
  }
  AXResult<std::vector<std::string>> parameterizedAttributeNames(const AXElement&) override {
    return {ax::apiDisabled, std::nullopt};
  }
  AXResult<std::vector<std::string>> actionNames(const AXElement&) override { return {ax::apiDisabled, std::nullopt}; }
  AXResult<AXElement> elementAtPosition(const AXElement&, float, float) override {
    return {ax::apiDisabled, std::nullopt};
  }
  // The one query here that can succeed, since the number travels inside the element. An element
  // that yields no node for this backend's tag gives illegalArgument.
  AXResult<std::int32_t> pid(const AXElement& element) override {
    auto node = element.node<std::int32_t>(hostBackend());
    if (!node) return {ax::illegalArgument, std::nullopt};
    return {ax::success, *node};
  }

 private:
  // Entries stay for the life of the backend, one for each distinct pid asked for.
  std::map<std::int32_t, std::shared_ptr<const std::int32_t>> anchors_;
};

// ---------------------------------------------------------------- events

class HostDesktop::HostEvents final : public Events {
 public:
  // Null is the interface's answer for a refused tap; the callback is dropped without being
  // called.
  std::unique_ptr<EventTap> createTap(std::uint64_t, TapCallback) override { return nullptr; }
  // Fills in only the type and key code. Flags, location and source fields keep their defaults, so
  // the caller sets modifiers itself.
  std::optional<Event> makeKeyEvent(std::uint16_t keyCode, bool keyDown) override {
    Event e;
    e.type = keyDown ? EventType::keyDown : EventType::keyUp;
    e.keyCode = keyCode;
    return e;
  }
  // The type is taken as given, without a check that it is a mouse type.
  std::optional<Event> makeMouseEvent(EventType type, EventPoint location) override {
    Event e;
    e.type = type;
    e.location = location;
    return e;
  }
  void postToProcess(std::int32_t, const Event&) override {}
  void post(const Event&) override {}
};

// ---------------------------------------------------------------- pasteboard

// The system clipboard holds one item. Our change count rises with each of our own clears and
// writes and with every change another program makes.
class HostDesktop::HostPasteboard final : public Pasteboard {
 public:
  HostPasteboard() {
    // Without a GUI application the cast gives null and clipboard_ stays null, which the methods
    // below test before they touch the clipboard.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      clipboard_ = QGuiApplication::clipboard();
      // Using context_ as the receiver ties the connection to this object's life, so the captured
      // this is not called after context_ is destroyed.
      QObject::connect(clipboard_, &QClipboard::changed, &context_, [this](QClipboard::Mode mode) {
        // Changes to other modes, such as the X11 mouse selection, do not count. Signals raised
        // during our own calls are skipped because clear() and write() add their own single step.
        if (mode == QClipboard::Clipboard && !ownChange_) ++changeCount_;
      });
    }
  }

  std::int64_t changeCount() override { return changeCount_; }

  std::vector<std::string> types() override { return itemTypes(0); }

  // The clipboard counts as one item as soon as it offers some format, and as none otherwise.
  std::size_t itemCount() override { return formats().isEmpty() ? 0 : 1; }

  std::vector<std::string> itemTypes(std::size_t item) override {
    std::vector<std::string> result;
    if (item != 0) return result;
    for (const QString& f : formats()) result.push_back(f.toStdString());
    return result;
  }

  std::optional<std::string> itemData(std::size_t item, std::string_view type) override {
    if (item != 0 || !clipboard_) return std::nullopt;
    const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
    // A string_view need not end in a zero byte, so the length is passed along.
    const QString format = QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size()));
    if (!data || !data->hasFormat(format)) return std::nullopt;
    std::string bytes = data->data(format).toStdString();
    // Qt keeps URL lists in their list form, each line ended by CR LF; the URL form of a single
    // URL is the URL itself, as written.
    if (type == pasteboardType::url && bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0) {
      // Takes off just the final line end: the three bytes "a\r\n" become "a", while line ends
      // between several URLs stay.
      bytes.resize(bytes.size() - 2);
    }
    return bytes;
  }

  // The count rises even without a clipboard, so a caller gets a new number each time.
  std::int64_t clear() override {
    if (clipboard_) {
      // The flag has to be up before the call, because the changed signal may arrive while it runs
      // and would count the same change twice. From the starting count of 1, a clear gives 2 and a
      // following write gives 3.
      ownChange_ = true;
      clipboard_->clear(QClipboard::Clipboard);
      ownChange_ = false;
    }
    return ++changeCount_;
  }

  bool write(const std::vector<PasteboardItem>& items) override {
    // New data would replace the old rather than join it, so a write onto a filled clipboard is
    // refused and callers clear first. An empty list is accepted, leaves the contents alone and
    // still raises the count.
    if (!clipboard_ || items.size() > 1 || (!items.empty() && itemCount() != 0)) return false;
    if (!items.empty()) {
      auto* data = new QMimeData;
      for (const auto& [type, bytes] : items.front().entries) {
        // The explicit size keeps zero bytes inside the data.
        data->setData(QString::fromStdString(type), QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
      }
      ownChange_ = true;
      clipboard_->setMimeData(data, QClipboard::Clipboard);  // the clipboard owns it
      ownChange_ = false;
    }
    ++changeCount_;
    return true;
  }

 private:
  QStringList formats() const {
    if (!clipboard_) return {};
    const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
    // Qt may return no data object; that is treated like an empty clipboard.
    return data ? data->formats() : QStringList{};
  }

  // Receiver for the clipboard signal, since this class is not a QObject itself.
  QObject context_;
  QClipboard* clipboard_ = nullptr;
  std::int64_t changeCount_ = 1;
  bool ownChange_ = false;
};

// ---------------------------------------------------------------- applications

class HostDesktop::HostApplications final : public Applications {
 public:
  // Keeps a reference, so the bundle information must outlive this object.
  explicit HostApplications(const BundleInfo& info) : info_(info) {}

  std::vector<RunningApplication> runningApplications() override { return {self()}; }
  // Which application is in front is not knowable across Linux desktops.
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  // Only this process can be described; other pids give nothing, even if they are running.
  std::optional<RunningApplication> application(std::int32_t pid) override {
    if (pid == ::getpid()) return self();
    return std::nullopt;
  }

  // Hands the URL to the desktop's opener (as one argument, no shell). A scheme without a
  // registered handler is refused up front, since the opener reports failures only later.
  bool openURL(const std::string& url) override {
    const QString opener = QStandardPaths::findExecutable("xdg-open");
    if (opener.isEmpty()) return false;
    const QString text = QString::fromStdString(url);
    // The scheme is what stands before the first colon: "mailto:x" gives "mailto". For "readme"
    // the section is the whole text, so the next line refuses it, as it does ":x" with its empty
    // scheme.
    const QString scheme = text.section(':', 0, 0).toLower();
    if (scheme.isEmpty() || scheme == text) return false;
    // The four common schemes skip the lookup, which starts a process and makes the caller wait.
    if (scheme != "http" && scheme != "https" && scheme != "file" && scheme != "mailto" && !hasSchemeHandler(scheme)) {
      return false;
    }
    // True means that the opener started, not that the URL was opened.
    return QProcess::startDetached(opener, {text});
  }

  std::optional<std::string> applicationPath(const std::string&) override { return std::nullopt; }

  // Still a coroutine, so the caller awaits it as usual and gets nothing back.
  Task<std::optional<RunningApplication>> openApplication(std::string, bool) override { co_return std::nullopt; }

  bool activate(std::int32_t) override { return false; }

  std::optional<std::string> bundleShortVersion(const std::string&) override { return std::nullopt; }

  std::optional<std::string> bundleIdentifier(const std::string&) override { return std::nullopt; }

 private:
  RunningApplication self() const {
    RunningApplication app;
    app.bundleID = info_.bundleIdentifier();
    app.pid = ::getpid();
    app.name = "Kelvo";
    app.shortVersion = info_.string("CFBundleShortVersionString");
    // This is the path of the running executable, as there is no bundle folder here.
    app.bundlePath = QCoreApplication::applicationFilePath().toStdString();
    return app;
  }

  // Asks xdg-mime for the default handler of the scheme. This blocks the calling thread for up to
  // two seconds, and up to one more after a kill.
  static bool hasSchemeHandler(const QString& scheme) {
    const QString query = QStandardPaths::findExecutable("xdg-mime");
    if (query.isEmpty()) return false;
    QProcess process;
    process.start(query, {"query", "default", "x-scheme-handler/" + scheme});
    // Also false when the program could not be started, so that case ends as "no handler" too.
    if (!process.waitForFinished(2000)) {
      process.kill();
      // Gives the killed process time to end before the QProcess object is destroyed.
      process.waitForFinished(1000);
      return false;
    }
    // A scheme without a handler can still exit with 0 and print nothing, so both the code and the
    // output are checked.
    return process.exitCode() == 0 && !process.readAllStandardOutput().trimmed().isEmpty();
  }

  const BundleInfo& info_;
};

// ---------------------------------------------------------------- desktop

HostDesktop::HostDesktop(BundleInfo info, std::string defaultsPath)
    : bundleInfo_(std::move(info)),
      accessibility_(std::make_unique<HostAccessibility>()),
      events_(std::make_unique<HostEvents>()),
      pasteboard_(std::make_unique<HostPasteboard>()),
      applications_(std::make_unique<HostApplications>(bundleInfo_)),
      defaults_(std::move(defaultsPath)) {
  // Set before the desktop is installed, so code that finds it there sees the final setting.
  permissions_.setAutomationAvailable(false);
  // Comes last, when all members are built and ready for use.
  detail::installDesktop(this);
}

// Runs while the members are still alive; they are destroyed only after this body.
HostDesktop::~HostDesktop() { detail::uninstallDesktop(this); }

Accessibility& HostDesktop::accessibility() { return *accessibility_; }
Events& HostDesktop::events() { return *events_; }
Pasteboard& HostDesktop::pasteboard() { return *pasteboard_; }
Applications& HostDesktop::applications() { return *applications_; }
std::int32_t HostDesktop::ownPid() const { return static_cast<std::int32_t>(::getpid()); }

}  // namespace kelvo::platform::host
