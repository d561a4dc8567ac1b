/*
 * Builds a scrolling column of sections once and afterwards refreshes it in place. Button presses
 * start work in the consultation model, the sender, the monitor or the host's operations, and
 * inspection answers come back as text through setDiagnostic, which stores the text and renders. A
 * change in the model, the monitor or the consultation leads to the same render, so enabling,
 * labels and visibility are decided in one place. Answers that arrive by callback are tied to the
 * view's lifetime, since the view may be gone before they come.
 */
#include "Kelvo/UI/Shell/KelvoDeveloperView.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QScrollArea>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/UI/Shell/ShellViewParts.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"
#include "Kelvo/Workspace/KelvoModel.h"

namespace kelvo {

using namespace ui;

// Keeps references to the four objects, so they must outlive the view. The subscriptions and the
// first render come last because render uses the control pointers without checking them, and they
// are null until the sections are built.
KelvoDeveloperView::KelvoDeveloperView(KelvoModel& model, DesktopCommandMonitor& monitor,
                                       ChatGPTConsultationModel& consultation, ChatGPTBrowserSender& sender,
                                       Operations operations, QWidget* parent)
    : QWidget(parent),
      model_(model),
      monitor_(monitor),
      consultation_(consultation),
      sender_(sender),
      operations_(std::move(operations)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  // Lets the content follow the width of the scroll area instead of keeping its own preferred
  // size.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* content = new QWidget;
  scroll->setWidget(content);
  auto* layout = new QVBoxLayout(content);
  layout->setSpacing(12);

  // ChatGPT
  auto* chatGPT = formSection(content, "ChatGPT");
  // The row is kept as one widget so that render can disable its three buttons with a single call.
  chatGPTRow_ = buttonRow({
      formButton("Inspect readiness",
                 [this] {
                   consultation_.inspectPageStability(
                       lifetime_.guard([this](const std::string& text) { setDiagnostic(text); }));
                 }),
      formButton("Inspect editor",
                 [this] {
                   // The sender returns its text directly and reports failure by throwing. The
                   // exception is caught here because it must not leave a Qt button handler; its
                   // message appears where the result would.
                   try {
                     setDiagnostic(sender_.inspectComposerWithoutChanges(consultation_.question()));
                   } catch (const std::exception& error) {
                     setDiagnostic(error.what());
                   }
                 }),
      formButton("Inspect file picker",
                 [this] {
                   try {
                     setDiagnostic(sender_.inspectFilePanelWithoutChanges(consultation_.archive()));
                   } catch (const std::exception& error) {
                     setDiagnostic(error.what());
                   }
                 }),
  });
  chatGPT->layout()->addWidget(chatGPTRow_);
  auto* receipt = new QWidget;
  auto* receiptLayout = new QVBoxLayout(receipt);
  receiptLayout->setContentsMargins(0, 0, 0, 0);
  receiptFilename_ = new QLineEdit;
  receiptFilename_->setPlaceholderText("Expected ZIP filename");
  receiptConversationID_ = new QLineEdit;
  receiptConversationID_->setPlaceholderText("Conversation ID");
  inspectReceipt_ = formButton("Inspect receipt", [this] {
    // The two texts exactly as typed.
    consultation_.inspectReceipt(receiptFilename_->text().toStdString(), receiptConversationID_->text().toStdString(),
                                 lifetime_.guard([this](const std::string& text) { setDiagnostic(text); }));
  });
  receiptLayout->addWidget(receiptFilename_);
  receiptLayout->addWidget(receiptConversationID_);
  receiptLayout->addWidget(buttonRow({inspectReceipt_}));
  chatGPT->layout()->addWidget(disclosureGroup("Delivery receipt", receipt, openGroups_));
  chatGPT->layout()->addWidget(
      formText("Inspections read the selected ChatGPT page without typing, attaching, or sending.", {.dimmed = true}));
  verifyPreparation_ = formButton("Verify preparation — no send", [this] {
    consultation_.verifyPreparationWithoutSending(
        lifetime_.guard([this](const std::string& text) { setDiagnostic(text); }));
  });
  chatGPT->layout()->addWidget(buttonRow({verifyPreparation_}));
  chatGPT->layout()->addWidget(
      formText("Uses the question and ZIP prepared in Ask ChatGPT. Attaches the ZIP and types "
               "the question, then stops before Send.",
               {.dimmed = true}));
  layout->addWidget(chatGPT);

  // Claude
  auto* claude = formSection(content, "Claude");
  inspectLinked_ = formButton("Inspect linked delivery", [this] { inspectLinkedDelivery(); });
  claudeRow_ = buttonRow({formButton("Inspect editor",
                                     [this] {
                                       // The diagnosis returns nothing itself: its outcome is read
                                       // from the monitor afterwards, so it has to run before the
                                       // text is put together.
                                       monitor_.diagnoseClaudeComposer();
                                       setDiagnostic(monitor_.diagnostics() +
                                                     "\nJapanese Return: " + monitor_.records().japaneseAttemptReport);
                                     }),
                          inspectLinked_});
  claude->layout()->addWidget(claudeRow_);
  layout->addWidget(claude);

  // Inspection result
  resultSection_ = formSection(content, "Inspection result");
  result_ = formText("", {.selectable = true, .monospacedCaption = true});
  result_->setObjectName("inspectionResult");
  resultSection_->layout()->addWidget(result_);
  layout->addWidget(resultSection_);

  // Input method
  auto* input = formSection(content, "Input method");
  recording_ = formButton("Record input method", [this] {
    // One button serves both directions. The monitor's state at the moment of the press decides
    // which operation runs, not the label.
    if (monitor_.isObservingIME()) {
      if (operations_.stopIMEObservation) operations_.stopIMEObservation();
    } else if (operations_.startIMEObservation) {
      operations_.startIMEObservation();
    }
  });
  input->layout()->addWidget(buttonRow({recording_}));
  input->layout()->addWidget(formText(
      "Recording stops /kelvo monitoring. Keeps the last 32 state changes without message content.", {.dimmed = true}));
  recordingReport_ = formText("", {.selectable = true, .monospacedCaption = true});
  input->layout()->addWidget(disclosureGroup("Recording", recordingReport_, openGroups_));
  auto* compatibility = new QWidget;
  // Left empty here; render fills it with the current lines.
  compatibility_ = new QVBoxLayout(compatibility);
  compatibility_->setContentsMargins(0, 0, 0, 0);
  input->layout()->addWidget(disclosureGroup("Compatibility and editor access", compatibility, openGroups_));
  layout->addWidget(input);

  // Diagnostics
  auto* diagnostics = formSection(content, "Diagnostics");
  diagnostics->layout()->addWidget(buttonRow({formButton("Copy diagnostics", [this] {
    // The status is read after the copy and kept as a snapshot, so later changes of the monitor's
    // status line do not alter it until the next press.
    monitor_.copyDiagnostics();
    // The monitor's status line holds the confirmation or the failure; shown here too, where the
    // button was pressed.
    copyResult_ = monitor_.status();
    // Needed even if the monitor already notified during the copy, because that render still saw
    // the previous copyResult_.
    render();
  })}));
  copyResultLabel_ = formText("", {.selectable = true});
  copyResultLabel_->setObjectName("copyResult");
  diagnostics->layout()->addWidget(copyResultLabel_);
  lastAttempt_ = formText("", {.selectable = true});
  diagnostics->layout()->addWidget(disclosureGroup("Last /kelvo attempt", lastAttempt_, openGroups_));
  lastDecision_ = formText("", {.selectable = true, .monospacedCaption = true});
  diagnostics->layout()->addWidget(disclosureGroup("Last key decision", lastDecision_, openGroups_));
  layout->addWidget(diagnostics);
  // Takes the spare height, so short content stays at the top.
  layout->addStretch();

  modelSubscription_ = model_.subscribe([this] { render(); });
  monitorSubscription_ = monitor_.subscribe([this] { render(); });
  consultationSubscription_ = consultation_.subscribe([this] { render(); });
  render();
}

// Ends the subscriptions first: their callbacks capture this view and render into its controls,
// which are about to go.
KelvoDeveloperView::~KelvoDeveloperView() {
  modelSubscription_.reset();
  monitorSubscription_.reset();
  consultationSubscription_.reset();
}

// Covers work started elsewhere as well as the linked inspection started here, which sets the
// model's flag. Input-method recording is not counted, so "Stop recording" is not disabled by the
// recording itself.
bool KelvoDeveloperView::busy() const {
  return model_.isSending() || consultation_.isSending() || consultation_.isChecking() || consultation_.isPreparing() ||
         model_.isInspectingDesktop();
}

void KelvoDeveloperView::setDiagnostic(std::string text) {
  diagnostic_ = std::move(text);
  render();
}

// The missing operation is checked before the flag is set, because no completion would then come
// to clear it. The flag is set before the call, so a completion that runs at once still clears it
// last.
void KelvoDeveloperView::inspectLinkedDelivery() {
  if (!operations_.diagnoseRelayComposer) return;
  model_.setInspectingDesktop(true);
  // Captured separately so that clearing the flag does not go through the view.
  KelvoModel* model = &model_;
  auto alive = lifetime_.token();
  operations_.diagnoseRelayComposer([this, model, alive](const std::string& text) {
    // The model outlives the view; its flag is cleared even when the view is gone.
    if (alive) setDiagnostic(text);
    model->setInspectingDesktop(false);
  });
}

// Can run at any time after construction and as often as wanted, since it derives everything from
// current state. It should change nothing but widgets: changing an object it subscribes to could
// call it again.
void KelvoDeveloperView::render() {
  const bool isBusy = busy();
  chatGPTRow_->setEnabled(!isBusy);
  inspectReceipt_->setEnabled(!isBusy);
  verifyPreparation_->setEnabled(!isBusy && consultation_.canSend());
  claudeRow_->setEnabled(!isBusy);
  // Busy is not tested here because the button sits in claudeRow_, and a Qt widget inside a
  // disabled parent is disabled too. When the row is enabled again, the button returns to the
  // state set here.
  inspectLinked_->setEnabled(model_.cardReference(Agent::claude).has_value() &&
                             operations_.diagnoseRelayComposer != nullptr);
  resultSection_->setVisible(!diagnostic_.empty());
  result_->setText(qs(diagnostic_));

  const bool observing = monitor_.isObservingIME();
  recording_->setText(observing ? "Stop recording" : "Record input method");
  // Checks the operation that the next press would use. For example, if the host supplies only
  // startIMEObservation, the button works while idle but is disabled once recording runs.
  recording_->setEnabled(
      !isBusy && (observing ? operations_.stopIMEObservation != nullptr : operations_.startIMEObservation != nullptr));
  recordingReport_->setText(qs(monitor_.imeObservationReport()));

  std::vector<std::string> lines = {monitor_.inputModeDescription(),
                                    monitor_.commandRemovalDescription(),
                                    monitor_.accessibilityPreparationDescription(),
                                    monitor_.claudeJapaneseCompatibilityDescription(),
                                    monitor_.codexKeybindingStatus(),
                                    monitor_.inputMonitoringLabel()};
  // The explanation is optional, so the list has six or seven lines.
  if (auto explanation = monitor_.inputMonitoringPermission().explanation(monitor_.isMonitoring())) {
    lines.push_back(*explanation);
  }
  // The labels are rebuilt because their number varies. Without clearing first, a second render
  // with six lines would leave twelve.
  clearLayout(compatibility_);
  for (const auto& line : lines) compatibility_->addWidget(formText(qs(line), {.selectable = true}));

  copyResultLabel_->setVisible(!copyResult_.empty());
  copyResultLabel_->setText(qs(copyResult_));
  lastAttempt_->setText(qs(monitor_.lastCommandDiagnostics()));
  // The same text as the Claude "Inspect editor" result, but read again at each render, whereas
  // that result stays as it was when the button was pressed.
  lastDecision_->setText(qs(monitor_.diagnostics() + "\nJapanese Return: " + monitor_.records().japaneseAttemptReport));
}

}  // namespace kelvo
