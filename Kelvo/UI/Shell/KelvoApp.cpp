/*
 * Assembles the desktop application: the long-lived models, the main window with its menus, the
 * tray icon, the settings window and the notice panel. Windows and menus reach the models through
 * closures over plain pointers, so the models are created before them and destroyed after them.
 * The enabled state of the menu commands is derived from the active window and recomputed when
 * focus, activation or the workspace's commands change. Launch arguments and tray clicks lead to
 * the main window, while the menu and tray quit actions go through requestQuit, which asks the
 * delegate before ending anything.
 */
#include "Kelvo/UI/Shell/KelvoApp.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "Kelvo/UI/Consultation/ChatGPTConsultationView.h"
#include "Kelvo/UI/Notice/CommandFailureNoticePanel.h"
#include "Kelvo/UI/Shell/KelvoMenuView.h"
#include "Kelvo/UI/Shell/KelvoRootView.h"
#include "Kelvo/UI/Shell/KelvoSettingsView.h"
#include "Kelvo/UI/Shell/KelvoUpdateSettings.h"
#include "KelvoCore/Transcripts/Handoff.h"
#include "Platform/Desktop.h"

namespace kelvo {

namespace {

// A menu item's text. The shortcut follows a tab so the menu shows the commands table's own text
// ("Shift+Ctrl+C", as the tooltips say it) instead of Qt's "Ctrl+Shift+C".
QString menuText(const KelvoCommandItem& item) {
  if (item.shortcut.empty()) return QString::fromStdString(item.title);
  return QString::fromStdString(item.title + "\t" + item.shortcut);
}

// The termination alert: "Kelvo can’t quit yet", the text and "OK"; the answer is ignored.
void showTerminationAlert(const std::string& text) {
  QMessageBox alert;
  alert.setText(KelvoAppDelegate::alertTitle);
  alert.setInformativeText(QString::fromStdString(text));
  alert.setStandardButtons(QMessageBox::Ok);
  alert.exec();
}

// True only when the confirming button itself was clicked. Cancel is the default button and also
// answers Escape, so a stray key press keeps the application running.
bool askBeforeQuitting(const KelvoQuitConfirmation& question) {
  QMessageBox alert;
  alert.setText(QString::fromStdString(question.title));
  alert.setInformativeText(QString::fromStdString(question.text));
  auto* quit = alert.addButton(QString::fromStdString(question.confirmTitle), QMessageBox::DestructiveRole);
  alert.addButton(QMessageBox::Cancel);
  alert.setDefaultButton(QMessageBox::Cancel);
  alert.exec();
  return alert.clickedButton() == quit;
}

}  // namespace

KelvoApp::KelvoApp() : KelvoApp(Options()) {}

// The delegate's callbacks are chosen from options_, not from the parameter, which has been moved
// from by then. Members are initialised in their declaration order, so options_ has to be declared
// before delegate_.
KelvoApp::KelvoApp(Options options)
    : options_(std::move(options)),
      delegate_(options_.showAlert ? options_.showAlert : &showTerminationAlert,
                options_.confirm ? options_.confirm : &askBeforeQuitting) {
  QGuiApplication::setQuitOnLastWindowClosed(KelvoAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
  // Filled in here so that requestQuit can call it without a check.
  if (!options_.terminate) options_.terminate = [] { QCoreApplication::quit(); };

  // The four long-lived objects, once, in this order; the consultation's browser automation first,
  // as the consultation model uses it.
  sender_ = std::make_unique<ChatGPTBrowserSender>();
  model_ = std::make_unique<KelvoModel>(options_.statePath, options_.environment, options_.codexTimeLimits);
  monitor_ = std::make_unique<DesktopCommandMonitor>(options_.environment);
  consultation_ =
      std::make_unique<ChatGPTConsultationModel>(*sender_, [] { return ChatGPTConsultationView::runFolderDialog(); });
  updates_ = std::make_unique<KelvoUpdateController>(options_.environment);
  ui::installCommandFailureNoticePanel(monitor_->failureNotice());
  // A copied Codex link becomes a reference through the workspace model's resolution (off the main
  // thread: it uses only the model's history reader, never the model).
  monitor_->resolveCopiedCodex = [history = model_->codexHistory()](
                                     const std::string& id, const std::vector<ConversationReference>& references) {
    return KelvoModel::resolveCopiedCodex(id, references, history);
  };

  // The window comes first because the menus are added to its menu bar, and both need the models
  // created above. A command change reported between the two calls is harmless: refreshCommands
  // returns while there are no actions yet.
  buildMainWindow();
  buildMenus();

  // The tray menu, for as long as the application runs.
  KelvoMenuView::Environment menuEnvironment;
  menuEnvironment.openWindow = [this](const std::string& id) { openWindow(id); };
  menuEnvironment.activate = [this] { activate(); };
  menuEnvironment.quit = [this] { requestQuit(); };
  trayMenu_ = std::make_unique<KelvoMenuView>(*monitor_, std::move(menuEnvironment));
  // A value in the options overrides what the system reports. Without a tray, tray_ stays null,
  // which mainWindowAppeared later uses to decide whether to tell the user.
  const bool trayAvailable = options_.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (trayAvailable) {
    tray_ = new QSystemTrayIcon(KelvoMenuBarIcon::image(), this);
    tray_->setToolTip("Kelvo");
    // The icon does not take ownership of the menu; trayMenu_ keeps it, so the destructor detaches
    // it before the menu goes.
    tray_->setContextMenu(trayMenu_.get());
    // A left click brings the main window up; the menu stays on the context click.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Trigger is the plain click; the context click, double click and middle click are left
      // alone here.
      if (reason != QSystemTrayIcon::Trigger) return;
      openWindow("main");
      activate();
    });
    tray_->show();
  }

  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) applicationBecameActive();
  });
  // This also fires when focus moves to a dialog, to the settings window or out of the
  // application, so the commands follow each of those moves.
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] { refreshCommands(); });
  updatesSubscription_ = updates_->subscribe([this] { refreshUpdateItem(); });
  // Applied once by hand, so the item's title and state are right before the first change is
  // reported.
  refreshUpdateItem();
  refreshCommands();
}

KelvoApp::~KelvoApp() {
  // Notifications are cut off before anything is deleted. Closing windows moves the focus, and a
  // focus signal arriving halfway would run refreshCommands on members already being torn down.
  updatesSubscription_.reset();
  modelSubscription_.reset();
  disconnect(qGuiApp, nullptr, this, nullptr);
  // Destroying the window can still send it events, which must not reach eventFilter during
  // teardown.
  if (mainWindow_) mainWindow_->removeEventFilter(this);
  // Windows first (they observe the objects), then the objects in reverse order of creation.
  delete settingsWindow_;
  // The settings view was a child of this window and was deleted with it, so both pointers are
  // cleared together.
  settingsWindow_ = nullptr;
  settingsView_ = nullptr;
  if (tray_) tray_->setContextMenu(nullptr);
  delete tray_;
  tray_ = nullptr;
  trayMenu_.reset();
  mainWindow_.reset();
  updates_.reset();
  consultation_.reset();
  monitor_.reset();
  model_.reset();
  sender_.reset();
}

void KelvoApp::buildMainWindow() {
  mainWindow_ = std::make_unique<QMainWindow>();
  mainWindow_->setObjectName("main");
  mainWindow_->setWindowTitle("Kelvo");
  mainWindow_->setWindowIcon(KelvoMenuBarIcon::image());

  KelvoWorkspaceView::Operations operations;
  // The operations below capture this plain pointer. It stays valid for them because the
  // destructor releases the main window before the model.
  KelvoModel* model = model_.get();
  operations.sendRelay = [model] { model->sendRelay(); };
  operations.copy = [model] { return model->copy(platform::desktop().pasteboard()); };
  operations.copyPendingTransfer = [model] { model->copyPendingTransfer(platform::desktop().pasteboard()); };
  operations.checkRelayReceipts = [model] { model->checkRelayReceipts(); };
  operations.submitExistingClaudeDraft = [model] { model->submitExistingClaudeDraft(); };
  operations.startNewRelay = [model] { model->startNewRelay(); };
  operations.chooseCreationFolder = [this, model] {
    // The message and starting folder are requested at each use, so they reflect the model's state
    // at that moment.
    const CreationFolderPanel panel = model->creationFolderPanel();
    const QString chosen = QFileDialog::getExistingDirectory(mainWindow_.get(), QString::fromStdString(panel.message),
                                                             QString::fromStdString(panel.startingFolder.value_or("")));
    // A cancelled dialog returns an empty string, and the model's folder is then left as it was.
    if (!chosen.isEmpty()) model->chooseCreationFolder(chosen.toStdString());
  };
  operations.openCompletedCodexInDesktop = [model](const std::string& initialID) {
    model->openCompletedCodexInDesktop(initialID);
  };
  operations.appendRelayConversation = [model](const ConversationReference& reference, RelayLinkEnd end,
                                               const std::string& expectedPairID) {
    model->appendRelayConversation(reference, end, expectedPairID);
  };
  operations.beginNewRelayConversation = [model](RelayLinkEnd end, const std::string& expectedPairID) {
    return model->beginNewRelayConversation(end, expectedPairID);
  };
  // Receipt polling and the watch on the notes file are switched on together here and off together
  // below; changing one side alone would leave the other running or missing.
  operations.startReceiptPolling = [model] {
    model->startReceiptPolling();
    model->watchNotesFile(true);
  };
  operations.stopReceiptPolling = [model] {
    model->stopReceiptPolling();
    model->watchNotesFile(false);
  };
  // Each call makes a new sheet without a parent, so the receiver has to give it one or delete it.
  operations.consultationSheet = [this](std::function<void()> dismiss) -> QWidget* {
    return new ChatGPTConsultationView(*consultation_, std::move(dismiss));
  };

  KelvoRootView::Environment environment;
  environment.receiveCommand = [model](const KelvoCommand& command, Agent source,
                                       const std::optional<CapturedConversationIdentity>& identity,
                                       bool sourceCommandRemoved) {
    model->receiveInterceptedCommand(command, source, identity, sourceCommandRemoved);
  };
  environment.openSettings = [this] { openSettings(); };
  environment.openWindow = [this](const std::string& id) { openWindow(id); };
  environment.activate = [this] { activate(); };
  rootView_ = new KelvoRootView(*model_, *monitor_, *consultation_, std::move(environment), std::move(operations));
  rootView_->setMinimumSize(minimumWidth, minimumHeight);
  // The main window takes ownership here; rootView_ is only a pointer for later calls and must not
  // be deleted separately.
  mainWindow_->setCentralWidget(rootView_);
  mainWindow_->resize(defaultWidth, defaultHeight);
  rootView_->workspace().setCommandsChangedHandler([this] { refreshCommands(); });
  // Installed before the window is first shown, since eventFilter detects that first showing and
  // starts the work that depends on it.
  mainWindow_->installEventFilter(this);
}

void KelvoApp::buildMenus() {
  QMenuBar* bar = mainWindow_->menuBar();
  // The application's own menu: settings, the update item and quitting.
  QMenu* application = bar->addMenu("Kelvo");
  settingsAction_ = application->addAction("Settings…", this, [this] { openSettings(); });
  settingsAction_->setShortcut(QKeySequence("Ctrl+,"));
  updateAction_ = application->addAction("Check for Updates…", this, [this] { updates_->performUpdateAction(); });
  updateAction_->setObjectName("updateItem");
  application->addSeparator();
  quitAction_ = application->addAction("Quit Kelvo", this, [this] { requestQuit(); });
  quitAction_->setShortcut(QKeySequence("Ctrl+Q"));

  // Creates one action per item and records it by id, so that refreshCommands can update the same
  // actions later instead of rebuilding the menus.
  auto addItems = [this](QMenu* menu, const std::vector<KelvoCommandItem>& items) {
    for (const auto& item : items) {
      if (item.dividerBefore) menu->addSeparator();
      // Only the id is captured: the item belongs to a temporary list that is gone once the menu
      // is built.
      const KelvoCommandID id = item.id;
      // The action reads the focused value at the moment it is chosen.
      QAction* action = menu->addAction(menuText(item), this, [this, id] { focusedCommands().perform(id); });
      // The text after the tab is only what the menu displays; this call makes the keys work. The
      // order of modifiers does not matter when parsing, so "Shift+Ctrl+C" and "Ctrl+Shift+C" give
      // the same shortcut.
      if (!item.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
      action->setShortcutContext(Qt::WindowShortcut);
      commandActions_[id] = action;
    }
  };
  QMenu* file = bar->addMenu("File");
  // A default KelvoCommands supplies the items before any workspace has focus. An id that the
  // lists can return later must already be present now, because refreshCommands uses the action it
  // looks up without checking it.
  addItems(file, KelvoCommands{}.workspaceItems());
  transferMenu_ = bar->addMenu("Transfer");
  addItems(transferMenu_, KelvoCommands{}.transferItems());
  // Refreshed just before opening, so a menu never shows a state left over from an earlier focus.
  for (QMenu* menu : {file, transferMenu_}) {
    connect(menu, &QMenu::aboutToShow, this, [this] { refreshCommands(); });
  }
}

bool KelvoApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == mainWindow_.get()) {
    // Each showing of the window, once (show events can repeat while it is shown).
    if (event->type() == QEvent::Show && !mainWindowShown_) {
      mainWindowShown_ = true;
      mainWindowAppeared();
    }
    // Spontaneous hides come from the window system, for example on minimising, and do not end a
    // showing. A hide made by the application, including closing the window, clears the flag, so
    // the next show counts as a new appearance.
    if (event->type() == QEvent::Hide && !event->spontaneous()) mainWindowShown_ = false;
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) refreshCommands();
  }
  // The events are only observed; passing them on lets the window handle them as usual.
  return QObject::eventFilter(watched, event);
}

// Runs once per showing, so the quit guard is bound again and the updater's start is called again
// after the window was closed and reopened. The sentence about the missing tray appears only the
// first time.
void KelvoApp::mainWindowAppeared() {
  ++appearances_;
  KelvoCodexCreations creations;
  KelvoModel* model = model_.get();
  creations.activeProcesses = [model] { return model->activeCodexProcesses(); };
  creations.stop = [model] { model->stopCodexCreations(); };
  bindQuitGuard(delegate_, *model_, *monitor_, *consultation_, std::move(creations));
  updates_->start();
  if (!tray_ && !toldNoTray_) {
    toldNoTray_ = true;
    mainWindow_->statusBar()->showMessage(noTraySentence);
  }
}

// Only the main window is opened by id; other ids are ignored.
void KelvoApp::openWindow(const std::string& id) {
  if (id != "main") return;
  // A plain show() keeps the minimised state, so the window has to be restored first.
  if (mainWindow_->isMinimized()) mainWindow_->showNormal();
  mainWindow_->show();
  mainWindow_->raise();
}

void KelvoApp::openSettings() {
  // Built on the first opening and then reused, so later calls only bring the existing window
  // forward.
  if (!settingsWindow_) {
    // A window of the main window's: window managers keep it in front of its owner.
    settingsWindow_ = new QWidget(mainWindow_.get(), Qt::Window);
    settingsWindow_->setObjectName("settings");
    settingsWindow_->setWindowTitle("Kelvo Settings");
    auto* layout = new QVBoxLayout(settingsWindow_);
    layout->setContentsMargins(0, 0, 0, 0);
    KelvoSettingsView::Environment environment;
    environment.home = homeFolder(options_.environment);
    KelvoModel* model = model_.get();
    DesktopCommandMonitor* monitor = monitor_.get();
    environment.developer.diagnoseRelayComposer = [model](std::function<void(const std::string&)> completion) {
      model->diagnoseRelayComposer([completion = std::move(completion)](std::string text) { completion(text); });
    };
    environment.developer.startIMEObservation = [monitor] { monitor->startIMEObservation(); };
    environment.developer.stopIMEObservation = [monitor] { monitor->stopIMEObservation(); };
    settingsView_ =
        new KelvoSettingsView(*model_, *monitor_, *consultation_, *updates_, *sender_, std::move(environment));
    layout->addWidget(settingsView_, 0, Qt::AlignCenter);
  }
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
  // Offered while the main window is still appearing: in front once that has settled too.
  QTimer::singleShot(0, settingsWindow_, [window = settingsWindow_] {
    // The window is also the timer's context object, so this is dropped if the window is deleted
    // before the timer fires.
    window->raise();
    window->activateWindow();
  });
}

void KelvoApp::activate() {
  // A sheet or dialog open on the main window blocks it: activating the window itself would send
  // the keys (Escape, typing) to a window that ignores them, so the sheet in front is activated.
  QWidget* target = mainWindow_.get();
  // Only a visible modal whose parent lies in the main window is chosen. One without a parent, or
  // one that belongs to another window, leaves the main window as the target.
  if (QWidget* modal = QApplication::activeModalWidget();
      modal && modal->isVisible() && modal->parentWidget() && modal->parentWidget()->window() == mainWindow_.get()) {
    target = modal;
  }
  target->raise();
  target->activateWindow();
  // The native handle is null until the window has been created, so the request is skipped in that
  // case.
  if (QWindow* window = target->windowHandle()) window->requestActivate();
}

void KelvoApp::open(const std::string& url) {
  // The URL reaches the main window's content, which hands it to the model unchanged; the model
  // parses and applies the request, or says it couldn't read it (and nothing is activated).
  openWindow("main");
  const bool readable = HandoffRequest::fromURL(url).has_value();
  model_->open(url);
  if (readable) activate();
}

// Handles each non-empty argument as a URL, in order, and ignores empty ones. With no arguments,
// or only empty ones, the window is opened and activated. With {"", "x"}, open receives "x" alone,
// and if that cannot be read the window is raised but not activated.
void KelvoApp::receiveLaunch(const std::vector<std::string>& arguments) {
  bool opened = false;
  for (const auto& argument : arguments) {
    if (argument.empty()) continue;
    open(argument);
    opened = true;
  }
  if (!opened) {
    openWindow("main");
    activate();
  }
}

// False means the delegate refused and nothing was ended; true means terminate has been called.
bool KelvoApp::requestQuit() {
  if (!delegate_.applicationShouldTerminate()) return false;
  options_.terminate();
  return true;
}

void KelvoApp::applicationBecameActive() {
  rootView_->applicationBecameActive();
  // The settings view does not exist until the settings are first opened.
  if (settingsView_) settingsView_->applicationBecameActive();
}

// Returns the workspace's commands while the main window, or a window parented inside it, is
// active. In other cases, such as a hidden main window or another application in front, it returns
// the default commands, which carry nothing from the workspace.
KelvoCommands KelvoApp::focusedCommands() const {
  KelvoCommands commands;
  if (!mainWindow_ || !mainWindow_->isVisible()) return commands;
  QWidget* active = QApplication::activeWindow();
  // The settings window belongs to the main window only to stay in front of it.
  if (!active || active == settingsWindow_) return commands;
  // A dialog is matched through its parent's top-level window, so one opened from a widget deep
  // inside the main window still counts. The settings window would match too, which is why it is
  // excluded above.
  const bool mainFocused =
      active == mainWindow_.get() || (active->parentWidget() && active->parentWidget()->window() == mainWindow_.get());
  if (!mainFocused) return commands;
  commands.workspace = rootView_->workspace().workspaceCommands();
  commands.transfer = rootView_->workspace().transferCommands();
  return commands;
}

// Null when no menu item was built for the id.
QAction* KelvoApp::commandAction(KelvoCommandID id) const {
  auto it = commandActions_.find(id);
  return it == commandActions_.end() ? nullptr : it->second;
}

void KelvoApp::refreshCommands() {
  // The actions exist only after buildMenus, and the workspace's change handler is connected
  // before that.
  if (commandActions_.empty()) return;
  // Taken once, so both menus are updated from the same view of the focus.
  const KelvoCommands commands = focusedCommands();
  auto apply = [this](const std::vector<KelvoCommandItem>& items) {
    for (const auto& item : items) {
      QAction* action = commandAction(item.id);
      action->setText(menuText(item));
      action->setEnabled(item.enabled);
    }
  };
  apply(commands.workspaceItems());
  apply(commands.transferItems());
}

void KelvoApp::refreshUpdateItem() {
  const bool ready = updates_->isReadyToInstall();
  updateAction_->setText(KelvoUpdateSettings::updateButtonTitle(ready));
  // An update that is ready keeps the item enabled even when checking is not possible: with ready
  // true and canCheckForUpdates() false, the item can still be chosen.
  updateAction_->setEnabled(updates_->canCheckForUpdates() || ready);
}

}  // namespace kelvo
