// The sidebar of links, the conversation chooser and the message-range sheet of the workspace
// view. Each is drawn anew from the model on every redraw.

#include <QEvent>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"
#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"

namespace kelvo {

using namespace ui;

namespace {

QScrollArea* scrollColumn(QVBoxLayout*& column, int spacing) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet("QScrollArea { background: transparent; } QScrollArea > QWidget > QWidget { background: transparent; }");
  auto* inner = new QWidget;
  column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  column->setAlignment(Qt::AlignTop);
  area->setWidget(inner);
  return area;
}

QString agentName(Agent agent) { return agent == Agent::claude ? "Claude" : "Codex"; }

}  // namespace

// ---- Sidebar ----

void KelvoWorkspaceView::renderSidebar() {
  closeButtons_.clear();
  if (sidebarContent_) {
    sidebarContent_->hide();
    sidebarContent_->deleteLater();
  }
  sidebarContent_ = new QWidget;
  sidebarContent_->setObjectName("sidebarContent");
  auto* column = new QVBoxLayout(sidebarContent_);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);
  column->addWidget(label(this, "Links", KelvoTheme::heading(), true));

  QVBoxLayout* rows = nullptr;
  column->addWidget(scrollColumn(rows, 8), 1);
  const RelayState& records = model_.relayState();
  const bool sending = model_.isSending();

  for (const auto& initial : records.pendingInitialTransfers()) {
    auto* row = new QPushButton(model_.conversationTitle(initial.sourceReference).c_str());
    row->setText(qs(model_.conversationTitle(initial.sourceReference)) + "\nNew " + agentName(initial.destinationAgent));
    row->setObjectName("pendingRow");
    row->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->setFont(KelvoTheme::caption());
    styleRow(*row, *this, model_.selectedInitialID() == initial.id, 7, 0.13);
    row->setEnabled(!sending);
    connect(row, &QPushButton::clicked, this, [this, initial] { model_.openInitial(initial); });
    rows->addWidget(row);
  }

  for (const auto& pair : model_.representativePairs(records.activePairs())) {
    auto* line = new QWidget;
    line->setObjectName("linkRow");
    line->setProperty("pairID", qs(pair.id));
    line->setAttribute(Qt::WA_Hover);
    line->installEventFilter(this);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* main = new QPushButton(qs(model_.pairLabel(pair)));
    main->setObjectName("linkButton");
    main->setFont(KelvoTheme::caption());
    main->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    styleRow(*main, *this, model_.isSelectedLink(pair), 7, 0.13);
    main->setEnabled(!sending);
    connect(main, &QPushButton::clicked, this, [this, pair] { model_.openSidebarLink(pair); });
    layout->addWidget(main, 1, Qt::AlignTop);
    auto* close = new QToolButton;
    close->setObjectName("closeLink");
    close->setText("\u2715");
    close->setFixedSize(24, 24);
    close->setAutoRaise(true);
    close->setToolTip("Close link");
    close->setAccessibleName("Close link");
    close->setEnabled(workspaceEnabled() && model_.canArchiveLink(pair));
    // Hidden until the pointer is over its row; it keeps its place so the row does not move.
    QSizePolicy keep = close->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    close->setSizePolicy(keep);
    connect(close, &QToolButton::clicked, this, [this, pair] { model_.archiveLink(pair); });
    layout->addWidget(close, 0, Qt::AlignTop);
    closeButtons_[pair.id] = close;
    rows->addWidget(line);
  }

  const auto archived = records.archivedPairs();
  if (!archived.empty()) {
    auto* group = new QToolButton;
    group->setObjectName("closedLinks");
    group->setText("Closed links");
    group->setCheckable(true);
    group->setArrowType(Qt::RightArrow);
    group->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    group->setAutoRaise(true);
    group->setFont(KelvoTheme::caption());
    auto* list = new QWidget;
    list->setObjectName("closedList");
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(0, 0, 0, 0);
    for (const auto& pair : model_.representativePairs(archived)) {
      auto* row = new QHBoxLayout;
      row->setContentsMargins(0, 4, 0, 4);
      row->addWidget(label(this, qs(model_.pairLabel(pair)), KelvoTheme::caption(), false, 2), 1);
      auto* reopen = button("Reopen", [this, pair] { model_.restoreLink(pair); }, !sending);
      reopen->setFont(KelvoTheme::caption());
      row->addWidget(reopen);
      listColumn->addLayout(row);
    }
    list->hide();
    connect(group, &QToolButton::toggled, list, [group, list](bool open) {
      group->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
      list->setVisible(open);
    });
    rows->addWidget(group);
    rows->addWidget(list);
  }

  auto* footer = new QHBoxLayout;
  auto* dot = new QLabel;
  dot->setObjectName("monitoringDot");
  dot->setFixedSize(6, 6);
  const QColor fill = isMonitoring_ ? QColor(0x34, 0xC7, 0x59)
                                    : KelvoTheme::secondaryText(KelvoTheme::appearanceOf(palette()));
  dot->setStyleSheet(QString("background-color: %1; border-radius: 3px;").arg(KelvoTheme::css(fill)));
  footer->addWidget(dot);
  auto* state = label(this, isMonitoring_ ? "/kelvo monitoring: On" : "/kelvo monitoring: Off", KelvoTheme::caption());
  state->setObjectName("monitoringState");
  footer->addWidget(state);
  footer->addStretch();
  column->addLayout(footer);

  sidebarLayout_->addWidget(sidebarContent_);
  sidebarContent_->show();
  updateCloseButtons();
}

void KelvoWorkspaceView::updateCloseButtons() {
  for (const auto& [id, close] : closeButtons_) close->setVisible(hoveredLinkID_ == id);
}

bool KelvoWorkspaceView::eventFilter(QObject* watched, QEvent* event) {
  if (watched->objectName() == "linkRow") {
    const std::string id = watched->property("pairID").toString().toStdString();
    if (event->type() == QEvent::Enter || event->type() == QEvent::HoverEnter) {
      hoveredLinkID_ = id;
      updateCloseButtons();
    } else if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave) {
      if (hoveredLinkID_ == id) hoveredLinkID_.reset();
      updateCloseButtons();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- Conversation chooser ----

QWidget* KelvoWorkspaceView::chooserContent() {
  auto* box = new QWidget;
  box->setObjectName("chooser");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  const bool appending = appendEnd_.has_value();
  const QString name = agentName(chooserAgent_);

  auto* header = new QHBoxLayout;
  auto* title = label(this, appending ? "Add a " + name + " conversation" : name + " conversations", KelvoTheme::title());
  title->setObjectName("sheetTitle");
  header->addWidget(title);
  header->addStretch();
  auto* refresh = button("\u21BB", [this] { model_.discoverConversations(); }, !model_.isDiscovering());
  refresh->setObjectName("refreshConversations");
  refresh->setToolTip("Refresh conversations");
  refresh->setAccessibleName("Refresh conversations");
  header->addWidget(refresh);
  column->addLayout(header);

  if (model_.activeInitial()) {
    column->addWidget(label(this, "Select the new conversation where you pasted this message.", KelvoTheme::detail(), true));
  }

  QVBoxLayout* rows = nullptr;
  column->addWidget(scrollColumn(rows, 8), 1);
  const auto& source = model_.sourceReference();
  if (!appending && !model_.activeInitial() && !model_.newConversationAttachment() && source &&
      chooserAgent_ != source->agent) {
    const auto links = model_.activeLinks(*source);
    if (!links.empty()) {
      rows->addWidget(label(this, "Existing links for this conversation", KelvoTheme::heading()));
      rows->addWidget(label(this,
                            "Your instructions and selected range carry over to the chosen link. Selecting a link "
                            "does not send.",
                            KelvoTheme::caption(), true));
      for (const auto& pair : links) {
        auto* row = new QWidget;
        row->setObjectName("existingLink");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->addWidget(label(this, qs(model_.usedLinkDescription(pair, *source)), KelvoTheme::detail(), false, 2), 1);
        const std::string pairID = pair.id;
        const ConversationReference expected = *source;
        layout->addWidget(button("Open link", [this, pairID, expected] {
          if (model_.openExistingSourceLink(pairID, expected)) {
            showsChooser_ = false;
            updateSheet();
            render();
          }
        }, !model_.isSending() && !model_.isLoading()));
        rows->addWidget(row);
      }
      auto* divider = new QFrame;
      divider->setFrameShape(QFrame::HLine);
      rows->addSpacing(6);
      rows->addWidget(divider);
      rows->addSpacing(6);
    }
  }

  for (const auto& reference : model_.catalog()) {
    if (reference.agent != chooserAgent_) continue;
    QString text = qs(reference.title) + "\n" + qs(reference.workingDirectory.value_or(reference.sessionID));
    for (const auto& pair : model_.activeLinks(reference)) {
      text += "\nUsed in: " + qs(model_.usedLinkDescription(pair, reference));
    }
    auto* row = new QPushButton(text);
    row->setObjectName("conversationRow");
    row->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->setFont(KelvoTheme::detail());
    const QColor fill = KelvoTheme::surface.resolved(KelvoTheme::appearanceOf(palette()));
    row->setStyleSheet(QString("QPushButton { text-align: left; border: none; padding: 8px; border-radius: 7px; "
                               "background-color: %1; }")
                           .arg(KelvoTheme::css(fill)));
    const bool canPick = !appending || operations_.appendRelayConversation != nullptr;
    row->setEnabled(canPick);
    connect(row, &QPushButton::clicked, this, [this, reference] {
      // A pick is judged by its own outcome: an error left from earlier does not keep the sheet open.
      model_.setError(std::nullopt);
      if (appendEnd_ && appendPairID_) {
        if (operations_.appendRelayConversation) {
          operations_.appendRelayConversation(reference, *appendEnd_, *appendPairID_);
        }
      } else {
        model_.chooseEndpoint(reference);
      }
      if (!model_.error()) closeChooser();
    });
    rows->addWidget(row);
  }

  auto* footer = new QHBoxLayout;
  if (appending && appendPairID_) {
    const RelayLinkEnd end = *appendEnd_;
    const std::string pairID = *appendPairID_;
    footer->addWidget(button("New " + name, [this, end, pairID] {
      if (operations_.beginNewRelayConversation && operations_.beginNewRelayConversation(end, pairID)) closeChooser();
    }, !model_.isSending() && !model_.isLoading() && operations_.beginNewRelayConversation != nullptr));
  }
  if (!appending && !model_.newConversationAttachment()) {
    footer->addWidget(button("Import conversation\u2026", [this] {
      const Agent agent = chooserAgent_;
      showsChooser_ = false;
      updateSheet();
      importConversation(agent);
      render();
    }));
  }
  if (model_.isDiscovering()) {
    auto* spinner = new QProgressBar;
    spinner->setObjectName("discovering");
    spinner->setRange(0, 0);
    spinner->setFixedSize(40, 8);
    spinner->setTextVisible(false);
    footer->addWidget(spinner);
  }
  footer->addStretch();
  footer->addWidget(button("Close", [this] { closeChooser(); }));
  column->addLayout(footer);
  return box;
}

// ---- Message range ----

QWidget* KelvoWorkspaceView::historyContent() {
  auto* box = new QWidget;
  box->setObjectName("history");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* header = new QHBoxLayout;
  auto* title = label(this, qs(model_.speakerTitle(model_.source())) + " message range", KelvoTheme::title());
  title->setObjectName("sheetTitle");
  header->addWidget(title);
  header->addStretch();
  header->addWidget(button("New messages", [this] { model_.selectRange(std::nullopt); }));
  header->addWidget(button("Done", [this] {
    showsHistory_ = false;
    updateSheet();
    render();
  }));
  column->addLayout(header);
  column->addWidget(label(this,
                          model_.editingSavedTransfer()
                              ? "This range is for the next transfer. The saved message and retry range are unchanged."
                              : "Select a message to include everything from there to the end. The range is kept "
                                "until you start, copy, or send.",
                          KelvoTheme::caption(), true));
  if (const auto next = model_.nextRangeDescription()) column->addWidget(label(this, qs(*next), KelvoTheme::caption(), true));

  QVBoxLayout* rows = nullptr;
  column->addWidget(scrollColumn(rows, 8), 1);
  if (const auto& conversation = model_.conversation()) {
    const std::string speaker = model_.sourceSpeakerLabel();
    for (const auto& message : conversation->messages) {
      // At most eight lines of the message in its row.
      QStringList lines = qs(message.text).split('\n');
      if (lines.size() > 8) lines = lines.mid(0, 8);
      auto* row = new QPushButton(qs(message.role == "assistant" ? speaker : std::string("You")) + "\n" + lines.join('\n'));
      row->setObjectName("messageRow");
      row->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      row->setProperty("messageID", qs(message.id));
      row->setFont(KelvoTheme::detail());
      const bool selected = model_.selectedStartMessageID() == message.id;
      styleRow(*row, *this, selected, 8, 0.15);
      if (!selected) {
        const QColor fill = KelvoTheme::surface.resolved(KelvoTheme::appearanceOf(palette()));
        row->setStyleSheet(QString("QPushButton { text-align: left; border: none; padding: 12px; border-radius: 8px; "
                                   "background-color: %1; }")
                               .arg(KelvoTheme::css(fill)));
      }
      const std::string id = message.id;
      connect(row, &QPushButton::clicked, this, [this, id] { model_.selectRange(id); });
      rows->addWidget(row);
    }
  }
  return box;
}

}  // namespace kelvo
