#include "Kelvo/UI/Workspace/KelvoRowList.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <climits>
#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "Kelvo/UI/Workspace/KelvoTheme.h"
#include "Kelvo/UI/Workspace/KelvoViewParts.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

namespace kelvo::ui {

namespace {

// Changed rows up to this many are drawn again one by one; more are laid out again as a whole.
constexpr int fewRows = 40;

constexpr int actionHeight = 24;

// Row heights kept at most; more (after many long transcripts) start the table over.
constexpr std::size_t maxCachedHeights = 200000;

// Described rows kept made: more than a tall list shows plus the rows measured around them.
constexpr std::size_t keptRows = 128;

// Lays out one line group at `width`; `draw` receives each line's text and its top offset.
// Answers the group's height.
int layoutGroup(const RowLine& line, int width, const std::function<void(const QString&, int top)>& draw) {
  const QFontMetrics metrics(line.font);
  const int lineHeight = metrics.lineSpacing();
  if (width <= 0) width = 1;
  if (line.maxLines <= 1) {
    if (draw) {
      QString flat = line.text;
      flat.replace(QChar::LineSeparator, ' ');
      flat.replace(QChar::ParagraphSeparator, ' ');
      flat.replace('\n', ' ');
      draw(metrics.elidedText(flat, Qt::ElideRight, width), 0);
    }
    return lineHeight;
  }
  QString text = line.text;
  // Every line break starts a line, a paragraph separator too (as the text is laid out to select).
  text.replace('\n', QChar::LineSeparator);
  text.replace(QChar::ParagraphSeparator, QChar::LineSeparator);
  QTextLayout layout(text, line.font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setCacheEnabled(false);
  layout.beginLayout();
  int count = 0;
  int lastStart = 0;
  bool more = false;
  std::vector<std::pair<int, int>> ranges;
  while (true) {
    QTextLine textLine = layout.createLine();
    if (!textLine.isValid()) break;
    if (count == line.maxLines) {
      more = true;
      break;
    }
    textLine.setLineWidth(width);
    ranges.emplace_back(textLine.textStart(), textLine.textLength());
    lastStart = textLine.textStart();
    ++count;
  }
  layout.endLayout();
  if (count == 0) return lineHeight;
  if (draw) {
    for (int i = 0; i < count; ++i) {
      const auto [start, length] = ranges[static_cast<std::size_t>(i)];
      QString shown = text.mid(start, length);
      if (i == count - 1 && more) {
        // The last line carries the rest, cut with an ellipsis.
        QString rest = text.mid(lastStart);
        rest.replace(QChar::LineSeparator, ' ');
        shown = metrics.elidedText(rest + " \u2026", Qt::ElideRight, width);
      }
      while (shown.endsWith(QChar::LineSeparator)) shown.chop(1);
      draw(shown, i * lineHeight);
    }
  }
  return count * lineHeight;
}

bool isGlyph(const RowAction& action) { return action.text.size() <= 2; }

// What a row's height follows from: its lines, its button's text and whether it is a piece.
std::uint64_t heightDigest(const ListRow& row) {
  size_t digest = qHashMulti(qHash(row.action ? row.action->text : QString(), row.action.has_value()),
                             row.continuesAbove, row.continuesBelow);
  for (const RowLine& line : row.lines) digest = qHashMulti(digest, line.text, line.font.key(), line.maxLines);
  return digest;
}

}  // namespace

QStringList shownLines(const RowLine& line, int width) {
  QStringList lines;
  layoutGroup(line, width, [&](const QString& text, int) { lines << text; });
  return lines;
}

int characterCap(int maxLines) { return std::max(1, maxLines) * 240; }

QString shownText(std::string_view text) {
  if (const auto shown = ClaudeCodePaste::shownForm(text)) {
    return QString::fromUtf8(shown->data(), static_cast<qsizetype>(shown->size()));
  }
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString capped(const std::string& original, int maxLines) {
  const std::size_t cap = static_cast<std::size_t>(characterCap(maxLines));
  // Only its beginning can be shown: twice as much as may be is read as the editors show it, the
  // rest not at all, however long the text.
  std::string_view head(original);
  head = head.substr(0, std::min(head.size(), cap * 8));
  while (head.size() < original.size() && !head.empty() &&
         (static_cast<unsigned char>(original[head.size()]) & 0xC0) == 0x80) {
    head.remove_suffix(1);
  }
  const std::optional<std::string> shown = ClaudeCodePaste::shownForm(head);
  const std::string_view text = shown ? std::string_view(*shown) : head;
  const int paragraphs = std::max(1, maxLines);
  // Cut the UTF-8 first (a few bytes per character at most), then the paragraphs.
  std::size_t bytes = std::min(text.size(), cap * 4);
  while (bytes < text.size() && bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  QString result = QString::fromUtf8(text.data(), static_cast<qsizetype>(bytes));
  bool cut = bytes < text.size() || head.size() < original.size();
  int lines = 1;
  for (qsizetype i = 0; i < result.size(); ++i) {
    if (result[i] != '\n') continue;
    if (++lines > paragraphs) {
      result.truncate(i);
      cut = true;
      break;
    }
    result[i] = QChar::LineSeparator;
  }
  if (result.size() > static_cast<qsizetype>(cap)) {
    result.truncate(static_cast<qsizetype>(cap));
    cut = true;
  }
  if (cut) result += QChar(0x2026);
  return result;
}

// ---- Model ----

int KelvoRowModel::indexOf(const std::string& id) const {
  const int count = rowCount();
  for (int i = 0; i < count; ++i) {
    if (idAt(i) == id) return i;
  }
  return -1;
}

const ListRow& KelvoRowModel::row(int index) const {
  const auto at = static_cast<std::size_t>(index);
  if (!described_) return rows_[at];
  auto made = made_.find(at);
  if (made != made_.end()) {
    made->second.used = ++uses_;
    return made->second.row;
  }
  if (made_.size() >= keptRows) {
    // The older half goes at once, so making rows one after another (rows coming into sight)
    // does not look for the oldest each time.
    std::vector<std::uint64_t> uses;
    uses.reserve(made_.size());
    for (const auto& [_, kept] : made_) uses.push_back(kept.used);
    auto middle = uses.begin() + static_cast<std::ptrdiff_t>(uses.size() / 2);
    std::nth_element(uses.begin(), middle, uses.end());
    const std::uint64_t newer = *middle;
    std::erase_if(made_, [newer](const auto& kept) { return kept.second.used < newer; });
  }
  return made_.emplace(at, Made{describe_(at), ++uses_}).first->second.row;
}

ListRow KelvoRowModel::made(int index) const {
  const auto at = static_cast<std::size_t>(index);
  if (!described_) return rows_[at];
  if (const auto kept = made_.find(at); kept != made_.end()) return kept->second.row;
  return describe_(at);
}

std::string KelvoRowModel::idAt(int index) const {
  const auto at = static_cast<std::size_t>(index);
  return described_ ? idOf_(at) : rows_[at].id;
}

void KelvoRowModel::describeRows(std::size_t count, std::function<ListRow(std::size_t)> describe,
                                 std::function<std::string(std::size_t)> idOf, Change change,
                                 const std::vector<std::size_t>& changed) {
  const std::size_t before = rowCount();
  if (!described_ || change == Change::all) {
    beginResetModel();
    rows_.clear();
    described_ = true;
    describedCount_ = count;
    describe_ = std::move(describe);
    idOf_ = std::move(idOf);
    made_.clear();
    endResetModel();
    return;
  }
  describe_ = std::move(describe);
  idOf_ = std::move(idOf);
  std::vector<int> touched;
  for (const std::size_t index : changed) {
    if (index >= before || index >= count) continue;
    made_.erase(index);
    touched.push_back(static_cast<int>(index));
  }
  // A few rows are told one by one, so the list can draw just them again; many (every label of a
  // long sidebar) as one span, which the list lays out once rather than measuring each row now.
  if (touched.size() <= static_cast<std::size_t>(fewRows)) {
    for (const int row : touched) emit dataChanged(this->index(row), this->index(row));
  } else {
    const auto [first, last] = std::minmax_element(touched.begin(), touched.end());
    emit dataChanged(this->index(*first), this->index(*last));
  }
  if (change == Change::appended && count > before) {
    beginInsertRows({}, static_cast<int>(before), static_cast<int>(count) - 1);
    describedCount_ = count;
    endInsertRows();
  }
}

void KelvoRowModel::setRows(std::vector<ListRow> rows) {
  if (described_) {
    beginResetModel();
    described_ = false;
    describedCount_ = 0;
    describe_ = nullptr;
    idOf_ = nullptr;
    made_.clear();
    rows_.clear();
    endResetModel();
  }
  // A list filled or emptied whole: nothing to match.
  if (rows_.empty() || rows.empty()) {
    if (rows_.empty() && rows.empty()) return;
    if (rows_.empty()) {
      beginInsertRows({}, 0, static_cast<int>(rows.size()) - 1);
    } else {
      beginRemoveRows({}, 0, static_cast<int>(rows_.size()) - 1);
    }
    rows_ = std::move(rows);
    if (rows_.empty()) {
      endRemoveRows();
    } else {
      endInsertRows();
    }
    return;
  }
  bool sameIDs = rows.size() == rows_.size();
  for (std::size_t i = 0; sameIDs && i < rows.size(); ++i) sameIDs = rows[i].id == rows_[i].id;

  if (!sameIDs) {
    std::unordered_map<std::string, std::size_t> wanted;
    wanted.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) wanted.emplace(rows[i].id, i);
    // Rows that left, from the bottom up in runs.
    for (int i = static_cast<int>(rows_.size()) - 1; i >= 0;) {
      if (wanted.count(rows_[static_cast<std::size_t>(i)].id)) {
        --i;
        continue;
      }
      int first = i;
      while (first > 0 && !wanted.count(rows_[static_cast<std::size_t>(first - 1)].id)) --first;
      beginRemoveRows({}, first, i);
      rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
      endRemoveRows();
      i = first - 1;
    }
    // The rows that stay must keep their order; otherwise the list is laid out anew.
    bool ordered = true;
    std::size_t last = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const std::size_t position = wanted.at(rows_[i].id);
      if (i > 0 && position < last) ordered = false;
      last = position;
    }
    if (!ordered) {
      beginResetModel();
      rows_ = std::move(rows);
      endResetModel();
      return;
    }
    // New rows, in runs at their places. The rows that stay are in order, so a row that differs
    // from the one now at its place is new.
    for (std::size_t i = 0; i < rows.size();) {
      if (i < rows_.size() && rows_[i].id == rows[i].id) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < rows.size() && !(i < rows_.size() && rows_[i].id == rows[end].id)) ++end;
      beginInsertRows({}, static_cast<int>(i), static_cast<int>(end) - 1);
      rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), rows.begin() + static_cast<std::ptrdiff_t>(i),
                   rows.begin() + static_cast<std::ptrdiff_t>(end));
      endInsertRows();
      i = end;
    }
  }

  // Rows whose content changed, in runs.
  for (std::size_t i = 0; i < rows.size();) {
    if (rows_[i] == rows[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rows.size() && !(rows_[end] == rows[end])) {
      rows_[end] = std::move(rows[end]);
      ++end;
    }
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(end) - 1));
    i = end;
  }
}

void KelvoRowModel::setSelected(const std::optional<std::string>& id) {
  if (described_) return;  // described rows carry their selection themselves
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool selected = id && rows_[i].id == *id;
    if (rows_[i].selected == selected) continue;
    rows_[i].selected = selected;
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
  }
}

void KelvoRowModel::setActionEnabled(int index, bool enabled) {
  if (described_ || index < 0 || index >= rowCount()) return;
  auto& action = rows_[static_cast<std::size_t>(index)].action;
  if (!action || action->enabled == enabled) return;
  action->enabled = enabled;
  emit dataChanged(this->index(index), this->index(index));
}

int KelvoRowModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(described_ ? describedCount_ : rows_.size());
}

QVariant KelvoRowModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  if (role == idRole) return QString::fromStdString(idAt(index.row()));
  if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole && role != Qt::ToolTipRole) return {};
  const ListRow& item = row(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
      QStringList parts;
      for (const auto& line : item.lines) parts << QString(line.text).replace(QChar::LineSeparator, '\n');
      return parts.join('\n');
    }
    case Qt::ToolTipRole:
      return item.lines.empty() ? QVariant()
                                : QVariant(QString(item.lines.front().text).replace(QChar::LineSeparator, ' '));
    case idRole:
      return QString::fromStdString(idAt(index.row()));
    default:
      return {};
  }
}

Qt::ItemFlags KelvoRowModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return row(index.row()).enabled ? (Qt::ItemIsEnabled | Qt::ItemNeverHasChildren) : Qt::ItemNeverHasChildren;
}

// ---- Heights ----

std::size_t RowHeights::slot(std::uint64_t key) const {
  // Linear probing from the key's own place; the table is never full.
  const std::size_t mask = keys_.size() - 1;
  std::size_t at = static_cast<std::size_t>(key * 0x9E3779B97F4A7C15ull >> 20) & mask;
  while (keys_[at] != 0 && keys_[at] != key) at = (at + 1) & mask;
  return at;
}

std::optional<int> RowHeights::find(std::uint64_t key) const {
  if (key == 0) return zero_;
  if (keys_.empty()) return std::nullopt;
  const std::size_t at = slot(key);
  if (keys_[at] == 0) return std::nullopt;
  return heights_[at];
}

void RowHeights::insert(std::uint64_t key, int height) {
  if (height < 0 || height > std::numeric_limits<std::uint16_t>::max()) return;  // measured again when asked
  if (key == 0) {
    // 0 marks an empty slot, so its height is kept aside.
    if (!zero_) ++count_;
    zero_ = height;
    return;
  }
  if ((count_ + 1) * 10 > keys_.size() * 7) {
    // Grow to twice the room (at most 70% of it used) and place every key again.
    std::vector<std::uint64_t> keys(std::max<std::size_t>(64, keys_.size() * 2), 0);
    std::vector<std::uint16_t> heights(keys.size(), 0);
    std::swap(keys, keys_);
    std::swap(heights, heights_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == 0) continue;
      const std::size_t at = slot(keys[i]);
      keys_[at] = keys[i];
      heights_[at] = heights[i];
    }
  }
  const std::size_t at = slot(key);
  if (keys_[at] == 0) ++count_;
  keys_[at] = key;
  heights_[at] = static_cast<std::uint16_t>(height);
}

void RowHeights::clear() {
  zero_.reset();
  keys_ = {};
  heights_ = {};
  count_ = 0;
}

// ---- Places ----

void RowPlaces::reset(std::size_t count) {
  heights_.assign(count, 0);
  states_.assign(count, State::unknown);
  rebuild();
}

void RowPlaces::insert(std::size_t at, std::size_t count) {
  heights_.insert(heights_.begin() + static_cast<std::ptrdiff_t>(at), count, 0);
  states_.insert(states_.begin() + static_cast<std::ptrdiff_t>(at), count, State::unknown);
  rebuild();
}

void RowPlaces::erase(std::size_t at, std::size_t count) {
  const auto first = static_cast<std::ptrdiff_t>(at);
  const auto last = static_cast<std::ptrdiff_t>(std::min(at + count, heights_.size()));
  heights_.erase(heights_.begin() + first, heights_.begin() + last);
  states_.erase(states_.begin() + first, states_.begin() + last);
  rebuild();
}

void RowPlaces::forget() {
  for (State& state : states_) {
    if (state == State::measured) state = State::guessed;
  }
  measured_ = 0;
}

void RowPlaces::forget(std::size_t row) {
  if (states_[row] != State::measured) return;
  states_[row] = State::guessed;
  --measured_;
}

void RowPlaces::set(std::size_t row, int height) {
  place(row, std::clamp(height, 1, static_cast<int>(std::numeric_limits<std::uint16_t>::max())), State::measured);
}

void RowPlaces::place(std::size_t row, int height, State state) {
  Block& block = blocks_[row / blockSize];
  if (states_[row] == State::unknown) {
    ++block.known;
    ++known_;
  } else {
    block.knownSum -= heights_[row];
    knownSum_ -= heights_[row];
  }
  if (states_[row] == State::measured) --measured_;
  heights_[row] = static_cast<std::uint16_t>(height);
  states_[row] = state;
  block.knownSum += height;
  knownSum_ += height;
  if (state == State::measured) ++measured_;
}

void RowPlaces::rebuild() {
  blocks_.assign((heights_.size() + blockSize - 1) / blockSize, Block{});
  known_ = 0;
  knownSum_ = 0;
  measured_ = 0;
  for (std::size_t row = 0; row < heights_.size(); ++row) {
    if (states_[row] == State::unknown) continue;
    Block& block = blocks_[row / blockSize];
    ++block.known;
    block.knownSum += heights_[row];
    ++known_;
    knownSum_ += heights_[row];
    if (states_[row] == State::measured) ++measured_;
  }
}

int RowPlaces::estimate() const {
  return known_ == 0 ? firstEstimate_ : std::max(1, static_cast<int>(knownSum_ / static_cast<long long>(known_)));
}

int RowPlaces::height(std::size_t row) const { return states_[row] == State::unknown ? estimate() : heights_[row]; }

long long RowPlaces::blockTotal(std::size_t block) const {
  const std::size_t rows = std::min(blockSize, heights_.size() - block * blockSize);
  return blocks_[block].knownSum +
         static_cast<long long>(rows - static_cast<std::size_t>(blocks_[block].known)) * estimate();
}

long long RowPlaces::top(std::size_t row) const {
  long long y = 0;
  const std::size_t block = row / blockSize;
  for (std::size_t b = 0; b < block; ++b) y += blockTotal(b);
  for (std::size_t r = block * blockSize; r < row; ++r) y += height(r);
  return y;
}

long long RowPlaces::total() const { return knownSum_ + static_cast<long long>(heights_.size() - known_) * estimate(); }

std::size_t RowPlaces::rowAt(long long y) const {
  if (heights_.empty() || y <= 0) return 0;
  long long top = 0;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const long long next = top + blockTotal(b);
    if (y < next) {
      for (std::size_t row = b * blockSize;; ++row) {
        top += height(row);
        if (y < top || row + 1 == heights_.size()) return row;
      }
    }
    top = next;
  }
  return heights_.size() - 1;
}

// ---- Delegate ----

KelvoRowDelegate::KelvoRowDelegate(KelvoRowList& list, ListLook look)
    : QStyledItemDelegate(&list), list_(list), look_(look) {}

QRect KelvoRowDelegate::actionRect(const QRect& rowRect, const ListRow& row) const {
  if (!row.action) return {};
  const RowAction& action = *row.action;
  if (isGlyph(action)) {
    return QRect(rowRect.right() - actionHeight + 1, rowRect.top() + 3, actionHeight, actionHeight);
  }
  const QFontMetrics metrics(KelvoTheme::caption());
  const int width = metrics.horizontalAdvance(action.text) + 20;
  const int height = metrics.height() + 8;
  return QRect(rowRect.right() - width + 1, rowRect.top() + (rowRect.height() - look_.rowSpacing - height) / 2, width,
               height);
}

int KelvoRowDelegate::textWidth(int rowWidth, const ListRow& row) const {
  int width = rowWidth - 2 * look_.padding;
  if (row.action) {
    width -= isGlyph(*row.action) ? actionHeight + 2
                                  : QFontMetrics(KelvoTheme::caption()).horizontalAdvance(row.action->text) + 24;
  }
  return std::max(20, width);
}

int KelvoRowDelegate::groupTop(const ListRow& row, int line, int width) const {
  int top = row.continuesAbove ? 0 : look_.padding;
  for (int i = 0; i < line && i < static_cast<int>(row.lines.size()); ++i) {
    if (i > 0) top += look_.lineSpacing;
    top += layoutGroup(laidOut(row, static_cast<std::size_t>(i)), width, nullptr);
  }
  if (line > 0 && line < static_cast<int>(row.lines.size())) top += look_.lineSpacing;
  return top;
}

QSize KelvoRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  const auto& model = list_.rowModel();
  const ListRow& row = model.row(index.row());
  const int rowWidth = list_.rowWidth();
  if (rowWidth != heightsWidth_) {
    // The rows in sight are measured again at a new width; the others wait till they are seen.
    heights_.clear();
    heightsWidth_ = rowWidth;
  }
  const std::uint64_t content = heightDigest(row);
  if (const auto height = heights_.find(content)) return {rowWidth, *height};
  ++layouts_;
  const int width = textWidth(rowWidth, row);
  int height = groupTop(row, static_cast<int>(row.lines.size()), width);
  if (!row.continuesBelow) height += look_.padding;
  if (row.action && !isGlyph(*row.action)) height = std::max(height, QFontMetrics(KelvoTheme::caption()).height() + 16);
  if (row.action && isGlyph(*row.action)) height = std::max(height, actionHeight + 6);
  if (!row.continuesBelow) height += look_.rowSpacing;
  if (heights_.size() > maxCachedHeights) heights_.clear();
  heights_.insert(content, height);
  return {rowWidth, height};
}

void KelvoRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ListRow& row = list_.rowModel().row(index.row());
  // The window's palette says the appearance: the list's own is coloured by its hosts' style sheets.
  const QWidget& host = *list_.window();
  const auto appearance = KelvoTheme::appearanceOf(host.palette());
  const QRect box = option.rect.adjusted(0, 0, 0, row.continuesBelow ? 0 : -look_.rowSpacing);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(box), look_.radius, look_.radius);
  const QColor blue = KelvoTheme::blue.resolved(appearance);
  if (row.selected) {
    QColor fill = blue;
    fill.setAlphaF(static_cast<float>(look_.selectedOpacity));
    painter->fillPath(shape, fill);
    const QRectF capsule(box.left(), box.top() + look_.capsuleInset, 3, box.height() - 2 * look_.capsuleInset);
    QPainterPath bar;
    bar.addRoundedRect(capsule, 1.5, 1.5);
    painter->fillPath(bar, blue);
  } else if (look_.filled) {
    painter->fillPath(shape, KelvoTheme::surface.resolved(appearance));
  }
  if (!row.enabled) painter->setOpacity(0.5);
  const QColor primary = primaryText(host);
  const QColor secondary = KelvoTheme::secondaryText(appearance);
  const int width = textWidth(box.width(), row);
  int top = box.top() + (row.continuesAbove ? 0 : look_.padding);
  const int left = box.left() + look_.padding;
  const auto rowIndex = static_cast<std::size_t>(index.row());
  for (std::size_t i = 0; i < row.lines.size(); ++i) {
    const RowLine line = laidOut(row, i);
    if (i > 0) top += look_.lineSpacing;
    if (top > option.rect.bottom()) break;
    painter->setFont(line.font);
    painter->setPen(line.secondary ? secondary : primary);
    if (line.maxLines == RowLine::noLineLimit) {
      // Shown whole, with the selection and the caret when there are any.
      QTextLayout layout;
      layoutWhole(layout, line, width);
      QList<QTextLayout::FormatRange> selections;
      const QPalette::ColorGroup group = list_.hasFocus() ? QPalette::Active : QPalette::Inactive;
      if (const auto selected = list_.selectionIn(rowIndex, static_cast<int>(i), static_cast<int>(line.text.size()))) {
        QTextLayout::FormatRange range;
        range.start = selected->first;
        range.length = selected->second - selected->first;
        range.format.setBackground(list_.palette().color(group, QPalette::Highlight));
        range.format.setForeground(list_.palette().color(group, QPalette::HighlightedText));
        selections.push_back(range);
      }
      layout.draw(painter, QPointF(left, top), selections);
      if (const auto caret = list_.caretIn(rowIndex, static_cast<int>(i))) {
        painter->setPen(primary);
        layout.drawCursor(painter, QPointF(left, top), std::min(*caret, static_cast<int>(line.text.size())), 1);
      }
      top += std::max(1, layout.lineCount()) * QFontMetrics(line.font).lineSpacing();
      continue;
    }
    const int ascent = QFontMetrics(line.font).ascent();
    top += layoutGroup(line, width, [&](const QString& text, int offset) {
      painter->drawText(QPointF(left, top + offset + ascent), text);
    });
  }
  if (row.action && (!row.action->onlyOnHover || list_.hoveredID() == row.id)) {
    const QRect rect = actionRect(option.rect, row);
    painter->setOpacity(row.enabled && row.action->enabled ? 1.0 : 0.4);
    if (isGlyph(*row.action)) {
      QFont glyph = painter->font();
      glyph.setPixelSize(11);
      glyph.setWeight(QFont::DemiBold);
      painter->setFont(glyph);
      painter->setPen(primary);
      painter->drawText(rect, Qt::AlignCenter, row.action->text);
    } else {
      QPainterPath button;
      button.addRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
      painter->fillPath(button, KelvoTheme::surface.resolved(appearance));
      painter->setPen(KelvoTheme::border.resolved(appearance));
      painter->drawPath(button);
      painter->setFont(KelvoTheme::caption());
      painter->setPen(primary);
      painter->drawText(rect, Qt::AlignCenter, row.action->text);
    }
  }
  painter->restore();
}

// ---- View ----

KelvoRowList::KelvoRowList(ListLook look, QWidget* parent) : QListView(parent) {
  delegate_ = new KelvoRowDelegate(*this, look);
  setItemDelegate(delegate_);
  // Until a row is measured, a row counts as two lines of text.
  places_.setFirstEstimate(2 * look.padding + look.lineSpacing + look.rowSpacing + 2 * fontMetrics().lineSpacing());
  setModel(&model_);
  connect(&model_, &QAbstractItemModel::rowsRemoved, this, [this] { scheduleLayOut(); });
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  verticalScrollBar()->setSingleStep(24);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(true);
  // The rows lie on whatever is behind the list; only the base role is cleared, so the window
  // colour, and with it the appearance the rows are drawn in, still follows the window.
  viewport()->setAutoFillBackground(false);
  QPalette clear = palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  setPalette(clear);
  dragTimer_ = new QTimer(this);
  dragTimer_->setInterval(40);
  connect(dragTimer_, &QTimer::timeout, this, [this] { dragScroll(); });
  connect(this, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
    if (!index.isValid()) return;
    // A copy: the callback may describe the rows anew.
    const ListRow row = model_.row(index.row());
    if (row.enabled && onActivated) onActivated(row.id);
  });
}

int KelvoRowList::rowWidth() const {
  // The scroll bar's room is always kept, so rows do not change width when it comes and goes.
  return std::max(40, width() - 2 * frameWidth() - style()->pixelMetric(QStyle::PM_ScrollBarExtent) - 2);
}

long long KelvoRowList::viewTop() const {
  return places_.size() == 0 ? 0 : places_.top(std::min(anchor_, places_.size() - 1)) + anchorOffset_;
}

int KelvoRowList::verticalOffset() const { return static_cast<int>(std::min<long long>(viewTop(), INT_MAX)); }

bool KelvoRowList::measure(std::size_t row) {
  // A hidden list keeps its estimates: rows are measured at the width they are shown at.
  if (places_.state(row) == RowPlaces::State::measured || !isVisible()) return false;
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  const int before = places_.height(row);
  places_.set(row, delegate_->sizeHint(option, model_.index(static_cast<int>(row))).height());
  return places_.height(row) != before;
}

void KelvoRowList::placeAbove(std::size_t row, int space) {
  long long filled = 0;
  while (true) {
    measure(row);
    filled += places_.height(row);
    if (filled >= space || row == 0) break;
    --row;
  }
  anchor_ = filled >= space ? row : 0;
  anchorOffset_ = filled >= space ? static_cast<int>(filled - space) : 0;
}

void KelvoRowList::layOut() {
  layoutPending_ = false;
  const auto count = static_cast<std::size_t>(model_.rowCount());
  if (places_.size() != count) {
    places_.reset(count);
    anchor_ = 0;
    anchorOffset_ = 0;
  }
  if (count == 0 || !isVisible()) {
    setBar();
    return;
  }
  const int width = rowWidth();
  if (width != laidWidth_) {
    places_.forget();
    laidWidth_ = width;
  }
  anchor_ = std::min(anchor_, count - 1);
  const int view = viewport()->height();
  const int margin = view / 2;
  // The top row: one never measured before, with the view starting inside it, keeps its bottom
  // where it was, so what lies below it in sight stays (it came into sight from above).
  const bool unknown = places_.state(anchor_) == RowPlaces::State::unknown && anchorOffset_ > 0;
  const int guessed = places_.height(anchor_);
  measure(anchor_);
  if (unknown) anchorOffset_ += places_.height(anchor_) - guessed;
  anchorOffset_ = std::clamp(anchorOffset_, 0, places_.height(anchor_) - 1);
  // Down through the view and a margin below it.
  long long bottom = places_.height(anchor_) - anchorOffset_;
  for (std::size_t row = anchor_ + 1; row < count && bottom < view + margin; ++row) {
    measure(row);
    bottom += places_.height(row);
  }
  // The end in sight with room below it: the last row goes to the bottom.
  if (bottom < view && (anchor_ > 0 || anchorOffset_ > 0)) placeAbove(count - 1, view);
  // A margin above: measuring it moves nothing in sight, and rows scrolled back to are ready.
  long long above = anchorOffset_;
  for (std::size_t row = anchor_; row > 0 && above < margin;) {
    measure(--row);
    above += places_.height(row);
  }
  setBar();
}

void KelvoRowList::scheduleLayOut() {
  // The bar follows the estimates at once; rows are measured from the event loop, since a change
  // of size or rows may come while the rows' owner is still changing what it describes them from.
  if (places_.size() == static_cast<std::size_t>(model_.rowCount())) setBar();
  viewport()->update();
  if (layoutPending_) return;
  layoutPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!layoutPending_) return;
        layOut();
        viewport()->update();
      },
      Qt::QueuedConnection);
}

void KelvoRowList::setBar() {
  const int view = viewport()->height();
  const long long most = std::clamp<long long>(places_.total() - view, 0, INT_MAX);
  QScrollBar* bar = verticalScrollBar();
  settingBar_ = true;
  bar->setPageStep(view);
  bar->setRange(0, static_cast<int>(most));
  bar->setValue(static_cast<int>(std::min(viewTop(), most)));
  settingBar_ = false;
}

void KelvoRowList::scrollContentsBy(int, int) {
  if (settingBar_) {
    viewport()->update();
    return;
  }
  // Moved by the user (wheel, scroll bar, keys): the row at the new top becomes the anchor. At
  // the scroll bar's end the last row goes to the bottom, whatever the estimates above it.
  const QScrollBar* bar = verticalScrollBar();
  const auto count = static_cast<std::size_t>(model_.rowCount());
  if (places_.size() == count && count > 0) {
    if (bar->value() >= bar->maximum() && bar->maximum() > 0 && isVisible()) {
      placeAbove(count - 1, viewport()->height());
    } else {
      anchor_ = places_.rowAt(bar->value());
      anchorOffset_ = static_cast<int>(bar->value() - places_.top(anchor_));
    }
  }
  layOut();
  viewport()->update();
}

void KelvoRowList::doItemsLayout() { QAbstractItemView::doItemsLayout(); }

void KelvoRowList::resizeEvent(QResizeEvent* event) { QAbstractItemView::resizeEvent(event); }

QSize KelvoRowList::viewportSizeHint() const { return QAbstractItemView::viewportSizeHint(); }

void KelvoRowList::updateGeometries() {
  scheduleLayOut();
  QAbstractItemView::updateGeometries();
}

void KelvoRowList::showEvent(QShowEvent* event) {
  QAbstractItemView::showEvent(event);
  scheduleLayOut();
}

void KelvoRowList::hideEvent(QHideEvent* event) {
  // A drag in a list that goes (the saved message of a transfer just received) ends with it.
  stopDrag();
  QAbstractItemView::hideEvent(event);
}

void KelvoRowList::reset() {
  QAbstractItemView::reset();
  selectionAnchor_.reset();
  caret_.reset();
  places_.reset(static_cast<std::size_t>(model_.rowCount()));
  anchor_ = 0;
  anchorOffset_ = 0;
  scheduleLayOut();
}

void KelvoRowList::rowsInserted(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsInserted(parent, start, end);
  if (parent.isValid()) return;
  const auto count = static_cast<std::size_t>(end - start + 1);
  if (places_.size() + count != static_cast<std::size_t>(model_.rowCount())) {
    places_.reset(static_cast<std::size_t>(model_.rowCount()));
  } else {
    // Rows coming before the top row push it down with them, unless the view is at the very top.
    const bool atTop = anchor_ == 0 && anchorOffset_ == 0;
    places_.insert(static_cast<std::size_t>(start), count);
    if (!atTop && static_cast<std::size_t>(start) <= anchor_) anchor_ += count;
  }
  // The selection stays on its text.
  for (auto* place : {&selectionAnchor_, &caret_}) {
    if (*place && (*place)->row >= static_cast<std::size_t>(start)) (*place)->row += count;
  }
  scheduleLayOut();
}

void KelvoRowList::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
  if (parent.isValid() || static_cast<std::size_t>(end) >= places_.size()) return;
  const auto first = static_cast<std::size_t>(start);
  const auto count = static_cast<std::size_t>(end - start + 1);
  places_.erase(first, count);
  selectionAnchor_.reset();
  caret_.reset();
  if (anchor_ >= first + count) {
    anchor_ -= count;
  } else if (anchor_ >= first) {
    anchor_ = first;
    anchorOffset_ = 0;
  }
  // Laid out once the model has let them go.
}

void KelvoRowList::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
  // Changed rows are measured again when in sight (most keep their heights, known by content);
  // the others keep theirs as estimates.
  if (topLeft.isValid() && bottomRight.isValid()) {
    const auto last = std::min(static_cast<std::size_t>(bottomRight.row()) + 1, places_.size());
    for (auto row = static_cast<std::size_t>(topLeft.row()); row < last; ++row) places_.forget(row);
  }
  QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
  scheduleLayOut();
}

QRect KelvoRowList::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || static_cast<std::size_t>(index.row()) >= places_.size()) return {};
  const auto row = static_cast<std::size_t>(index.row());
  const long long top = std::clamp<long long>(places_.top(row) - viewTop(), INT_MIN / 2, INT_MAX / 2);
  return QRect(0, static_cast<int>(top), rowWidth(), places_.height(row));
}

QModelIndex KelvoRowList::indexAt(const QPoint& point) const {
  if (places_.size() == 0 || places_.size() != static_cast<std::size_t>(model_.rowCount())) return {};
  if (point.x() < 0 || point.x() >= rowWidth() || point.y() < 0) return {};
  const long long y = viewTop() + point.y();
  if (y >= places_.total()) return {};
  return model_.index(static_cast<int>(places_.rowAt(y)));
}

void KelvoRowList::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid() || static_cast<std::size_t>(index.row()) >= places_.size()) return;
  const auto row = static_cast<std::size_t>(index.row());
  measure(row);
  const int view = viewport()->height();
  const int height = places_.height(row);
  const long long top = places_.top(row) - viewTop();
  switch (hint) {
    case PositionAtTop:
      anchor_ = row;
      anchorOffset_ = 0;
      break;
    case PositionAtBottom:
      placeAbove(row, view);
      break;
    case PositionAtCenter:
      placeAbove(row, (view + height) / 2);
      break;
    case EnsureVisible:
      if (top < 0) {
        anchor_ = row;
        anchorOffset_ = 0;
      } else if (top + height > view) {
        placeAbove(row, view);
      }
      break;
  }
  layOut();
  viewport()->update();
}

QModelIndex KelvoRowList::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers) {
  const int count = model_.rowCount();
  if (count == 0) return {};
  const QModelIndex current = currentIndex();
  const int row = current.isValid() ? current.row() : -1;
  // The nearest enabled row from `from` on in `step`'s direction, or none.
  const auto enabledFrom = [&](int from, int step) {
    for (int at = from; at >= 0 && at < count; at += step) {
      if (model_.flags(model_.index(at)) & Qt::ItemIsEnabled) return at;
    }
    return -1;
  };
  const int view = viewport()->height();
  int target = -1;
  switch (cursorAction) {
    case MoveUp:
    case MovePrevious:
      target = enabledFrom(std::max(0, row - 1), -1);
      break;
    case MoveDown:
    case MoveNext:
      target = enabledFrom(row + 1, 1);
      break;
    case MoveHome:
      target = enabledFrom(0, 1);
      break;
    case MoveEnd:
      target = enabledFrom(count - 1, -1);
      break;
    case MovePageUp:
      if (row >= 0)
        target = enabledFrom(static_cast<int>(places_.rowAt(places_.top(static_cast<std::size_t>(row)) - view)), 1);
      break;
    case MovePageDown:
      if (row >= 0)
        target = enabledFrom(static_cast<int>(places_.rowAt(places_.top(static_cast<std::size_t>(row)) + view)), -1);
      break;
    default:
      break;
  }
  return target < 0 ? current : model_.index(target);
}

void KelvoRowList::paintEvent(QPaintEvent* event) {
  const std::size_t count = places_.size();
  if (count == 0 || count != static_cast<std::size_t>(model_.rowCount())) return;
  const int view = viewport()->height();
  // Drawn before the list laid itself out (a display server may ask for a new size to be drawn
  // first): rows in sight not measured at this width are measured now.
  bool measured = rowWidth() == laidWidth_;
  long long y = -anchorOffset_;
  for (std::size_t row = anchor_; measured && row < count && y < view; y += places_.height(row++)) {
    measured = places_.state(row) == RowPlaces::State::measured;
  }
  if (!measured) {
    layOut();
    viewport()->update();
  }
  QPainter painter(viewport());
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  const int width = rowWidth();
  y = -anchorOffset_;
  for (std::size_t row = anchor_; row < count && y < view; ++row) {
    const int height = places_.height(row);
    const QRect rect(0, static_cast<int>(y), width, height);
    if (rect.intersects(event->rect())) {
      option.rect = rect;
      delegate_->paint(&painter, option, model_.index(static_cast<int>(row)));
    }
    y += height;
  }
}

QRect KelvoRowList::rowRect(const std::string& id) {
  const int row = model_.indexOf(id);
  if (row < 0) return {};
  return visualRect(model_.index(row));
}

QRect KelvoRowList::actionRect(const std::string& id) {
  const int row = model_.indexOf(id);
  if (row < 0) return {};
  // Placed first: placing rows may make others and let this one go.
  const QRect rect = visualRect(model_.index(row));
  return delegate_->actionRect(rect, model_.row(row));
}

void KelvoRowList::mousePressEvent(QMouseEvent* event) {
  if (textSelectable_) {
    if (event->button() != Qt::LeftButton) return;
    setFocus(Qt::MouseFocusReason);
    if (const auto place = placeAt(event->position().toPoint())) {
      setCaret(*place, event->modifiers() & Qt::ShiftModifier);
      startTextDrag(event->position().toPoint());
    }
    return;
  }
  const QModelIndex index = indexAt(event->position().toPoint());
  pressedID_ = index.isValid() ? std::optional(model_.row(index.row()).id) : std::nullopt;
  QAbstractItemView::mousePressEvent(event);
}

void KelvoRowList::mouseReleaseEvent(QMouseEvent* event) {
  if (textSelectable_) {
    stopDrag();
    return;
  }
  QAbstractItemView::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton) return;
  const QPoint at = event->position().toPoint();
  const QModelIndex index = indexAt(at);
  const auto pressed = std::exchange(pressedID_, std::nullopt);
  if (!index.isValid()) return;
  const ListRow row = model_.row(index.row());  // the callbacks may change the rows
  if (pressed != row.id || !row.enabled) return;
  if (row.action && delegate_->actionRect(visualRect(index), row).contains(at)) {
    if (row.action->enabled && (!row.action->onlyOnHover || hoveredID_ == row.id) && onAction) onAction(row.id);
    return;
  }
  if (onActivated) onActivated(row.id);
}

void KelvoRowList::mouseMoveEvent(QMouseEvent* event) {
  if (textSelectable_) {
    if (!dragging_) return;
    if (!(event->buttons() & Qt::LeftButton)) {
      stopDrag();  // the button went up where the list did not hear of it
      return;
    }
    dragPoint_ = event->position().toPoint();
    if (const auto place = placeAt(dragPoint_)) setCaret(*place, true);
    // Held above or below the view, the view scrolls on by itself.
    const bool outside = dragPoint_.y() < 0 || dragPoint_.y() >= viewport()->height();
    if (outside && !dragTimer_->isActive()) dragTimer_->start();
    if (!outside) dragTimer_->stop();
    return;
  }
  QAbstractItemView::mouseMoveEvent(event);
  const QModelIndex index = indexAt(event->position().toPoint());
  setHovered(index.isValid() ? std::optional(model_.row(index.row()).id) : std::nullopt);
}

void KelvoRowList::leaveEvent(QEvent* event) {
  QAbstractItemView::leaveEvent(event);
  setHovered(std::nullopt);
}

bool KelvoRowList::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Leave) setHovered(std::nullopt);
  return QAbstractItemView::viewportEvent(event);
}

void KelvoRowList::setHovered(std::optional<std::string> id) {
  if (hoveredID_ == id) return;
  hoveredID_ = std::move(id);
  viewport()->update();
  if (onHover) onHover(hoveredID_);
}

}  // namespace kelvo::ui
