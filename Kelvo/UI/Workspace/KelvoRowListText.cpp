// The text of the workspace window's lists: long texts cut into pieces, line groups laid out
// whole, and the selection of text in a list (mouse, keys, copying). The rows themselves, their
// places and their drawing are in KelvoRowList.cpp.

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "Kelvo/UI/Workspace/KelvoRowList.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

namespace kelvo::ui {

namespace {

// The length of the line break a text ends with (LF, CR LF, U+2028 or U+2029), in UTF-16 units.
int endingBreak(const QString& text) {
  if (text.endsWith(QStringLiteral("\r\n"))) return 2;
  if (text.endsWith('\n') || text.endsWith(QChar::LineSeparator) || text.endsWith(QChar::ParagraphSeparator)) return 1;
  return 0;
}

// The length of the line break at `at` in UTF-8 text, in bytes (0: none there).
std::size_t breakAt(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.starts_with('\n')) return 1;
  if (rest.starts_with("\r\n")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;  // U+2028, U+2029
  return 0;
}

bool isLineBreak(QChar c) { return c == '\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator; }

// Whether `at` lies between the CR and the LF of a line break (the layout takes them for two
// characters, as it draws the LF as a line separator).
bool insideCRLF(const QString& text, int at) {
  return at > 0 && at < text.size() && text[at - 1] == '\r' && text[at] == '\n';
}

// The last `c` in the second half of `piece` (from `half` on), if any.
std::optional<std::size_t> lastInSecondHalf(std::string_view piece, char c, std::size_t half) {
  const void* found = ::memrchr(piece.data() + half, c, piece.size() - half);
  if (!found) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(found) - piece.data());
}

// Whether the `count` code points before `at` (none before `from`) are all combining marks: `at`
// then lies inside a character longer than any a piece keeps whole, and looking for where it
// starts would cost a walk back over all of its marks at every piece.
bool inLongMarkRun(std::string_view text, std::size_t at, std::size_t from, int count) {
  for (int seen = 0; seen < count; ++seen) {
    if (at <= from) return false;
    std::size_t begin = at - 1;
    while (begin > from && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t length = 0;
    if (!QChar::isMark(text::decodeAt(text, begin, &length)) || begin + length != at) return false;
    at = begin;
  }
  return true;
}

}  // namespace

// A line group as it is laid out: a piece that goes on in the next row ends without its last line
// break (the next piece starts on a line of its own anyway).
RowLine laidOut(const ListRow& row, std::size_t line) {
  RowLine shown = row.lines[line];
  if (row.continuesBelow && line + 1 == row.lines.size()) shown.text.chop(endingBreak(shown.text));
  return shown;
}

void layoutWhole(QTextLayout& layout, const RowLine& line, int width) {
  QString text = line.text;
  // Every line break starts a line of its own (a paragraph separator too, which the layout would
  // otherwise draw as nothing); each stays one character long, so places in the text keep theirs.
  text.replace('\n', QChar::LineSeparator);
  text.replace(QChar::ParagraphSeparator, QChar::LineSeparator);
  layout.setText(text);
  layout.setFont(line.font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setCacheEnabled(true);
  const int lineHeight = QFontMetrics(line.font).lineSpacing();
  layout.beginLayout();
  for (int y = 0;; y += lineHeight) {
    QTextLine textLine = layout.createLine();
    if (!textLine.isValid()) break;
    textLine.setLineWidth(std::max(1, width));
    textLine.setPosition(QPointF(0, y));
  }
  layout.endLayout();
}

std::vector<std::size_t> textPieceEnds(std::string_view text, std::size_t pieceBytes) {
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  do {
    std::size_t end = std::min(text.size(), start + pieceBytes);
    std::size_t breaks = 0;
    for (std::size_t at = start; at < end;) {
      const void* found = std::memchr(text.data() + at, '\n', end - at);
      if (!found) break;
      at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1;
      if (++breaks == textPieceBreaks) {
        end = at;
        break;
      }
    }
    if (breaks < textPieceBreaks && end < text.size()) {
      const std::string_view piece = text.substr(start, end - start);
      const std::size_t half = piece.size() / 2;
      if (const auto feed = lastInSecondHalf(piece, '\n', half)) {
        end = start + *feed + 1;  // after a line feed is always between two characters
      } else {
        // After a space, else anywhere, but never inside a character: not between a letter and
        // its combining marks, inside a flag or a joined emoji, or between CR and LF. A letter
        // under hundreds of marks is cut between its code points without looking for its start.
        const auto space = lastInSecondHalf(piece, ' ', half);
        const std::size_t cut = space ? start + *space + 1 : end;
        const std::size_t whole =
            inLongMarkRun(text, cut, start, 256) ? start : text::graphemeBoundaryAtOrBefore(text, cut, start);
        if (whole > start) {
          end = whole;
          // A piece starting with a line break would show an empty line the text does not hold
          // (its line starts a line anyway): the break ends this piece instead.
          end += breakAt(text, end);
        } else {
          // One character longer than a piece (a letter under thousands of marks): cut between
          // its code points.
          while (end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        }
      }
    }
    ends.push_back(end);
    start = end;
  } while (start < text.size());
  return ends;
}

// ---- Text selection ----

void KelvoRowList::setText(const std::string& text, const QFont& font) {
  if (text_ == text && textFont_ == font) return;
  text_ = text;
  shownText_ = ClaudeCodePaste::shownForm(text);
  textFont_ = font;
  const std::string& shown = shownText_ ? *shownText_ : *text_;
  textEnds_ = textPieceEnds(shown);
  setTextSelectable(true);
  describeRows(
      textEnds_.size(),
      [this](std::size_t piece) {
        const std::string& shown = shownText_ ? *shownText_ : *text_;
        const std::size_t start = piece == 0 ? 0 : textEnds_[piece - 1];
        ListRow row;
        row.id = std::to_string(piece);
        row.lines.push_back({QString::fromUtf8(shown.data() + start, static_cast<qsizetype>(textEnds_[piece] - start)),
                             textFont_, false, RowLine::noLineLimit, true});
        row.continuesAbove = piece > 0;
        row.continuesBelow = piece + 1 < textEnds_.size();
        return row;
      },
      [](std::size_t piece) { return std::to_string(piece); }, KelvoRowModel::Change::all);
}

void KelvoRowList::setTextSelectable(bool on) {
  textSelectable_ = on;
  setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
  viewport()->setCursor(on ? Qt::IBeamCursor : Qt::ArrowCursor);
  if (!on) {
    selectionAnchor_.reset();
    caret_.reset();
  }
  viewport()->update();
}

bool KelvoRowList::hasSelectedText() const { return selectionAnchor_ && caret_ && *selectionAnchor_ != *caret_; }

std::optional<std::pair<int, int>> KelvoRowList::selectionIn(std::size_t row, int line, int length) const {
  if (!hasSelectedText()) return std::nullopt;
  const auto [first, last] = std::minmax(*selectionAnchor_, *caret_);
  const TextPlace start{row, line, 0};
  const TextPlace end{row, line, std::numeric_limits<int>::max()};
  if (end < first || last < start) return std::nullopt;
  const int from = (first.row == row && first.line == line) ? std::min(first.offset, length) : 0;
  const int to = (last.row == row && last.line == line) ? std::min(last.offset, length) : length;
  if (to <= from) return std::nullopt;
  return std::pair(from, to);
}

std::optional<int> KelvoRowList::caretIn(std::size_t row, int line) const {
  if (!caret_ || !hasFocus() || caret_->row != row || caret_->line != line) return std::nullopt;
  return caret_->offset;
}

QString KelvoRowList::selectedText() const {
  if (!hasSelectedText()) return {};
  const auto [first, last] = std::minmax(*selectionAnchor_, *caret_);
  QString text;
  std::optional<std::size_t> lastRow;  // of the part copied last
  bool joinsNext = false;
  for (std::size_t r = first.row; r <= last.row && r < static_cast<std::size_t>(model_.rowCount()); ++r) {
    const ListRow row = model_.made(static_cast<int>(r));
    for (std::size_t i = 0; i < row.lines.size(); ++i) {
      const RowLine& line = row.lines[i];
      const int at = static_cast<int>(i);
      if (!line.selectable || TextPlace{r, at, INT_MAX} < first || last < TextPlace{r, at, 0}) continue;
      const int length = static_cast<int>(line.text.size());
      const int from = (first.row == r && first.line == at) ? std::min(first.offset, length) : 0;
      const int to = (last.row == r && last.line == at) ? std::min(last.offset, length) : length;
      if (lastRow && !joinsNext) text += *lastRow == r ? "\n" : "\n\n";
      text += QStringView(line.text).mid(from, std::max(0, to - from));
      lastRow = r;
      joinsNext = row.continuesBelow && i + 1 == row.lines.size();
    }
  }
  return text;
}

void KelvoRowList::selectAll() {
  const auto first = groupFrom(0, 0, true);
  const auto count = static_cast<std::size_t>(model_.rowCount());
  const auto last = count == 0 ? std::nullopt : groupFrom(count - 1, INT_MAX, false);
  if (!first || !last) return;
  selectionAnchor_ = *first;
  TextPlace end = *last;
  end.offset =
      static_cast<int>(model_.made(static_cast<int>(end.row)).lines[static_cast<std::size_t>(end.line)].text.size());
  caret_ = end;
  viewport()->update();
}

void KelvoRowList::copySelection() const {
  if (hasSelectedText()) QGuiApplication::clipboard()->setText(selectedText());
}

std::optional<TextPlace> KelvoRowList::groupFrom(std::size_t row, int line, bool forward) const {
  const auto count = static_cast<std::size_t>(model_.rowCount());
  // A few hundred rows looked at at most: lists that select text have a selectable group in
  // every row or so.
  for (int looked = 0; row < count && looked < 512; ++looked) {
    const ListRow& made = model_.row(static_cast<int>(row));
    const int lines = static_cast<int>(made.lines.size());
    // Forward from past a row's last group goes on in the next row; backward from past it
    // starts at its last group.
    for (int i = forward ? std::max(line, 0) : std::min(line, lines - 1); forward ? i < lines : i >= 0;
         i += forward ? 1 : -1) {
      if (made.lines[static_cast<std::size_t>(i)].selectable) return TextPlace{row, i, 0};
    }
    if (forward) {
      ++row;
      line = 0;
    } else {
      if (row == 0) break;
      --row;
      line = INT_MAX;
    }
  }
  return std::nullopt;
}

std::optional<TextPlace> KelvoRowList::placeAt(QPoint point) {
  const auto count = static_cast<std::size_t>(model_.rowCount());
  if (count == 0 || places_.size() != count) return std::nullopt;
  const long long y = std::clamp<long long>(viewTop() + point.y(), 0, places_.total() - 1);
  const std::size_t r = places_.rowAt(y);
  measure(r);
  const ListRow row = model_.row(static_cast<int>(r));
  const int width = delegate_->textWidth(rowWidth(), row);
  const int inRow = static_cast<int>(y - places_.top(r));
  const int x = point.x() - delegate_->textLeft();
  // The selectable group at or after the point's height in this row, else the last before it.
  std::optional<TextPlace> found;
  for (std::size_t i = 0; i < row.lines.size(); ++i) {
    if (!row.lines[i].selectable) continue;
    const int top = delegate_->groupTop(row, static_cast<int>(i), width);
    QTextLayout layout;
    const RowLine line = laidOut(row, i);
    layoutWhole(layout, line, width);
    const int lineHeight = QFontMetrics(line.font).lineSpacing();
    const int lines = std::max(1, layout.lineCount());
    if (inRow < top) return TextPlace{r, static_cast<int>(i), 0};
    const int at = (inRow - top) / lineHeight;
    if (at < lines || i + 1 == row.lines.size()) {
      if (layout.lineCount() == 0) return TextPlace{r, static_cast<int>(i), 0};
      const QTextLine textLine = layout.lineAt(std::min(at, layout.lineCount() - 1));
      if (at >= lines && !row.continuesBelow)
        return TextPlace{r, static_cast<int>(i), static_cast<int>(line.text.size())};
      return TextPlace{r, static_cast<int>(i), textLine.xToCursor(x)};
    }
    found = TextPlace{r, static_cast<int>(i), static_cast<int>(row.lines[i].text.size())};
  }
  if (found) return found;
  // A row without selectable text: the nearest text after it.
  return groupFrom(r, 0, true);
}

void KelvoRowList::setCaret(const TextPlace& place, bool extend) {
  TextPlace at = place;
  // Never between CR and LF: a selection holds both or neither.
  if (at.row < static_cast<std::size_t>(model_.rowCount())) {
    const ListRow& row = model_.row(static_cast<int>(at.row));
    const auto line = static_cast<std::size_t>(at.line);
    if (line < row.lines.size() && insideCRLF(row.lines[line].text, at.offset)) --at.offset;
  }
  if (!extend || !selectionAnchor_) selectionAnchor_ = at;
  caret_ = at;
  viewport()->update();
}

void KelvoRowList::startTextDrag(QPoint point) {
  dragPoint_ = point;
  if (dragging_) return;
  dragging_ = true;
  // A release anywhere ends the drag, also one the list does not receive.
  qApp->installEventFilter(this);
}

void KelvoRowList::stopDrag() {
  if (dragging_) qApp->removeEventFilter(this);
  dragging_ = false;
  dragTimer_->stop();
}

bool KelvoRowList::eventFilter(QObject* watched, QEvent* event) {
  if (dragging_ && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    stopDrag();
  }
  return QListView::eventFilter(watched, event);
}

void KelvoRowList::dragScroll() {
  if (!dragging_ || !isVisible()) {
    stopDrag();
    return;
  }
  QScrollBar* bar = verticalScrollBar();
  const int beyond = dragPoint_.y() < 0 ? dragPoint_.y() : dragPoint_.y() - viewport()->height() + 1;
  bar->setValue(bar->value() + std::clamp(beyond, -120, 120));
  if (const auto place = placeAt(dragPoint_)) setCaret(*place, true);
}

std::optional<TextPlace> KelvoRowList::moved(const TextPlace& from, int key, Qt::KeyboardModifiers modifiers) {
  const auto count = static_cast<std::size_t>(model_.rowCount());
  const bool control = modifiers & Qt::ControlModifier;
  if (key == Qt::Key_Home && control) return groupFrom(0, 0, true);
  if (key == Qt::Key_End && control) {
    auto last = count == 0 ? std::nullopt : groupFrom(count - 1, INT_MAX, false);
    if (last)
      last->offset = static_cast<int>(
          model_.row(static_cast<int>(last->row)).lines[static_cast<std::size_t>(last->line)].text.size());
    return last;
  }
  if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
    // A page: the view moves by its height and the caret with it.
    const QRect caret = caretRect();
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->value() + (key == Qt::Key_PageDown ? 1 : -1) * viewport()->height());
    QPoint point = caret.isValid() ? caret.center() : QPoint(delegate_->textLeft(), 0);
    return placeAt(point);
  }
  const ListRow row = model_.row(static_cast<int>(from.row));
  if (from.line >= static_cast<int>(row.lines.size())) return std::nullopt;
  const auto lineIndex = static_cast<std::size_t>(from.line);
  const int width = delegate_->textWidth(rowWidth(), row);
  QTextLayout layout;
  layoutWhole(layout, laidOut(row, lineIndex), width);
  const int length = static_cast<int>(row.lines[lineIndex].text.size());
  // A piece that goes on in the next row is laid out without its last line break: places past
  // `laid` lie on that break.
  const int laid = static_cast<int>(layout.text().size());
  const int offset = std::min(from.offset, length);
  const QTextLine current = layout.lineForTextPosition(std::min(offset, laid));
  const auto skip = control ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
  // The cursor position after (before) `at` in a row's line group, a whole character (a word
  // with Ctrl) on: never inside a character's UTF-16 pair or between it and its marks.
  const auto step = [&](const TextPlace& in, int at, bool forward) {
    const ListRow other = model_.row(static_cast<int>(in.row));
    QTextLayout otherLayout;
    layoutWhole(otherLayout, laidOut(other, static_cast<std::size_t>(in.line)),
                delegate_->textWidth(rowWidth(), other));
    const int otherLaid = static_cast<int>(otherLayout.text().size());
    if (!forward && at > otherLaid) return otherLaid;  // from after the piece's last line break to before it
    return forward ? otherLayout.nextCursorPosition(at, skip) : otherLayout.previousCursorPosition(at, skip);
  };
  // The neighbouring group, entered at its start or end; crossing into the next piece of the same
  // text moves one character on, as the two ends are one place.
  const auto neighbour = [&](bool forward) -> std::optional<TextPlace> {
    auto next = forward ? groupFrom(from.row, from.line + 1, true)
                        : (from.line > 0 ? groupFrom(from.row, from.line - 1, false)
                                         : (from.row > 0 ? groupFrom(from.row - 1, INT_MAX, false) : std::nullopt));
    if (!next) return std::nullopt;
    const ListRow other = model_.row(static_cast<int>(next->row));
    const int otherLength = static_cast<int>(other.lines[static_cast<std::size_t>(next->line)].text.size());
    next->offset = forward ? 0 : otherLength;
    return next;
  };
  const bool joinsNext = row.continuesBelow && lineIndex + 1 == row.lines.size();
  switch (key) {
    case Qt::Key_Left: {
      if (offset > laid) return TextPlace{from.row, from.line, laid};
      if (offset > 0) {
        const int to = layout.previousCursorPosition(offset, skip);
        return TextPlace{from.row, from.line, insideCRLF(row.lines[lineIndex].text, to) ? to - 1 : to};
      }
      auto before = neighbour(false);
      // The start of a piece is the end of the one above: the step goes on from there.
      if (before && row.continuesAbove && from.line == 0) before->offset = step(*before, before->offset, false);
      return before;
    }
    case Qt::Key_Right: {
      if (offset < laid) {
        const int to = layout.nextCursorPosition(offset, skip);
        return TextPlace{from.row, from.line, insideCRLF(row.lines[lineIndex].text, to) ? to + 1 : to};
      }
      auto after = neighbour(true);
      // The end of a piece (past its last line break) is the start of the next one: the step
      // goes on from there. From before that line break, the step crosses it.
      if (after && joinsNext && offset == length) after->offset = step(*after, 0, true);
      return after;
    }
    case Qt::Key_Home:
      return current.isValid() ? std::optional(TextPlace{from.row, from.line, current.textStart()}) : std::nullopt;
    case Qt::Key_End: {
      if (!current.isValid()) return std::nullopt;
      const QString& text = row.lines[lineIndex].text;
      int end = current.textStart() + current.textLength();
      const int start = current.textStart();
      if (end > start && isLineBreak(text[end - 1])) {
        // Before the break that ends the line (also the text's last one): a copy up to End holds
        // the line without it.
        --end;
        if (text[end] == '\n' && end > start && text[end - 1] == '\r') --end;  // before CR LF
      } else if (end > start && text[end - 1] == ' ' && end < length) {
        --end;  // a line wrapped after a space ends before it
      }
      return TextPlace{from.row, from.line, std::min(end, laid)};
    }
    case Qt::Key_Up:
    case Qt::Key_Down: {
      if (!current.isValid()) return std::nullopt;
      if (!goalX_) goalX_ = static_cast<int>(current.cursorToX(offset));
      const int target = current.lineNumber() + (key == Qt::Key_Down ? 1 : -1);
      if (target >= 0 && target < layout.lineCount())
        return TextPlace{from.row, from.line, layout.lineAt(target).xToCursor(*goalX_)};
      auto next = neighbour(key == Qt::Key_Down);
      if (!next) return std::nullopt;
      const ListRow other = model_.row(static_cast<int>(next->row));
      QTextLayout otherLayout;
      layoutWhole(otherLayout, laidOut(other, static_cast<std::size_t>(next->line)),
                  delegate_->textWidth(rowWidth(), other));
      if (otherLayout.lineCount() == 0) return next;
      const QTextLine line = otherLayout.lineAt(key == Qt::Key_Down ? 0 : otherLayout.lineCount() - 1);
      next->offset = line.xToCursor(*goalX_);
      return next;
    }
    default:
      return std::nullopt;
  }
}

QRect KelvoRowList::caretRect() {
  if (!caret_ || static_cast<std::size_t>(model_.rowCount()) != places_.size() || caret_->row >= places_.size())
    return {};
  const std::size_t r = caret_->row;
  measure(r);
  const ListRow row = model_.row(static_cast<int>(r));
  if (caret_->line >= static_cast<int>(row.lines.size())) return {};
  const int width = delegate_->textWidth(rowWidth(), row);
  QTextLayout layout;
  layoutWhole(layout, laidOut(row, static_cast<std::size_t>(caret_->line)), width);
  const QTextLine line = layout.lineForTextPosition(std::min(caret_->offset, static_cast<int>(layout.text().size())));
  const int lineHeight = QFontMetrics(row.lines[static_cast<std::size_t>(caret_->line)].font).lineSpacing();
  const long long top = places_.top(r) - viewTop() + delegate_->groupTop(row, caret_->line, width) +
                        (line.isValid() ? line.lineNumber() : 0) * lineHeight;
  const int x = delegate_->textLeft() + (line.isValid() ? static_cast<int>(line.cursorToX(caret_->offset)) : 0);
  return QRect(x, static_cast<int>(std::clamp<long long>(top, INT_MIN / 2, INT_MAX / 2)), 1, lineHeight);
}

void KelvoRowList::revealCaret() {
  const QRect caret = caretRect();
  if (!caret.isValid()) return;
  const int view = viewport()->height();
  if (caret.top() >= 0 && caret.bottom() < view) return;
  const std::size_t r = caret_->row;
  const long long inRow = caret.top() - (places_.top(r) - viewTop());
  if (caret.top() < 0) {
    anchor_ = r;
    anchorOffset_ = static_cast<int>(inRow);
  } else {
    placeAbove(r, view + places_.height(r) - static_cast<int>(inRow + caret.height()));
  }
  layOut();
  viewport()->update();
}

void KelvoRowList::keyPressEvent(QKeyEvent* event) {
  if (!textSelectable_) {
    QListView::keyPressEvent(event);
    return;
  }
  if (event == QKeySequence::Copy) {
    copySelection();
    return;
  }
  if (event == QKeySequence::SelectAll) {
    selectAll();
    return;
  }
  const int key = event->key();
  const bool moves = key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Left || key == Qt::Key_Right ||
                     key == Qt::Key_Home || key == Qt::Key_End || key == Qt::Key_PageUp || key == Qt::Key_PageDown;
  if (!moves) {
    // Not a key of the text's: it changes neither the selection nor the place in the list (no
    // search by typing), and goes on to the list's hosts.
    event->ignore();
    return;
  }
  if (key != Qt::Key_Up && key != Qt::Key_Down) goalX_.reset();
  if (!caret_) {
    // The caret starts at the top of what is in sight.
    if (const auto place = placeAt(QPoint(delegate_->textLeft(), 0))) caret_ = *place;
  }
  const std::optional<TextPlace> place = caret_ ? moved(*caret_, key, event->modifiers()) : std::nullopt;
  if (!place) return;  // at an end of the text
  setCaret(*place, event->modifiers() & Qt::ShiftModifier);
  revealCaret();
}

void KelvoRowList::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!textSelectable_) {
    QListView::mouseDoubleClickEvent(event);
    return;
  }
  const auto place = placeAt(event->position().toPoint());
  if (!place) return;
  // The word under the pointer.
  const ListRow row = model_.row(static_cast<int>(place->row));
  const QString& text = row.lines[static_cast<std::size_t>(place->line)].text;
  QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
  words.setPosition(std::min(place->offset, static_cast<int>(text.size())));
  int start = words.isAtBoundary() && words.boundaryReasons() & QTextBoundaryFinder::StartOfItem
                  ? static_cast<int>(words.position())
                  : static_cast<int>(words.toPreviousBoundary());
  words.setPosition(std::max(0, start));
  int end = static_cast<int>(words.toNextBoundary());
  if (start < 0) start = 0;
  if (end < 0) end = static_cast<int>(text.size());
  selectionAnchor_ = TextPlace{place->row, place->line, start};
  caret_ = TextPlace{place->row, place->line, end};
  stopDrag();
  viewport()->update();
}

void KelvoRowList::contextMenuEvent(QContextMenuEvent* event) {
  if (!textSelectable_) {
    QListView::contextMenuEvent(event);
    return;
  }
  QMenu menu(this);
  QAction* copy = menu.addAction("Copy", this, [this] { copySelection(); });
  copy->setShortcut(QKeySequence::Copy);
  copy->setEnabled(hasSelectedText());
  QAction* all = menu.addAction("Select All", this, [this] { selectAll(); });
  all->setShortcut(QKeySequence::SelectAll);
  menu.exec(event->globalPos());
}

void KelvoRowList::focusInEvent(QFocusEvent* event) {
  QListView::focusInEvent(event);
  viewport()->update();
}

void KelvoRowList::focusOutEvent(QFocusEvent* event) {
  QListView::focusOutEvent(event);
  viewport()->update();
}

}  // namespace kelvo::ui
