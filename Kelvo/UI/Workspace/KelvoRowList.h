#pragma once
// The lists of the workspace window (sidebar, chooser, message range, the panel's messages and
// saved message): a small list model of plain rows keyed by id, a delegate that draws each row as
// wrapped text, cut to its line limit with an ellipsis or shown whole, and the list view that
// holds them. No widget is made per row; a row is measured only when it comes into (or near)
// sight, and painted only while in sight, and a new set of rows changes only the rows whose id or
// content changed, so scroll position, hover, the current row and a text selection survive every
// update that leaves them alone. A text too long to lay out at once is given as several rows, its
// pieces, each laid out only when it comes near.
//
// KelvoRowList.cpp holds the model, the heights and places, the delegate and the view;
// KelvoRowListText.cpp the pieces of long texts and the selection of text.

#include <QAbstractListModel>
#include <QFont>
#include <QListView>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo::ui {

// One line group of a row: text in a font, wrapped to at most `maxLines` lines (0: one line,
// cut at the right edge), the last one ending in an ellipsis when the text goes on; with
// `noLineLimit`, wrapped to as many lines as it takes. Line feeds in the text break its lines.
struct RowLine {
  static constexpr int noLineLimit = std::numeric_limits<int>::max();
  QString text;
  QFont font;
  bool secondary = false;
  int maxLines = 1;
  // Its text can be selected and copied, in a list that lets text be selected.
  bool selectable = false;
  bool operator==(const RowLine&) const = default;
};

// A small button drawn at the row's trailing edge ("Reopen", the close cross).
struct RowAction {
  QString text;
  QString name;  // what it does, for tooltips and accessibility
  bool enabled = true;
  bool onlyOnHover = false;  // drawn only while the pointer is over the row (it keeps its place)
  bool operator==(const RowAction&) const = default;
};

struct ListRow {
  std::string id;
  std::vector<RowLine> lines;
  bool selected = false;
  bool enabled = true;
  std::optional<RowAction> action;
  // A disclosure row ("Closed links"): drawn with a triangle, open or closed.
  std::optional<bool> disclosure;
  // Pieces of one long text: a row whose last line group goes on in the next row has no padding
  // or spacing below it, the next none above it, and the two are copied as one text.
  bool continuesAbove = false;
  bool continuesBelow = false;
  bool operator==(const ListRow&) const = default;
};

// Where a long text is cut into pieces (ends of pieces, in UTF-8 bytes; the last is the text's
// size): each piece at most `pieceBytes` long and of at most `textPieceBreaks` line breaks (so a
// piece of short lines stays a few thousand points tall), ending after a line break when one lies
// in its second half, else after a space, else between two characters. A piece never ends inside
// a user-perceived character (a letter and its combining marks, a flag, a joined emoji, CR LF)
// nor just before a line break: such a break ends the piece, up to three bytes over its size.
constexpr std::size_t textPieceBytes = 4096;
constexpr std::size_t textPieceBreaks = 256;
std::vector<std::size_t> textPieceEnds(std::string_view text, std::size_t pieceBytes = textPieceBytes);

// How a list draws its rows.
struct ListLook {
  int padding = 8;      // inside a row
  int lineSpacing = 4;  // between line groups
  int rowSpacing = 8;   // between rows
  int radius = 7;       // of a row's background
  bool filled = false;  // rows on the surface colour (else clear)
  double selectedOpacity = 0.13;
  int capsuleInset = 8;  // the selected row's leading bar, inset at top and bottom
  // Text on a surface that pads it: no padding, spacing or background of the rows' own.
  static ListLook text() { return {0, 4, 0, 0}; }
};

// At most this many characters of one line group are kept and laid out, however long the text:
// enough to fill its line limit at any usual width.
int characterCap(int maxLines);
// A text as the window shows it: as the agents' terminal editors show it once pasted, so terminal
// output with its colours reads as its words, never with a box for an escape character
// (ClaudeCodePaste::shownForm).
QString shownText(std::string_view text);
// The text cut to what its row may show: at most `maxLines` paragraphs and characterCap(maxLines)
// characters; a cut text ends in an ellipsis.
QString capped(const std::string& text, int maxLines);

// The lines a line group shows at `width`, as drawn (the last one ends in an ellipsis when cut).
QStringList shownLines(const RowLine& line, int width);

class KelvoRowModel : public QAbstractListModel {
 public:
  enum Roles { idRole = Qt::UserRole + 1 };
  using QAbstractListModel::QAbstractListModel;

  // Replaces the rows. Rows are matched by id: rows that left are removed, new ones inserted,
  // changed ones reported as changed; when only the order differs the layout is redone. Nothing
  // is signalled when the rows are the same.
  void setRows(std::vector<ListRow> rows);
  // Marks the row with that id selected and every other not, redrawing only rows that change.
  void setSelected(const std::optional<std::string>& id);
  // Enables or disables one row's trailing button.
  void setActionEnabled(int index, bool enabled);

  // Rows described only when they are measured or drawn, for lists of many rows whose owner keeps
  // the data: `describe(i)` makes row i, `idOf(i)` names it. `change` says what differs from the
  // rows shown so far: everything (the list starts over), rows added at the end, or only the rows
  // listed in `changed` (the same ids in the same order).
  enum class Change { all, appended, rows };
  void describeRows(std::size_t count, std::function<ListRow(std::size_t)> describe,
                    std::function<std::string(std::size_t)> idOf, Change change,
                    const std::vector<std::size_t>& changed = {});

  // The description of the rows shown now (empty for rows given whole).
  const std::function<ListRow(std::size_t)>& describer() const { return describe_; }

  const ListRow& row(int index) const;
  // The row made anew and not kept (for reading many rows once, as copying does).
  ListRow made(int index) const;
  std::string idAt(int index) const;
  int indexOf(const std::string& id) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::vector<ListRow> rows_;
  // Described rows: only the ones used last (those in and near sight) are kept made; older ones
  // are let go as the list scrolls. A row handed out stays until many others have been made
  // after it.
  struct Made {
    ListRow row;
    std::uint64_t used = 0;
  };
  bool described_ = false;
  std::size_t describedCount_ = 0;
  std::function<ListRow(std::size_t)> describe_;
  std::function<std::string(std::size_t)> idOf_;
  mutable std::unordered_map<std::size_t, Made> made_;
  mutable std::uint64_t uses_ = 0;
};

// Row heights by a 64-bit digest of what a height follows from, all at one width: one flat
// table of keys and small values, so a list of 40,000 rows costs about 10 bytes a row.
class RowHeights {
 public:
  std::optional<int> find(std::uint64_t key) const;
  void insert(std::uint64_t key, int height);
  void clear();
  std::size_t size() const { return count_; }

 private:
  std::size_t slot(std::uint64_t key) const;
  std::vector<std::uint64_t> keys_;  // 0: empty
  std::vector<std::uint16_t> heights_;
  std::optional<int> zero_;
  std::size_t count_ = 0;
};

class KelvoRowList;

// A place in the text of a list: a row, one of its line groups and a position in that group's
// text (in UTF-16 code units, as QString counts).
struct TextPlace {
  std::size_t row = 0;
  int line = 0;
  int offset = 0;
  auto operator<=>(const TextPlace&) const = default;
};

// A line group without a line limit laid out whole at `width`, its lines one line height apart.
void layoutWhole(QTextLayout& layout, const RowLine& line, int width);
// A row's line group as it is laid out: a piece that goes on in the next row ends without its last
// line break (the next piece starts on a line of its own anyway).
RowLine laidOut(const ListRow& row, std::size_t line);

class KelvoRowDelegate : public QStyledItemDelegate {
 public:
  KelvoRowDelegate(KelvoRowList& list, ListLook look);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The rectangle of a row's trailing button inside the row's rectangle.
  QRect actionRect(const QRect& rowRect, const ListRow& row) const;
  // Rows laid out since the list was made (for benchmarks and tests).
  quint64 layouts() const { return layouts_; }
  // The width a row's text is wrapped at.
  int textWidth(int rowWidth, const ListRow& row) const;
  // How far below a row's top its line group `line` starts, at the text width given.
  int groupTop(const ListRow& row, int line, int width) const;
  // How far right of a row's left edge its text starts.
  int textLeft() const { return look_.padding; }

 private:
  KelvoRowList& list_;
  ListLook look_;
  // Heights by a digest of what they follow from (a row's lines and its button), at the width
  // they were measured at: a list that starts over with the same rows (a new range start)
  // measures none of them again.
  mutable RowHeights heights_;
  mutable int heightsWidth_ = 0;
  mutable quint64 layouts_ = 0;
};

// Where each row of a list lies: a height per row, measured or estimated, summed in blocks so a
// row's top and the row at a height are found without a position kept per row. Rows not measured
// yet count as the mean of the heights known.
class RowPlaces {
 public:
  enum class State : std::uint8_t { unknown, guessed, measured };
  void reset(std::size_t count);
  void insert(std::size_t at, std::size_t count);
  void erase(std::size_t at, std::size_t count);
  // Measured heights become guesses (the width changed): they stay as estimates until measured.
  void forget();
  void forget(std::size_t row);
  void set(std::size_t row, int height);

  std::size_t size() const { return heights_.size(); }
  State state(std::size_t row) const { return states_[row]; }
  int height(std::size_t row) const;
  long long top(std::size_t row) const;
  long long total() const;
  // The row that covers `y` (the last row below the end, 0 above the start).
  std::size_t rowAt(long long y) const;
  std::size_t measured() const { return measured_; }
  // Until a height is known, a row counts as this.
  void setFirstEstimate(int height) { firstEstimate_ = height; }

 private:
  static constexpr std::size_t blockSize = 64;
  struct Block {
    int known = 0;
    long long knownSum = 0;
  };
  int estimate() const;
  long long blockTotal(std::size_t block) const;
  void rebuild();
  void place(std::size_t row, int height, State state);
  std::vector<std::uint16_t> heights_;
  std::vector<State> states_;
  std::vector<Block> blocks_;
  std::size_t known_ = 0;
  long long knownSum_ = 0;
  std::size_t measured_ = 0;
  int firstEstimate_ = 60;
};

// A list view of rows: clicking an enabled row calls `onActivated` with its id, clicking its
// trailing button calls `onAction`. The scroll bar shows only when the rows do not fit.
//
// Only rows in sight and about half a view around it are measured; the others count as estimated
// heights and are measured when they come near. The view keeps its place by the row at its top:
// when heights above it are corrected, that row stays where it is and the scroll bar follows.
//
// It is a QListView only so that screen readers see a list of rows: it lays out, draws and
// scrolls its rows itself, and none of QListView's own layout runs.
class KelvoRowList : public QListView {
 public:
  explicit KelvoRowList(ListLook look, QWidget* parent = nullptr);

  void setRows(std::vector<ListRow> rows) { model_.setRows(std::move(rows)); }
  void setSelected(const std::optional<std::string>& id) { model_.setSelected(id); }
  void describeRows(std::size_t count, std::function<ListRow(std::size_t)> describe,
                    std::function<std::string(std::size_t)> idOf, KelvoRowModel::Change change,
                    const std::vector<std::size_t>& changed = {}) {
    model_.describeRows(count, std::move(describe), std::move(idOf), change, changed);
  }
  const KelvoRowModel& rowModel() const { return model_; }
  KelvoRowModel& rowModel() { return model_; }
  KelvoRowDelegate& delegate() { return *delegate_; }
  std::optional<std::string> hoveredID() const { return hoveredID_; }

  std::function<void(const std::string& id)> onActivated;
  std::function<void(const std::string& id)> onAction;
  // Called when the row under the pointer changes (nullopt when the pointer left the rows).
  std::function<void(const std::optional<std::string>& id)> onHover;

  // Where a row is drawn (estimated for a row not measured yet); tests click through it.
  QRect rowRect(const std::string& id);
  QRect actionRect(const std::string& id);
  // The width every row is laid out at.
  int rowWidth() const;
  // Rows measured at the list's width (the others have estimated heights).
  std::size_t measuredRows() const { return places_.measured(); }

  // Shows one text, whole and selectable, in `font`: its pieces are the rows, each laid out only
  // when it comes near sight. The same text again changes nothing.
  void setText(const std::string& text, const QFont& font);

  // Text selection, off unless turned on: the selectable line groups can then be selected with
  // the mouse (dragging, Shift and a click, a double click for a word) and the keyboard (arrows,
  // Home and End, the page keys, with Shift to select; Ctrl+A selects everything), and Ctrl+C or
  // the context menu's "Copy" puts the selection on the clipboard as plain text. A row's click
  // and keys then no longer pick rows.
  void setTextSelectable(bool on);
  bool hasSelectedText() const;
  // The selection as plain text: pieces of one text joined as they were, line groups of one row
  // by a line feed, rows by an empty line.
  QString selectedText() const;
  void selectAll() override;
  void copySelection() const;
  // The selected span of a line group [start, end), and where the caret is drawn (for the delegate).
  std::optional<std::pair<int, int>> selectionIn(std::size_t row, int line, int length) const;
  std::optional<int> caretIn(std::size_t row, int line) const;
  // A drag held above or below the list scrolls it on by itself, until the button is released
  // (wherever that happens), the list hides or the drag leaves it without the button.
  bool dragScrolling() const { return dragTimer_->isActive(); }

  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint& point) const override;

 protected:
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override { return 0; }
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex&) const override { return false; }
  void setSelection(const QRect&, QItemSelectionModel::SelectionFlags) override {}
  QRegion visualRegionForSelection(const QItemSelection&) const override { return {}; }

  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
  void reset() override;
  void doItemsLayout() override;
  void updateGeometries() override;
  void resizeEvent(QResizeEvent* event) override;
  QSize viewportSizeHint() const override;
  void scrollContentsBy(int dx, int dy) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  // Measures the rows in and near sight, keeps the top row in place and sets the scroll bar.
  void layOut();
  void scheduleLayOut();
  // Measures a row not measured at the list's width; answers whether its height changed.
  bool measure(std::size_t row);
  // Places the view so the row's bottom lies `space` below the view's top (measuring upwards).
  void placeAbove(std::size_t row, int space);
  long long viewTop() const;
  void setBar();
  void setHovered(std::optional<std::string> id);
  // The text place under a point of the viewport (the nearest one for points beside the text).
  std::optional<TextPlace> placeAt(QPoint point);
  // The first or last selectable line group at or after (before) a row's line group.
  std::optional<TextPlace> groupFrom(std::size_t row, int line, bool forward) const;
  // The caret moved by a key; nullopt when the key does not move it.
  std::optional<TextPlace> moved(const TextPlace& from, int key, Qt::KeyboardModifiers modifiers);
  // Where the caret is drawn in the viewport (invalid without a caret).
  QRect caretRect();
  // Scrolls so that the caret is in sight.
  void revealCaret();
  void setCaret(const TextPlace& place, bool extend);
  void dragScroll();
  void startTextDrag(QPoint point);
  void stopDrag();

  KelvoRowModel model_;
  KelvoRowDelegate* delegate_ = nullptr;
  RowPlaces places_;
  // The view's place: the row at its top and how far down that row the view starts.
  std::size_t anchor_ = 0;
  int anchorOffset_ = 0;
  int laidWidth_ = 0;
  bool settingBar_ = false;
  bool layoutPending_ = false;
  std::optional<std::string> hoveredID_;
  std::optional<std::string> pressedID_;

  // The one text shown by setText(), and where its pieces end.
  std::optional<std::string> text_;
  std::optional<std::string> shownText_;  // the text as shown, where it differs
  QFont textFont_;
  std::vector<std::size_t> textEnds_;

  bool textSelectable_ = false;
  // The selection runs from the anchor to the caret; with no anchor nothing is selected.
  std::optional<TextPlace> selectionAnchor_;
  std::optional<TextPlace> caret_;
  // Where Up and Down aim, kept while they repeat.
  std::optional<int> goalX_;
  bool dragging_ = false;
  QPoint dragPoint_;
  QTimer* dragTimer_ = nullptr;
};

}  // namespace kelvo::ui
