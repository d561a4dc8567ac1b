// The transfer panel: frame, layout by display phase, empty state, cards and directions, the
// link-actions row, the status line and the error panel. The pending message and the draft are in
// KelvoTransferPanelDraft.cpp.

#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"

namespace kelvo {

using namespace ui;
using Phase = KelvoWorkspaceState::Phase;

// Makes the fixed parts once and stacks them in outer_; the order of the addWidget calls is their
// order from top to bottom. Later snapshots change texts and visibility, and only the cards and
// arrows are made anew, by updateCards(). Since update() relies on these widgets without testing
// the pointers, each build step has to run here, before the first snapshot.
KelvoTransferPanel::KelvoTransferPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("transferPanel");
  // The colours are a style sheet of the one child that holds everything, so the panel's own
  // palette keeps following the window's appearance.
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  content_ = new QWidget;
  content_->setObjectName("panelContent");
  // A plain QWidget paints nothing of its own; with this attribute the canvas colour that
  // applyAppearance() puts in the style sheet is drawn behind the parts.
  content_->setAttribute(Qt::WA_StyledBackground);
  // Where everything shown at once (a failure, several notes, the draft) is taller than the
  // window, the panel scrolls instead of drawing its parts over each other and cutting off its
  // buttons; otherwise the content fills the panel as it always did.
  auto* scroller = new QScrollArea;
  scroller->setObjectName("panelScroller");
  scroller->setFrameShape(QFrame::NoFrame);
  // The content takes the size of the viewport while it fits, which gives the parts with a stretch
  // factor some height to fill. It becomes taller than the viewport, and scrolls, once its minimum
  // height is larger.
  scroller->setWidgetResizable(true);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setWidget(content_);
  frame->addWidget(scroller);
  outer_ = new QVBoxLayout(content_);
  outer_->setContentsMargins(24, 24, 24, 24);
  outer_->setSpacing(16);
  buildStoragePanel();
  outer_->addWidget(storagePanel_);
  buildEmptyState();
  // Four parts have stretch 1: the empty state, the pending box, the draft box and lowerFiller_.
  // After apply() exactly one of them is visible, so that one gets the spare height and the parts
  // above keep their own. Showing two at once would split the height between them.
  outer_->addWidget(emptyState_, 1);

  cardsArea_ = new QWidget;
  cardsArea_->setObjectName("cardsArea");
  auto* cardsColumn = new QVBoxLayout(cardsArea_);
  cardsColumn->setContentsMargins(0, 0, 0, 0);
  cardsColumn->setSpacing(8);
  // The row is kept as a field because it starts empty: updateCards() fills it from the snapshot
  // and clears it again when the cards change.
  cardsRow_ = new QHBoxLayout;
  cardsRow_->setSpacing(8);
  cardsColumn->addLayout(cardsRow_);
  // Link actions, right-aligned; the row is there even when empty.
  auto* links = new QHBoxLayout;
  links->addStretch();
  addConversation_ = new QToolButton;
  // The style's own menu arrow is drawn against the text: the arrow is part of the title instead,
  // a space apart.
  addConversation_->setText("Add conversation \u25BE");
  addConversation_->setAccessibleName("Add conversation");
  addConversation_->setObjectName("addConversation");
  addConversation_->setPopupMode(QToolButton::InstantPopup);
  addConversation_->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0px; }");
  auto* addMenu = new QMenu(addConversation_);
  // The handlers read actions_ when they run, not when the menu is made, so this one menu calls
  // the callbacks that the latest update() brought. A callback that is not set is skipped. The
  // same holds for the buttons below.
  addMenu->addAction("At start\u2026", this, [this] {
    if (actions_.extend) actions_.extend(RelayLinkEnd::leading);
  });
  addMenu->addAction("At end\u2026", this, [this] {
    if (actions_.extend) actions_.extend(RelayLinkEnd::trailing);
  });
  addConversation_->setMenu(addMenu);
  links->addWidget(addConversation_);
  openCodex_ = button("Open in Codex", [this] {
    if (actions_.openCodex) actions_.openCodex();
  });
  links->addWidget(openCodex_);
  cardsColumn->addLayout(links);
  outer_->addWidget(cardsArea_);

  buildStatusLine();
  outer_->addWidget(statusLine_);
  // Why the card waits for a reply that may not be running any more, and how to go on.
  waitingReason_ = label(this, {}, KelvoTheme::detail(), true);
  waitingReason_->setObjectName("waitingReason");
  waitingReason_->setWordWrap(true);
  waitingReason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  waitingReason_->hide();
  outer_->addWidget(waitingReason_);
  // Where a note went that the card does not show (behind "Edit next draft").
  notice_ = label(this, {}, KelvoTheme::caption(), true);
  notice_->setObjectName("noteNotice");
  notice_->setWordWrap(true);
  notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  notice_->hide();
  outer_->addWidget(notice_);
  // What the destination took back along this direction: set aside, offered again.
  takenBack_ = label(this, {}, KelvoTheme::caption(), true);
  takenBack_->setObjectName("takenBackNotice");
  takenBack_->setWordWrap(true);
  takenBack_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  takenBack_->hide();
  outer_->addWidget(takenBack_);
  // A Claude Code terminal left on an earlier point that does not show the last transfer.
  earlierTerminal_ = label(this, {}, KelvoTheme::caption(), true);
  earlierTerminal_->setObjectName("earlierTerminalNotice");
  earlierTerminal_->setWordWrap(true);
  earlierTerminal_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  earlierTerminal_->hide();
  outer_->addWidget(earlierTerminal_);
  buildErrorPanel();
  outer_->addWidget(errorPanel_);
  buildReplyFailurePanel();
  outer_->addWidget(replyFailurePanel_);
  buildNotesPanel();
  outer_->addWidget(notesPanel_);
  buildPending();
  outer_->addWidget(pendingBox_, 1);
  buildDraft();
  outer_->addWidget(draftBox_, 1);

  // Takes the place of the pending box and the draft box when neither is shown. The stretches
  // above and below its rows keep the note and the buttons in the middle of the height left over.
  lowerFiller_ = new QWidget;
  auto* fillerColumn = new QVBoxLayout(lowerFiller_);
  fillerColumn->setContentsMargins(0, 0, 0, 0);
  fillerColumn->setSpacing(10);
  fillerColumn->addStretch();
  // While this direction waits for the other's transfer: what became of it, and the ways on.
  otherPendingNote_ = label(this, {}, KelvoTheme::detail(), true);
  otherPendingNote_->setObjectName("otherPendingNote");
  otherPendingNote_->setWordWrap(true);
  otherPendingNote_->setAlignment(Qt::AlignHCenter);
  otherPendingNote_->setMaximumWidth(520);
  otherPendingNote_->hide();
  // Centred by stretches, not by an alignment: so laid out, a wrapped label gets the height of all
  // its lines.
  auto* noteRow = new QHBoxLayout;
  noteRow->addStretch();
  noteRow->addWidget(otherPendingNote_, 1);
  noteRow->addStretch();
  fillerColumn->addLayout(noteRow);
  auto* filler = new QHBoxLayout;
  filler->addStretch();
  viewPending_ = button("View pending transfer", [this] {
    if (actions_.showPending) actions_.showPending();
  });
  filler->addWidget(viewPending_);
  setAsideOther_ = button("Set aside", [this] {
    if (actions_.setAside) actions_.setAside();
  });
  setAsideOther_->setObjectName("setAsideOther");
  setAsideOther_->setToolTip("Wait for it no more: its messages are offered again and this direction is free");
  filler->addWidget(setAsideOther_);
  filler->addStretch();
  fillerColumn->addLayout(filler);
  fillerColumn->addStretch();
  outer_->addWidget(lowerFiller_, 1);

  // The empty state is left out, so a panel that has had no snapshot yet offers the choice of a
  // conversation. The casts give the braced list a single element type, without which the loop
  // could not deduce one.
  for (auto* part :
       {static_cast<QWidget*>(storagePanel_), cardsArea_, statusLine_, static_cast<QWidget*>(errorPanel_), static_cast<QWidget*>(replyFailurePanel_),
        static_cast<QWidget*>(notesPanel_), pendingBox_, draftBox_, lowerFiller_}) {
    part->hide();
  }
  // Comes last because it sets styles on widgets that the build steps above make, such as the
  // notes field and the received note.
  applyAppearance();
}

KelvoTransferPanel::~KelvoTransferPanel() {
  // A cut still under way in the background hands its pieces to nobody.
  *alive_ = false;
}

// Takes over a snapshot and its callbacks, then redraws. The callbacks are replaced as a whole, so
// one missing from the new set is no longer called. The fields are set before apply(), which reads
// its data from them and not from arguments.
void KelvoTransferPanel::update(const KelvoWorkspaceSnapshot& snapshot, const std::string& instructions,
                                KelvoWorkspaceActions actions, std::function<void(std::string)> setInstructions) {
  // A new editing context is a new panel: the draft of the next transfer is no longer shown.
  if (!hasSnapshot_ || snapshot.contextID != contextID_) showsNextDraft_ = false;
  contextID_ = snapshot.contextID;
  MessagesChange messagesChanged;
  // The comparison needs the snapshot shown until now, so it comes before snapshot_ is
  // overwritten. With no earlier snapshot there is nothing to compare, and all messages count as
  // changed.
  if (!hasSnapshot_) {
    messagesChanged.any = messagesChanged.all = true;
  } else {
    messagesChanged = compareMessages(snapshot_, snapshot);
  }
  snapshot_ = snapshot;
  hasSnapshot_ = true;
  instructions_ = instructions;
  actions_ = std::move(actions);
  setInstructions_ = std::move(setInstructions);
  apply(messagesChanged);
}

// Finds the smallest description of what changed in the messages, so a list need not be rebuilt
// for one row. Old ids a, b, c against new ids a, b, c, d with another text for b give rows = {1},
// appended = true, any = true and all = false. The same label with the same list gives a result
// with nothing set.
KelvoTransferPanel::MessagesChange KelvoTransferPanel::compareMessages(const KelvoWorkspaceSnapshot& before,
                                                                       const KelvoWorkspaceSnapshot& after) {
  MessagesChange change;
  const auto& old = before.messages;
  const auto& now = after.messages;
  if (before.sourceLabel == after.sourceLabel && old.sameList(now)) return change;
  // A shorter list cannot be told by row numbers and an appended tail, and a new source label is
  // not tied to one row, so both count as a change of everything. Past this test the new list is
  // at least as long as the old one, which keeps now[i] in range in the loop below.
  if (before.sourceLabel != after.sourceLabel || now.size() < old.size()) {
    change.any = change.all = true;
    return change;
  }
  // Rows are matched by position. A message put in at the front shifts the ids, so the first
  // comparison fails and the whole list counts as changed, even though most texts are the same.
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old[i].id != now[i].id) {
      change.any = change.all = true;
      return change;
    }
    if (old[i].role != now[i].role || old[i].text != now[i].text) change.rows.push_back(i);
  }
  change.appended = now.size() > old.size();
  change.any = change.appended || !change.rows.empty();
  return change;
}

// The answer holds for the moment of the call: it depends on the snapshot, on whether the panel is
// enabled and on which draft is shown. apply() ends by calling onRebuilt, which gives a holder of
// an earlier answer the occasion to ask again.
KelvoTransferCommandActions KelvoTransferPanel::commandActions() const {
  return {snapshot_.primaryTitle, transferCommandAvailability(snapshot_, isEnabled(), showsNextDraft_), actions_};
}

void KelvoTransferPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    applyAppearance();
    // The empty change says that no message differs. The cards are still made again after a switch
    // between light and dark, because their key holds the appearance, and the arrows carry colours
    // fixed when they were made.
    if (hasSnapshot_) apply({});
  }
}

void KelvoTransferPanel::applyAppearance() {
  const auto appearance = KelvoTheme::appearanceOf(palette());
  const QString secondary = KelvoTheme::css(KelvoTheme::secondaryText(appearance));
  const QString sheet = QString(
                            "QWidget#panelContent { background-color: %1; } QWidget#panelContent QLabel { color: %2; } "
                            "QWidget#panelContent QLabel[secondary=\"true\"] { color: %3; }")
                            .arg(KelvoTheme::css(KelvoTheme::canvas.resolved(appearance)),
                                 KelvoTheme::css(primaryText(*this)), secondary);
  // The canvas colour in the sheet differs between light and dark, and the primary text colour is
  // in it too. An equal sheet therefore means that the fill and text colours used below are also
  // unchanged, and the rest can be skipped. A style added below that depends on anything else
  // would be missed by this test.
  if (content_->styleSheet() == sheet) return;
  content_->setStyleSheet(sheet);
  const QString fill = KelvoTheme::css(KelvoTheme::surface.resolved(appearance));
  const QString text = KelvoTheme::css(primaryText(*this));
  // The three strings are put in together, which leaves %4 as the lowest marker for the radius.
  // The braces are plain text to QString and need no escaping.
  auto surfaceStyle = [&](const char* type, int radius) {
    return QString("%1 { background-color: %2; color: %3; border: none; border-radius: %4px; padding: 8px; }")
        .arg(type, fill, text)
        .arg(radius);
  };
  editor_->setStyleSheet(surfaceStyle("QPlainTextEdit", 8));
  receivedNoteText_->setStyleSheet(surfaceStyle("QPlainTextEdit", 8));
  notesText_->setStyleSheet(surfaceStyle("QPlainTextEdit", 6));
  // Each selector names one frame by its object name, so the fill does not spread to other frames
  // nested in it. The names must be set before this runs, and a renamed frame needs a new sheet.
  for (auto* surface : {pendingSurface_, messageSurface_, longNote_}) {
    surface->setStyleSheet(
        QString("QFrame#%1 { background-color: %2; border-radius: 10px; }").arg(surface->objectName(), fill));
  }
  // The two lists get no sheet of their own here, so they are asked to repaint in order that their
  // rows follow the new appearance.
  messages_->viewport()->update();
  savedMessage_->viewport()->update();
}

// Shows the current snapshot: every part decides from it what it shows, changing only what differs.
void KelvoTransferPanel::apply(const MessagesChange& messagesChanged) {
  // The phase decides first between the empty state and the rest. Notices are then shown by
  // whether their text is present, and last comes the one part that fills the lower area.
  const Phase phase = snapshot_.state.phase();
  const bool empty = phase == Phase::noSource;
  emptyState_->setVisible(empty);
  cardsArea_->setVisible(!empty);
  statusLine_->setVisible(!empty);
  if (!empty) {
    updateCards();
    updateLinkActions();
    updateStatusLine();
  }
  const bool waits = !empty && phase == Phase::waitingForSource && !snapshot_.waitingReason.empty();
  if (waits && waitingReason_->text() != qs(snapshot_.waitingReason)) waitingReason_->setText(qs(snapshot_.waitingReason));
  waitingReason_->setVisible(waits);
  // This has to come before the next line: it sets shownError_, from which the visibility is
  // taken. In the other order the panel would show or hide itself by the message of the previous
  // pass.
  updateErrorPanel();
  errorPanel_->setVisible(!empty && shownError_.has_value());
  if (notice_->text().toStdString() != snapshot_.notice.value_or(""))
    notice_->setText(qs(snapshot_.notice.value_or("")));
  notice_->setVisible(!empty && snapshot_.notice.has_value());
  if (takenBack_->text().toStdString() != snapshot_.takenBack.value_or(""))
    takenBack_->setText(qs(snapshot_.takenBack.value_or("")));
  takenBack_->setVisible(!empty && snapshot_.takenBack.has_value());
  if (earlierTerminal_->text().toStdString() != snapshot_.earlierTerminal.value_or(""))
    earlierTerminal_->setText(qs(snapshot_.earlierTerminal.value_or("")));
  earlierTerminal_->setVisible(!empty && snapshot_.earlierTerminal.has_value());
  updateReplyFailurePanel(empty);
  updateNotesPanel();
  updateStoragePanel();
  updateReceivedNote(empty);

  // The tests run from the strongest reason to the weakest. While loading, without a source or
  // without a destination there is nothing to send, so the lower area stays bare. A transfer
  // pending in the other direction comes before one pending here. With hasPending set,
  // showsNextDraft_ chooses: false gives the pending transfer, true gives the draft. With nothing
  // pending the draft is shown either way.
  enum class Lower { none, pending, draft, viewPending } lower = Lower::none;
  if (!empty) {
    if (phase == Phase::loading || !snapshot_.state.hasSource || phase == Phase::chooseDestination) {
      lower = Lower::none;
    } else if (phase == Phase::otherPending) {
      // Only when there is something the button can open.
      lower = snapshot_.canShowPending ? Lower::viewPending : Lower::none;
    } else if (snapshot_.hasPending && !showsNextDraft_) {
      lower = Lower::pending;
    } else {
      lower = Lower::draft;
    }
  }
  // Filled in just before it is shown; while another part has the lower area the pending box keeps
  // its old contents unseen.
  if (lower == Lower::pending) updatePending();
  // The draft keeps its list current even while hidden, so showing it again costs nothing.
  updateDraft(messagesChanged);
  pendingBox_->setVisible(lower == Lower::pending);
  draftBox_->setVisible(lower == Lower::draft);
  lowerFiller_->setVisible(!empty && (lower == Lower::none || lower == Lower::viewPending));
  viewPending_->setVisible(lower == Lower::viewPending);
  // The note lies inside lowerFiller_. In the phase otherPending the choice above can give only
  // viewPending or none, and both show the filler, so the note is not hidden along with its
  // parent. It can appear without the "View pending transfer" button, when canShowPending is
  // false.
  const bool explains = !empty && phase == Phase::otherPending && !snapshot_.otherPendingNote.empty();
  if (explains && otherPendingNote_->text() != qs(snapshot_.otherPendingNote))
    otherPendingNote_->setText(qs(snapshot_.otherPendingNote));
  otherPendingNote_->setVisible(explains);
  setAsideOther_->setVisible(explains && snapshot_.canSetAside);
  setAsideOther_->setEnabled(!working());
  // Called last, when texts, visibility and enabled states have settled, so a listener that reads
  // the panel sees the finished result.
  if (onRebuilt) onRebuilt();
}

void KelvoTransferPanel::buildEmptyState() {
  emptyState_ = new QWidget;
  emptyState_->setObjectName("emptyState");
  auto* column = new QVBoxLayout(emptyState_);
  column->setSpacing(16);
  column->addStretch();
  auto* icon = new KelvoTheme::KelvoBrandIcon;
  icon->setFixedSize(56, 56);
  column->addWidget(icon, 0, Qt::AlignHCenter);
  column->addWidget(label(this, "Choose a conversation", KelvoTheme::title()), 0, Qt::AlignHCenter);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(button("Choose Codex\u2026", [this] {
    if (actions_.choose) actions_.choose(Agent::codex);
  }));
  row->addWidget(button("Choose Claude\u2026", [this] {
    if (actions_.choose) actions_.choose(Agent::claude);
  }));
  row->addStretch();
  column->addLayout(row);
  // Kept so that updateReceivedNote() can move the note into this column and out of it. It relies
  // on the closing stretch being the last item, so anything new belongs before that stretch.
  emptyColumn_ = column;
  // A note received with no conversation to go with (a hand-off URL without a file): shown here,
  // whole and selectable, so it is never held where nobody sees it. When a failure takes the empty
  // state's place, it stands below the failure instead (placeReceivedNote()).
  receivedNote_ = new QWidget;
  receivedNote_->setObjectName("receivedNote");
  receivedNote_->setFixedWidth(480);
  receivedNote_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* note = new QVBoxLayout(receivedNote_);
  note->setContentsMargins(0, 8, 0, 0);
  note->setSpacing(6);
  receivedNoteLabel_ = label(this, "Received instructions:", KelvoTheme::caption(), true);
  note->addWidget(receivedNoteLabel_);
  receivedNoteText_ = new QPlainTextEdit;
  receivedNoteText_->setObjectName("receivedInstructions");
  receivedNoteText_->setAccessibleName("Received instructions");
  receivedNoteText_->setReadOnly(true);
  receivedNoteText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  receivedNoteText_->setFixedHeight(66);
  receivedNoteText_->setFont(KelvoTheme::body());
  note->addWidget(receivedNoteText_);
  receivedNote_->hide();
  column->addWidget(receivedNote_, 0, Qt::AlignHCenter);
  column->addStretch();
}

// One widget serves two places: it is moved between the empty state and the main column instead of
// being made twice, and so its text, selection and scroll position have a single home. While it is
// not shown it stays where it was last.
void KelvoTransferPanel::updateReceivedNote(bool empty) {
  // With a source present the note is not shown here. Without one it is shown in any phase,
  // because a failure can replace the empty state while there is still no conversation to go with
  // the note.
  const bool shown = snapshot_.receivedNote.has_value() && (empty || !snapshot_.state.hasSource);
  if (shown) {
    // In the empty state it stands under the choose buttons; otherwise (a failure and no source)
    // it stands where the draft would, below the failure and the notes not taken.
    QWidget* home = empty ? emptyState_ : content_;
    if (receivedNote_->parentWidget() != home) {
      if (empty) {
        outer_->removeWidget(receivedNote_);
        // The index is that of the closing stretch. With the note taken out the column holds a
        // stretch, the icon, the title, the buttons and a stretch, five items, so the note goes in
        // at index 4 and the last stretch stays below it.
        emptyColumn_->insertWidget(emptyColumn_->count() - 1, receivedNote_, 0, Qt::AlignHCenter);
      } else {
        emptyColumn_->removeWidget(receivedNote_);
        outer_->insertWidget(outer_->indexOf(notesPanel_) + 1, receivedNote_, 0, Qt::AlignLeft);
      }
    }
    // Setting the text again would drop the user's selection and scroll position, so it is done
    // only for a different note. The comparison uses the raw note, kept in shownReceivedNote_,
    // because the field holds the text as shownInATextField() returned it.
    if (shownReceivedNote_ != *snapshot_.receivedNote) {
      receivedNoteText_->setPlainText(shownInATextField(*snapshot_.receivedNote));
      shownReceivedNote_ = *snapshot_.receivedNote;
    }
    // A note the user typed before choosing a conversation is theirs, not received.
    const char* title = snapshot_.receivedNoteTyped ? "Your instructions:" : "Received instructions:";
    if (receivedNoteLabel_->text() != title) {
      receivedNoteLabel_->setText(title);
      receivedNoteText_->setAccessibleName(snapshot_.receivedNoteTyped ? "Your instructions" : "Received instructions");
    }
  }
  // Set after the move, since Qt hides a widget when it is given a new parent.
  receivedNote_->setVisible(shown);
}

// ---- Cards and directions ----

void KelvoTransferPanel::updateCards() {
  // The key holds what the cards and arrows are made from: endpoints, routes, whether the cards
  // carry menus, and the appearance. When a transfer becomes pending between two endpoints, the
  // third value goes from true to false and the cards are made again without their menus. That
  // value repeats the condition in card(), and the two must change together; anything else a card
  // comes to show belongs in the key too.
  CardsKey key{snapshot_.endpoints, snapshot_.routes, snapshot_.endpoints.size() <= 2 && !snapshot_.hasPending,
               KelvoTheme::appearanceOf(palette()) == KelvoTheme::Appearance::dark};
  if (cardsKey_ != key) {
    // The cards themselves changed: they are made again; nothing else is.
    for (auto* old : cardWidgets_) {
      // A click on an arrow or in a card's menu can lead to an update that arrives here while that
      // widget is still handling the click. deleteLater() leaves it alive until control is back in
      // the event loop; hiding it keeps it from being seen beside its replacement until then.
      cardsRow_->removeWidget(old);
      old->hide();
      old->deleteLater();
    }
    // The menu buttons and arrows belong to the widgets just given up. Their lists are emptied
    // with them, or the two loops at the end of this method would reach deleted widgets.
    cardWidgets_.clear();
    cardMenus_.clear();
    arrows_.clear();
    const auto& endpoints = snapshot_.endpoints;
    // Puts a set of direction controls between neighbours. Three endpoints give card, controls,
    // card, controls, card, five widgets in all. The cards share the width equally through stretch
    // 1, while the controls keep their natural width.
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      auto* made = card(endpoints[i]);
      cardsRow_->addWidget(made, 1);
      cardWidgets_.push_back(made);
      if (i + 1 < endpoints.size()) {
        auto* between = directionControls(endpoints[i], endpoints[i + 1]);
        cardsRow_->addWidget(between);
        cardWidgets_.push_back(between);
      }
    }
    cardsKey_ = std::move(key);
  }
  // Done on each pass and outside the key, so that starting or ending work greys the controls
  // without making the cards again.
  for (auto* menu : cardMenus_) menu->setEnabled(!working());
  for (auto* arrow : arrows_) arrow->setEnabled(!working());
}

void KelvoTransferPanel::updateLinkActions() {
  addConversation_->setVisible(snapshot_.canExtend);
  addConversation_->setEnabled(!working());
  openCodex_->setVisible(snapshot_.canOpenCodex);
  openCodex_->setEnabled(!working());
}

QWidget* KelvoTransferPanel::card(const KelvoWorkspaceSnapshot::Endpoint& endpoint) {
  auto* frame = surface(this, 10, "card");
  frame->setProperty("endpointID", qs(endpoint.id));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* header = new QHBoxLayout;
  header->addWidget(
      label(this, endpoint.role.empty() ? "Conversation" : qs(endpoint.role), KelvoTheme::caption(), true), 0,
      Qt::AlignBaseline);
  header->addWidget(label(this, qs(endpoint.name), KelvoTheme::heading()), 0, Qt::AlignBaseline);
  header->addStretch();
  if (snapshot_.endpoints.size() <= 2 && !snapshot_.hasPending) {
    auto* menuButton = new QToolButton;
    menuButton->setText("\u22EF");
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setStyleSheet("QToolButton::menu-indicator { image: none; }");
    const QString help = "Change " + qs(endpoint.name) + " conversation";
    menuButton->setToolTip(help);
    menuButton->setAccessibleName(help);
    auto* menu = new QMenu(menuButton);
    // Copied, because the handlers run long after this call, when the snapshot that the endpoint
    // refers into may have been replaced.
    const Agent agent = endpoint.agent;
    menu->addAction("Choose existing conversation\u2026", this, [this, agent] {
      if (actions_.choose) actions_.choose(agent);
    });
    if (endpoint.canStartNew) {
      menu->addAction("New " + qs(endpoint.name) + " conversation", this, [this, agent] {
        if (actions_.newConversation) actions_.newConversation(agent);
      });
    }
    menuButton->setMenu(menu);
    cardMenus_.push_back(menuButton);
    header->addWidget(menuButton);
  }
  column->addLayout(header);
  auto* title = label(this, shownText(endpoint.title), KelvoTheme::detail(), false, 2);
  title->setToolTip(shownText(endpoint.title));
  column->addWidget(title);
  return frame;
}

// Each way is looked up as a route of its own, so a pair can have two arrows, one or none. The box
// is returned even when empty and then simply holds the place between the cards.
QWidget* KelvoTransferPanel::directionControls(const KelvoWorkspaceSnapshot::Endpoint& a,
                                               const KelvoWorkspaceSnapshot::Endpoint& b) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->setAlignment(Qt::AlignCenter);
  if (auto* right = directionButton(a.id, b.id, true)) column->addWidget(right);
  if (auto* left = directionButton(b.id, a.id, false)) column->addWidget(left);
  return box;
}

// Gives the arrow for the first route that runs from one endpoint to the other, or null when there
// is none; the caller has to test for that. The style is fixed here from the route and the
// appearance, and a change in either reaches the arrow by way of the key in updateCards().
QWidget* KelvoTransferPanel::directionButton(const std::string& fromID, const std::string& toID, bool right) {
  const KelvoWorkspaceSnapshot::Route* route = nullptr;
  for (const auto& candidate : snapshot_.routes) {
    if (candidate.fromID == fromID && candidate.toID == toID) {
      route = &candidate;
      break;
    }
  }
  if (!route) return nullptr;
  auto* arrow = new QPushButton(right ? "\u2192" : "\u2190");
  arrow->setObjectName("direction");
  arrow->setFixedSize(36, 28);
  QFont font = arrow->font();
  font.setPointSize(13);
  font.setBold(route->selected);
  arrow->setFont(font);
  const auto appearance = KelvoTheme::appearanceOf(palette());
  const QColor blue = KelvoTheme::blue.resolved(appearance);
  const QColor secondary = KelvoTheme::secondaryText(appearance);
  // The unselected arrow is tinted with its own text colour at an alpha of 20 out of 255, about 8
  // percent, so it stands out faintly on either canvas.
  arrow->setStyleSheet(
      route->selected ? QString("QPushButton { color: white; background-color: %1; border: none; border-radius: 7px; }")
                            .arg(KelvoTheme::css(blue))
                      : QString("QPushButton { color: %1; background-color: rgba(%2, %3, %4, 20); border: none; "
                                "border-radius: 7px; }")
                            .arg(KelvoTheme::css(secondary))
                            .arg(secondary.red())
                            .arg(secondary.green())
                            .arg(secondary.blue()));
  arrow->setToolTip(shownText(route->title));
  arrow->setAccessibleName(shownText(route->title));
  arrow->setAccessibleDescription(route->selected ? "Active" : "Inactive");
  arrow->setCheckable(true);
  arrow->setChecked(route->selected);
  // The route points into snapshot_, which the next update() overwrites, so the handler keeps
  // copies of the id and the selected state.
  const std::string id = route->id;
  // Qt flips a checkable button before this runs, so the old state is put back first and the arrow
  // does not look selected until a snapshot says so. The arrow is touched before the callback,
  // since the callback may bring an update that replaces it.
  connect(arrow, &QPushButton::clicked, this, [this, id, arrow, selected = route->selected] {
    arrow->setChecked(selected);  // the model decides what is selected
    if (actions_.route) actions_.route(id);
  });
  arrows_.push_back(arrow);
  return arrow;
}

// ---- Status line ----

void KelvoTransferPanel::buildStatusLine() {
  statusLine_ = new QWidget;
  auto* row = new QHBoxLayout(statusLine_);
  row->setContentsMargins(0, 0, 0, 0);
  spinner_ = new QProgressBar;
  spinner_->setObjectName("spinner");
  // A range from 0 to 0 makes a progress bar show that it is busy, without any measure of how far
  // it has come.
  spinner_->setRange(0, 0);
  spinner_->setFixedSize(60, 10);
  spinner_->setTextVisible(false);
  spinner_->hide();
  row->addWidget(spinner_);
  statusTitle_ = label(this, {}, KelvoTheme::heading());
  statusTitle_->setObjectName("statusTitle");
  row->addWidget(statusTitle_);
  row->addStretch();
  // Which draft is shown is the panel's own state, not part of the snapshot, so the handler
  // redraws by itself instead of waiting for an update. The empty change leaves the message list
  // as it is.
  nextDraftToggle_ = button("Edit next draft", [this] {
    if (!showsNextDraft_) {
      if (actions_.editNext) actions_.editNext();
      showsNextDraft_ = true;
    } else {
      showsNextDraft_ = false;
    }
    apply({});
  });
  nextDraftToggle_->setObjectName("nextDraftToggle");
  row->addWidget(nextDraftToggle_);
}

void KelvoTransferPanel::updateStatusLine() {
  spinner_->setVisible(working());
  const bool pending = snapshot_.hasPending;
  // The title "Next draft" needs both the flag and a pending transfer. Once the transfer is gone
  // the title comes from the snapshot again, even if the flag is still set.
  statusTitle_->setText(showsNextDraft_ && pending ? QString("Next draft") : qs(snapshot_.statusTitle()));
  nextDraftToggle_->setVisible(pending);
  nextDraftToggle_->setText(showsNextDraft_ ? "View pending transfer" : "Edit next draft");
  nextDraftToggle_->setEnabled(snapshot_.canEditNext);
}

// ---- Error panel ----

void KelvoTransferPanel::buildErrorPanel() {
  errorPanel_ = new QFrame;
  errorPanel_->setObjectName("errorPanel");
  errorPanel_->setStyleSheet("QFrame#errorPanel { background-color: rgba(255, 149, 0, 26); border-radius: 8px; }");
  auto* column = new QVBoxLayout(errorPanel_);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  errorText_ = label(this, {}, KelvoTheme::detail(), false, 3);
  errorText_->setObjectName("errorText");
  errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(errorText_);

  detailsToggle_ = new QToolButton;
  detailsToggle_->setObjectName("errorDetailsToggle");
  detailsToggle_->setText("Details");
  detailsToggle_->setCheckable(true);
  detailsToggle_->setArrowType(Qt::RightArrow);
  detailsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  detailsToggle_->setAutoRaise(true);
  detailsToggle_->setFont(KelvoTheme::caption());
  errorDetails_ = new QPlainTextEdit;
  errorDetails_->setObjectName("errorDetails");
  errorDetails_->setReadOnly(true);
  errorDetails_->setFont(KelvoTheme::caption());
  errorDetails_->setMaximumHeight(100);
  errorDetails_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  errorDetails_->hide();
  // Listens to toggled and not to clicked, so that the setChecked(false) in updateErrorPanel()
  // also turns the arrow and hides the details.
  connect(detailsToggle_, &QToolButton::toggled, this, [this](bool open) {
    detailsToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    errorDetails_->setVisible(open);
  });
  column->addWidget(detailsToggle_);
  column->addWidget(errorDetails_);

  errorButtons_ = new QWidget;
  auto* row = new QHBoxLayout(errorButtons_);
  row->setContentsMargins(0, 0, 0, 0);
  refresh_ = button("Refresh conversation", [this] {
    if (actions_.refresh) actions_.refresh();
  });
  row->addWidget(refresh_);
  // The endpoints are searched at the time of the click, so the choice follows the present
  // direction. With Claude as "From" and Codex as "To" it asks for a Claude conversation; where no
  // endpoint has the role "From" it asks for Codex.
  chooseAnother_ = button("Choose another conversation\u2026", [this] {
    Agent from = Agent::codex;
    for (const auto& endpoint : snapshot_.endpoints) {
      if (endpoint.role == "From") {
        from = endpoint.agent;
        break;
      }
    }
    if (actions_.choose) actions_.choose(from);
  });
  row->addWidget(chooseAnother_);
  dismiss_ = button("Dismiss", [this] {
    if (actions_.dismissError) actions_.dismissError();
  });
  row->addWidget(dismiss_);
  row->addStretch();
  column->addWidget(errorButtons_);
}

// Shows the failure that belongs to what is on view: that of the next draft, or that of the
// present transfer. shownError_ remembers the message last put in. When there is none the old text
// stays in the widgets, and apply() hides the panel around it.
void KelvoTransferPanel::updateErrorPanel() {
  const std::optional<std::string> message = showsNextDraft_ ? snapshot_.nextError : snapshot_.error;
  if (message != shownError_) {
    // Another message starts with its details collapsed; the same one keeps them as they are.
    if (message) {
      errorText_->setText("\u26A0 " + firstLine(*message));
      errorDetails_->setPlainText(shownInATextField(*message));
    }
    detailsToggle_->setChecked(false);
    shownError_ = message;
  }
  errorButtons_->setVisible(!snapshot_.hasPending);
  refresh_->setEnabled(snapshot_.state.hasSource && !working());
  chooseAnother_->setEnabled(!working());
  dismiss_->setEnabled(!working());
  // No Dismiss that would leave the failure where it is.
  dismiss_->setVisible(!showsNextDraft_ && snapshot_.errorDismissable);
}

// ---- A failed reply beside another failure ----

void KelvoTransferPanel::buildReplyFailurePanel() {
  replyFailurePanel_ = new QFrame;
  replyFailurePanel_->setObjectName("replyFailurePanel");
  replyFailurePanel_->setStyleSheet(
      "QFrame#replyFailurePanel { background-color: rgba(255, 149, 0, 26); border-radius: 8px; }");
  auto* column = new QVBoxLayout(replyFailurePanel_);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(6);
  auto* header = new QHBoxLayout;
  replyFailureTitle_ = label(this, {}, KelvoTheme::detail());
  replyFailureTitle_->setObjectName("replyFailureTitle");
  header->addWidget(replyFailureTitle_);
  header->addStretch();
  // Dismissing starts no work: it is there while a transfer is sent too.
  dismissReplyFailure_ = button("Dismiss", [this] {
    if (actions_.dismissReplyFailure) actions_.dismissReplyFailure();
  });
  dismissReplyFailure_->setObjectName("dismissReplyFailure");
  dismissReplyFailure_->setAccessibleName("Dismiss the failed reply");
  header->addWidget(dismissReplyFailure_);
  column->addLayout(header);
  replyFailureText_ = label(this, {}, KelvoTheme::caption(), true);
  replyFailureText_->setObjectName("replyFailureText");
  replyFailureText_->setWordWrap(true);
  replyFailureText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(replyFailureText_);
}

// Without a failure only the visibility is set; the old texts stay in the hidden panel and are
// replaced when the next failure differs from them.
void KelvoTransferPanel::updateReplyFailurePanel(bool empty) {
  const bool shown = !empty && snapshot_.replyFailure.has_value();
  replyFailurePanel_->setVisible(shown);
  if (!shown) return;
  const QString title = qs("\u26A0 " + snapshot_.replyFailureTitle);
  if (replyFailureTitle_->text() != title) replyFailureTitle_->setText(title);
  if (replyFailureText_->text() != qs(*snapshot_.replyFailure)) replyFailureText_->setText(qs(*snapshot_.replyFailure));
}

// ---- Notes not taken ----

namespace {

// The notes' text field: as high as the notes' lines as they wrap at its width, up to six (more
// scroll), so a long note is not cut to the lines it holds before wrapping; a note added comes
// into view at the end.
class NotesText final : public QPlainTextEdit {
 public:
  static constexpr int maximumLines = 6;

  // The flag is set before fit(), which reads it to decide whether to move to the end. With added
  // false, as after a note is removed, the view does not jump to the last note.
  void setNotes(const QString& text, bool added) {
    setPlainText(text);
    toNewest_ = added;
    fit();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    // fit() sets the height, which itself causes a resize event. Answering only to a new width
    // keeps that from calling fit() over and over, and the wrapping depends on the width alone.
    if (event->size().width() != event->oldSize().width()) fit();
  }

 private:
  // Lays out each paragraph by itself and stops at the limit, so a very long note costs no more
  // than six lines of layout. Paragraphs that wrap to one line, a blank one and five lines count
  // 1, then 2, and the third is cut off after four lines, which gives 6.
  int wrappedLines(qreal width) const {
    QTextOption option;
    option.setWrapMode(wordWrapMode());
    int lines = 0;
    for (const QString& paragraph : toPlainText().split(QChar('\n'))) {
      QTextLayout layout(paragraph, font());
      layout.setTextOption(option);
      layout.beginLayout();
      int count = 0;
      for (QTextLine line = layout.createLine(); line.isValid() && lines + count < maximumLines;
           line = layout.createLine()) {
        // The width settles how much text the line takes, and the next createLine() goes on from
        // there, so it has to be set before the loop moves on.
        line.setLineWidth(width);
        ++count;
      }
      layout.endLayout();
      // A blank paragraph takes up a line on screen too. Notes are joined by a blank line, so two
      // short notes need three lines.
      lines += std::max(1, count);
      if (lines >= maximumLines) return maximumLines;
    }
    return lines;
  }

  void fit() {
    const QScrollBar* bar = verticalScrollBar();
    // Adds the scroll bar back when it takes up room, so the width measured is the same with and
    // without it. Otherwise the bar's coming and going could change the line count, and with it
    // the height that decides whether the bar is needed. isVisibleTo() gives the right answer even
    // while the panel around the field is hidden.
    const int width = viewport()->width() + (bar->isVisibleTo(this) ? bar->width() : 0);
    const int lines = std::clamp(wrappedLines(width - 2 * document()->documentMargin()), 1, maximumLines);
    // With a line spacing of 16, three lines give a height of 82 and the most, six lines, gives
    // 130.
    setFixedHeight(QFontMetrics(font()).lineSpacing() * lines + 34);
    // Comes after the height is set, so that the field scrolls by its final size. The flag stays
    // until the next setNotes(), so a later change of width goes to the end again.
    if (toNewest_) {
      moveCursor(QTextCursor::End);
      ensureCursorVisible();
    }
  }

  bool toNewest_ = false;
};

}  // namespace

void KelvoTransferPanel::buildNotesPanel() {
  notesPanel_ = new QFrame;
  notesPanel_->setObjectName("notesPanel");
  notesPanel_->setStyleSheet("QFrame#notesPanel { background-color: rgba(0, 122, 255, 20); border-radius: 8px; }");
  auto* column = new QVBoxLayout(notesPanel_);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(6);
  auto* header = new QHBoxLayout;
  header->addWidget(label(this, "Not applied. Kept here until you dismiss it.", KelvoTheme::caption(), true));
  header->addStretch();
  // Dismissing starts no work: it is there while a transfer is sent too.
  dismissNotes_ = button("Dismiss", [this] {
    if (actions_.dismissNotes) actions_.dismissNotes();
  });
  dismissNotes_->setObjectName("dismissNotes");
  dismissNotes_->setAccessibleName("Dismiss notes not applied");
  header->addWidget(dismissNotes_);
  column->addLayout(header);
  notesText_ = new NotesText;
  notesText_->setObjectName("untakenNotes");
  notesText_->setAccessibleName("Notes not applied");
  notesText_->setReadOnly(true);
  notesText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  notesText_->setFont(KelvoTheme::detail());
  column->addWidget(notesText_);
}

void KelvoTransferPanel::updateNotesPanel() {
  const auto& notes = snapshot_.untakenNotes;
  notesPanel_->setVisible(!notes.empty());
  // Equal notes leave the text alone, which keeps the user's selection and scroll position through
  // updates that concern something else. The visibility is set before this return.
  if (notes == shownNotes_) return;
  // Judged by number, against the old list, and so before shownNotes_ is overwritten. Going from
  // one note to two counts as added and scrolls to the end; going back to one does not.
  const bool added = notes.size() > shownNotes_.size();
  shownNotes_ = notes;
  std::string text;
  for (const auto& note : notes) text += (text.empty() ? "" : "\n\n") + note;
  // The cast is valid because buildNotesPanel() makes this field as a NotesText; making it as
  // another type there would break this line.
  static_cast<NotesText*>(notesText_)->setNotes(shownInATextField(text), added);
}

// ---- A file of Kelvo's own that could not be written ----

void KelvoTransferPanel::buildStoragePanel() {
  storagePanel_ = new QFrame;
  storagePanel_->setObjectName("storagePanel");
  auto* row = new QHBoxLayout(storagePanel_);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(8);
  storageText_ = label(this, {}, KelvoTheme::detail(), false);
  storageText_->setObjectName("storageText");
  storageText_->setWordWrap(true);
  storageText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(storageText_, 1);
  dismissStorage_ = button("Dismiss", [this] {
    if (actions_.dismissStorageNotice) actions_.dismissStorageNotice();
  });
  dismissStorage_->setObjectName("dismissStorage");
  dismissStorage_->setAccessibleName("Dismiss the saved notice");
  row->addWidget(dismissStorage_, 0, Qt::AlignTop);
}

// Does not ask whether the panel is in its empty state, unlike the failure panels, so the notice
// also stands above the choice of a conversation.
void KelvoTransferPanel::updateStoragePanel() {
  const bool shown = snapshot_.storageNotice.has_value();
  storagePanel_->setVisible(shown);
  if (!shown) return;
  const QString text = qs((snapshot_.storageFailing ? "\u26A0 " : "") + *snapshot_.storageNotice);
  if (storageText_->text() != text) storageText_->setText(text);
  // Orange while something is not on disk, blue once it is.
  const QString style = snapshot_.storageFailing
                            ? "QFrame#storagePanel { background-color: rgba(255, 149, 0, 40); border-radius: 8px; }"
                            : "QFrame#storagePanel { background-color: rgba(0, 122, 255, 20); border-radius: 8px; }";
  // Replaced only when the colour changes, which spares the panel and its children a fresh styling
  // on each update.
  if (storagePanel_->styleSheet() != style) storagePanel_->setStyleSheet(style);
  // Nothing to dismiss while the file still fails: the sentence goes once it is kept.
  dismissStorage_->setVisible(!snapshot_.storageFailing);
}

}  // namespace kelvo
