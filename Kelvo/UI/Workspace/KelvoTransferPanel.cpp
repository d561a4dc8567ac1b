// The transfer panel: frame, layout by display phase, empty state, cards and directions, the
// link-actions row, the status line and the error panel. The pending message and the draft are in
// KelvoTransferPanelDraft.cpp.

#include "Kelvo/UI/Workspace/KelvoTransferPanel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

#include "Kelvo/UI/Workspace/KelvoViewParts.h"

namespace kelvo {

using namespace ui;
using Phase = KelvoWorkspaceState::Phase;

KelvoTransferPanel::KelvoTransferPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("transferPanel");
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  editor_ = new QPlainTextEdit;
  editor_->setObjectName("instructions");
  editor_->setFixedHeight(66);
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
    if (applyingText_ || rebuilding_) return;
    const std::string text = editor_->toPlainText().toStdString();
    instructions_ = text;
    if (setInstructions_) setInstructions_(text);
  });
  messageView_ = new QTextBrowser;
  messageView_->setObjectName("messages");
  messageView_->setOpenLinks(false);
  messageView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

KelvoTransferPanel::~KelvoTransferPanel() {
  // The kept widgets are not children while the current layout does not show them.
  if (!editor_->parent()) delete editor_;
  if (!messageView_->parent()) delete messageView_;
}

void KelvoTransferPanel::update(const KelvoWorkspaceSnapshot& snapshot, const std::string& instructions,
                                KelvoWorkspaceActions actions, std::function<void(std::string)> setInstructions) {
  // A new editing context is a new panel: the draft of the next transfer is no longer shown.
  if (!hasSnapshot_ || snapshot.contextID != contextID_) showsNextDraft_ = false;
  contextID_ = snapshot.contextID;
  snapshot_ = snapshot;
  hasSnapshot_ = true;
  instructions_ = instructions;
  actions_ = std::move(actions);
  setInstructions_ = std::move(setInstructions);
  rebuild();
}

KelvoTransferCommandActions KelvoTransferPanel::commandActions() const {
  return {snapshot_.primaryTitle, transferCommandAvailability(snapshot_, isEnabled(), showsNextDraft_), actions_};
}

void KelvoTransferPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && hasSnapshot_ && !rebuilding_) rebuild();
}

void KelvoTransferPanel::rebuild() {
  rebuilding_ = true;
  const bool editorHadFocus = editor_->hasFocus();
  // The kept widgets leave the old content before it goes.
  editor_->setParent(nullptr);
  messageView_->setParent(nullptr);
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget;
  content_->setObjectName("panelContent");
  content_->setAttribute(Qt::WA_StyledBackground);
  const auto appearance = KelvoTheme::appearanceOf(palette());
  content_->setStyleSheet(
      QString("QWidget#panelContent { background-color: %1; } QWidget#panelContent QLabel { color: %2; }")
          .arg(KelvoTheme::css(KelvoTheme::canvas.resolved(appearance)), KelvoTheme::css(primaryText(*this))));
  auto* stack = new QVBoxLayout(content_);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(16);
  stack->setAlignment(Qt::AlignTop | Qt::AlignLeft);

  const Phase phase = snapshot_.state.phase();
  if (phase == Phase::noSource) {
    stack->addStretch();
    stack->addWidget(emptyState());
    stack->addStretch();
  } else {
    stack->addWidget(cardsArea());
    stack->addWidget(statusLine());
    const std::optional<std::string> message = showsNextDraft_ ? snapshot_.nextError : snapshot_.error;
    if (message) stack->addWidget(errorPanel(*message));
    if (phase == Phase::loading || !snapshot_.state.hasSource) {
      stack->addStretch();
    } else if (phase == Phase::chooseDestination) {
      stack->addStretch();
    } else if (phase == Phase::otherPending) {
      stack->addStretch();
      // Only when there is something the button can open.
      if (snapshot_.canShowPending) {
        auto* row = new QHBoxLayout;
        row->addStretch();
        row->addWidget(button("View pending transfer", actions_.showPending));
        row->addStretch();
        stack->addLayout(row);
      }
      stack->addStretch();
    } else if (snapshot_.hasPending && !showsNextDraft_) {
      stack->addWidget(pendingMessage(), 1);
    } else {
      stack->addWidget(draft(), 1);
    }
  }
  outer_->addWidget(content_);
  content_->show();
  if (editorHadFocus && editor_->isVisible()) editor_->setFocus();
  rebuilding_ = false;
  if (onRebuilt) onRebuilt();
}

QWidget* KelvoTransferPanel::emptyState() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setSpacing(16);
  column->setAlignment(Qt::AlignHCenter);
  auto* icon = new KelvoTheme::KelvoBrandIcon;
  icon->setFixedSize(56, 56);
  column->addWidget(icon, 0, Qt::AlignHCenter);
  column->addWidget(label(this, "Choose a conversation", KelvoTheme::title()), 0, Qt::AlignHCenter);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(button("Choose Codex\u2026", [choose = actions_.choose] { if (choose) choose(Agent::codex); }));
  row->addWidget(button("Choose Claude\u2026", [choose = actions_.choose] { if (choose) choose(Agent::claude); }));
  row->addStretch();
  column->addLayout(row);
  return box;
}

QWidget* KelvoTransferPanel::cardsArea() {
  auto* area = new QWidget;
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* cards = new QHBoxLayout;
  cards->setSpacing(8);
  const auto& endpoints = snapshot_.endpoints;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    cards->addWidget(card(endpoints[i]), 1);
    if (i + 1 < endpoints.size()) cards->addWidget(directionControls(endpoints[i], endpoints[i + 1]));
  }
  column->addLayout(cards);

  // Link actions, right-aligned; the row is there even when empty.
  auto* links = new QHBoxLayout;
  links->addStretch();
  if (snapshot_.canExtend) {
    auto* add = new QToolButton;
    add->setText("Add conversation");
    add->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(add);
    const auto extend = actions_.extend;
    menu->addAction("At start\u2026", [extend] { if (extend) extend(RelayLinkEnd::leading); });
    menu->addAction("At end\u2026", [extend] { if (extend) extend(RelayLinkEnd::trailing); });
    add->setMenu(menu);
    add->setEnabled(!working());
    links->addWidget(add);
  }
  if (snapshot_.canOpenCodex) links->addWidget(button("Open in Codex", actions_.openCodex, !working()));
  column->addLayout(links);
  return area;
}

QWidget* KelvoTransferPanel::card(const KelvoWorkspaceSnapshot::Endpoint& endpoint) {
  auto* frame = surface(this, 10, "card");
  frame->setProperty("endpointID", qs(endpoint.id));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* header = new QHBoxLayout;
  header->addWidget(label(this, endpoint.role.empty() ? "Conversation" : qs(endpoint.role), KelvoTheme::caption(), true),
                    0, Qt::AlignBaseline);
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
    const Agent agent = endpoint.agent;
    menu->addAction("Choose existing conversation\u2026", [choose = actions_.choose, agent] { if (choose) choose(agent); });
    if (endpoint.canStartNew) {
      menu->addAction("New " + qs(endpoint.name) + " conversation",
                      [start = actions_.newConversation, agent] { if (start) start(agent); });
    }
    menuButton->setMenu(menu);
    menuButton->setEnabled(!working());
    header->addWidget(menuButton);
  }
  column->addLayout(header);
  auto* title = label(this, qs(endpoint.title), KelvoTheme::detail(), false, 2);
  title->setToolTip(qs(endpoint.title));
  column->addWidget(title);
  return frame;
}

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
  arrow->setStyleSheet(route->selected
                           ? QString("QPushButton { color: white; background-color: %1; border: none; border-radius: 7px; }")
                                 .arg(KelvoTheme::css(blue))
                           : QString("QPushButton { color: %1; background-color: rgba(%2, %3, %4, 20); border: none; "
                                     "border-radius: 7px; }")
                                 .arg(KelvoTheme::css(secondary))
                                 .arg(secondary.red())
                                 .arg(secondary.green())
                                 .arg(secondary.blue()));
  arrow->setToolTip(qs(route->title));
  arrow->setAccessibleName(qs(route->title));
  arrow->setAccessibleDescription(route->selected ? "Active" : "Inactive");
  arrow->setCheckable(true);
  arrow->setChecked(route->selected);
  arrow->setEnabled(!working());
  const std::string id = route->id;
  connect(arrow, &QPushButton::clicked, arrow, [routeAction = actions_.route, id, arrow, selected = route->selected] {
    arrow->setChecked(selected);  // the model decides what is selected
    if (routeAction) routeAction(id);
  });
  return arrow;
}

QWidget* KelvoTransferPanel::statusLine() {
  auto* line = new QWidget;
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  if (working()) {
    auto* spinner = new QProgressBar;
    spinner->setObjectName("spinner");
    spinner->setRange(0, 0);
    spinner->setFixedSize(60, 10);
    spinner->setTextVisible(false);
    row->addWidget(spinner);
  }
  const bool pending = snapshot_.hasPending;
  auto* title = label(this, showsNextDraft_ && pending ? QString("Next draft") : qs(snapshot_.statusTitle()),
                      KelvoTheme::heading());
  title->setObjectName("statusTitle");
  row->addWidget(title);
  row->addStretch();
  if (pending) {
    auto* toggle = button(showsNextDraft_ ? "View pending transfer" : "Edit next draft", [this] {
      if (!showsNextDraft_) {
        if (actions_.editNext) actions_.editNext();
        showsNextDraft_ = true;
      } else {
        showsNextDraft_ = false;
      }
      QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
    }, snapshot_.canEditNext);
    toggle->setObjectName("nextDraftToggle");
    row->addWidget(toggle);
  }
  return line;
}

QWidget* KelvoTransferPanel::errorPanel(const std::string& message) {
  auto* panel = new QFrame;
  panel->setObjectName("errorPanel");
  panel->setStyleSheet("QFrame#errorPanel { background-color: rgba(255, 149, 0, 26); border-radius: 8px; }");
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* headline = label(this, "\u26A0 " + firstLine(message), KelvoTheme::detail(), false, 3);
  headline->setObjectName("errorText");
  headline->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(headline);

  auto* details = new QToolButton;
  details->setText("Details");
  details->setCheckable(true);
  details->setArrowType(Qt::RightArrow);
  details->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  details->setAutoRaise(true);
  details->setFont(KelvoTheme::caption());
  auto* whole = new QTextBrowser;
  whole->setObjectName("errorDetails");
  whole->setPlainText(qs(message));
  whole->setFont(KelvoTheme::caption());
  whole->setMaximumHeight(100);
  whole->hide();
  connect(details, &QToolButton::toggled, whole, [details, whole](bool open) {
    details->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    whole->setVisible(open);
  });
  column->addWidget(details);
  column->addWidget(whole);

  if (!snapshot_.hasPending) {
    auto* row = new QHBoxLayout;
    row->addWidget(button("Refresh conversation", actions_.refresh, snapshot_.state.hasSource && !working()));
    Agent from = Agent::codex;
    for (const auto& endpoint : snapshot_.endpoints) {
      if (endpoint.role == "From") {
        from = endpoint.agent;
        break;
      }
    }
    row->addWidget(button("Choose another conversation\u2026", [choose = actions_.choose, from] { if (choose) choose(from); },
                          !working()));
    row->addWidget(button("Dismiss", actions_.dismissError, !working()));
    row->addStretch();
    column->addLayout(row);
  }
  return panel;
}

}  // namespace kelvo
