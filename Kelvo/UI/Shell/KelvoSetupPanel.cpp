/*
 * Draws the setup form from a snapshot of values and reports clicks through callbacks handed in
 * with it. update() stores the snapshot and, if something visible changed, rebuild() throws away
 * all sections and draws them again in order. Because widgets are that short-lived, whatever must
 * survive a redraw is kept in the panel: the open disclosure groups and the pending confirmation
 * box. Buttons look up their callback in actions_ when clicked, so they use the latest set even if
 * they were drawn earlier.
 */
#include "Kelvo/UI/Shell/KelvoSetupPanel.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Kelvo/UI/Shell/ShellViewParts.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"
#include "KelvoCore/Commands/KelvoReturnShortcut.h"

namespace kelvo {

using namespace ui;

namespace {
// An unset action makes the click do nothing instead of throwing std::bad_function_call.
void call(const std::function<void()>& action) {
  if (action) action();
}
}  // namespace

KelvoSetupPanel::KelvoSetupPanel(QWidget* parent) : QWidget(parent) {
  layout_ = new QVBoxLayout(this);
  layout_->setSpacing(12);
}

// The box's finished handler uses this panel, so it is disconnected before the box is deleted;
// otherwise closing during destruction could call back into a half-destroyed panel.
KelvoSetupPanel::~KelvoSetupPanel() {
  if (confirmation_) {
    confirmation_->disconnect();
    delete confirmation_;
  }
}

void KelvoSetupPanel::update(const KelvoSetupState& state, const std::string& codexDetails,
                             const std::string& monitoringStatus, bool showDeveloperTools,
                             std::function<void(bool)> setShowDeveloperTools, KelvoSetupActions actions) {
  // The callbacks are replaced before the comparison, since std::function values cannot be
  // compared and the early return must not leave old ones in place.
  actions_ = std::move(actions);
  setShowDeveloperTools_ = std::move(setShowDeveloperTools);
  // Equal values keep the existing widgets, so a repeated notice does not disturb a text selection
  // or keyboard focus. hasDrawn_ forces the first drawing even when the values equal the members'
  // defaults.
  if (hasDrawn_ && state == state_ && codexDetails == codexDetails_ && monitoringStatus == monitoringStatus_ &&
      showDeveloperTools == showDeveloperTools_) {
    return;
  }
  hasDrawn_ = true;
  state_ = state;
  codexDetails_ = codexDetails;
  monitoringStatus_ = monitoringStatus;
  showDeveloperTools_ = showDeveloperTools;
  rebuild();
}

void KelvoSetupPanel::rebuild() {
  // Takes out the trailing stretch as well as the sections, so stretches do not pile up over
  // redraws.
  clearLayout(layout_);
  section1();
  section2();
  section3();
  section4();
  layout_->addStretch();
}

void KelvoSetupPanel::section1() {
  auto* section = formSection(this, "1. Allow editor access");
  auto* layout = section->layout();
  // Both must be false: if access is granted, the normal row reading "Granted" is drawn even where
  // capture is reported unavailable.
  if (!state_.captureAvailable && !state_.accessibilityGranted) {
    // No step of ours can grant what this desktop does not offer: say so, offer nothing.
    layout->addWidget(labelledRow("Accessibility", "Not available on this desktop"));
    layout->addWidget(
        formText("This desktop does not let applications read or control other applications' "
                 "editors, so Kelvo cannot see /kelvo typed in Codex or Claude. Open conversations "
                 "in Kelvo's window and use Send or Copy there.",
                 {.dimmed = true}));
    // formSection() only makes the panel the parent; each way out of a section method must also
    // add the section to the layout, or it is not positioned and clearLayout() cannot find it
    // later.
    layout_->addWidget(section);
    return;
  }
  layout->addWidget(labelledRow("Accessibility", state_.accessibilityGranted ? "Granted" : "Required for /kelvo"));
  if (!state_.accessibilityGranted) {
    layout->addWidget(formText("Allow Kelvo to read and control the Codex and Claude editors.", {.dimmed = true}));
    layout->addWidget(buttonRow({formButton("Grant accessibility…", [this] { call(actions_.accessibility); }),
                                 formButton("Check again", [this] { call(actions_.refresh); })}));
  }
  layout_->addWidget(section);
}

// Builds the path display and its buttons without a parent; the caller places the box in a layout,
// which then takes it over. With no path known there are two buttons, with a path there are three
// and the path itself as selectable text.
QWidget* KelvoSetupPanel::pathControls() {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  if (!state_.codexPath.empty()) {
    auto* path = formText(qs(state_.codexPath), {.selectable = true, .monospacedCaption = true});
    path->setObjectName("codexPath");
    layout->addWidget(path);
  }
  // The default location goes through a question first, while choosing a file calls its action
  // directly, since picking the file is already a confirmation.
  std::vector<QWidget*> buttons = {formButton(qs(useDefaultLocationLabel(state_)), [this] { askToConfirmDefault(); }),
                                   formButton("Choose keybindings.json…", [this] { call(actions_.choosePath); })};
  if (!state_.codexPath.empty()) buttons.push_back(formButton("Check again", [this] { call(actions_.refresh); }));
  layout->addWidget(buttonRow(buttons));
  return box;
}

// The Codex command-line tool: the one Kelvo uses, and every place it looked, in order.
QWidget* KelvoSetupPanel::codexToolControls() {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  // An empty tool path stands for "not found" and decides the row's value, the text below it and
  // whether "Check again" is offered.
  const bool found = !state_.codexTool.empty();
  auto* row = labelledRow("Codex CLI", found ? "Found" : "Not found");
  row->setObjectName("codexToolState");
  layout->addWidget(row);
  if (found) {
    auto* path = formText("Kelvo uses " + qs(state_.codexTool), {.selectable = true, .monospacedCaption = true});
    path->setObjectName("codexTool");
    layout->addWidget(path);
  } else {
    layout->addWidget(
        formText("Sending into Codex needs its command-line tool. Install it (npm install -g @openai/codex), or put "
                 "it in one of the places below, then choose Check again. Copy works without it.",
                 {.dimmed = true}));
  }
  QString places;
  // One line per place, with the line break put before every entry but the first. Places
  // "/a/codex" (x) and "/b/codex" (y) with the tool at "/b/codex" give "/a/codex  (x)" and then
  // "/b/codex  (y)  ← used". The mark depends on an exact string match of the two paths.
  for (const CodexToolPlace& place : state_.codexToolPlaces) {
    if (!places.isEmpty()) places += "\n";
    places += qs(place.path) + "  (" + qs(place.where) + ")";
    if (place.path == state_.codexTool) places += "  \u2190 used";
  }
  auto* list = formText(places, {.selectable = true, .monospacedCaption = true});
  list->setObjectName("codexToolPlaces");
  layout->addWidget(disclosureGroup("Where Kelvo looks for Codex CLI", list, openGroups_));
  if (!found) layout->addWidget(buttonRow({formButton("Check again", [this] { call(actions_.refresh); })}));
  return box;
}

// The tool controls come before the capture check because sending needs the tool even on a desktop
// where nothing can be captured.
void KelvoSetupPanel::section2() {
  auto* section = formSection(this, "2. Connect Codex");
  auto* layout = section->layout();
  // Drawn once the tool was looked for.
  if (!state_.codexToolPlaces.empty()) layout->addWidget(codexToolControls());
  if (!state_.captureAvailable && !state_.accessibilityGranted) {
    // The keybindings file only tells whether a captured Codex command can be identified: where
    // nothing can be captured there is nothing to confirm.
    layout->addWidget(labelledRow("Codex", "Nothing to set up on this desktop"));
    layout->addWidget(
        formText("Kelvo reads Codex conversations from their files in CODEX_HOME (else ~/.codex) and "
                 "sends into them through the Codex command-line tool. The keybindings.json location "
                 "matters only for /kelvo capture.",
                 {.dimmed = true}));
    layout_->addWidget(section);
    return;
  }
  // A missing path is tested first, so it wins over the ready flag. With a path set, the flag
  // alone chooses between "Ready" and "Needs attention".
  const QString value = state_.codexPath.empty()   ? "Choose settings location"
                        : state_.codexCaptureReady ? "Ready"
                                                   : "Needs attention";
  layout->addWidget(labelledRow("Codex", value));
  // Once capture is ready the path controls fold away into a group; until then they stand open,
  // because the user still has to act on them.
  if (state_.codexCaptureReady) {
    layout->addWidget(disclosureGroup("Settings location", pathControls(), openGroups_));
    if (!state_.codexJapaneseInputReady) {
      layout->addWidget(
          formText("Japanese input needs attention. Review Codex keybindings before using /kelvo with "
                   "Japanese composition.",
                   {.dimmed = true}));
      layout->addWidget(disclosureGroup("Details", formText(qs(codexDetails_), {.selectable = true}), openGroups_));
    }
  } else {
    layout->addWidget(
        formText("Confirm the keybindings.json location used by Codex. Kelvo only reads this file.", {.dimmed = true}));
    layout->addWidget(pathControls());
    // Without a path the row already asks for a location, so the details wait until there is a
    // file to describe.
    if (!state_.codexPath.empty()) {
      auto* details = formText(qs(codexDetails_), {.dimmed = true, .selectable = true});
      details->setObjectName("codexDetails");
      layout->addWidget(details);
    }
  }
  layout_->addWidget(section);
}

void KelvoSetupPanel::askToConfirmDefault() {
  // A non-null confirmation_ means the question is already open, so a second click does not stack
  // another box.
  if (confirmation_) return;
  // Parented to the panel and not to a section, so a rebuild while the question is open leaves it
  // standing. Its text keeps the state it was opened with.
  confirmation_ = new QMessageBox(QMessageBox::NoIcon, "Confirm Codex settings location",
                                  qs(defaultLocationQuestion(state_)), QMessageBox::NoButton, this);
  confirmation_->setObjectName("confirmDefaultPath");
  auto* use = confirmation_->addButton("Use default location", QMessageBox::AcceptRole);
  confirmation_->addButton("Cancel", QMessageBox::RejectRole);
  // open() below returns at once, so the answer is handled here when the box finishes.
  QObject::connect(confirmation_, &QMessageBox::finished, this, [this, use] {
    // Read while the box still exists. Cancel, Escape and closing the window all give something
    // other than the accept button and so count as "no".
    const bool confirmed = confirmation_->clickedButton() == use;
    // The box is still emitting finished, so its deletion has to wait for the event loop.
    confirmation_->deleteLater();
    confirmation_ = nullptr;
    // Runs last, with confirmation_ already cleared, so a redraw or a new question started by the
    // action finds no box open.
    if (confirmed) call(actions_.confirmDefault);
  });
  confirmation_->open();
}

void KelvoSetupPanel::section3() {
  auto* section = formSection(this, "Automatic monitoring");
  auto* layout = section->layout();
  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->addWidget(new QLabel("/kelvo monitoring"));
  rowLayout->addStretch();
  auto* onOff = new QLabel(state_.isMonitoring ? "On" : "Off");
  onOff->setObjectName("monitoringState");
  rowLayout->addWidget(onOff);
  // Monitoring that is running takes precedence, so this branch needs both flags false. It shows
  // the status text openly and draws no Pause or Resume button, as there is nothing to switch.
  if (!state_.isMonitoring && !state_.captureAvailable) {
    onOff->setText("Not available");
    layout->addWidget(row);
    auto* status = formText(qs(monitoringStatus_), {.selectable = true});
    status->setObjectName("monitoringStatus");
    layout->addWidget(status);
    layout_->addWidget(section);
    return;
  }
  // One toggle action serves both labels. Pause is enabled whenever monitoring runs; Resume is
  // enabled only with accessibility granted, so with both flags false the button reads "Resume"
  // and is greyed out.
  rowLayout->addWidget(formButton(
      state_.isMonitoring ? "Pause" : "Resume", [this] { call(actions_.toggleMonitoring); },
      state_.isMonitoring || state_.accessibilityGranted));
  layout->addWidget(row);
  layout->addWidget(
      formText("Monitoring starts automatically when permission is granted, including after restarting "
               "Kelvo. A pause lasts until you resume or restart Kelvo.",
               {.dimmed = true}));
  layout->addWidget(
      formText(qs("Type /kelvo in Codex or Claude, then press Return or " + shortcutText(KelvoReturnShortcut::command) +
                  ". Known destinations send directly; new destinations open Kelvo."),
               {.dimmed = true}));
  if (!state_.isMonitoring) {
    // A failed start despite granted access gets its status in the open, with guidance and
    // buttons. In the other stopped cases, such as a pause or missing access, a non-empty status
    // is tucked into a closed group.
    if (state_.accessibilityGranted && state_.monitoringStartFailed) {
      auto* status = formText(qs(monitoringStatus_), {.selectable = true});
      status->setObjectName("monitoringStatus");
      layout->addWidget(status);
      layout->addWidget(formText(state_.inputMonitoringGranted
                                     ? "Input Monitoring is granted. Restart Kelvo if monitoring still cannot start."
                                     : "If starting still fails, allow Kelvo in System Settings → Privacy & Security "
                                       "→ Input Monitoring. Kelvo retries automatically when permission changes."));
      layout->addWidget(buttonRow({formButton("Grant input monitoring…", [this] { call(actions_.inputMonitoring); }),
                                   formButton("Open System Settings…", [this] { call(actions_.inputSettings); }),
                                   formButton("Check again", [this] { call(actions_.refresh); })}));
    } else if (!monitoringStatus_.empty()) {
      layout->addWidget(
          disclosureGroup("Monitoring status", formText(qs(monitoringStatus_), {.selectable = true}), openGroups_));
    }
  }
  layout_->addWidget(section);
}

void KelvoSetupPanel::section4() {
  auto* section = formSection(this, "");
  auto* toggle = new QCheckBox("Show Developer Tools");
  // Set before the signal is connected, so drawing the box does not report a user's choice.
  toggle->setChecked(showDeveloperTools_);
  // The callback can lead to a rebuild that replaces this very checkbox while it is still
  // emitting; clearLayout() defers the deletion, so the signal can return to a live object.
  QObject::connect(toggle, &QCheckBox::toggled, this, [this](bool on) {
    if (setShowDeveloperTools_) setShowDeveloperTools_(on);
  });
  section->layout()->addWidget(toggle);
  layout_->addWidget(section);
}

}  // namespace kelvo
