// The sidebar of links, the conversation chooser and the message-range sheet of the workspace
// view. Each is a list of rows keyed by id that changes in place: the rows are worked out again
// only when what they are drawn from changed, and then only the rows that differ are redrawn.

#include <QFrame>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <set>
#include <span>

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"
#include "Kelvo/UI/Workspace/KelvoWorkspaceView.h"

namespace kelvo {

using namespace ui;

namespace {

constexpr const char* pendingPrefix = "pending:";
constexpr const char* linkPrefix = "link:";
constexpr const char* closedPrefix = "closed:";
constexpr const char* closedHeader = "closed-links";

std::optional<std::string> after(const std::string& id, const std::string& prefix) {
  if (id.rfind(prefix, 0) != 0) return std::nullopt;
  return id.substr(prefix.size());
}

// The records' open (or, with `active` false, closed) pair with that id.
std::optional<RelayPair> pairWithID(const RelayState& records, const std::string& id, bool active = true) {
  for (const auto& pair : records.pairs()) {
    if (pair.id == id && pair.isActive() == active) return pair;
  }
  return std::nullopt;
}

std::size_t sessionHash(const std::string& sessionID) { return std::hash<std::string>{}(sessionID); }

// The entries of `sorted` (pairs of session hash and pair index) whose hash is `hash`, in stored order.
std::span<const std::pair<std::size_t, std::size_t>> pairsOfSession(
    const std::vector<std::pair<std::size_t, std::size_t>>& sorted, std::size_t hash) {
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), std::pair<std::size_t, std::size_t>{hash, 0});
  auto last = first;
  while (last != sorted.end() && last->first == hash) ++last;
  return {first, last};
}

// Where a sheet's list says what it looked at when it found nothing to list.
QLabel* noConversationsLabel(QWidget* host) {
  QLabel* said = label(host, {}, KelvoTheme::detail(), true);
  said->setObjectName("noConversations");
  said->setWordWrap(true);
  said->setTextInteractionFlags(Qt::TextSelectableByMouse);
  said->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  return said;
}

}  // namespace

// ---- Sidebar ----

namespace {

// A title made of a folder and a session id ("kelvo · 0199cccc") reads as one name: the lines of a
// label break between the conversations, not inside one of them after its "·".
QString keptTogether(QString text) {
  text.replace(QString(" \u00B7 "), QString("\u00A0\u00B7\u00A0"));
  return text;
}

}  // namespace

void KelvoWorkspaceView::renderSidebar() {
  // What the rows are drawn from. The notes and transfers of the records are not shown here, so a
  // new revision of the records that only carries a typed note redraws nothing.
  const RelayState& records = model_.relayState();
  const bool recordsMoved = !sidebarInputs_ || sidebarInputs_->recordsRevision != model_.recordsRevision();
  const bool sameRecords =
      sidebarInputs_ &&
      (!recordsMoved || (sidebarInputs_->pairs == records.pairs() && sidebarInputs_->links == records.links() &&
                         sidebarInputs_->initials == records.initialTransfers()));
  if (sidebarInputs_ && sameRecords && sidebarInputs_->catalogRevision == model_.catalogRevision() &&
      sidebarInputs_->selectedPairID == model_.selectedPairID() &&
      sidebarInputs_->selectedInitialID == model_.selectedInitialID() &&
      sidebarInputs_->sending == model_.isSending() && sidebarInputs_->workspaceEnabled == workspaceEnabled() &&
      sidebarInputs_->closedExpanded == closedLinksExpanded_) {
    sidebarInputs_->recordsRevision = model_.recordsRevision();
    return;
  }
  const bool sameRows = sidebarInputs_ && sameRecords && sidebarInputs_->closedExpanded == closedLinksExpanded_;
  const bool linksChanged = !sameRecords && sidebarInputs_ && sidebarInputs_->links != records.links();
  SidebarInputs before = sidebarInputs_ ? std::move(*sidebarInputs_) : SidebarInputs{};
  SidebarInputs inputs;
  inputs.recordsRevision = model_.recordsRevision();
  if (sameRecords && sidebarInputs_) {
    inputs.pairs = std::move(before.pairs);
    inputs.links = std::move(before.links);
    inputs.initials = std::move(before.initials);
  } else {
    inputs.pairs = records.pairs();
    inputs.links = records.links();
    inputs.initials = records.initialTransfers();
  }
  inputs.catalogRevision = model_.catalogRevision();
  inputs.selectedPairID = model_.selectedPairID();
  inputs.selectedInitialID = model_.selectedInitialID();
  inputs.sending = model_.isSending();
  inputs.workspaceEnabled = workspaceEnabled();
  inputs.closedExpanded = closedLinksExpanded_;

  // The rows themselves are worked out again only when the records or the closed group changed.
  // A row names its pair or initial transfer by its place in the inputs' copy of the records.
  std::vector<SidebarEntry> entries;
  if (!sameRows) {
    std::vector<std::size_t> active, archived;
    for (std::size_t i = 0; i < inputs.pairs.size(); ++i) (inputs.pairs[i].isActive() ? active : archived).push_back(i);
    const auto links = model_.representativePairIndices(active);
    const auto closed = closedLinksExpanded_ ? model_.representativePairIndices(archived) : std::vector<std::size_t>{};
    entries.reserve(inputs.initials.size() + links.size() + 1 + closed.size());
    for (std::size_t i = 0; i < inputs.initials.size(); ++i) {
      if (inputs.initials[i].isPending()) {
        entries.push_back({pendingPrefix + inputs.initials[i].id, SidebarEntry::Kind::pending, i});
      }
    }
    for (const std::size_t i : links) entries.push_back({linkPrefix + inputs.pairs[i].id, SidebarEntry::Kind::link, i});
    if (!archived.empty()) {
      entries.push_back({closedHeader, SidebarEntry::Kind::closedHeader, 0});
      for (const std::size_t i : closed) {
        entries.push_back({closedPrefix + inputs.pairs[i].id, SidebarEntry::Kind::closed, i});
      }
    }
  }

  // The same rows in the same order: only those whose own part changed are drawn again; titles
  // and links change every label.
  auto change = KelvoRowModel::Change::all;
  std::vector<std::size_t> changed;
  const bool sameIDs =
      sameRows || (sidebarInputs_ && entries.size() == sidebarEntries_.size() &&
                   std::equal(entries.begin(), entries.end(), sidebarEntries_.begin(),
                              [](const SidebarEntry& a, const SidebarEntry& b) { return a.id == b.id; }));
  if (sameIDs) {
    change = KelvoRowModel::Change::rows;
    const bool everyLabel = linksChanged || before.catalogRevision != inputs.catalogRevision ||
                            before.sending != inputs.sending || before.workspaceEnabled != inputs.workspaceEnabled ||
                            before.closedExpanded != inputs.closedExpanded;
    // The rows whose selection may have moved: the pairs selected before and now, and the pairs
    // of their links.
    std::set<std::string> selection;
    for (const auto& selected : {before.selectedPairID, inputs.selectedPairID}) {
      if (!selected) continue;
      selection.insert(*selected);
      if (const auto link = records.link(*selected)) selection.insert(link->pairIDs.begin(), link->pairIDs.end());
    }
    if (before.selectedPairID == inputs.selectedPairID) selection.clear();
    std::set<std::string> initials;
    if (before.selectedInitialID != inputs.selectedInitialID) {
      for (const auto& selected : {before.selectedInitialID, inputs.selectedInitialID}) {
        if (selected) initials.insert(*selected);
      }
    }
    // The records the rows were drawn from before (the same records when they did not change).
    const auto& pairsBefore = sameRecords ? inputs.pairs : before.pairs;
    const auto& initialsBefore = sameRecords ? inputs.initials : before.initials;
    const auto samePart = [&](const SidebarEntry& now, const SidebarEntry& was) {
      switch (now.kind) {
        case SidebarEntry::Kind::pending:
          return inputs.initials[now.index] == initialsBefore[was.index];
        case SidebarEntry::Kind::link:
        case SidebarEntry::Kind::closed:
          return inputs.pairs[now.index] == pairsBefore[was.index];
        case SidebarEntry::Kind::closedHeader:
          break;
      }
      return true;
    };
    const auto& rows = sameRows ? sidebarEntries_ : entries;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& now = rows[i];
      const auto& was = sidebarEntries_[i];
      const bool touched = everyLabel || (!sameRows && !samePart(now, was)) ||
                           (now.kind == SidebarEntry::Kind::link && selection.count(inputs.pairs[now.index].id)) ||
                           (now.kind == SidebarEntry::Kind::pending && initials.count(inputs.initials[now.index].id));
      if (touched) changed.push_back(i);
    }
  }
  if (!sameRows) sidebarEntries_ = std::move(entries);
  sidebarInputs_ = std::move(inputs);

  auto describe = [this](std::size_t index) {
    const SidebarEntry& entry = sidebarEntries_[index];
    const bool sending = model_.isSending();
    ListRow row;
    row.id = entry.id;
    switch (entry.kind) {
      case SidebarEntry::Kind::pending: {
        const RelayInitialTransfer& initial = sidebarInitial(entry);
        row.lines.push_back({keptTogether(capped(model_.conversationTitle(initial.sourceReference), 2)),
                             KelvoTheme::detail(), false, 2});
        row.lines.push_back({"New " + qs(label(initial.destinationAgent)), KelvoTheme::caption(), true, 1});
        row.selected = model_.selectedInitialID() == initial.id;
        row.enabled = !sending;
        break;
      }
      case SidebarEntry::Kind::link: {
        const RelayPair& pair = sidebarPair(entry);
        row.lines.push_back({keptTogether(capped(model_.pairLabel(pair), 4)), KelvoTheme::detail(), false, 4});
        row.selected = model_.isSelectedLink(pair);
        row.enabled = !sending;
        // The close button shows under the pointer only and keeps its place either way. Whether
        // the link may be closed is asked of the model only for the row under the pointer (the
        // answer costs a copy of the records).
        const bool enabled = hoveredLinkID_ == pair.id ? hoveredCanArchive_ : workspaceEnabled();
        row.action = RowAction{"\u2715", "Close link", enabled, true};
        break;
      }
      case SidebarEntry::Kind::closedHeader:
        row.lines.push_back({(closedLinksExpanded_ ? "\u25BE " : "\u25B8 ") + QString("Closed links"),
                             KelvoTheme::caption(), false, 1});
        row.disclosure = closedLinksExpanded_;
        break;
      case SidebarEntry::Kind::closed:
        row.lines.push_back(
            {keptTogether(capped(model_.pairLabel(sidebarPair(entry)), 2)), KelvoTheme::detail(), false, 2});
        row.action = RowAction{"Reopen", "Reopen", !sending, false};
        break;
    }
    return row;
  };
  auto idOf = [this](std::size_t index) { return sidebarEntries_[index].id; };
  sidebarList_->describeRows(sidebarEntries_.size(), describe, idOf, change, changed);
}

void KelvoWorkspaceView::sidebarHovered(const std::optional<std::string>& id) {
  // Entering a link row shows its close button; leaving it hides the button.
  const auto pairID = id ? after(*id, linkPrefix) : std::nullopt;
  hoveredLinkID_ = pairID;
  if (!pairID) return;
  const auto pair = pairWithID(model_.relayState(), *pairID);
  hoveredCanArchive_ = pair && workspaceEnabled() && model_.canArchiveLink(*pair);
  const int index = sidebarList_->rowModel().indexOf(*id);
  if (index < 0) return;
  auto describe = sidebarList_->rowModel().describer();
  auto idOf = [this](std::size_t i) { return sidebarEntries_[i].id; };
  sidebarList_->describeRows(sidebarEntries_.size(), describe, idOf, KelvoRowModel::Change::rows,
                             {static_cast<std::size_t>(index)});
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
    if (const auto pair = pairWithID(records, *pairID)) model_.openSidebarLink(*pair);
  }
}

void KelvoWorkspaceView::sidebarRowAction(const std::string& id) {
  const RelayState& records = model_.relayState();
  if (const auto pairID = after(id, linkPrefix)) {
    if (const auto pair = pairWithID(records, *pairID); pair && workspaceEnabled() && model_.canArchiveLink(*pair)) {
      model_.archiveLink(*pair);
    }
  } else if (const auto closedID = after(id, closedPrefix)) {
    if (const auto pair = pairWithID(records, *closedID, false); pair && !model_.isSending()) {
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
  noConversations_ = noConversationsLabel(this);
  column->addWidget(noConversations_, 1);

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
  const QString name = qs(label(chooserAgent_));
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

  // The conversations of the agent: the list starts over only when the catalog (or the agent)
  // changed; a change of the records only describes again the rows whose "Used in:" lines may
  // differ, so the list keeps its place.
  const bool canPick = !appending || operations_.appendRelayConversation != nullptr;
  const ChooserInputs inputs{chooserAgent_, appending, model_.catalogRevision(), model_.recordsRevision()};
  if (!chooserInputs_ || !(*chooserInputs_ == inputs)) {
    const bool sameList = chooserInputs_ && chooserInputs_->agent == inputs.agent &&
                          chooserInputs_->appending == inputs.appending &&
                          chooserInputs_->catalogRevision == inputs.catalogRevision;
    // The open pairs by the session id of this agent's side: each conversation looks only at
    // the pairs that can name it (in stored order), not at every pair.
    auto pairsBefore = std::move(chooserPairs_);
    chooserPairs_.clear();
    const auto& pairs = model_.relayState().pairs();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].isActive()) chooserPairs_.emplace_back(sessionHash(pairs[i].endpoint(chooserAgent_).sessionID), i);
    }
    std::sort(chooserPairs_.begin(), chooserPairs_.end());
    chooserPairs_.shrink_to_fit();
    std::vector<std::size_t> changed;
    if (sameList) {
      for (std::size_t row = 0; row < chooserOffered_.size(); ++row) {
        const std::size_t session = sessionHash(model_.catalog()[chooserOffered_[row]].sessionID);
        if (!pairsOfSession(pairsBefore, session).empty() || !pairsOfSession(chooserPairs_, session).empty()) {
          changed.push_back(row);
        }
      }
    } else {
      chooserOffered_.clear();
      const auto& catalog = model_.catalog();
      for (std::size_t i = 0; i < catalog.size(); ++i) {
        if (catalog[i].agent == chooserAgent_) chooserOffered_.push_back(i);
      }
    }
    chooserInputs_ = inputs;
    // Rows are described as they come into sight.
    auto describe = [this, canPick](std::size_t index) {
      const ConversationReference* offered = offeredConversation(index);
      if (!offered) return ListRow{};  // drawn again at once from the new catalog
      const ConversationReference& reference = *offered;
      QFont titleFont = KelvoTheme::detail();
      titleFont.setWeight(QFont::Medium);
      QFont noteFont = KelvoTheme::caption();
      noteFont.setPointSizeF(noteFont.pointSizeF() * 0.92);
      ListRow row;
      row.id = reference.id() + "#" + std::to_string(index);
      row.lines.push_back({capped(reference.title, 2), titleFont, false, 2});
      row.lines.push_back(
          {capped(reference.workingDirectory.value_or(reference.sessionID), 1), KelvoTheme::caption(), true, 1});
      const auto& pairs = model_.relayState().pairs();
      if (chooserInputs_->recordsRevision == model_.recordsRevision()) {
        for (const auto& [hash, pairIndex] : pairsOfSession(chooserPairs_, sessionHash(reference.sessionID))) {
          const RelayPair& pair = pairs[pairIndex];
          if (!KelvoModel::sameThread(pair.endpoint(reference.agent), reference)) continue;
          row.lines.push_back(
              {"Used in: " + capped(model_.usedLinkDescription(pair, reference), 2), noteFont, true, 2});
        }
      }
      row.enabled = canPick;
      return row;
    };
    auto idOf = [this](std::size_t index) {
      const ConversationReference* offered = offeredConversation(index);
      return (offered ? offered->id() : std::string()) + "#" + std::to_string(index);
    };
    sheetList_->describeRows(chooserOffered_.size(), describe, idOf,
                             sameList ? KelvoRowModel::Change::rows : KelvoRowModel::Change::all, changed);
  }

  newConversationButton_->setVisible(appending && appendPairID_.has_value());
  newConversationButton_->setText("New " + name);
  newConversationButton_->setEnabled(!model_.isSending() && !model_.isLoading() &&
                                     operations_.beginNewRelayConversation != nullptr);
  const bool offersImport = !appending && !model_.newConversationAttachment();
  importButton_->setVisible(offersImport);
  discovering_->setVisible(model_.isDiscovering());
  // An empty list says where Kelvo looked and how to point it elsewhere.
  const bool none = chooserOffered_.empty() && !model_.isDiscovering();
  if (none) noConversations_->setText(qs(noConversationsText(chooserAgent_, model_.environment(), offersImport)));
  noConversations_->setVisible(none);
  sheetList_->setVisible(!none);
}

const ConversationReference* KelvoWorkspaceView::offeredConversation(std::size_t index) const {
  const auto& catalog = model_.catalog();
  if (!chooserInputs_ || chooserInputs_->catalogRevision != model_.catalogRevision() ||
      index >= chooserOffered_.size() || chooserOffered_[index] >= catalog.size()) {
    return nullptr;
  }
  return &catalog[chooserOffered_[index]];
}

void KelvoWorkspaceView::pickConversation(const std::string& id) {
  const auto hash = id.rfind('#');
  const auto index =
      hash == std::string::npos ? chooserOffered_.size() : std::strtoull(id.c_str() + hash + 1, nullptr, 10);
  const ConversationReference* offered = offeredConversation(index);
  if (!offered) return;
  const ConversationReference reference = *offered;
  // A pick is judged by its own outcome: a failure left from earlier does not keep the sheet open.
  // It clears failures only; the notes not taken stay until the user dismisses them.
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
    const auto hash = id.rfind('#');
    const int index = hash == std::string::npos ? -1 : std::atoi(id.c_str() + hash + 1);
    if (!conversation || index < 0 || static_cast<std::size_t>(index) >= conversation->messages.size()) return;
    model_.selectRange(conversation->messages[static_cast<std::size_t>(index)].id);
  };
  // The list takes the whole height below the texts: nothing else of the sheet shares it.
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
  const auto& selected = model_.selectedStartMessageID();
  const std::size_t count = conversation ? conversation->messages.size() : 0;
  std::optional<std::size_t> selectedIndex;
  for (std::size_t i = 0; selected && i < count; ++i) {
    if (conversation->messages[i].id == *selected) {
      selectedIndex = i;
      break;
    }
  }
  // The same conversation and speaker, and the messages shown before are the first ones now, with
  // the same ids.
  const std::string speaker = model_.sourceSpeakerTitle();
  HistoryInputs inputs;
  if (conversation) {
    inputs.conversationID = conversation->id;
    inputs.messages = conversation->messages;
  }
  inputs.speaker = speaker;
  const auto continues = [&] {
    if (!historyInputs_ || historyInputs_->speaker != speaker) return false;
    if (historyInputs_->conversationID != inputs.conversationID) return false;
    const MessageList& before = historyInputs_->messages;
    if (before.size() > count) return false;
    if (before.sameList(inputs.messages.slice(0, before.size()))) return true;
    return std::equal(before.begin(), before.end(), inputs.messages.begin(),
                      [](const Message& a, const Message& b) { return a.id == b.id; });
  };
  const bool continued = continues();
  if (continued && historyInputs_->messages.size() == count && historySelected_ == selectedIndex) return;

  // Rows are described from the model's conversation as they come into sight.
  // The model may have moved on before this sheet hears of it: a row it no longer has is blank.
  // The speaker is the one these inputs hold (another speaker describes every row again).
  auto describe = [this, speakerLabel = qs(speaker)](std::size_t index) {
    const auto& conversation = model_.conversation();
    ListRow row;
    if (!conversation || index >= conversation->messages.size()) {
      row.id = "gone#" + std::to_string(index);
      return row;
    }
    const Message& message = conversation->messages[index];
    QFont speakerFont = KelvoTheme::detail();
    speakerFont.setBold(true);
    row.id = message.id + "#" + std::to_string(index);
    // The single pasted message ("context") reads as the user's too.
    row.lines.push_back({message.role == "assistant" ? speakerLabel : QString("You"), speakerFont, false, 1});
    row.lines.push_back({capped(message.text, 8), KelvoTheme::detail(), false, 8});
    row.selected = model_.selectedStartMessageID() == message.id;
    return row;
  };
  auto idOf = [this](std::size_t index) {
    const auto& conversation = model_.conversation();
    if (!conversation || index >= conversation->messages.size()) return "gone#" + std::to_string(index);
    return conversation->messages[index].id + "#" + std::to_string(index);
  };
  auto change = KelvoRowModel::Change::all;
  std::vector<std::size_t> changed;
  if (continued) {
    // The same messages, perhaps with more at the end: only the highlight moves.
    change = historyInputs_->messages.size() < count ? KelvoRowModel::Change::appended : KelvoRowModel::Change::rows;
    if (historySelected_) changed.push_back(*historySelected_);
    if (selectedIndex) changed.push_back(*selectedIndex);
  }
  sheetList_->describeRows(count, describe, idOf, change, changed);
  historyInputs_ = std::move(inputs);
  historySelected_ = selectedIndex;
}

}  // namespace kelvo
