/*
 * Feeds the settings tabs with the current monitor, model and preference state and carries the
 * developer switch back into the stored defaults. The constructor builds the two lasting pages
 * once; render() then pushes values and callbacks into the setup panel and adds or drops the
 * developer page. A monitor notice, a show event, application activation and the developer switch
 * all end in render(), so it has to be cheap to repeat. Pages are found by the "tag" property set
 * on each of them, not by index. The model, monitor and other services are held by reference and
 * must outlive the view.
 */
#include "Kelvo/UI/Shell/KelvoSettingsView.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/Shell/KelvoSetupState.h"
#include "Kelvo/UI/Shell/KelvoSetupPanel.h"
#include "Kelvo/UI/Shell/KelvoUpdateSettings.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "Platform/Desktop.h"

namespace kelvo {

namespace {
// A theme without this icon yields a null QIcon, and the tab then shows its title alone.
QIcon themeIcon(const char* name) { return QIcon::fromTheme(name); }
}  // namespace

KelvoSettingsView::KelvoSettingsView(KelvoModel& model, DesktopCommandMonitor& monitor,
                                     ChatGPTConsultationModel& consultation, KelvoUpdateController& updates,
                                     ChatGPTBrowserSender& sender, Environment environment, QWidget* parent)
    : QWidget(parent),
      model_(model),
      monitor_(monitor),
      consultation_(consultation),
      updates_(updates),
      sender_(sender),
      environment_(std::move(environment)) {
  // These are the class constants, which hide QWidget's width() and height() inside this class.
  setFixedSize(width, height);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget;
  layout->addWidget(tabs_);

  auto* generalScroll = new QScrollArea;
  generalScroll->setWidgetResizable(true);
  generalScroll->setFrameShape(QFrame::NoFrame);
  setup_ = new KelvoSetupPanel;
  generalScroll->setWidget(setup_);
  generalScroll->setProperty("tag", "general");
  tabs_->addTab(generalScroll, themeIcon("preferences-system"), "General");

  updateSettings_ = new KelvoUpdateSettings(updates_);
  updateSettings_->setProperty("tag", "updates");
  tabs_->addTab(updateSettings_, themeIcon("system-software-update"), "Updates");

  // Both pages exist by now, which render() relies on: it dereferences setup_ without a check.
  monitorSubscription_ = monitor_.subscribe([this] { render(); });
  render();
}

// The callback captures this, so the subscription ends before the widgets that render() touches
// are torn down.
KelvoSettingsView::~KelvoSettingsView() { monitorSubscription_.reset(); }

std::function<void(QFileDialog&)> KelvoSettingsView::keybindingsDialogShown;

std::optional<std::string> KelvoSettingsView::runKeybindingsDialog() {
  QFileDialog dialog(nullptr, "Select the keybindings.json file Codex actually uses");
  dialog.setLabelText(QFileDialog::Accept, "Choose");
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter("JSON files (*.json)");
  // Hidden entries must be listed because the usual folder, ~/.codex, starts with a dot.
  dialog.setFilter(dialog.filter() | QDir::Hidden);
  // The toolkit's own dialog, so the guidance can stand in it as visible text.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setWindowTitle("Select the keybindings.json file Codex actually uses");
  auto* guidance = new QLabel(keybindingsGuidance);
  guidance->setObjectName("keybindingsGuidance");
  guidance->setWordWrap(true);
  // Rows count from 0, so rowCount() names the first free row: with 4 rows the guidance goes into
  // row 4, below the rest and across all columns.
  if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
    grid->addWidget(guidance, grid->rowCount(), 0, 1, grid->columnCount());
  } else if (dialog.layout()) {
    dialog.layout()->addWidget(guidance);
  }
  if (keybindingsDialogShown) keybindingsDialogShown(dialog);
  // Cancelling and accepting without a file both come back as "no choice".
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

std::string KelvoSettingsView::selection() const {
  auto* current = tabs_->currentWidget();
  return current ? current->property("tag").toString().toStdString() : std::string();
}

// An unknown tag leaves the selection as it is.
void KelvoSettingsView::select(const std::string& tag) {
  for (int i = 0; i < tabs_->count(); ++i) {
    if (tabs_->widget(i)->property("tag").toString().toStdString() == tag) tabs_->setCurrentIndex(i);
  }
}

std::vector<std::string> KelvoSettingsView::tabs() const {
  std::vector<std::string> tags;
  for (int i = 0; i < tabs_->count(); ++i) tags.push_back(tabs_->widget(i)->property("tag").toString().toStdString());
  return tags;
}

void KelvoSettingsView::render() {
  // Read afresh on each call, so the stored preference, not a member, decides whether the
  // developer tab exists.
  const bool showDeveloper = platform::desktop().defaults().boolean(showDeveloperToolsKey);
  auto chooser = environment_.chooseKeybindingsFile ? environment_.chooseKeybindingsFile : &runKeybindingsDialog;
  KelvoSetupActions actions = makeSetupActions(monitor_, chooser);
  // "Check again" also looks for the Codex tool again, which the monitor knows nothing of.
  actions.refresh = [this, checkMonitor = std::move(actions.refresh)] {
    if (checkMonitor) checkMonitor();
    render();
  };
  setup_->update(
      setupState(monitor_, model_.environment()), monitor_.codexKeybindingStatus(), monitor_.status(), showDeveloper,
      [this](bool on) { setShowDeveloperTools(on); }, std::move(actions));
  // developer_ is non-null exactly while its tab exists, which keeps repeated renders from adding
  // a second one.
  if (showDeveloper && !developer_) {
    developer_ = new KelvoDeveloperView(model_, monitor_, consultation_, sender_, environment_.developer);
    developer_->setProperty("tag", "developer");
    tabs_->addTab(developer_, themeIcon("applications-development"), "Developer");
  } else if (!showDeveloper && developer_) {
    const int index = tabs_->indexOf(developer_);
    // removeTab() only detaches the page, so it has to be deleted separately.
    tabs_->removeTab(index);
    developer_->deleteLater();
    developer_ = nullptr;
  }
}

void KelvoSettingsView::setShowDeveloperTools(bool on) {
  auto& defaults = platform::desktop().defaults();
  // The contains() test lets an explicit choice be stored even if it equals what is read for an
  // absent key.
  if (defaults.boolean(showDeveloperToolsKey) == on && defaults.contains(showDeveloperToolsKey)) return;
  defaults.set(showDeveloperToolsKey, on);
  // Turning the tools off returns to "General", whichever tab was selected; turning them on adds
  // the tab and keeps the selection.
  if (!on) select("general");
  render();
  if (!on) select("general");
}

// The monitor is refreshed first so that render() draws the new results.
void KelvoSettingsView::refresh() {
  monitor_.refreshPermissions();
  monitor_.refreshCodexKeybindingDisplay();
  // The Codex tool may have been installed or moved meanwhile.
  render();
}

void KelvoSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, such as restoring a minimized window;
  // only a show made by the program refreshes here.
  if (!event->spontaneous()) refresh();
}

// Permissions are granted outside Kelvo, so coming back to it is the moment to look again.
void KelvoSettingsView::applicationBecameActive() { refresh(); }

}  // namespace kelvo
