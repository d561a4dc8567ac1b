// Recognising a transfer's payload in a destination message.

#include "KelvoCore/Relay/ReceiptMatcher.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodePaste.h"

namespace kelvo {

namespace {

// Every CR LF as a lone LF. A text without a carriage return (nearly every one) is returned as
// it is, without a copy: a pending payload of megabytes is compared at every check.
std::string_view foldingCRLF(std::string_view text, std::string& storage) {
  if (text.find('\r') == std::string_view::npos) return text;
  storage.clear();
  storage.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    storage.push_back(text[i]);
  }
  return storage;
}

// Eight bytes at a time: a payload of megabytes is looked at once per check.
bool isASCII(std::string_view text) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// The code points of a text, or fewer when it is not valid UTF-8: each byte that does not
// continue a sequence begins at least one.
std::size_t codePointsAtLeast(std::string_view text) {
  std::size_t continuing = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {  // eight bytes at a time, as for isASCII
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    continuing += static_cast<std::size_t>(std::popcount(word & ~(word << 1) & 0x8080808080808080ULL));
  }
  for (; i < text.size(); ++i) continuing += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  return text.size() - continuing;
}

// Text that the editor leaves as it is: printable ASCII and line feeds, nothing to trim.
bool isPlain(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.front() == '\n' || text.back() == ' ' || text.back() == '\n') return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\n' && (byte < 0x20 || byte >= 0x7F)) return false;
  }
  return true;
}

// A message as the editor records it: rewritten as a paste is, its tags marked.
std::string recordedForm(std::string_view text) {
  std::string form = isPlain(text) ? std::string(text) : ClaudeCodePaste::editorForm(text);
  if (form.find('<') == std::string::npos) return form;
  return ClaudeCodePaste::markingTags(form);
}

// The first byte of the code point that ends just before byte `i` (i > 0): at most three bytes
// continue one, so a run of stray continuation bytes is not walked back over.
std::size_t codePointBefore(std::string_view text, std::size_t i) {
  std::size_t start = i - 1;
  for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  return start;
}

// Whether white space (or the text's edge) stands just before byte `i`, and at byte `i`.
bool spaceBefore(std::string_view text, std::size_t i) {
  return i == 0 || text::isWhitespaceOrNewline(text::decodeAt(text, codePointBefore(text, i), nullptr));
}

bool spaceAt(std::string_view text, std::size_t i) {
  return i >= text.size() || text::isWhitespaceOrNewline(text::decodeAt(text, i, nullptr));
}

// The white space that ends `text`, taken off it: whether a line feed was among it.
bool poppingTrailingSpace(std::string& text) {
  bool lineEnd = false;
  while (!text.empty()) {
    const std::size_t start = codePointBefore(text, text.size());
    if (!text::isWhitespaceOrNewline(text::decodeAt(text, start, nullptr))) break;
    lineEnd = lineEnd || text[start] == '\n';
    text.resize(start);
  }
  return lineEnd;
}

// Where the white space that starts at byte `i` ends: whether a line feed was among it.
bool skippingSpace(std::string_view text, std::size_t& i) {
  bool lineEnd = false;
  while (i < text.size()) {
    std::size_t length = 1;
    if (!text::isWhitespaceOrNewline(text::decodeAt(text, i, &length))) break;
    lineEnd = lineEnd || text[i] == '\n';
    i += length;
  }
  return lineEnd;
}

}  // namespace

// Every place of one needle in a text, in a single pass over the text (Knuth, Morris and Pratt):
// however much the needle and the text repeat themselves (a payload that ends in a run of zeros,
// inside a dump of zeros), each byte of the text costs a bounded number of steps on average,
// where a search that starts again after each place found costs up to the needle's length for
// each place it passes.
class ReceiptMatcher::Occurrences {
 public:
  explicit Occurrences(std::string_view needle) : needle_(needle), border_(needle.size() + 1, 0) {
    std::uint32_t k = 0;
    for (std::size_t i = 1; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = border_[k];
      if (needle_[i] == needle_[k]) ++k;
      border_[i + 1] = k;
    }
  }

  std::string_view needle() const { return needle_; }
  std::size_t size() const { return needle_.size(); }

  // How much of the needle the text read so far ends in, after byte `c`, with `state` before it.
  std::uint32_t step(std::uint32_t state, char c) const {
    if (state == needle_.size()) state = border_[state];
    while (state > 0 && needle_[state] != c) state = border_[state];
    return needle_[state] == c ? state + 1 : 0;
  }

  // The first place with white space (or an edge of the text) on both sides.
  std::optional<std::size_t> firstStanding(std::string_view text) const {
    if (needle_.empty() || text.size() < needle_.size()) return std::nullopt;
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < text.size();) {
      if (state == 0) {
        // Nothing of the needle read: straight on to its first byte.
        const void* next = std::memchr(text.data() + i, needle_[0], text.size() - i);
        if (next == nullptr) return std::nullopt;
        i = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
      }
      state = step(state, text[i++]);
      if (state == needle_.size() && spaceBefore(text, i - needle_.size()) && spaceAt(text, i)) {
        return i - needle_.size();
      }
    }
    return std::nullopt;
  }

 private:
  std::string needle_;
  std::vector<std::uint32_t> border_;  // by the length of a prefix: the length of its longest border
};

// `form` (a message as the editor recorded it) with every copy of the needle that stands among
// white space taken out, one after the other as they stand: the words before a copy and after it
// are joined by a line end where one stood on either side of it, else by a space, and a copy that
// such a join brings about is taken out as well. One pass: the text is copied on, read for the
// needle as it goes, and a copy that stands is taken off the end of what was copied as soon as it
// is read; reading on from there looks at no more than the needle's length of what went before.
std::string ReceiptMatcher::withoutStandingCopies(std::string_view form, const Occurrences& needle) {
  const std::size_t length = needle.size();
  const char first = needle.needle().front();
  std::string out;
  out.reserve(form.size());
  std::uint32_t state = 0;  // how much of the needle `out` ends in
  for (std::size_t i = 0; i < form.size();) {
    if (state == 0) {
      // Nothing of the needle read: copied on in one piece up to its first byte.
      const void* next = std::memchr(form.data() + i, first, form.size() - i);
      const std::size_t to =
          next ? static_cast<std::size_t>(static_cast<const char*>(next) - form.data()) : form.size();
      out.append(form.substr(i, to - i));
      i = to;
      if (i == form.size()) break;
    }
    out.push_back(form[i]);
    state = needle.step(state, form[i++]);
    if (state != length || !spaceBefore(out, out.size() - length) || !spaceAt(form, i)) continue;
    out.resize(out.size() - length);
    bool lineEnd = poppingTrailingSpace(out);
    lineEnd = skippingSpace(form, i) || lineEnd;
    if (i >= form.size()) break;
    if (!out.empty()) out.push_back(lineEnd ? '\n' : ' ');
    // How much of the needle the text now ends in lies within its last `length` bytes.
    state = 0;
    for (std::size_t at = out.size() - std::min(out.size(), length); at < out.size(); ++at) {
      state = needle.step(state, out[at]);
    }
  }
  poppingTrailingSpace(out);
  return out;
}

// ---- A copy the user edited before sending it ----

namespace {

// The lines of a text, with a hash of each for quick comparison.
struct Lines {
  std::vector<std::string_view> text;
  std::vector<std::size_t> hash;

  explicit Lines(std::string_view whole) {
    for (std::size_t from = 0;;) {
      const std::size_t end = whole.find('\n', from);
      const std::string_view line =
          whole.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
      text.push_back(line);
      hash.push_back(std::hash<std::string_view>{}(line));
      if (end == std::string_view::npos) break;
      from = end + 1;
    }
  }
  bool same(std::size_t i, const Lines& other, std::size_t j) const {
    return hash[i] == other.hash[j] && text[i] == other.text[j];
  }
};

}  // namespace

struct MessageForms::LineIndex {
  Lines lines;
  std::vector<std::size_t> sortedHashes;

  explicit LineIndex(std::string_view whole) : lines(whole), sortedHashes(lines.hash) {
    std::sort(sortedHashes.begin(), sortedHashes.end());
  }
  // Whether a line has the hash `hash` (every line equal to one that has it has it).
  bool holds(std::size_t hash) const { return std::binary_search(sortedHashes.begin(), sortedHashes.end(), hash); }
  // How many lines of this one and of `other` can be paired off as the same line, or more (lines
  // that are equal have equal hashes): no list of the lines both keep in order is longer.
  std::size_t inCommonAtMost(const LineIndex& other) const {
    std::size_t common = 0;
    auto a = sortedHashes.begin(), b = other.sortedHashes.begin();
    while (a != sortedHashes.end() && b != other.sortedHashes.end()) {
      if (*a < *b) {
        ++a;
      } else if (*b < *a) {
        ++b;
      } else {
        ++common, ++a, ++b;
      }
    }
    return common;
  }
  // Whether the first line of `payload` that is not blank and that this one does not hold as it is
  // (none: true) is one of this one's lines changed a little, as an edited copy must hold it.
  bool holdsFirstChangedLineOf(const Lines& payload) const;
};

namespace {

bool isBlankLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// One step of an edit script between two lists of lines.
enum class LineEdit : std::uint8_t { keep, remove, insert };

// The shortest edit script from `a` to `b` (Myers), when it takes at most `limit` lines removed or
// inserted; nothing otherwise. Costs the lines' count times `limit` at most, whatever they hold.
std::optional<std::vector<LineEdit>> lineEdits(const Lines& a, const Lines& b, int limit) {
  const int n = static_cast<int>(a.text.size()), m = static_cast<int>(b.text.size());
  const int offset = limit + 1;
  const std::size_t width = static_cast<std::size_t>(2 * offset + 1);
  std::vector<int> v(width, 0);
  std::vector<int> trace;  // `v` as each step began, one after the other
  trace.reserve(width * static_cast<std::size_t>(limit + 1));
  for (int d = 0; d <= limit; ++d) {
    trace.insert(trace.end(), v.begin(), v.end());
    for (int k = -d; k <= d; k += 2) {
      int x =
          (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a.same(static_cast<std::size_t>(x), b, static_cast<std::size_t>(y))) ++x, ++y;
      v[offset + k] = x;
      if (x < n || y < m) continue;
      // Walk back through the steps taken.
      std::vector<LineEdit> edits;
      for (int step = d; step > 0; --step) {
        const int* before = trace.data() + width * static_cast<std::size_t>(step);
        const int kk = x - y;
        const bool down = kk == -step || (kk != step && before[offset + kk - 1] < before[offset + kk + 1]);
        const int previousK = down ? kk + 1 : kk - 1;
        const int previousX = before[offset + previousK];
        const int previousY = previousX - previousK;
        while (x > previousX + (down ? 0 : 1) && y > previousY + (down ? 1 : 0)) {
          edits.push_back(LineEdit::keep);
          --x, --y;
        }
        edits.push_back(down ? LineEdit::insert : LineEdit::remove);
        x = previousX;
        y = previousY;
      }
      while (x > 0 && y > 0) {
        edits.push_back(LineEdit::keep);
        --x, --y;
      }
      std::reverse(edits.begin(), edits.end());
      return edits;
    }
  }
  return std::nullopt;
}

// How much of `line` stays in `changed` when that is the line with a few characters changed: once
// their common beginning and end are set apart, what is left of either is a word or two (twelve
// characters, or a quarter of a long line), and the common part at least half the line. Nothing
// when more differs.
std::optional<std::size_t> keptWhereChangedALittle(std::string_view line, std::string_view changed) {
  std::size_t head = 0;
  while (head < line.size() && head < changed.size() && line[head] == changed[head]) ++head;
  std::size_t tail = 0;
  while (tail < line.size() - head && tail < changed.size() - head &&
         line[line.size() - 1 - tail] == changed[changed.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t differs = std::max(line.size(), changed.size()) - head - tail;
  if (differs > std::max<std::size_t>(12, line.size() / 4) || (head + tail) * 2 < line.size()) return std::nullopt;
  return head + tail;
}

}  // namespace

// The payload as the editor stores a paste of it (its tags marked): a CR LF pair reaches it as one
// line end or, from some terminals, as two.
struct ReceiptMatcher::Forms {
  struct Form {
    std::string text;
    bool ascii;
    mutable std::optional<std::string> nfd;
    // Made when a message is first searched for the form standing among typed words.
    mutable std::unique_ptr<Occurrences> occurrences;
    mutable std::unique_ptr<Occurrences> nfdOccurrences;
    std::size_t lines = 0;
    std::size_t nonBlankLines = 0;
    std::size_t nonBlankBytes = 0;
    // Made when a message is first compared with the form as an edited copy.
    mutable std::unique_ptr<MessageForms::LineIndex> lineIndex{};
    const MessageForms::LineIndex& lineIndexed() const {
      if (!lineIndex) lineIndex = std::make_unique<MessageForms::LineIndex>(text);
      return *lineIndex;
    }
  };
  std::vector<Form> list;
  bool multiline = false;
  // One line, yet long enough and shaped as a transfer ("codex: …", "Instructions: …") to tell it
  // among typed words.
  bool distinctiveLine = false;
};

MessageForms::MessageForms(std::string_view text) : text_(text) {}

MessageForms::~MessageForms() = default;

const MessageForms::LineIndex& MessageForms::recordedLines() const {
  if (!recordedLines_) recordedLines_ = std::make_unique<LineIndex>(recorded());
  return *recordedLines_;
}

std::string_view MessageForms::folded() const {
  if (text_.find('\r') == std::string_view::npos) return text_;
  if (!foldedStorage_) {
    foldedStorage_.emplace();
    foldingCRLF(text_, *foldedStorage_);
  }
  return *foldedStorage_;
}

bool MessageForms::foldedIsASCII() const {
  if (!foldedASCII_) foldedASCII_ = isASCII(folded());
  return *foldedASCII_;
}

const std::string& MessageForms::foldedNFD() const {
  if (!foldedNFD_) foldedNFD_ = text::nfd(folded());
  return *foldedNFD_;
}

std::string_view MessageForms::recorded() const {
  if (!recordedMade_) {
    recordedMade_ = true;
    // Plain text without a tag is recorded as it is.
    if (!isPlain(text_) || text_.find('<') != std::string_view::npos) recordedStorage_ = recordedForm(text_);
  }
  return recordedStorage_ ? std::string_view(*recordedStorage_) : text_;
}

bool MessageForms::recordedIsASCII() const {
  if (!recordedASCII_) recordedASCII_ = isASCII(recorded());
  return *recordedASCII_;
}

std::size_t MessageForms::recordedLineCount() const {
  if (!recordedLineCount_) {
    const std::string_view form = recorded();
    recordedLineCount_ = 1 + static_cast<std::size_t>(std::count(form.begin(), form.end(), '\n'));
  }
  return *recordedLineCount_;
}

const std::string& MessageForms::recordedNFD() const {
  if (!recordedNFD_) recordedNFD_ = text::nfd(recorded());
  return *recordedNFD_;
}

ReceiptMatcher::ReceiptMatcher(std::string_view payload, Agent destination)
    : payload_(foldingCRLF(payload, foldedPayload_)), rawPayload_(payload), destination_(destination) {}

ReceiptMatcher::~ReceiptMatcher() = default;

std::optional<PayloadPlace> ReceiptMatcher::locate(std::string_view text, std::span<const PastedSpan> pasted) const {
  if (!mayHold(text)) return std::nullopt;
  const MessageForms message(text);
  return locate(message, pasted);
}

std::optional<PayloadPlace> ReceiptMatcher::locate(const MessageForms& message,
                                                   std::span<const PastedSpan> pasted) const {
  const std::string_view text = message.text();
  if (!mayHold(text)) return std::nullopt;
  if (equivalentToPayload(message)) return PayloadPlace{};
  if (destination_ != Agent::claude) return std::nullopt;
  // Claude Code's editor rewrites what is pasted into it, and records a long paste in a wrapper,
  // alone or with text typed around it: the message, or one pasted block of it, is the payload
  // once both read as the editor leaves them.
  if (equalsAsPasted(message)) return PayloadPlace{};
  for (const PastedSpan& span : pasted) {
    if (span.offset <= text.size() && equalsAsPasted(MessageForms(text.substr(span.offset, span.length)))) {
      return PayloadPlace{PayloadPlace::Kind::pasted,
                          span.offset,
                          std::min<std::size_t>(text.size(), std::size_t{span.offset} + span.length),
                          {}};
    }
  }
  // A message as recorded (the reader gives it unwrapped): found in its wrapper, it counts whole.
  if (pasted.empty() && text.find("<pasted_content") != std::string_view::npos) {
    if (const auto unwrapped = ClaudeCodePaste::unwrap(message.folded())) {
      if (locate(unwrapped->text, unwrapped->pasted)) return PayloadPlace{};
    }
  }
  if (auto place = standingWithin(message)) return place;
  // Edited before it was sent: the words the user put in are what is left of it.
  if (auto typed = editedCopy(message)) return PayloadPlace{PayloadPlace::Kind::edited, 0, 0, std::move(*typed)};
  return std::nullopt;
}

// Canonical equivalence with the payload; ASCII text is its own decomposition, so two different
// ASCII texts differ without normalising either.
bool ReceiptMatcher::equivalentToPayload(const MessageForms& message) const {
  const std::string_view text = message.folded();
  if (text == payload_) return true;
  if (payloadIsASCII() && message.foldedIsASCII()) return false;
  // Decomposing never lessens the code points: a message that has fewer after it than the
  // payload has before cannot be it, and a long payload is not decomposed for it.
  const std::string& textNFD = message.foldedNFD();
  if (codePointsAtLeast(textNFD) < payloadCodePoints()) return false;
  if (!payloadNFD_) payloadNFD_ = text::nfd(payload_);
  return textNFD == *payloadNFD_;
}

// Whether the message and the payload read the same once the editor rewrote both.
bool ReceiptMatcher::equalsAsPasted(const MessageForms& message) const {
  // The editor leaves no form longer than four times its text (a tab becomes four spaces), and
  // decomposing makes at most four code points of one: a text too short for the payload's kept
  // characters is not it, and a long payload is not rewritten for it.
  if (message.text().size() * 16 < payloadKeptAtLeast()) return false;
  const std::string_view form = message.recorded();
  for (const Forms::Form& payload : forms().list) {
    if (form == payload.text) return true;
    if (payload.ascii && message.recordedIsASCII()) continue;
    if (!payload.nfd) payload.nfd = text::nfd(payload.text);
    if (message.recordedNFD() == *payload.nfd) return true;
  }
  return false;
}

// A payload of more than one line typed around, in the same message: it stands whole in the
// message as recorded, white space on both sides.
std::optional<PayloadPlace> ReceiptMatcher::standingWithin(const MessageForms& message) const {
  if (!(forms().multiline || forms().distinctiveLine) || message.text().size() * 16 < payloadKeptAtLeast()) {
    return std::nullopt;
  }
  const std::string_view form = message.recorded();
  const auto searched = [](std::unique_ptr<Occurrences>& made, std::string_view needle) -> const Occurrences& {
    if (!made) made = std::make_unique<Occurrences>(needle);
    return *made;
  };
  for (const Forms::Form& payload : forms().list) {
    if (form.size() <= payload.text.size() && payload.ascii) continue;
    if (const auto at = searched(payload.occurrences, payload.text).firstStanding(form)) {
      return PayloadPlace{PayloadPlace::Kind::within, *at, *at + payload.text.size(), std::string(form)};
    }
    if (payload.ascii && message.recordedIsASCII()) continue;
    if (!payload.nfd) payload.nfd = text::nfd(payload.text);
    const std::string& formNFD = message.recordedNFD();
    if (const auto at = searched(payload.nfdOccurrences, *payload.nfd).firstStanding(formNFD)) {
      return PayloadPlace{PayloadPlace::Kind::within, *at, *at + payload.nfd->size(), formNFD};
    }
  }
  return std::nullopt;
}

std::optional<TypedWords> ReceiptMatcher::withoutPayload(std::string_view text,
                                                         std::span<const PastedSpan> pasted) const {
  if (!mayHold(text)) return std::nullopt;
  const MessageForms message(text);
  return withoutPayload(message, pasted);
}

std::optional<TypedWords> ReceiptMatcher::withoutPayload(const MessageForms& message,
                                                         std::span<const PastedSpan> pasted) const {
  std::optional<PayloadPlace> place = locate(message, pasted);
  if (!place) return std::nullopt;
  TypedWords rest{std::string(message.text()), {pasted.begin(), pasted.end()}};
  // Each round takes out every copy of one kind; another round is needed only where taking them
  // out left a copy of another kind (a message of nothing but copies, one pasted, one typed).
  while (place) {
    if (place->kind == PayloadPlace::Kind::whole) return TypedWords{};
    const std::size_t before = rest.text.size();
    if (place->kind == PayloadPlace::Kind::edited) {
      std::string left = text::trimmed(place->form);
      if (ClaudeCodePaste::hasMarkedTag(left)) left = ClaudeCodePaste::unmarkingTags(left);
      rest = TypedWords{std::move(left), {}};
    } else if (place->kind == PayloadPlace::Kind::pasted) {
      rest = withoutPastedCopies(rest.text, rest.pasted);
    } else {
      const std::string_view copy = std::string_view(place->form).substr(place->begin, place->end - place->begin);
      std::string left = withoutStandingCopies(place->form, occurrencesOf(copy));
      if (ClaudeCodePaste::hasMarkedTag(left)) left = ClaudeCodePaste::unmarkingTags(left);
      rest = TypedWords{std::move(left), {}};
    }
    // Nothing left, or nothing taken out (no copy can be shorter than one byte of the payload's).
    if (rest.text.empty() || rest.text.size() >= before) return TypedWords{};
    place = locate(rest.text, rest.pasted);
  }
  return rest;
}

// The pasted blocks that are the payload taken out of the message, one after the other as they
// stand, in one pass: the words before a block and after it are joined by a line end where one
// stood on either side of it, else by a space; the other blocks keep their place in what is left.
TypedWords ReceiptMatcher::withoutPastedCopies(std::string_view text, std::span<const PastedSpan> pasted) const {
  TypedWords out;
  std::string& kept = out.text;
  kept.reserve(text.size());
  std::size_t from = 0;             // the text before this is in `kept`, or was taken out
  std::vector<PastedSpan> waiting;  // the blocks read since, which are not the payload
  const auto keepUpTo = [&](std::size_t to) {
    for (const PastedSpan& span : waiting) {
      if (span.offset + std::size_t{span.length} <= to) {
        out.pasted.push_back(PastedSpan{static_cast<std::uint32_t>(kept.size() + span.offset - from), span.length});
      }
    }
    waiting.clear();
    kept.append(text.substr(from, to - from));
    from = to;
  };
  bool cut = false;
  for (const PastedSpan& span : pasted) {
    // A block the white space around a copy took along, or one beyond the text, is no block.
    if (span.offset < from || span.offset > text.size()) continue;
    if (!equalsAsPasted(MessageForms(text.substr(span.offset, span.length)))) {
      waiting.push_back(span);
      continue;
    }
    keepUpTo(span.offset);
    bool lineEnd = poppingTrailingSpace(kept);
    if (!cut) {
      // White space at the message's start goes with the first copy taken out.
      std::size_t head = 0;
      skippingSpace(kept, head);
      if (head != 0) {
        kept.erase(0, head);
        std::erase_if(out.pasted, [&](const PastedSpan& s) { return s.offset < head; });
        for (PastedSpan& s : out.pasted) s.offset -= static_cast<std::uint32_t>(head);
      }
      cut = true;
    }
    while (!out.pasted.empty() && out.pasted.back().offset + std::size_t{out.pasted.back().length} > kept.size()) {
      out.pasted.pop_back();
    }
    from = std::min(text.size(), span.offset + std::size_t{span.length});
    lineEnd = skippingSpace(text, from) || lineEnd;
    if (from >= text.size()) break;
    if (!kept.empty()) kept.push_back(lineEnd ? '\n' : ' ');
  }
  if (from < text.size()) keepUpTo(text.size());
  poppingTrailingSpace(kept);
  while (!out.pasted.empty() && out.pasted.back().offset + std::size_t{out.pasted.back().length} > kept.size()) {
    out.pasted.pop_back();
  }
  return out;
}

// The search for a copy found in a message: the form of the payload, or its decomposition.
const ReceiptMatcher::Occurrences& ReceiptMatcher::occurrencesOf(std::string_view copy) const {
  for (const Forms::Form& payload : forms().list) {
    if (payload.text == copy) {
      if (!payload.occurrences) payload.occurrences = std::make_unique<Occurrences>(payload.text);
      return *payload.occurrences;
    }
    if (payload.nfd && *payload.nfd == copy) {
      if (!payload.nfdOccurrences) payload.nfdOccurrences = std::make_unique<Occurrences>(*payload.nfd);
      return *payload.nfdOccurrences;
    }
  }
  // standingWithin finds nothing else; a search of its own keeps this total.
  if (!stray_ || stray_->needle() != copy) stray_ = std::make_unique<Occurrences>(copy);
  return *stray_;
}

const ReceiptMatcher::Forms& ReceiptMatcher::forms() const {
  if (!forms_) {
    forms_ = std::make_unique<Forms>();
    const auto add = [&](std::string form) {
      if (form.find('<') != std::string::npos) form = ClaudeCodePaste::markingTags(form);
      const bool ascii = isASCII(form);
      const bool multiline = form.find('\n') != std::string::npos;
      forms_->multiline = forms_->multiline || multiline;
      if (!multiline) {
        const std::size_t label = form.find(": ");
        const auto visible = static_cast<std::size_t>(
            std::count_if(form.begin(), form.end(), [](char c) { return c != ' ' && c != '\t'; }));
        forms_->distinctiveLine =
            forms_->distinctiveLine || (visible >= 24 && label != std::string::npos && label <= 40);
      }
      Forms::Form added{std::move(form), ascii, std::nullopt, nullptr, nullptr};
      for (const std::string_view line : Lines(added.text).text) {
        ++added.lines;
        if (isBlankLine(line)) continue;
        ++added.nonBlankLines;
        added.nonBlankBytes += line.size();
      }
      forms_->list.push_back(std::move(added));
    };
    add(ClaudeCodePaste::editorForm(rawPayload_));
    if (ClaudeCodePaste::hasLineEndPair(rawPayload_)) add(ClaudeCodePaste::editorForm(rawPayload_, true));
  }
  return *forms_;
}

// How many code points the editor keeps of the payload at least: its printable ASCII characters
// other than spaces, which it never drops, rewrites nor trims unless an escape sequence takes
// them along (with an escape in the payload nothing is counted).
std::size_t ReceiptMatcher::payloadKeptAtLeast() const {
  if (!payloadKept_) {
    std::size_t kept = 0;
    for (const char c : rawPayload_) {
      if (c == '\x1b') {
        kept = 0;
        break;
      }
      kept += c > ' ' && c < '\x7f';
    }
    payloadKept_ = kept;
  }
  return *payloadKept_;
}

std::size_t ReceiptMatcher::payloadCodePoints() const {
  if (!payloadCodePoints_) payloadCodePoints_ = codePointsAtLeast(payload_);
  return *payloadCodePoints_;
}

bool ReceiptMatcher::payloadIsASCII() const {
  if (!payloadASCII_) payloadASCII_ = isASCII(payload_);
  return *payloadASCII_;
}

bool MessageForms::LineIndex::holdsFirstChangedLineOf(const Lines& payload) const {
  for (std::size_t i = 0; i < payload.text.size(); ++i) {
    const std::string_view line = payload.text[i];
    if (isBlankLine(line) || holds(payload.hash[i])) continue;
    return std::any_of(lines.text.begin(), lines.text.end(), [&](std::string_view changed) {
      return !isBlankLine(changed) && keptWhereChangedALittle(line, changed).has_value();
    });
  }
  return true;
}

// At most this many lines removed or inserted: a typo fixed, a word changed, a few lines typed in.
constexpr std::size_t editedLinesLimit = 16;

std::optional<std::string> ReceiptMatcher::editedCopy(const MessageForms& message) const {
  const std::string_view form = message.recorded();
  for (const Forms::Form& payload : forms().list) {
    // Long enough for its own words to tell it: two lines or more, forty characters or more.
    if (payload.nonBlankLines < 2 || payload.nonBlankBytes < 40 || form.size() * 4 < payload.text.size() * 3) continue;
    // Each line more or fewer than the payload has is a line put in or taken out.
    const std::size_t lines = message.recordedLineCount();
    if (lines > payload.lines + editedLinesLimit || lines + editedLinesLimit < payload.lines) continue;
    // Each line that is not one of a pair of the same line in both is one removed or inserted: with
    // too few lines in common, no edit script is short enough, and none is looked for.
    const MessageForms::LineIndex& payloadLines = payload.lineIndexed();
    const MessageForms::LineIndex& messageLines = message.recordedLines();
    if (payload.lines + lines > 2 * payloadLines.inCommonAtMost(messageLines) + editedLinesLimit) continue;
    // A line of the payload that the message does not hold as it is was changed a little into one
    // of its lines; looked for with the first such line alone.
    if (!messageLines.holdsFirstChangedLineOf(payloadLines.lines)) continue;
    const Lines& theirs = payloadLines.lines;
    const Lines& ours = messageLines.lines;
    const auto edits = lineEdits(theirs, ours, static_cast<int>(editedLinesLimit));
    if (!edits) continue;
    std::size_t kept = 0;  // bytes of the payload's lines kept as they were
    std::string typed;
    bool unmistakable = true;
    std::size_t i = 0, j = 0;
    for (std::size_t at = 0; at < edits->size() && unmistakable;) {
      if ((*edits)[at] == LineEdit::keep) {
        if (!isBlankLine(theirs.text[i])) kept += theirs.text[i].size();
        ++i, ++j, ++at;
        continue;
      }
      // A run of changes: each line of the payload taken out is one put in, changed a little; the
      // other lines put in are the user's.
      std::vector<std::string_view> removed, inserted;
      for (; at < edits->size() && (*edits)[at] != LineEdit::keep; ++at) {
        if ((*edits)[at] == LineEdit::remove) {
          if (!isBlankLine(theirs.text[i])) removed.push_back(theirs.text[i]);
          ++i;
        } else {
          if (!isBlankLine(ours.text[j])) inserted.push_back(ours.text[j]);
          ++j;
        }
      }
      std::size_t next = 0;
      for (const std::string_view line : removed) {
        std::optional<std::size_t> stays;
        while (next < inserted.size() && !(stays = keptWhereChangedALittle(line, inserted[next]))) {
          typed.append(typed.empty() ? "" : "\n").append(inserted[next++]);
        }
        if (!stays) {
          unmistakable = false;
          break;
        }
        kept += *stays;
        ++next;
      }
      for (; unmistakable && next < inserted.size(); ++next)
        typed.append(typed.empty() ? "" : "\n").append(inserted[next]);
    }
    // Most of it as it was.
    if (unmistakable && kept * 5 >= payload.nonBlankBytes * 4) return typed;
  }
  return std::nullopt;
}

namespace {

// Whether `line` holds `part` as words of its own: at its start or after white space, and at its
// end or before white space.
std::optional<std::size_t> wordsWithin(std::string_view line, std::string_view part, std::size_t from = 0) {
  if (part.empty()) return std::nullopt;
  for (std::size_t at = line.find(part, from); at != std::string_view::npos; at = line.find(part, at + 1)) {
    const bool before = at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t';
    const std::size_t end = at + part.size();
    const bool after = end == line.size() || line[end] == ' ' || line[end] == '\t';
    if (before && after) return at;
  }
  return std::nullopt;
}

}  // namespace

double ReceiptMatcher::shareHeld(std::string_view text) const {
  const Forms::Form& payload = forms().list.front();
  if (payload.nonBlankBytes == 0) return 0;
  const MessageForms message(text);
  const Lines ours(message.recorded());
  std::unordered_set<std::string_view> lines(ours.text.begin(), ours.text.end());
  std::size_t held = 0;
  for (const std::string_view line : Lines(payload.text).text) {
    if (isBlankLine(line)) continue;
    // A line of the payload as it stands, or among words typed around it on a line.
    const bool kept = lines.contains(line) || std::any_of(ours.text.begin(), ours.text.end(), [&](std::string_view own) {
                        return own.size() > line.size() && wordsWithin(own, line).has_value();
                      });
    if (kept) held += line.size();
  }
  return static_cast<double>(held) / static_cast<double>(payload.nonBlankBytes);
}

// A line of the payload this long or longer, found as words of their own among others in a line
// of the message, is the payload's: shorter ones ("ok") may be the user's own words.
constexpr std::size_t payloadLineWithinWords = 6;

std::string ReceiptMatcher::typedBeside(std::string_view text) const {
  const Forms::Form& payload = forms().list.front();
  const MessageForms message(text);
  std::unordered_map<std::string, std::size_t> left;  // the payload's lines, trimmed, by count
  std::vector<std::string> long_;                    // those that may stand among other words
  for (const std::string_view line : Lines(payload.text).text) {
    if (isBlankLine(line)) continue;
    std::string trimmed = text::trimmed(line);
    ++left[trimmed];
    if (trimmed.size() >= payloadLineWithinWords) long_.push_back(std::move(trimmed));
  }
  std::sort(long_.begin(), long_.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string typed;
  const auto keep = [&](std::string_view words) {
    const std::string trimmed = text::trimmed(words);
    if (trimmed.empty()) return;
    typed.append(typed.empty() ? "" : "\n").append(trimmed);
  };
  for (const std::string_view line : Lines(message.recorded()).text) {
    if (isBlankLine(line)) continue;
    const std::string trimmed = text::trimmed(line);
    if (const auto found = left.find(trimmed); found != left.end() && found->second > 0) {
      --found->second;
      continue;
    }
    std::string rest = trimmed;
    for (const std::string& own : long_) {
      for (std::optional<std::size_t> at; (at = wordsWithin(rest, own));) {
        const std::string before = text::trimmed(std::string_view(rest).substr(0, *at));
        const std::string after = text::trimmed(std::string_view(rest).substr(*at + own.size()));
        rest = before + (before.empty() || after.empty() ? "" : " ") + after;
      }
    }
    keep(rest);
  }
  if (ClaudeCodePaste::hasMarkedTag(typed)) typed = ClaudeCodePaste::unmarkingTags(typed);
  return typed;
}

}  // namespace kelvo
