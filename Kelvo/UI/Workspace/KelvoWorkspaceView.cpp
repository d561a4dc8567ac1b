// The workspace view: split view, toolbar, the wiring of the panel's callbacks, the sheets and the
// transfer details. The sidebar, the chooser and the message-range sheet are in
// KelvoWorkspaceSheets.cpp.

#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"

#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "Kelvo/Shell/KelvoCommands.h"
#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"

namespace kelvo {

using namespace ui;

namespace {

// The returned button has no parent until a layout takes it in. The connection uses the button
// itself as its context, so the stored action goes when the button does.
QToolButton* toolbarButton(const QString& text, const QString& help, std::function<void()> action) {
  auto* result = new QToolButton;
  result->setText(text);
  result->setToolTip(help);
  result->setAutoRaise(true);
  QObject::connect(result, &QToolButton::clicked, result, [action = std::move(action)] { action(); });
  return result;
}

QString help(const char* text, KelvoCommandID id) { return qs(kelvoHelpText(text, id)); }

// Sets a style sheet only when it differs: setting one re-polishes the widget and its children.
void restyle(QWidget& widget, const QString& sheet) {
  if (widget.styleSheet() != sheet) widget.setStyleSheet(sheet);
}

// Blocks in the dialog's own event loop until the user answers. Cancelling, or accepting with
// nothing selected, gives nullopt, which importConversation takes as "change nothing".
std::optional<std::string> runFileDialog(QWidget* parent, const TranscriptFilePanel& panel) {
  QFileDialog dialog(parent, QString::fromStdString(panel.message), QString::fromStdString(panel.startingFolder));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::DontUseNativeDialog, false);
  // Adds hidden entries to the dialog's default filter instead of replacing it, so files and
  // folders whose names begin with a dot can be reached as well.
  dialog.setFilter(dialog.filter() | QDir::Hidden);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

// A window-modal sheet. Escape and the window's own close do what `onEscape` says (the sheet's
// closing button, or nothing while that button is disabled) instead of closing it behind the
// view's back.
class Sheet : public QDialog {
 public:
  using QDialog::QDialog;
  // Set by updateSheet each time the sheet is shown. While it is empty, Escape and the window's
  // close button do nothing.
  std::function<void()> onEscape;
  // A kept window of another size lets go of its platform window before it is resized: its backing
  // store would otherwise be made at the new size while the old image is still held, and the
  // heap would grow by both (about 2 MB each).
  void setSheetSize(QSize size) {
    // Only a window that already has its platform window and changes size is destroyed. Going from
    // the chooser (748 x 578) to the message range (788 x 608) does so; opening the chooser twice
    // in a row does not.
    if (testAttribute(Qt::WA_WState_Created) && this->size() != size) destroy();
    setFixedSize(size);
  }
  // QDialog::reject is deliberately not called, since it would hide the window while the view's
  // flags still say a sheet is showing. Hiding is left to updateSheet, after the flag has been
  // cleared.
  void reject() override {
    if (onEscape) onEscape();
  }
};

}  // namespace

// Builds the whole widget tree before anything reads it: applyAppearance and render use the
// sidebar, the monitoring labels, the splitter and the panel without checking them for null. The
// subscription therefore comes near the end, and a first render fills in the state the model
// already has.
KelvoWorkspaceView::KelvoWorkspaceView(KelvoModel& model, Operations operations, QWidget* parent)
    : QWidget(parent), model_(model), operations_(std::move(operations)) {
  setObjectName("workspaceView");
  // The file dialog is held as a function, so it can be replaced without touching
  // importConversation, which also copes with an empty one.
  filePanel_ = [this](const TranscriptFilePanel& panel) { return runFileDialog(this, panel); };
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Toolbar: New link, Ask ChatGPT, Refresh; their help names the menu's shortcuts.
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(8, 4, 8, 4);
  toolbar->addStretch();
  newLinkButton_ = toolbarButton("+ New link", help("New link", KelvoCommandID::newLink), [this] { model_.newLink(); });
  askButton_ = toolbarButton("Ask ChatGPT", help("Ask ChatGPT", KelvoCommandID::askChatGPT), [this] {
    showsChatGPT_ = true;
    updateSheet();
    render();
  });
  refreshButton_ =
      toolbarButton("\u21BB", help("Refresh conversation", KelvoCommandID::refresh), [this] { model_.refresh(); });
  refreshButton_->setAccessibleName("Refresh conversation");
  toolbar->addWidget(newLinkButton_);
  toolbar->addWidget(askButton_);
  toolbar->addWidget(refreshButton_);
  column->addLayout(toolbar);

  split_ = new QSplitter(Qt::Horizontal);
  // Without this, dragging the splitter handle far enough would fold a pane away to nothing in
  // spite of its minimum width.
  split_->setChildrenCollapsible(false);
  sidebarPane_ = new QWidget;
  sidebarPane_->setObjectName("sidebar");
  sidebarPane_->setAttribute(Qt::WA_StyledBackground);
  sidebarPane_->setMinimumWidth(200);
  sidebarPane_->setMaximumWidth(270);
  auto* sidebarColumn = new QVBoxLayout(sidebarPane_);
  sidebarColumn->setContentsMargins(16, 16, 16, 16);
  sidebarColumn->setSpacing(16);
  sidebarColumn->addWidget(label(this, "Links", KelvoTheme::heading(), true));
  ListLook look;
  sidebarList_ = new KelvoRowList(look);
  sidebarList_->setObjectName("sidebarList");
  sidebarColumn->addWidget(sidebarList_, 1);
  auto* footer = new QHBoxLayout;
  monitoringDot_ = new QLabel;
  monitoringDot_->setObjectName("monitoringDot");
  monitoringDot_->setFixedSize(6, 6);
  footer->addWidget(monitoringDot_);
  monitoringState_ = label(this, "/kelvo monitoring: Off", KelvoTheme::caption());
  monitoringState_->setObjectName("monitoringState");
  footer->addWidget(monitoringState_);
  footer->addStretch();
  sidebarColumn->addLayout(footer);
  sidebarList_->onActivated = [this](const std::string& id) { activateSidebarRow(id); };
  sidebarList_->onAction = [this](const std::string& id) { sidebarRowAction(id); };
  sidebarList_->onHover = [this](const std::optional<std::string>& id) { sidebarHovered(id); };

  panel_ = new KelvoTransferPanel;
  panel_->setMinimumWidth(650);
  panel_->setCopyHelp(help("Copy for manual sending", KelvoCommandID::copy));
  split_->addWidget(sidebarPane_);
  split_->addWidget(panel_);
  // Extra width goes to the transfer panel (index 1). The sidebar starts at 220, between its
  // limits of 200 and 270.
  split_->setStretchFactor(1, 1);
  split_->setSizes({220, 880});
  column->addWidget(split_, 1);

  applyAppearance();
  subscription_ = model_.subscribe([this] { render(); });
  render();
}

// The subscription goes first, so that no model change can call render on a view being torn down.
// The sheets are children of the top-level window, not of this view, and their buttons capture
// `this`, so the view has to delete them itself. Deleting a null keptSheet_ does nothing.
KelvoWorkspaceView::~KelvoWorkspaceView() {
  subscription_.reset();
  if (sheet_) {
    sheet_->disconnect();
    delete sheet_;
  }
  delete keptSheet_;
}

// Monitoring affects only the dot and its text, both of which applyAppearance sets, so no render
// is needed.
void KelvoWorkspaceView::setMonitoring(bool isMonitoring) {
  if (isMonitoring_ == isMonitoring) return;
  isMonitoring_ = isMonitoring;
  applyAppearance();
}

// Desktop activity decides what the splitter, the toolbar and an open sheet allow, so a change
// goes through a full render.
void KelvoWorkspaceView::setDesktopActivity(bool active) {
  if (externalActivity_ == active) return;
  externalActivity_ = active;
  render();
}

// Two independent sources: the model's own inspection and the flag set through setDesktopActivity.
// Clearing the flag does not end the activity while the model is still inspecting.
bool KelvoWorkspaceView::desktopActivity() const { return model_.isInspectingDesktop() || externalActivity_; }

bool KelvoWorkspaceView::workspaceEnabled() const {
  return !hasPresentedSheet() && !model_.isSending() && !desktopActivity();
}

// The result is filled by position, so the order here must match the fields of
// KelvoWorkspaceCommandActions. The final flag is worked out at the time of the call and does not
// follow later changes; it uses the same condition as the Ask ChatGPT button.
KelvoWorkspaceCommandActions KelvoWorkspaceView::workspaceCommands() {
  return {[this] { model_.newLink(); }, [this] { importConversation(std::nullopt); },
          [this] {
            showsChatGPT_ = true;
            updateSheet();
            render();
          },
          workspaceEnabled() && operations_.consultationSheet != nullptr};
}

KelvoTransferCommandActions KelvoWorkspaceView::transferCommands() const { return panel_->commandActions(); }

void KelvoWorkspaceView::setCommandsChangedHandler(std::function<void()> handler) {
  commandsChanged_ = std::move(handler);
  // Rebuilds of the panel that happen inside render are not reported here, because render calls
  // the handler itself once everything is up to date.
  panel_->onRebuilt = [this] {
    if (commandsChanged_ && !rendering_) commandsChanged_();
  };
}

// ---- The panel's callbacks ----

KelvoWorkspaceActions KelvoWorkspaceView::makeActions() {
  KelvoWorkspaceActions actions;
  actions.choose = [this](Agent agent) { openChooser(agent); };
  actions.newConversation = [this](Agent agent) { model_.useNewDestination(agent); };
  actions.route = [this](const std::string& id) { model_.chooseWorkspaceRoute(id); };
  // An active pair means a message along the existing link; without one, a new link is started.
  // render picks between the same two operations when it narrows canSend, so the two choices must
  // stay in step.
  actions.send = [this] {
    if (model_.activePair()) {
      if (operations_.sendRelay) operations_.sendRelay();
    } else if (operations_.startNewRelay) {
      operations_.startNewRelay();
    }
  };
  actions.copy = [this] {
    if (operations_.copy) (void)operations_.copy();
  };
  actions.refresh = [this] { model_.refresh(); };
  // The flag has to be set before updateSheet, which reads the flags to decide what to open. The
  // render that follows brings the panel, toolbar and sheet into line with it.
  actions.range = [this] {
    showsHistory_ = true;
    updateSheet();
    render();
  };
  actions.details = [this] {
    showsSavedPayload_ = true;
    updateSheet();
    render();
  };
  // The host's own check takes precedence when it gave one; otherwise the model does the checking.
  actions.checkDelivery = [this] {
    if (operations_.checkRelayReceipts) {
      operations_.checkRelayReceipts();
    } else {
      model_.checkRelayReceipts();
    }
  };
  actions.arrived = [this] { model_.pendingTransferArrived(); };
  actions.setAside = [this] { model_.setPendingTransferAside(); };
  actions.editNext = [this] { model_.setInstruction(model_.instruction()); };
  actions.showPending = [this] { model_.showPendingWorkspaceTransfer(); };
  actions.chooseFolder = [this] {
    if (operations_.chooseCreationFolder) operations_.chooseCreationFolder();
  };
  // The pair is looked up at the moment of the click, so the append is tied to the link that is
  // active then. Without an active pair nothing happens.
  actions.extend = [this](RelayLinkEnd end) {
    if (const auto pair = model_.activePair()) beginAppend(end, pair->id);
  };
  actions.openCodex = [this] {
    const auto id = model_.completedCodexCreationForCurrentCard();
    if (id && operations_.openCompletedCodexInDesktop) operations_.openCompletedCodexInDesktop(*id);
  };
  actions.dismissError = [this] { model_.dismissFailure(); };
  actions.dismissReplyFailure = [this] { model_.dismissReplyFailure(); };
  actions.dismissNotes = [this] { model_.dismissUntakenNotes(); };
  actions.dismissStorageNotice = [this] { model_.dismissStorageNotice(); };
  return actions;
}

// Prepares the chooser to add a conversation at one end of the link. The first conversation is the
// neighbour for the leading end, the last one for the other end, and the chooser opens for the
// agent opposite that neighbour's. An empty link returns before any append state is set.
void KelvoWorkspaceView::beginAppend(RelayLinkEnd end, const std::string& pairID) {
  const auto conversations = model_.orderedRelayConversations();
  if (conversations.empty()) return;
  const auto& endConversation = end == RelayLinkEnd::leading ? conversations.front() : conversations.back();
  appendEnd_ = end;
  appendPairID_ = pairID;
  openChooser(other(endConversation.agent));
}

// Leaves appendEnd_ and appendPairID_ as they are, because beginAppend sets them just before
// calling this.
void KelvoWorkspaceView::openChooser(Agent agent) {
  chooserAgent_ = agent;
  model_.discoverConversations();
  showsChooser_ = true;
  updateSheet();
  render();
}

// Clears the append state together with the flag, so that a later plain choice is not mistaken for
// an extension of a link.
void KelvoWorkspaceView::closeChooser() {
  appendEnd_.reset();
  appendPairID_.reset();
  showsChooser_ = false;
  updateSheet();
  render();
}

// Imports a transcript of `agent` (the source agent for the menu command). Direction and
// selection change only once a file was chosen: a cancelled panel changes nothing.
void KelvoWorkspaceView::importConversation(std::optional<Agent> agent) {
  const auto panel = model_.chooseFilePanel(agent);
  const auto chosen = filePanel_ ? filePanel_(panel) : std::nullopt;
  if (!chosen) return;
  // Without an agent, the source stays as it is. With one, it is switched before the file is
  // loaded.
  if (agent) model_.setSource(*agent);
  model_.load(*chosen);
}

// ---- Rendering ----

void KelvoWorkspaceView::applyAppearance() {
  // Colours are worked out from the current palette on every call. Since restyle skips unchanged
  // sheets, calling this often, as setMonitoring and updateSheet do, costs little.
  const auto appearance = KelvoTheme::appearanceOf(palette());
  const QString secondary = KelvoTheme::css(KelvoTheme::secondaryText(appearance));
  restyle(*sidebarPane_,
          QString("QWidget#sidebar { background-color: %1; } QWidget#sidebar QLabel, QWidget#sidebar QAbstractButton "
                  "{ color: %2; } QWidget#sidebar QLabel[secondary=\"true\"] { color: %3; }")
              .arg(KelvoTheme::css(KelvoTheme::sidebar.resolved(appearance)), KelvoTheme::css(primaryText(*this)),
                   secondary));
  const QColor fill = isMonitoring_ ? QColor(0x34, 0xC7, 0x59) : KelvoTheme::secondaryText(appearance);
  // A radius of 3 on the fixed 6 x 6 label makes it a circle; the two sizes belong together.
  restyle(*monitoringDot_, QString("background-color: %1; border-radius: 3px;").arg(KelvoTheme::css(fill)));
  monitoringState_->setText(isMonitoring_ ? "/kelvo monitoring: On" : "/kelvo monitoring: Off");
  sidebarList_->viewport()->update();
  // The consultation sheet is left out, so the content supplied by the host is not recoloured by
  // these label rules.
  if (sheet_ && !showsChatGPT_) {
    restyle(*sheet_, QString("QDialog#sheet { background-color: %1; } QDialog#sheet QLabel { color: %2; } "
                             "QDialog#sheet QLabel[secondary=\"true\"] { color: %3; }")
                         .arg(KelvoTheme::css(KelvoTheme::canvas.resolved(appearance)),
                              KelvoTheme::css(primaryText(*this)), secondary));
  }
}

void KelvoWorkspaceView::render() {
  // The model's subscription calls render, so a notification raised while drawing returns here
  // instead of starting a second pass inside the first.
  if (rendering_) return;
  rendering_ = true;
  KelvoWorkspaceSnapshot snapshot = model_.workspaceSnapshot();
  // Operations that the host has not provided leave their controls disabled.
  const bool canDeliver = model_.activePair() ? operations_.sendRelay != nullptr : operations_.startNewRelay != nullptr;
  // These steps can only turn a permission off, never on. They come before the comparison below
  // because the panel holds the narrowed snapshot; comparing an unnarrowed one would find a
  // difference on every render whenever an operation is missing.
  snapshot.canSend = snapshot.canSend && canDeliver;
  snapshot.canCopy = snapshot.canCopy && operations_.copy != nullptr;
  snapshot.canOpenCodex = snapshot.canOpenCodex && operations_.openCompletedCodexInDesktop != nullptr;
  snapshot.canExtend = snapshot.canExtend && operations_.appendRelayConversation != nullptr;
  const bool panelEnabled = !hasPresentedSheet();
  bool commandsMayHaveChanged = false;
  // The panel hears only of a snapshot or note that differs from what it shows.
  if (!hasRendered_ || snapshot != panel_->snapshot() || model_.instruction() != panel_->instructions()) {
    panel_->update(snapshot, model_.instruction(), makeActions(),
                   [this](std::string text) { model_.setInstruction(std::move(text)); });
    commandsMayHaveChanged = true;
  }
  // hasRendered_ forces the first pass, when renderedPanelEnabled_ does not yet describe anything
  // that was applied to the panel.
  if (!hasRendered_ || panelEnabled != renderedPanelEnabled_) {
    panel_->setEnabled(panelEnabled);
    renderedPanelEnabled_ = panelEnabled;
    commandsMayHaveChanged = true;
  }
  hasRendered_ = true;
  // Desktop activity disables both panes, whereas an open sheet disables only the panel through
  // the step above.
  split_->setEnabled(!desktopActivity());
  renderToolbar();
  renderSidebar();
  renderSheet();
  // A kept range holds on to the messages it was drawn from: not past the model's moving on.
  releaseKeptHistory(true);
  rendering_ = false;
  // Called after rendering_ is cleared, so that a handler which leads back to render gets a real
  // pass. One call covers both kinds of change.
  if (commandsMayHaveChanged && commandsChanged_) commandsChanged_();
}

void KelvoWorkspaceView::renderToolbar() {
  const bool enabled = workspaceEnabled();
  newLinkButton_->setEnabled(enabled);
  askButton_->setEnabled(enabled && operations_.consultationSheet != nullptr);
  // Reads the snapshot the panel holds, so the toolbar has to be rendered after the panel has been
  // updated.
  refreshButton_->setEnabled(enabled && !model_.isLoading() && panel_->snapshot().state.hasSource);
}

void KelvoWorkspaceView::renderSheet() {
  if (!sheet_ || !sheetContent_) return;
  if (showsChooser_) {
    updateChooser();
  } else if (showsHistory_) {
    updateHistory();
  } else if (showsSavedPayload_) {
    updateDetails();
  }
  // Each kind of sheet is blocked by different work. If only externalActivity_ is set, the
  // details, chooser and range are disabled but the consultation stays usable. If only a send is
  // running, the details stay enabled, and updateDetails turns off their Copy button separately.
  const bool disabled = showsSavedPayload_ ? desktopActivity()
                        : showsChatGPT_    ? (model_.isSending() || model_.isInspectingDesktop())
                                           : (desktopActivity() || model_.isSending());
  sheetContent_->setEnabled(!disabled);
}

void KelvoWorkspaceView::coverForSheet(bool covered) {
  if (!covered) {
    if (sheetCover_) sheetCover_->hide();
    return;
  }
  // Created the first time a sheet opens and then reused. It is a child of the view, raised above
  // the toolbar and the splitter, and its colour is set again on each showing to follow the
  // palette.
  if (!sheetCover_) {
    sheetCover_ = new QWidget(this);
    sheetCover_->setObjectName("sheetCover");
    sheetCover_->setAttribute(Qt::WA_StyledBackground);
  }
  const auto appearance = KelvoTheme::appearanceOf(palette());
  sheetCover_->setStyleSheet(QString("QWidget#sheetCover { background-color: %1; }")
                                 .arg(KelvoTheme::css(KelvoTheme::canvas.resolved(appearance))));
  sheetCover_->setGeometry(rect());
  sheetCover_->raise();
  sheetCover_->show();
}

void KelvoWorkspaceView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Keeps the whole view covered when the window is resized under an open sheet. A hidden cover is
  // resized too, which does no harm as it gets its geometry again when shown.
  if (sheetCover_) sheetCover_->setGeometry(rect());
}

// Shows or closes the sheet that the flags ask for.
void KelvoWorkspaceView::updateSheet() {
  // Callers change a flag, call this, then call render. It compares what the flags want with
  // whether sheet_ exists, so calling it again without a change leaves the sheet alone.
  const bool wanted = hasPresentedSheet();
  coverForSheet(wanted);
  if (!wanted) {
    if (sheet_) {
      QDialog* closing = sheet_;
      // Noted before consultation_ is cleared below, because it decides whether the window is
      // deleted or kept.
      const bool consultation = consultation_ != nullptr;
      std::optional<KeptHistory> keeping;
      // The message range is recognised by the object name "history" on its content, so that name
      // must not change on its own. Its inputs are moved out here, before the resets below would
      // discard them.
      if (!consultation && sheetContent_ && sheetContent_->objectName() == "history" && historyInputs_) {
        keeping = KeptHistory{sheetContent_,   sheetTitle_, sheetList_, sheetClose_, std::move(*historyInputs_),
                              historySelected_};
      }
      // The members are cleared before the window is hidden, so anything that runs as a result of
      // hiding finds no sheet open.
      sheet_ = nullptr;
      sheetContent_ = nullptr;
      consultation_ = nullptr;
      sheetClose_ = nullptr;
      sheetList_ = nullptr;
      chooserInputs_.reset();
      // What the chooser's rows were drawn from is not kept while no chooser shows.
      chooserOffered_ = {};
      chooserPairs_ = {};
      historyInputs_.reset();
      historySelected_.reset();
      existingLinkKey_.reset();
      // Uses hide and not close, since closing a visible dialog leads to reject and from there
      // back into the Escape handling.
      closing->hide();
      // A consultation's window is not kept: it is sized by its own content.
      if (consultation) {
        // Deletion is deferred because the consultation's own closing callback may have led here
        // and still be running.
        closing->disconnect();
        closing->deleteLater();
      } else {
        // The content goes (it may be running the click that closed it); the window stays.
        if (QLayoutItem* item = closing->layout()->takeAt(0)) {
          if (QWidget* content = item->widget()) {
            content->hide();
            if (keeping && keeping->content == content) {
              // It stays in the window, hidden: taken out, its list would be laid out again.
              releaseKeptHistory(false);
              keptHistory_ = std::move(keeping);
            } else {
              content->setParent(nullptr);
              content->deleteLater();
            }
          }
          delete item;
        }
        delete keptSheet_;
        keptSheet_ = closing;
      }
    }
    return;
  }
  // An open sheet is never switched to another kind: one flag has to be cleared and the sheet
  // closed before the next can open.
  if (sheet_) return;
  // The cast holds because keptSheet_ only receives windows that were created as Sheet below. The
  // exchange empties keptSheet_, so one window is never both kept and showing. A consultation gets
  // a new window and leaves the kept one waiting.
  auto* sheet = !showsChatGPT_ && keptSheet_ ? static_cast<Sheet*>(std::exchange(keptSheet_, nullptr)) : nullptr;
  if (!sheet) {
    sheet = new Sheet(window());
    sheet->setObjectName("sheet");
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_StyledBackground);
    // The layout is made together with the window, and the cast to QVBoxLayout further down relies
    // on it.
    new QVBoxLayout(sheet);
  }
  sheet_ = sheet;
  // Shown again over the window where it is now, not where it was last.
  sheet_->setAttribute(Qt::WA_Moved, false);
  auto* layout = static_cast<QVBoxLayout*>(sheet_->layout());
  if (showsChatGPT_) {
    layout->setContentsMargins(0, 0, 0, 0);
    // The host receives the callback that closes its sheet. Without a consultation operation an
    // empty widget stands in, so the code below does not have to deal with null.
    consultation_ = operations_.consultationSheet ? operations_.consultationSheet([this] {
      showsChatGPT_ = false;
      updateSheet();
      render();
    })
                                                  : new QWidget;
    sheetContent_ = consultation_;
    for (auto* candidate : consultation_->findChildren<QAbstractButton*>()) {
      // The closing button is found by its visible text. If no button reads exactly "Close",
      // sheetClose_ stays null and Escape closes the sheet directly.
      if (candidate->text() == "Close") sheetClose_ = candidate;
    }
  } else {
    layout->setContentsMargins(24, 24, 24, 24);
    // Must come after sheet_ is set, otherwise the sheet's own colours would be skipped.
    applyAppearance();
    if (showsChooser_) {
      // The content measures 700 x 530; the added 48 is the 24 margin on both sides, giving 748 x
      // 578. The other two sheets are sized the same way.
      sheet->setSheetSize(QSize(700 + 48, 530 + 48));
      sheetContent_ = chooserContent();
    } else if (showsHistory_) {
      sheet->setSheetSize(QSize(740 + 48, 560 + 48));
      // Drops a kept range that no longer matches the model before it can be reused. If it
      // survives, its widgets, inputs and selection are moved back into the members and
      // keptHistory_ is emptied, so only one place owns them.
      releaseKeptHistory(true);
      if (keptHistory_ && keptHistory_->content) {
        KeptHistory kept = std::move(*keptHistory_);
        keptHistory_.reset();
        sheetContent_ = kept.content;
        sheetTitle_ = kept.title;
        sheetList_ = kept.list;
        sheetClose_ = kept.done;
        historyInputs_ = std::move(kept.inputs);
        historySelected_ = kept.selected;
        sheetContent_->show();
        updateHistory();
      } else {
        sheetContent_ = historyContent();
      }
    } else {
      sheet->setSheetSize(QSize(680 + 48, 500 + 48));
      sheetContent_ = detailsContent();
    }
  }
  layout->addWidget(sheetContent_);
  // Set on every opening, for new and kept windows alike.
  sheet->onEscape = [this] { closeSheetByEscape(); };
  // open returns at once instead of waiting for an answer, so the caller goes on to render with
  // the sheet already showing.
  sheet_->open();
}

void KelvoWorkspaceView::releaseKeptHistory(bool onlyStale) {
  // With onlyStale false the kept range goes unconditionally. With true it survives only if the
  // conversation ID, the message list and the speaker title all match what it was drawn from; with
  // no conversation loaded it goes as well.
  if (!keptHistory_) return;
  if (onlyStale) {
    const auto& conversation = model_.conversation();
    if (conversation && conversation->id == keptHistory_->inputs.conversationID &&
        conversation->messages.sameList(keptHistory_->inputs.messages) &&
        model_.sourceSpeakerTitle() == keptHistory_->inputs.speaker) {
      return;
    }
  }
  if (keptHistory_->content) keptHistory_->content->deleteLater();
  keptHistory_.reset();
}

// Escape does what the sheet's own closing button does now: nothing while it is disabled (a
// consultation's check or send runs, a transfer is being sent).
void KelvoWorkspaceView::closeSheetByEscape() {
  if (!sheet_) return;
  if (!sheetClose_) {
    // A sheet without a closing button of its own (a host that gave no consultation view).
    showsChatGPT_ = false;
    updateSheet();
    render();
    return;
  }
  // Clicking the real button runs its own handler, so Escape clears the same flags and state as
  // the button would.
  if (sheetClose_->isEnabled() && sheetContent_->isEnabled()) sheetClose_->click();
}

// ---- Transfer details ----

QWidget* KelvoWorkspaceView::detailsContent() {
  // The widget pointers stored here belong to this box and last only as long as it does.
  // renderSheet therefore calls updateDetails only while a sheet is open and showsSavedPayload_ is
  // set.
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(label(this, "Transfer details", KelvoTheme::heading()));
  // Whole and selectable, laid out a piece at a time as it comes into sight.
  auto* payloadSurface = surface(this, 8, "savedPayloadSurface");
  auto* payloadColumn = new QVBoxLayout(payloadSurface);
  payloadColumn->setContentsMargins(12, 12, 4, 12);
  savedPayload_ = new KelvoRowList(ListLook::text());
  savedPayload_->setObjectName("savedPayload");
  // With the scroll bar permanently present, the width left for the text does not depend on how
  // long the message is.
  savedPayload_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  payloadColumn->addWidget(savedPayload_);
  column->addWidget(payloadSurface, 1);
  submitDraft_ = button("\u27A4 Send existing draft to Claude", [this] {
    // The sheet is closed before the operation starts, so the submission does not run behind an
    // open sheet. The button survives its own click because updateSheet defers deleting the
    // content.
    showsSavedPayload_ = false;
    updateSheet();
    render();
    if (operations_.submitExistingClaudeDraft) operations_.submitExistingClaudeDraft();
  });
  column->addWidget(submitDraft_);
  submitDraftNote_ =
      label(this, "Sends only if Claude\u2019s draft matches this saved message. Does not insert text again.",
            KelvoTheme::caption(), true);
  column->addWidget(submitDraftNote_);
  auto* row = new QHBoxLayout;
  copySaved_ = button("Copy", [this] {
    if (operations_.copyPendingTransfer) operations_.copyPendingTransfer();
  });
  copySaved_->setObjectName("copySaved");
  copySaved_->setToolTip("Copy saved message");
  copySaved_->setAccessibleName("Copy saved message");
  row->addWidget(copySaved_);
  row->addStretch();
  auto* close = button("Close", [this] {
    showsSavedPayload_ = false;
    updateSheet();
    render();
  });
  sheetClose_ = close;
  row->addWidget(close);
  column->addLayout(row);
  // Runs last because it writes to the widgets created above.
  updateDetails();
  return box;
}

void KelvoWorkspaceView::updateDetails() {
  const std::string* saved = model_.previousCopyInPlace();
  const std::string confirmed = "Delivery confirmed. The saved message remains in the transfer records.";
  // A null pointer means no saved message is left to show, and the confirmation takes its place.
  // Copy is then disabled too, so the confirmation text cannot be copied as if it were the
  // message.
  savedPayload_->setText(saved ? *saved : confirmed, KelvoTheme::body());
  const bool hasDraft = model_.hasClaudePendingDraft();
  // The draft button and its note appear and vanish together. Having a draft makes the button
  // visible, but it is enabled only if the model allows submission and the host supplied the
  // operation.
  submitDraft_->setVisible(hasDraft);
  submitDraftNote_->setVisible(hasDraft);
  submitDraft_->setEnabled(model_.canSubmitExistingClaudeDraft() && operations_.submitExistingClaudeDraft != nullptr);
  copySaved_->setEnabled(saved && !model_.isSending() && operations_.copyPendingTransfer != nullptr);
}

// ---- Appearing and leaving the screen ----

void KelvoWorkspaceView::showEvent(QShowEvent* event) {
  // Qt sends this every time the view is shown, not just once, so the relay is restored and
  // conversations are looked up again on each return. Receipt polling starts here and stops in
  // hideEvent, which ties it to the view being shown.
  QWidget::showEvent(event);
  model_.restoreRelay();
  model_.discoverConversations();
  if (operations_.startReceiptPolling) operations_.startReceiptPolling();
}

void KelvoWorkspaceView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (operations_.stopReceiptPolling) operations_.stopReceiptPolling();
}

void KelvoWorkspaceView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The style sheets contain fixed colours taken from the old palette, so they have to be built
  // again when it changes.
  if (event->type() == QEvent::PaletteChange) {
    applyAppearance();
    sidebarInputs_.reset();
  }
}

}  // namespace kelvo
