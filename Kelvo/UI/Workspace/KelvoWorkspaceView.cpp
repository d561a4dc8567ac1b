// The workspace view: split view, toolbar, the wiring of the panel's callbacks, the sheets and the
// transfer details. The sidebar, the chooser and the message-range sheet are in
// KelvoWorkspaceSidebar.cpp and KelvoWorkspaceSheets.cpp.

#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"

#include <QDialog>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QSplitter>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"

namespace kelvo {

using namespace ui;

namespace {

QToolButton* toolbarButton(const QString& text, const QString& help, std::function<void()> action) {
  auto* result = new QToolButton;
  result->setText(text);
  result->setToolTip(help);
  result->setAutoRaise(true);
  QObject::connect(result, &QToolButton::clicked, result, [action = std::move(action)] { action(); });
  return result;
}

std::optional<std::string> runFileDialog(QWidget* parent, const TranscriptFilePanel& panel) {
  QFileDialog dialog(parent, QString::fromStdString(panel.message), QString::fromStdString(panel.startingFolder));
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::DontUseNativeDialog, false);
  dialog.setFilter(dialog.filter() | QDir::Hidden);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

}  // namespace

KelvoWorkspaceView::KelvoWorkspaceView(KelvoModel& model, Operations operations, QWidget* parent)
    : QWidget(parent), model_(model), operations_(std::move(operations)) {
  setObjectName("workspaceView");
  filePanel_ = [this](const TranscriptFilePanel& panel) { return runFileDialog(this, panel); };
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Toolbar: New link, Ask ChatGPT, Refresh.
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(8, 4, 8, 4);
  toolbar->addStretch();
  newLinkButton_ = toolbarButton("+ New link", "New link (\u2318N)", [this] { model_.newLink(); });
  askButton_ = toolbarButton("Ask ChatGPT", "Ask ChatGPT (\u21E7\u2318A)", [this] {
    showsChatGPT_ = true;
    updateSheet();
    render();
  });
  refreshButton_ = toolbarButton("\u21BB", "Refresh conversation (\u2318R)", [this] { model_.refresh(); });
  refreshButton_->setAccessibleName("Refresh conversation");
  toolbar->addWidget(newLinkButton_);
  toolbar->addWidget(askButton_);
  toolbar->addWidget(refreshButton_);
  column->addLayout(toolbar);

  split_ = new QSplitter(Qt::Horizontal);
  split_->setChildrenCollapsible(false);
  sidebarPane_ = new QWidget;
  sidebarPane_->setObjectName("sidebar");
  sidebarPane_->setAttribute(Qt::WA_StyledBackground);
  sidebarPane_->setMinimumWidth(200);
  sidebarPane_->setMaximumWidth(270);
  sidebarLayout_ = new QVBoxLayout(sidebarPane_);
  sidebarLayout_->setContentsMargins(0, 0, 0, 0);
  panel_ = new KelvoTransferPanel;
  panel_->setMinimumWidth(650);
  split_->addWidget(sidebarPane_);
  split_->addWidget(panel_);
  split_->setStretchFactor(1, 1);
  split_->setSizes({220, 880});
  column->addWidget(split_, 1);

  subscription_ = model_.subscribe([this] { render(); });
  render();
}

KelvoWorkspaceView::~KelvoWorkspaceView() {
  subscription_.reset();
  if (sheet_) {
    sheet_->disconnect();
    delete sheet_;
  }
}

void KelvoWorkspaceView::setMonitoring(bool isMonitoring) {
  if (isMonitoring_ == isMonitoring) return;
  isMonitoring_ = isMonitoring;
  render();
}

void KelvoWorkspaceView::setDesktopActivity(bool active) {
  if (externalActivity_ == active) return;
  externalActivity_ = active;
  render();
}

bool KelvoWorkspaceView::desktopActivity() const { return model_.isInspectingDesktop() || externalActivity_; }

bool KelvoWorkspaceView::workspaceEnabled() const {
  return !hasPresentedSheet() && !model_.isSending() && !desktopActivity();
}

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
  panel_->onRebuilt = [this] {
    if (commandsChanged_) commandsChanged_();
  };
}

// ---- The panel's callbacks ----

KelvoWorkspaceActions KelvoWorkspaceView::makeActions() {
  KelvoWorkspaceActions actions;
  actions.choose = [this](Agent agent) { openChooser(agent); };
  actions.newConversation = [this](Agent agent) { model_.useNewDestination(agent); };
  actions.route = [this](const std::string& id) { model_.chooseWorkspaceRoute(id); };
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
  actions.checkDelivery = [this] {
    if (operations_.checkRelayReceipts) {
      operations_.checkRelayReceipts();
    } else {
      model_.checkRelayReceipts();
    }
  };
  actions.editNext = [this] { model_.setInstruction(model_.instruction()); };
  actions.showPending = [this] { model_.showPendingWorkspaceTransfer(); };
  actions.chooseFolder = [this] {
    if (operations_.chooseCreationFolder) operations_.chooseCreationFolder();
  };
  actions.extend = [this](RelayLinkEnd end) {
    if (const auto pair = model_.activePair()) beginAppend(end, pair->id);
  };
  actions.openCodex = [this] {
    const auto id = model_.completedCodexCreationForCurrentCard();
    if (id && operations_.openCompletedCodexInDesktop) operations_.openCompletedCodexInDesktop(*id);
  };
  actions.dismissError = [this] { model_.setError(std::nullopt); };
  return actions;
}

void KelvoWorkspaceView::beginAppend(RelayLinkEnd end, const std::string& pairID) {
  const auto conversations = model_.orderedRelayConversations();
  if (conversations.empty()) return;
  const auto& endConversation = end == RelayLinkEnd::leading ? conversations.front() : conversations.back();
  appendEnd_ = end;
  appendPairID_ = pairID;
  openChooser(other(endConversation.agent));
}

void KelvoWorkspaceView::openChooser(Agent agent) {
  chooserAgent_ = agent;
  model_.discoverConversations();
  showsChooser_ = true;
  updateSheet();
  render();
}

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
  if (agent) model_.setSource(*agent);
  model_.load(*chosen);
}

// ---- Rendering ----

void KelvoWorkspaceView::render() {
  if (rendering_) return;
  rendering_ = true;
  const auto appearance = KelvoTheme::appearanceOf(palette());
  sidebarPane_->setStyleSheet(
      QString("QWidget#sidebar { background-color: %1; } QWidget#sidebar QLabel, QWidget#sidebar QAbstractButton "
              "{ color: %2; }")
          .arg(KelvoTheme::css(KelvoTheme::sidebar.resolved(appearance)), KelvoTheme::css(primaryText(*this))));
  KelvoWorkspaceSnapshot snapshot = model_.workspaceSnapshot();
  // Operations that the host has not provided leave their controls disabled.
  const bool canDeliver = model_.activePair() ? operations_.sendRelay != nullptr : operations_.startNewRelay != nullptr;
  snapshot.canSend = snapshot.canSend && canDeliver;
  snapshot.canCopy = snapshot.canCopy && operations_.copy != nullptr;
  snapshot.canOpenCodex = snapshot.canOpenCodex && operations_.openCompletedCodexInDesktop != nullptr;
  snapshot.canExtend = snapshot.canExtend && operations_.appendRelayConversation != nullptr;
  panel_->update(snapshot, model_.instruction(), makeActions(), [this](std::string text) {
    model_.setInstruction(std::move(text));
  });
  panel_->setEnabled(!hasPresentedSheet());
  split_->setEnabled(!desktopActivity());
  renderToolbar();
  renderSidebar();
  if (sheet_ && sheetContent_) {
    auto* replacement = showsChooser_ ? chooserContent()
                        : showsHistory_ ? historyContent()
                        : showsSavedPayload_ ? detailsContent()
                                             : nullptr;
    if (replacement) {
      auto* layout = sheet_->layout();
      delete layout->replaceWidget(sheetContent_, replacement);  // the old item is ours to delete
      sheetContent_->hide();
      sheetContent_->deleteLater();
      sheetContent_ = replacement;
      replacement->show();
    }
    const bool disabled = showsSavedPayload_ ? desktopActivity()
                          : showsChatGPT_    ? (model_.isSending() || model_.isInspectingDesktop())
                                             : (desktopActivity() || model_.isSending());
    sheetContent_->setEnabled(!disabled);
  }
  rendering_ = false;
  if (commandsChanged_) commandsChanged_();
}

void KelvoWorkspaceView::renderToolbar() {
  const bool enabled = workspaceEnabled();
  newLinkButton_->setEnabled(enabled);
  askButton_->setEnabled(enabled && operations_.consultationSheet != nullptr);
  refreshButton_->setEnabled(enabled && !model_.isLoading() && panel_->snapshot().state.hasSource);
}

// Shows or closes the sheet that the flags ask for.
void KelvoWorkspaceView::updateSheet() {
  const bool wanted = hasPresentedSheet();
  if (!wanted) {
    if (sheet_) {
      QDialog* closing = sheet_;
      sheet_ = nullptr;
      sheetContent_ = nullptr;
      consultation_ = nullptr;
      closing->disconnect();
      closing->hide();
      closing->deleteLater();
    }
    return;
  }
  if (sheet_) return;
  sheet_ = new QDialog(window());
  sheet_->setObjectName("sheet");
  sheet_->setWindowModality(Qt::WindowModal);
  sheet_->setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(sheet_);
  if (showsChatGPT_) {
    layout->setContentsMargins(0, 0, 0, 0);
    consultation_ = operations_.consultationSheet ? operations_.consultationSheet([this] {
      showsChatGPT_ = false;
      updateSheet();
      render();
    })
                                                  : new QWidget;
    sheetContent_ = consultation_;
  } else {
    layout->setContentsMargins(24, 24, 24, 24);
    const auto appearance = KelvoTheme::appearanceOf(palette());
    sheet_->setStyleSheet(QString("QDialog#sheet { background-color: %1; } QDialog#sheet QLabel { color: %2; }")
                              .arg(KelvoTheme::css(KelvoTheme::canvas.resolved(appearance)),
                                   KelvoTheme::css(primaryText(*this))));
    if (showsChooser_) {
      sheet_->setFixedSize(700 + 48, 530 + 48);
      sheetContent_ = chooserContent();
    } else if (showsHistory_) {
      sheet_->setFixedSize(740 + 48, 560 + 48);
      sheetContent_ = historyContent();
    } else {
      sheet_->setFixedSize(680 + 48, 500 + 48);
      sheetContent_ = detailsContent();
    }
  }
  layout->addWidget(sheetContent_);
  // Escape (the dialog's own dismissal) closes a sheet as its own closing button does.
  connect(sheet_, &QDialog::rejected, this, [this] {
    if (showsChooser_) {
      closeChooser();
      return;
    }
    showsHistory_ = showsSavedPayload_ = showsChatGPT_ = false;
    updateSheet();
    render();
  });
  sheet_->open();
}

// ---- Transfer details ----

QWidget* KelvoWorkspaceView::detailsContent() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(label(this, "Transfer details", KelvoTheme::heading()));
  const auto saved = model_.previousCopy();
  auto* text = new QTextBrowser;
  text->setObjectName("savedPayload");
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text->setPlainText(saved ? qs(*saved)
                           : QString("Delivery confirmed. The saved message remains in the transfer records."));
  column->addWidget(text, 1);
  if (model_.hasClaudePendingDraft()) {
    column->addWidget(button(
        "\u27A4 Send existing draft to Claude",
        [this] {
          showsSavedPayload_ = false;
          updateSheet();
          render();
          if (operations_.submitExistingClaudeDraft) operations_.submitExistingClaudeDraft();
        },
        model_.canSubmitExistingClaudeDraft() && operations_.submitExistingClaudeDraft != nullptr));
    column->addWidget(label(this, "Sends only if Claude\u2019s draft matches this saved message. Does not insert text again.",
                            KelvoTheme::caption(), true));
  }
  auto* row = new QHBoxLayout;
  auto* copy = button("Copy", [this] {
    if (operations_.copyPendingTransfer) operations_.copyPendingTransfer();
  }, saved.has_value() && !model_.isSending() && operations_.copyPendingTransfer != nullptr);
  copy->setObjectName("copySaved");
  copy->setToolTip("Copy saved message");
  copy->setAccessibleName("Copy saved message");
  row->addWidget(copy);
  row->addStretch();
  row->addWidget(button("Close", [this] {
    showsSavedPayload_ = false;
    updateSheet();
    render();
  }));
  column->addLayout(row);
  return box;
}

// ---- Appearing and leaving the screen ----

void KelvoWorkspaceView::showEvent(QShowEvent* event) {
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
  if (event->type() == QEvent::PaletteChange) render();
}

}  // namespace kelvo
