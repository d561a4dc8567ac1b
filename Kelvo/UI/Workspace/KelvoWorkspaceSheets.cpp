// The sidebar of links, the conversation chooser and the message-range sheet of the workspace
// view. Each is a list of rows keyed by id that changes in place: the rows are worked out again
// only when what they are drawn from changed, and then only the rows that differ are redrawn.

#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>
#include <unordered_set>

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"
#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"

namespace kelvo {

using namespace ui;

namespace {

QString agentName(Agent agent) { return agent == Agent::claude ? "Claude" : "Codex"; }

constexpr const char* pendingPrefix = "pending:";
constexpr const char* linkPrefix = "link:";
constexpr const char* closedPrefix = "closed:";
constexpr const char* closedHeader = "closed-links";

std::optional<std::string> after(const std::string& id, const std::string& prefix) {
  if (id.rfind(prefix, 0) != 0) return std::nullopt;
  return id.substr(prefix.size());
}

std::optional<RelayPair> pairWithID(const std::vector<RelayPair>& pairs, const std::string& id) {
  for (const auto& pair : pairs) {
    if (pair.id == id) return pair;
  }
  return std::nullopt;
}

// Makes every id of a list unique: a repeated one gets "#2", "#3" …
void uniqueIDs(std::vector<ListRow>& rows) {
  std::unordered_set<std::string> seen;
  seen.reserve(rows.size());
  for (auto& row : rows) {
    const std::string base = row.id;
    for (int n = 2; !seen.insert(row.id).second; ++n) row.id = base + "#" + std::to_string(n);
  }
}

}  // namespace

// ---- Sidebar ----

void KelvoWorkspaceView::renderSidebar() {
  SidebarInputs inputs{model_.relayState().records(), model_.selectedPairID(), model_.selectedInitialID(),
                       model_.isSending(),           workspaceEnabled(),      closedLinksExpanded_,
                       model_.catalog(),             model_.codexThreadTitles()};
  if (sidebarInputs_ == inputs) return;
  const RelayState& records = model_.relayState();
  const bool sending = inputs.sending;
  std::vector<ListRow> rows;

  for (const auto& initial : records.pendingInitialTransfers()) {
    ListRow row;
    row.id = pendingPrefix + initial.id;
    row.lines.push_back({capped(model_.conversationTitle(initial.sourceReference), 2), KelvoTheme::caption(), false, 2});
    row.lines.push_back({"New " + agentName(initial.destinationAgent), KelvoTheme::caption(), true, 1});
    row.selected = model_.selectedInitialID() == initial.id;
    row.enabled = !sending;
    rows.push_back(std::move(row));
  }

  for (const auto& pair : model_.representativePairs(records.activePairs())) {
    ListRow row;
    row.id = linkPrefix + pair.id;
    row.lines.push_back({capped(model_.pairLabel(pair), 4), KelvoTheme::caption(), false, 4});
    row.selected = model_.isSelectedLink(pair);
    row.enabled = !sending;
    // The close button shows under the pointer only and keeps its place either way.
    row.action = RowAction{"\u2715", "Close link", inputs.workspaceEnabled && model_.canArchiveLink(pair), true};
    rows.push_back(std::move(row));
  }

  const auto archived = records.archivedPairs();
  if (!archived.empty()) {
    ListRow header;
    header.id = closedHeader;
    header.lines.push_back(
        {(closedLinksExpanded_ ? "\u25BE " : "\u25B8 ") + QString("Closed links"), KelvoTheme::caption(), false, 1});
    header.disclosure = closedLinksExpanded_;
    rows.push_back(std::move(header));
    if (closedLinksExpanded_) {
      for (const auto& pair : model_.representativePairs(archived)) {
        ListRow row;
        row.id = closedPrefix + pair.id;
        row.lines.push_back({capped(model_.pairLabel(pair), 2), KelvoTheme::caption(), false, 2});
        row.action = RowAction{"Reopen", "Reopen", !sending, false};
        rows.push_back(std::move(row));
      }
    }
  }
  uniqueIDs(rows);
  sidebarList_->setRows(std::move(rows));
  sidebarInputs_ = std::move(inputs);
}

void KelvoWorkspaceView::activateSidebarRow(const std::string& id) {
  const RelayState& records = model_.relayState();
  if (id == closedHeader) {
    closedLinksExpanded_ = !closedLinksExpanded_;
    renderSidebar();
    return;
  }
  if (const auto initialID = after(id, pendingPrefix)) {
    if (model_.isSending()) return;
    for (const auto& initial : records.pendingInitialTransfers()) {
      if (initial.id == *initialID) {
        model_.openInitial(initial);
        return;
      }
    }
  } else if (const auto pairID = after(id, linkPrefix)) {
    if (model_.isSending()) return;
    if (const auto pair = pairWithID(records.activePairs(), *pairID)) model_.openSidebarLink(*pair);
  }
}

void KelvoWorkspaceView::sidebarRowAction(const std::string& id) {
  const RelayState& records = model_.relayState();
  if (const auto pairID = after(id, linkPrefix)) {
    if (const auto pair = pairWithID(records.activePairs(), *pairID);
        pair && workspaceEnabled() && model_.canArchiveLink(*pair)) {
      model_.archiveLink(*pair);
    }
  } else if (const auto closedID = after(id, closedPrefix)) {
    if (const auto pair = pairWithID(records.archivedPairs(), *closedID); pair && !model_.isSending()) {
      model_.restoreLink(*pair);
    }
  }
}

// ---- Conversation chooser ----

QWidget* KelvoWorkspaceView::chooserContent() {
  auto* box = new QWidget;
  box->setObjectName("chooser");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);

  auto* header = new QHBoxLayout;
  sheetTitle_ = label(this, {}, KelvoTheme::title());
  sheetTitle_->setObjectName("sheetTitle");
  header->addWidget(sheetTitle_);
  header->addStretch();
  chooserRefresh_ = button("\u21BB", [this] { model_.discoverConversations(); });
  chooserRefresh_->setObjectName("refreshConversations");
  chooserRefresh_->setToolTip("Refresh conversations");
  chooserRefresh_->setAccessibleName("Refresh conversations");
  header->addWidget(chooserRefresh_);
  column->addLayout(header);

  chooserHint_ = label(this, "Select the new conversation where you pasted this message.", KelvoTheme::detail(), true);
  column->addWidget(chooserHint_);

  existingLinks_ = new QWidget;
  existingLinks_->setObjectName("existingLinks");
  auto* existing = new QVBoxLayout(existingLinks_);
  existing->setContentsMargins(0, 0, 0, 0);
  existing->setSpacing(8);
  existing->addWidget(label(this, "Existing links for this conversation", KelvoTheme::heading()));
  existing->addWidget(label(this,
                            "Your instructions and selected range carry over to the chosen link. Selecting a link "
                            "does not send.",
                            KelvoTheme::caption(), true));
  existingRows_ = new QVBoxLayout;
  existingRows_->setSpacing(8);
  existing->addLayout(existingRows_);
  existing->addSpacing(6);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  existing->addWidget(divider);
  existing->addSpacing(6);
  column->addWidget(existingLinks_);

  ListLook look;
  look.filled = true;
  look.radius = 7;
  sheetList_ = new KelvoRowList(look);
  sheetList_->setObjectName("conversationList");
  sheetList_->onActivated = [this](const std::string& id) { pickConversation(id); };
  column->addWidget(sheetList_, 1);

  auto* footer = new QHBoxLayout;
  newConversationButton_ = button({}, [this] {
    if (!appendEnd_ || !appendPairID_) return;
    const RelayLinkEnd end = *appendEnd_;
    const std::string pairID = *appendPairID_;
    if (operations_.beginNewRelayConversation && operations_.beginNewRelayConversation(end, pairID)) closeChooser();
  });
  footer->addWidget(newConversationButton_);
  importButton_ = button("Import conversation\u2026", [this] {
    const Agent agent = chooserAgent_;
    showsChooser_ = false;
    updateSheet();
    importConversation(agent);
    render();
  });
  footer->addWidget(importButton_);
  discovering_ = new QProgressBar;
  discovering_->setObjectName("discovering");
  discovering_->setRange(0, 0);
  discovering_->setFixedSize(40, 8);
  discovering_->setTextVisible(false);
  footer->addWidget(discovering_);
  footer->addStretch();
  auto* close = button("Close", [this] { closeChooser(); });
  sheetClose_ = close;
  footer->addWidget(close);
  column->addLayout(footer);
  updateChooser();
  return box;
}

void KelvoWorkspaceView::updateChooser() {
  const bool appending = appendEnd_.has_value();
  const QString name = agentName(chooserAgent_);
  sheetTitle_->setText(appending ? "Add a " + name + " conversation" : name + " conversations");
  chooserRefresh_->setEnabled(!model_.isDiscovering());
  chooserHint_->setVisible(model_.activeInitial().has_value());

  // Existing links of the source conversation, when the sheet chooses its destination.
  std::vector<RelayPair> links;
  const auto& source = model_.sourceReference();
  if (!appending && !model_.activeInitial() && !model_.newConversationAttachment() && source &&
      chooserAgent_ != source->agent) {
    links = model_.activeLinks(*source);
  }
  std::vector<std::string> key;
  for (const auto& pair : links) key.push_back(pair.id + "\n" + model_.usedLinkDescription(pair, *source));
  if (existingLinkKey_ != key) {
    while (auto* item = existingRows_->takeAt(0)) {
      if (auto* widget = item->widget()) {
        widget->hide();
        widget->deleteLater();
      }
      delete item;
    }
    for (const auto& pair : links) {
      auto* row = new QWidget;
      row->setObjectName("existingLink");
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(8, 8, 8, 8);
      layout->addWidget(label(this, qs(model_.usedLinkDescription(pair, *source)), KelvoTheme::detail(), false, 2), 1);
      const std::string pairID = pair.id;
      const ConversationReference expected = *source;
      auto* open = button("Open link", [this, pairID, expected] {
        if (model_.openExistingSourceLink(pairID, expected)) {
          showsChooser_ = false;
          updateSheet();
          render();
        }
      });
      open->setObjectName("openLink");
      layout->addWidget(open);
      existingRows_->addWidget(row);
    }
    existingLinkKey_ = key;
  }
  existingLinks_->setVisible(!links.empty());
  for (auto* open : existingLinks_->findChildren<QPushButton*>("openLink")) {
    open->setEnabled(!model_.isSending() && !model_.isLoading());
  }

  // The conversations of the agent, worked out again only when the catalog or the links changed.
  const bool canPick = !appending || operations_.appendRelayConversation != nullptr;
  ChooserInputs inputs{chooserAgent_,
                       appending,
                       model_.catalog(),
                       model_.relayState().pairs(),
                       model_.relayState().links(),
                       model_.codexThreadTitles()};
  if (chooserInputs_ != inputs) {
    // Only conversations that some open pair names can be in a link.
    std::unordered_set<std::string> linked;
    for (const auto& pair : model_.relayState().activePairs()) linked.insert(pair.endpoint(chooserAgent_).sessionID);
    QFont titleFont = KelvoTheme::detail();
    titleFont.setWeight(QFont::Medium);
    QFont noteFont = KelvoTheme::caption();
    noteFont.setPointSizeF(noteFont.pointSizeF() * 0.92);
    std::vector<ListRow> rows;
    std::map<std::string, ConversationReference> references;
    for (const auto& reference : model_.catalog()) {
      if (reference.agent != chooserAgent_) continue;
      ListRow row;
      row.id = reference.id() + "\n" + reference.transcriptPath;
      row.lines.push_back({capped(reference.title, 2), titleFont, false, 2});
      row.lines.push_back(
          {capped(reference.workingDirectory.value_or(reference.sessionID), 1), KelvoTheme::caption(), true, 1});
      if (linked.count(reference.sessionID)) {
        for (const auto& pair : model_.activeLinks(reference)) {
          row.lines.push_back(
              {"Used in: " + capped(model_.usedLinkDescription(pair, reference), 2), noteFont, true, 2});
        }
      }
      row.enabled = canPick;
      rows.push_back(std::move(row));
    }
    uniqueIDs(rows);
    std::size_t index = 0;
    for (const auto& reference : model_.catalog()) {
      if (reference.agent == chooserAgent_) references.emplace(rows[index++].id, reference);
    }
    sheetList_->setRows(std::move(rows));
    chooserReferences_ = std::move(references);
    chooserInputs_ = std::move(inputs);
  }

  newConversationButton_->setVisible(appending && appendPairID_.has_value());
  newConversationButton_->setText("New " + name);
  newConversationButton_->setEnabled(!model_.isSending() && !model_.isLoading() &&
                                     operations_.beginNewRelayConversation != nullptr);
  importButton_->setVisible(!appending && !model_.newConversationAttachment());
  discovering_->setVisible(model_.isDiscovering());
}

void KelvoWorkspaceView::pickConversation(const std::string& id) {
  const auto found = chooserReferences_.find(id);
  if (found == chooserReferences_.end()) return;
  const ConversationReference reference = found->second;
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
}

// ---- Message range ----

QWidget* KelvoWorkspaceView::historyContent() {
  auto* box = new QWidget;
  box->setObjectName("history");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* header = new QHBoxLayout;
  sheetTitle_ = label(this, {}, KelvoTheme::title());
  sheetTitle_->setObjectName("sheetTitle");
  header->addWidget(sheetTitle_);
  header->addStretch();
  header->addWidget(button("New messages", [this] { model_.selectRange(std::nullopt); }));
  auto* done = button("Done", [this] {
    showsHistory_ = false;
    updateSheet();
    render();
  });
  sheetClose_ = done;
  header->addWidget(done);
  column->addLayout(header);
  historyExplanation_ = label(this, {}, KelvoTheme::caption(), true);
  historyExplanation_->setWordWrap(true);
  column->addWidget(historyExplanation_);
  historyNext_ = label(this, {}, KelvoTheme::caption(), true);
  historyNext_->setWordWrap(true);
  column->addWidget(historyNext_);

  ListLook look;
  look.padding = 12;
  look.lineSpacing = 8;
  look.radius = 8;
  look.filled = true;
  look.selectedOpacity = 0.15;
  look.capsuleInset = 10;
  sheetList_ = new KelvoRowList(look);
  sheetList_->setObjectName("messageRange");
  sheetList_->onActivated = [this](const std::string& id) {
    const auto& conversation = model_.conversation();
    const int index = sheetList_->rowModel().indexOf(id);
    if (!conversation || index < 0 || static_cast<std::size_t>(index) >= conversation->messages.size()) return;
    model_.selectRange(conversation->messages[static_cast<std::size_t>(index)].id);
  };
  column->addWidget(sheetList_, 1);
  updateHistory();
  return box;
}

void KelvoWorkspaceView::updateHistory() {
  sheetTitle_->setText(qs(model_.speakerTitle(model_.source())) + " message range");
  historyExplanation_->setText(
      model_.editingSavedTransfer()
          ? "This range is for the next transfer. The saved message and retry range are unchanged."
          : "Select a message to include everything from there to the end. The range is kept until you start, copy, "
            "or send.");
  const auto next = model_.nextRangeDescription();
  historyNext_->setVisible(next.has_value());
  if (next) historyNext_->setText(qs(*next));

  const auto& conversation = model_.conversation();
  HistoryInputs inputs;
  if (conversation) {
    inputs.conversationID = conversation->id;
    inputs.messageIDs.reserve(conversation->messages.size());
    for (const auto& message : conversation->messages) inputs.messageIDs.push_back(message.id);
  }
  inputs.speaker = model_.sourceSpeakerLabel();
  const auto& selected = model_.selectedStartMessageID();
  if (historyInputs_ != inputs) {
    std::vector<ListRow> rows;
    if (conversation) {
      rows.reserve(conversation->messages.size());
      QFont speakerFont = KelvoTheme::detail();
      speakerFont.setBold(true);
      const QString speaker = qs(inputs.speaker);
      for (const auto& message : conversation->messages) {
        ListRow row;
        row.id = message.id;
        // The single pasted message ("context") reads as the user's too.
        row.lines.push_back({message.role == "assistant" ? speaker : QString("You"), speakerFont, false, 1});
        row.lines.push_back({capped(message.text, 8), KelvoTheme::detail(), false, 8});
        row.selected = selected == message.id;
        rows.push_back(std::move(row));
      }
    }
    uniqueIDs(rows);
    sheetList_->setRows(std::move(rows));
    historyInputs_ = std::move(inputs);
  }
  sheetList_->setSelected(selected);
}

}  // namespace kelvo
