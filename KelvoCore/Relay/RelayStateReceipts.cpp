// What has arrived along a pair direction: which transfers stand, worked out from what the
// destination's tool shows and what the user said, and what that moves on in the records.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KelvoCore/Relay/ReceiptMatcher.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Relay/SavedPosition.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/RelayFormatter.h"

namespace kelvo {

namespace {

constexpr std::string_view paragraphBreak = "\n\n";

// A note's paragraphs ("\n\n" apart); joined again they give the same text.
std::vector<std::string> paragraphsOf(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(paragraphBreak, from);
    out.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + paragraphBreak.size();
  }
}

std::string joinedParagraphs(const std::vector<std::string>& paragraphs) {
  std::string out;
  for (const std::string& paragraph : paragraphs) {
    if (!out.empty() || &paragraph != &paragraphs.front()) out += paragraphBreak;
    out += paragraph;
  }
  return out;
}

// `draft` with the paragraphs of `note` come back into it, each once: beside the paragraphs of
// the note the draft already holds, in the note's order; the rest after the notes of `earlier`
// (transfers set aside before) that lead the draft, before what was typed since.
std::string withReturnedNote(const std::string& draft, const std::vector<std::string>& earlier,
                             const std::string& note) {
  if (text::trimmed(note).empty()) return draft;
  std::vector<std::string> held = text::trimmed(draft).empty() ? std::vector<std::string>{} : paragraphsOf(draft);
  std::set<std::string> known;
  for (const std::string& older : earlier) {
    for (std::string& paragraph : paragraphsOf(older)) known.insert(std::move(paragraph));
  }
  std::size_t leading = 0;
  while (leading < held.size() && known.contains(held[leading])) ++leading;
  const std::vector<std::string> returned = paragraphsOf(note);
  const auto find = [&](const std::string& paragraph) { return std::find(held.begin(), held.end(), paragraph); };
  std::optional<std::size_t> after;  // where the note's previous paragraph stands
  for (std::size_t i = 0; i < returned.size(); ++i) {
    const std::string& paragraph = returned[i];
    if (text::trimmed(paragraph).empty()) continue;
    if (const auto at = find(paragraph); at != held.end()) {
      after = static_cast<std::size_t>(at - held.begin());
      continue;
    }
    std::size_t place = after ? *after + 1 : leading;
    if (!after) {
      for (std::size_t j = i + 1; j < returned.size(); ++j) {
        if (const auto at = find(returned[j]); at != held.end()) {
          place = static_cast<std::size_t>(at - held.begin());
          break;
        }
      }
    }
    held.insert(held.begin() + static_cast<std::ptrdiff_t>(place), paragraph);
    if (place <= leading) ++leading;
    after = place;
  }
  return joinedParagraphs(held);
}

// `draft` without the paragraphs of `note` it holds as they came back; the user's edits stay.
std::string withoutReturnedNote(const std::string& draft, const std::string& note) {
  if (text::trimmed(note).empty()) return draft;
  std::vector<std::string> held = paragraphsOf(draft);
  for (const std::string& paragraph : paragraphsOf(note)) {
    if (text::trimmed(paragraph).empty()) continue;
    if (const auto at = std::find(held.begin(), held.end(), paragraph); at != held.end()) held.erase(at);
  }
  return held.empty() ? std::string() : joinedParagraphs(held);
}

}  // namespace

namespace {

// A text's words (runs of anything but blanks), each with where it begins and ends.
struct Word {
  std::string_view text;
  std::size_t begin = 0, end = 0;
};

std::vector<Word> wordsOf(std::string_view text) {
  std::vector<Word> out;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = 0; at < text.size();) {
    if (blank(text[at])) {
      ++at;
      continue;
    }
    const std::size_t begin = at;
    while (at < text.size() && !blank(text[at])) ++at;
    out.push_back(Word{text.substr(begin, at - begin), begin, at});
  }
  return out;
}

// Beyond this many word pairs the words are not matched one by one; only the note's paragraphs
// are looked for (a note is a few lines).
constexpr std::size_t noteWordPairsLimit = 1'000'000;

// Which words of `text` are the words of `note` it still holds in their order: the longest run of
// words the two share, then the same on either side of it, kept only in runs of two words or more
// (the whole note, for one word), and only where they make at least half of the note's (of the
// text's, where `halfOfText`).
std::vector<bool> noteWordsIn(std::string_view note, std::string_view text, bool halfOfText = false) {
  const std::vector<Word> a = wordsOf(note), b = wordsOf(text);
  std::vector<bool> mine(b.size(), false);
  if (a.empty() || b.empty() || a.size() * b.size() > noteWordPairsLimit) return mine;
  const std::size_t shortest = a.size() == 1 ? 1 : 2;
  std::size_t kept = 0;
  std::vector<std::size_t> run(b.size() + 1);
  // The windows still to look in: [aFrom, aTo) of the note's words, [bFrom, bTo) of the text's.
  std::vector<std::array<std::size_t, 4>> windows = {{0, a.size(), 0, b.size()}};
  while (!windows.empty()) {
    const auto [aFrom, aTo, bFrom, bTo] = windows.back();
    windows.pop_back();
    std::size_t length = 0, atA = 0, atB = 0;
    std::fill(run.begin(), run.end(), 0);
    for (std::size_t i = aFrom; i < aTo; ++i) {
      // run[j + 1]: the length of the shared run ending at a[i] and b[j].
      for (std::size_t j = bTo; j-- > bFrom;) {
        run[j + 1] = a[i].text == b[j].text ? (j > bFrom ? run[j] : 0) + 1 : 0;
        if (run[j + 1] > length) {
          length = run[j + 1];
          atA = i + 1 - length;
          atB = j + 1 - length;
        }
      }
    }
    if (length < shortest) continue;
    for (std::size_t k = 0; k < length; ++k) mine[atB + k] = true;
    kept += length;
    windows.push_back({aFrom, atA, bFrom, atB});
    windows.push_back({atA + length, aTo, atB + length, bTo});
  }
  if (kept * 2 < (halfOfText ? b.size() : a.size())) std::fill(mine.begin(), mine.end(), false);
  return mine;
}

// `text` without its words marked in `mine` (one mark for each of `words`, the words of `text`).
std::string withoutWords(std::string_view text, const std::vector<Word>& words, const std::vector<bool>& mine) {
  if (std::find(mine.begin(), mine.end(), true) == mine.end()) return std::string(text);
  // Each word goes with the blanks before it on its line, or after it where it began the line.
  std::string out;
  std::size_t from = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (!mine[k]) continue;
    out.append(text.substr(from, words[k].begin - from));
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    from = words[k].end;
    if (out.empty() || out.back() == '\n') {
      while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
    }
  }
  out.append(text.substr(from));
  // A line the words left empty goes, and so does a paragraph break left without a paragraph on
  // either side.
  std::string kept;
  std::size_t blankLines = 0;
  std::istringstream lines(out);
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    if (text::trimmed(line).empty()) {
      ++blankLines;
      continue;
    }
    if (!first) kept += blankLines > 0 ? "\n\n" : "\n";
    kept += line;
    first = false;
    blankLines = 0;
  }
  return kept;
}

}  // namespace

bool RelayState::holdsNoteWords(std::string_view note, std::string_view text) {
  if (noteGoesWith(note, text)) return true;
  const std::vector<bool> mine = noteWordsIn(note, text);
  return std::find(mine.begin(), mine.end(), true) != mine.end();
}

std::string RelayState::withoutNoteWords(std::string_view text, std::string_view note) {
  if (text::trimmed(note).empty()) return std::string(text);
  const std::vector<Word> words = wordsOf(text);
  if (wordsOf(note).size() * words.size() > noteWordPairsLimit) {
    return withoutReturnedNote(std::string(text), std::string(note));
  }
  return withoutWords(text, words, noteWordsIn(note, text));
}

namespace {

// `text` without what it still holds of `note`: the note's words first, measured against the whole
// text (a note edited in one of its paragraphs still holds most of its words there), then any of
// its paragraphs the text holds as they came back.
std::string withoutNote(const std::string& text, const std::string& note) {
  return withoutReturnedNote(RelayState::withoutNoteWords(text, note), note);
}

}  // namespace

std::string RelayState::withoutWordsCarried(std::string_view text, std::string_view carried) {
  if (text::trimmed(text).empty() || text::trimmed(carried).empty()) return std::string(text);
  const std::vector<Word> words = wordsOf(text);
  if (wordsOf(carried).size() * words.size() > noteWordPairsLimit) return std::string(text);
  return withoutWords(text, words, noteWordsIn(carried, text, true));
}

bool RelayState::noteGoesWith(std::string_view note, std::string_view text) {
  std::set<std::string> held;
  for (const std::string& paragraph : paragraphsOf(text)) held.insert(text::trimmed(paragraph));
  bool any = false;
  for (const std::string& paragraph : paragraphsOf(note)) {
    const std::string trimmed = text::trimmed(paragraph);
    if (trimmed.empty()) continue;
    if (!held.contains(trimmed)) return false;
    any = true;
  }
  return any;
}

namespace {

// How a destination message holds a transfer, the surest first.
enum class Rank { exact, within, edited };

Rank rankOf(PayloadPlace::Kind kind) {
  switch (kind) {
    case PayloadPlace::Kind::whole:
    case PayloadPlace::Kind::pasted:
      return Rank::exact;
    case PayloadPlace::Kind::within:
      return Rank::within;
    case PayloadPlace::Kind::edited:
      return Rank::edited;
  }
  return Rank::edited;
}

// A destination message that holds a transfer of the direction (its k-th).
struct Candidate {
  std::size_t k;
  Rank rank;
  bool shown;         // on the branch shown, else on another branch a terminal may show
  std::size_t order;  // its index on the branch shown, or among the other branches' messages
  const Message* message;
};

// A transfer's receipt as worked out.
struct Found {
  std::string id;
  std::optional<std::string> linkBegan;  // the first message after where the destination stood
};

}  // namespace

bool RelayState::matchesReceipt(std::string_view text, std::string_view payload, Agent destination) {
  return ReceiptMatcher(payload, destination).matches(text);
}

std::vector<std::size_t> RelayState::directionTransfers(std::string_view pairID, Agent source) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    const RelayTransfer& transfer = records_.transfers[i];
    if (transfer.pairID == pairID && transfer.source == source) out.push_back(i);
  }
  return out;
}

namespace {

// One working out of a direction against a reading of its destination: the direction's transfers
// (the k-th is transfers[direction[k]]) and what each stage found of them.
struct Settling {
  Settling(const std::vector<RelayTransfer>& transfers, std::vector<std::size_t> direction, const Conversation& reading)
      : transfers(transfers),
        direction(std::move(direction)),
        reading(reading),
        shown(reading),
        everyBranch(reading.shownInSeveralTerminals),
        receipt(this->direction.size()),
        forms(reading.messages.size()),
        otherForms(reading.otherBranchMessages.size()),
        searchedFrom(this->direction.size(), 0) {}

  const RelayTransfer& transfer(std::size_t k) const { return transfers[direction[k]]; }

  // What stands by the user's word, or by a receipt kept.
  bool standsAlready(std::size_t k) const {
    const RelayTransfer& t = transfer(k);
    return receipt[k] || t.arrivedByUser == true || (t.isReceived() && !t.receivedMessageID);
  }
  // A transfer set aside that a later one made since stands in for (it carried its messages
  // again, and stands) is looked for no more: a late copy of it would bring nothing new.
  bool standsInFor(std::size_t k) const {
    const RelayTransfer& t = transfer(k);
    if (!t.isSetAside() || !t.setAsideAt) return false;
    for (std::size_t j = k + 1; j < direction.size(); ++j) {
      if (standsAlready(j) && transfer(j).createdAt >= *t.setAsideAt) return true;
    }
    return false;
  }

  const std::vector<RelayTransfer>& transfers;
  const std::vector<std::size_t> direction;
  const Conversation& reading;
  const PositionIndex shown;
  // Open in several terminals, each on a branch of its own, the conversation's branches may all be
  // shown: a transfer may stand on any of them.
  const bool everyBranch;
  std::vector<std::optional<Found>> receipt;
  std::unordered_set<MessageID> claimed;  // messages that are a transfer's receipt
  // Each message's forms, made once for every transfer that looks at it.
  std::vector<std::unique_ptr<MessageForms>> forms, otherForms;
  std::vector<std::size_t> searchedFrom;  // where each transfer was looked for from
};

// Stage 1. A receipt stands until the destination shows it was taken back (withdrawn, rewound
// away) on every branch a terminal may show; one the file cannot account for (a prompt withdrawn
// last writes nothing) is left as it is.
void keepReceipts(Settling& settling) {
  std::unordered_set<MessageID> otherShown;
  if (settling.everyBranch) {
    for (const Message& message : settling.reading.otherBranchMessages) otherShown.insert(message.id);
  }
  std::unordered_set<MessageID> takenBack;
  for (const PassedOverRecord& record : settling.reading.takenBack) {
    if (!otherShown.contains(record.id)) takenBack.insert(record.id);
  }
  for (std::size_t k = 0; k < settling.direction.size(); ++k) {
    const RelayTransfer& transfer = settling.transfer(k);
    if (!transfer.isReceived() || !transfer.receivedMessageID) continue;
    const MessageID id(*transfer.receivedMessageID);
    if (takenBack.contains(id) && !settling.shown.message(*transfer.receivedMessageID)) continue;
    settling.receipt[k] = Found{*transfer.receivedMessageID, std::nullopt};
    settling.claimed.insert(id);
  }
}

// Stage 2. The others are looked for among the user messages written after where the destination
// stood (and on the branches other terminals may show); every message that holds one is a
// candidate. Transfers whose place the destination no longer holds go to `unplaced`.
std::vector<Candidate> lookForCopies(Settling& settling, RelayState::ReceiptMemo* memo,
                                     std::vector<std::string>& unplaced) {
  const Conversation& reading = settling.reading;
  const MessageList& messages = reading.messages;
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < settling.direction.size(); ++k) {
    if (settling.receipt[k] || settling.standsInFor(k)) continue;
    const RelayTransfer& transfer = settling.transfer(k);
    std::size_t from = 0;
    if (transfer.destinationBefore) {
      // Where the destination stood: a message since taken back there still tells where to look.
      // Where nothing tells any more, an older copy could be taken for it: it is not looked for.
      const auto before = settling.shown.onShownBranch(*transfer.destinationBefore);
      if (!before) {
        unplaced.push_back(transfer.id);
        continue;
      }
      from = before->after();
    }
    settling.searchedFrom[k] = from;
    std::size_t first = from;
    if (memo != nullptr) {
      const auto known = memo->searched.find(transfer.id);
      if (known != memo->searched.end() && known->second.revision == reading.revision &&
          known->second.index < messages.size() && messages[known->second.index].id == known->second.lastID &&
          known->second.index + 1 > first) {
        first = known->second.index + 1;
      }
    }
    const ReceiptMatcher matcher(transfer.payload, reading.source);
    for (std::size_t i = first; i < messages.size(); ++i) {
      const Message& message = messages[i];
      if (message.role != "user" || !matcher.mayHold(message.text) || settling.claimed.contains(message.id)) continue;
      if (!settling.forms[i]) settling.forms[i] = std::make_unique<MessageForms>(message.text);
      if (const auto place = matcher.locate(*settling.forms[i], message.pasted.view())) {
        candidates.push_back({k, rankOf(place->kind), true, i, &message});
      }
    }
    if (memo != nullptr && !messages.empty()) {
      memo->searched[transfer.id] =
          RelayState::ReceiptMemo::Searched{messages.back().id.str(), messages.size() - 1, reading.revision};
    }
    if (!settling.everyBranch) continue;
    // Another terminal's branch, as written: what the tool wrote up to where the destination stood
    // when the transfer was made, where that lies on such a branch, was there before it.
    const auto& others = reading.otherBranchMessages;
    for (std::size_t i = otherBranchWrittenAfter(reading, transfer.destinationBefore); i < others.size(); ++i) {
      const Message& message = others[i];
      if (message.role != "user" || !matcher.mayHold(message.text) || settling.claimed.contains(message.id)) continue;
      if (!settling.otherForms[i]) settling.otherForms[i] = std::make_unique<MessageForms>(message.text);
      if (const auto place = matcher.locate(*settling.otherForms[i], message.pasted.view())) {
        candidates.push_back({k, rankOf(place->kind), false, i, &message});
      }
    }
  }
  return candidates;
}

// Stage 3. Candidates that are another transfer's copy are no receipt of this one.
void dropOthersCopies(const Settling& settling, std::vector<Candidate>& candidates) {
  const auto payloadOf = [&](std::size_t k) -> const std::string& { return settling.transfer(k).payload; };
  // An edited copy of a transfer that holds another's text whole is that one's: the other's text
  // stands in it among the rest of the wider one, not among words the user typed.
  std::vector<bool> insideWider(candidates.size(), false);
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (candidates[c].rank != Rank::within) continue;
    for (const Candidate& wider : candidates) {
      if (wider.message == candidates[c].message && wider.k != candidates[c].k && wider.rank == Rank::edited &&
          payloadOf(wider.k).find(payloadOf(candidates[c].k)) != std::string::npos) {
        insideWider[c] = true;
        break;
      }
    }
  }
  for (std::size_t c = candidates.size(); c-- > 0;) {
    if (insideWider[c]) candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(c));
  }
  // A message that is a copy of a transfer of the direction as it was made (pasted again after it
  // stood, so it is no receipt of it) is no edited copy of another: that one has not arrived.
  const auto copyOfAnother = [&](const Candidate& candidate) {
    const MessageForms& form =
        candidate.shown ? *settling.forms[candidate.order] : *settling.otherForms[candidate.order];
    for (std::size_t j = 0; j < settling.direction.size(); ++j) {
      if (j == candidate.k) continue;
      const ReceiptMatcher matcher(payloadOf(j), settling.reading.source);
      if (!matcher.mayHold(candidate.message->text)) continue;
      const auto place = matcher.locate(form, candidate.message->pasted.view());
      if (place && rankOf(place->kind) == Rank::exact) return true;
    }
    return false;
  };
  std::erase_if(candidates, [&](const Candidate& c) { return c.rank == Rank::edited && copyOfAnother(c); });
}

// Stage 4. Each message is the receipt of one transfer at most: the surest match first, then the
// newest transfer, then the first copy of a transfer.
void assignReceipts(Settling& settling, std::vector<Candidate> candidates, RelayState::ReceiptMemo* memo) {
  const MessageList& messages = settling.reading.messages;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.k != b.k) return a.k > b.k;
    if (a.shown != b.shown) return a.shown;
    return a.order < b.order;
  });
  for (const Candidate& candidate : candidates) {
    if (settling.receipt[candidate.k] || !settling.claimed.insert(candidate.message->id).second) continue;
    Found found{candidate.message->id.str(), std::nullopt};
    // What the user did there from where the destination stood on, also before the paste landed
    // (queued while the tool worked), is after the link began.
    const std::size_t from = settling.searchedFrom[candidate.k];
    found.linkBegan = candidate.shown && from < messages.size() ? messages[from].id.str() : found.id;
    settling.receipt[candidate.k] = std::move(found);
    if (memo != nullptr) memo->searched.erase(settling.transfer(candidate.k).id);
  }
}

// Stage 5. A late copy of a transfer set aside stands again: a transfer waiting for its paste that
// was made since it was set aside carries its messages again, and goes no more. One Kelvo delivered
// itself may have reached the tool already, and is left to its receipt.
void findOvertaken(const Settling& settling, RelayState::Outcome& outcome) {
  for (std::size_t k = 0; k < settling.direction.size(); ++k) {
    const RelayTransfer& older = settling.transfer(k);
    if (!outcome.transfers[k].stands || !older.isSetAside()) continue;
    for (std::size_t j = k + 1; j < settling.direction.size(); ++j) {
      const RelayTransfer& newer = settling.transfer(j);
      RelayState::Outcome::Transfer& worked = outcome.transfers[j];
      if (!worked.stands && !worked.overtakenBy && newer.isPending() &&
          newer.deliveryMode != RelayDeliveryMode::submitted && older.setAsideAt && newer.createdAt >= *older.setAsideAt) {
        worked.overtakenBy = older.id;
      }
    }
  }
}

}  // namespace

RelayState::Outcome RelayState::workOut(std::string_view pairID, Agent source,
                                        const Conversation& destinationConversation, ReceiptMemo* memo) const {
  checkedPair(pairID, destinationConversation, other(source));
  if (destinationConversation.hasAmbiguousBranches && !destinationConversation.shownInSeveralTerminals) {
    fail(RelayError::Case::ambiguousBranches);
  }
  Outcome outcome;
  Settling settling(records_.transfers, directionTransfers(pairID, source), destinationConversation);
  if (settling.direction.empty()) return outcome;
  keepReceipts(settling);
  std::vector<Candidate> candidates = lookForCopies(settling, memo, outcome.unplaced);
  dropOthersCopies(settling, candidates);
  assignReceipts(settling, std::move(candidates), memo);
  for (std::size_t k = 0; k < settling.direction.size(); ++k) {
    Outcome::Transfer worked;
    worked.id = settling.transfer(k).id;
    worked.stands = settling.standsAlready(k);
    if (settling.receipt[k]) {
      worked.receipt = settling.receipt[k]->id;
      worked.linkBegan = settling.receipt[k]->linkBegan;
    }
    outcome.transfers.push_back(std::move(worked));
  }
  findOvertaken(settling, outcome);
  return outcome;
}

RelayState::Settlement RelayState::settle(std::string_view pairID, Agent source,
                                          const Conversation& destinationConversation, ReceiptMemo* memo) {
  const RelayPair pair = checkedPair(pairID, destinationConversation, other(source));
  const Outcome outcome = workOut(pairID, source, destinationConversation, memo);
  if (outcome.transfers.empty()) return Settlement{};
  return write(outcome, pair, source);
}

RelayState::Settlement RelayState::write(const Outcome& outcome, const RelayPair& pair, Agent source) {
  Settlement settlement;
  settlement.unplaced = outcome.unplaced;
  const std::string destinationKey = pairSideKey(pair.id, other(source));
  std::unordered_map<std::string, std::size_t> indexes;
  for (const std::size_t i : directionTransfers(pair.id, source)) indexes.emplace(records_.transfers[i].id, i);
  const auto indexOf = [&](const std::string& id) {
    const auto found = indexes.find(id);
    return found == indexes.end() ? records_.transfers.size() : found->second;
  };
  for (const Outcome::Transfer& worked : outcome.transfers) {
    const std::size_t index = indexOf(worked.id);
    if (index == records_.transfers.size()) continue;
    RelayTransfer& transfer = records_.transfers[index];
    const std::optional<std::string> receiptID = worked.receipt ? worked.receipt : transfer.receivedMessageID;
    if (worked.stands) {
      if (transfer.isPending()) {
        receive(index, pair, receiptID, worked.linkBegan);
        settlement.received.push_back(transfer.id);
        settlement.draftChanged = true;
      } else if (transfer.isSetAside()) {
        standAgain(index, pair, receiptID, worked.linkBegan);
        settlement.received.push_back(transfer.id);
        settlement.draftChanged = true;
      } else if (worked.receipt && worked.receipt != transfer.receivedMessageID) {
        // The receipt follows a copy that stands (the prompt sent again, or pasted again later);
        // where the link began with the old one, it begins with the new one.
        if (const auto in = records_.incomingStarts.find(destinationKey);
            in != records_.incomingStarts.end() && transfer.receivedMessageID && in->second == *transfer.receivedMessageID) {
          in->second = *worked.receipt;
        }
        transfer.receivedMessageID = worked.receipt;
      } else {
        continue;
      }
      settlement.changed = true;
    } else if (transfer.isReceived()) {
      setAsideAt(index);
      settlement.setAside.push_back(transfer.id);
      settlement.changed = true;
    }
  }
  for (const Outcome::Transfer& worked : outcome.transfers) {
    if (!worked.overtakenBy) continue;
    const std::size_t index = indexOf(worked.id);
    if (index == records_.transfers.size()) continue;
    records_.transfers[index].overtakenBy = *worked.overtakenBy;
    setAsideAt(index);
    settlement.setAside.push_back(worked.id);
  }
  if (returnNotes(pair.id, source)) settlement.draftChanged = settlement.changed = true;
  const auto checkpointBefore = records_.checkpoints.find(pairSideKey(pair.id, source));
  const std::optional<std::string> before =
      checkpointBefore == records_.checkpoints.end() ? std::nullopt : std::optional(checkpointBefore->second);
  restoreCheckpoint(pair.id, source);
  const auto checkpointAfter = records_.checkpoints.find(pairSideKey(pair.id, source));
  const std::optional<std::string> after =
      checkpointAfter == records_.checkpoints.end() ? std::nullopt : std::optional(checkpointAfter->second);
  if (before != after) settlement.changed = true;
  return settlement;
}

bool RelayState::reconcile(std::string_view transferID, const Conversation& destinationConversation) {
  const RelayTransfer* found = findTransfer(transferID);
  if (found == nullptr) fail(RelayError::Case::transferNotFound);
  const std::string pairID = found->pairID;
  const Agent source = found->source;
  const std::string id(transferID);
  // One received before stands as it is where the destination cannot be told apart.
  if (found->isReceived() && destinationConversation.hasAmbiguousBranches &&
      !destinationConversation.shownInSeveralTerminals) {
    checkedPair(pairID, destinationConversation, other(source));
    return true;
  }
  RelayState copy = *this;
  const Settlement settled = copy.settle(pairID, source, destinationConversation);
  if (std::find(settled.unplaced.begin(), settled.unplaced.end(), id) != settled.unplaced.end()) {
    fail(RelayError::Case::missingCheckpoint);
  }
  *this = std::move(copy);
  const RelayTransfer* after = findTransfer(id);
  return after != nullptr && after->isReceived();
}

bool RelayState::hasArrived(std::string_view transferID, const Conversation& destinationConversation) const {
  RelayState copy = *this;
  return copy.reconcile(transferID, destinationConversation);
}

void RelayState::receive(std::size_t index, const RelayPair& pair, const std::optional<std::string>& receiptID,
                         const std::optional<std::string>& linkBegan) {
  // The transfer's own fields that change below (status, retry flag, receipt id) are not read
  // through `sent` afterwards; its payload is not copied.
  const RelayTransfer& sent = records_.transfers[index];
  const Agent source = sent.source;
  const Agent destination = other(source);

  // From here on nothing can fail.
  auto& transfer = records_.transfers[index];
  transfer.status = RelayTransfer::Status::received;
  transfer.retryable = false;
  transfer.receivedMessageID = receiptID;
  transfer.takenBack.reset();
  transfer.noteBack.reset();
  transfer.setAsideAt.reset();
  transfer.overtakenBy.reset();

  const std::string sourceKey = pairSideKey(pair.id, source);
  restoreCheckpoint(pair.id, source);

  RelayInitialTransfer* initial = nullptr;
  for (auto& candidate : records_.initialTransfers) {
    if (candidate.id == sent.id) {
      initial = &candidate;
      break;
    }
  }
  bool anyInitialHasNext = false;
  for (const auto& candidate : records_.initialTransfers) {
    anyInitialHasNext = anyInitialHasNext || (candidate.id == sent.id && candidate.nextInstruction);
  }

  const RelayDraft emptyDraft{};
  // The link note that the transfer carried is used up.
  if (RelayLink* link = findLinkContaining(pair.id)) {
    const auto note = link->sourceNotes.find(pair.endpoint(source).id());
    if (note != link->sourceNotes.end() && sent.sourceNoteRevision == note->second.revision &&
        (note->second.instruction.empty() ||
         text::canonicallyEquivalent(text::trimmed(note->second.instruction), sent.instruction)) &&
        !anyInitialHasNext) {
      note->second = RelayLinkNote{"", note->second.revision + 1};
      const auto draft = records_.drafts.find(sourceKey);
      if (draft == records_.drafts.end()) {
        if (!sent.startMessageID) records_.drafts[sourceKey] = emptyDraft;
      } else if (draft->second.startMessageID == sent.startMessageID && draft->second.nextTransfer != true) {
        draft->second = emptyDraft;
      }
    }
  }
  // The draft of the sending side.
  if (const auto draft = records_.drafts.find(sourceKey); draft != records_.drafts.end()) {
    if (draft->second.nextTransfer == true) {
      draft->second.nextTransfer.reset();
    } else if (draft->second.startMessageID == sent.startMessageID &&
               text::canonicallyEquivalent(text::trimmed(draft->second.instruction), sent.instruction)) {
      draft->second = emptyDraft;
    }
  }
  // The draft written for the transfer after an initial one.
  if (initial != nullptr && initial->nextInstruction) {
    records_.drafts[sourceKey] = RelayDraft{*initial->nextInstruction, initial->nextStartMessageID, std::nullopt};
    initial->nextInstruction.reset();
    initial->nextStartMessageID.reset();
  }
  if (linkBegan) setIncomingStart(pair.id, destination, *linkBegan);
}

void RelayState::standAgain(std::size_t index, const RelayPair& pair, const std::optional<std::string>& receiptID,
                            const std::optional<std::string>& linkBegan) {
  RelayTransfer& transfer = records_.transfers[index];
  const Agent source = transfer.source;
  transfer.status = RelayTransfer::Status::received;
  transfer.setAsideAt.reset();
  transfer.setAsideByUser.reset();
  transfer.overtakenBy.reset();
  transfer.retryable = false;
  transfer.receivedMessageID = receiptID;
  const bool added = transfer.noteBack == RelayTransfer::NoteBack::added;
  transfer.noteBack.reset();
  // What came back of its note leaves the draft again, as it came back or as the user edited it
  // there; the words the user added stay.
  if (added) {
    const std::string note = transfer.returnedNote ? *transfer.returnedNote : transfer.instruction;
    const RelayDraft draft = this->draft(pair.id, source);
    const std::string instruction = withoutNote(draft.instruction, note);
    if (instruction != draft.instruction) {
      const bool forNext = records_.drafts[pairSideKey(pair.id, source)].nextTransfer == true;
      writeDraftInstruction(pair.id, source, instruction, draft.startMessageID);
      if (forNext) records_.drafts[pairSideKey(pair.id, source)].nextTransfer = true;
    }
  }
  restoreCheckpoint(pair.id, source);
  if (linkBegan) setIncomingStart(pair.id, other(source), *linkBegan);
}

void RelayState::setAsideAt(std::size_t index) {
  RelayTransfer& transfer = records_.transfers[index];
  if (transfer.isSetAside()) return;
  const bool waited = transfer.isPending();
  const std::string id = transfer.id;
  const std::string pairID = transfer.pairID;
  const Agent source = transfer.source;
  transfer.status = RelayTransfer::Status::setAside;
  transfer.setAsideAt = sources_.now();
  transfer.receivedMessageID.reset();
  transfer.retryable.reset();
  transfer.takenBack.reset();
  transfer.noteBack.reset();
  if (!waited) return;
  // The draft of the transfer after a waiting one is the next transfer's draft now; the start
  // chosen for that one goes with the mark. The note written for the transfer after a bound initial
  // one has no transfer to wait for now, and joins the draft.
  const RelayDraft draft = this->draft(pairID, source);
  std::string instruction = draft.instruction;
  bool initialNext = false;
  for (RelayInitialTransfer& initial : records_.initialTransfers) {
    if (initial.id != id || !initial.nextInstruction) continue;
    instruction = withReturnedNote(instruction, {}, text::trimmed(*initial.nextInstruction));
    initial.nextInstruction.reset();
    initial.nextStartMessageID.reset();
    initialNext = true;
  }
  const bool forNext = draft.nextTransfer == true;
  if (instruction != draft.instruction || forNext || initialNext) {
    writeDraftInstruction(pairID, source, instruction, forNext ? std::nullopt : draft.startMessageID);
  }
}

std::string RelayState::ownNote(const RelayTransfer& transfer) {
  // What it carried again of the notes of transfers set aside before it, that have arrived with
  // them since (they stand again), is no note of its own to bring back.
  std::string note = transfer.instruction;
  for (const std::string& id : transfer.carriedNotesOf) {
    const RelayTransfer* earlier = findTransfer(id);
    if (earlier == nullptr || !earlier->isReceived()) continue;
    const std::string& arrived = earlier->returnedNote ? *earlier->returnedNote : earlier->instruction;
    note = withoutNote(note, arrived);
  }
  return note;
}

bool RelayState::returnNotes(std::string_view pairID, Agent source) {
  const std::vector<std::size_t> direction = directionTransfers(pairID, source);
  bool changed = false;
  std::vector<std::string> earlier;
  for (std::size_t k = 0; k < direction.size(); ++k) {
    RelayTransfer& transfer = records_.transfers[direction[k]];
    if (!transfer.isSetAside()) continue;
    if (transfer.noteBack) {
      earlier.push_back(transfer.instruction);
      continue;
    }
    std::string note = ownNote(transfer);
    // Carried again by a later transfer that stands or is on its way: it went.
    bool wentAgain = false;
    for (std::size_t j = k + 1; j < direction.size() && !wentAgain; ++j) {
      const RelayTransfer& later = records_.transfers[direction[j]];
      wentAgain =
          !later.isSetAside() && (noteGoesWith(note, later.instruction) || contains(later.carriedNotesOf, transfer.id));
    }
    RelayTransfer::NoteBack back = RelayTransfer::NoteBack::held;
    if (!text::trimmed(note).empty() && !wentAgain) {
      const RelayDraft draft = this->draft(pairID, source);
      const std::string instruction = withReturnedNote(draft.instruction, earlier, note);
      if (instruction != draft.instruction) {
        // While a transfer of the direction waits, the draft is the next one's.
        const bool waiting = std::any_of(direction.begin(), direction.end(),
                                         [&](std::size_t i) { return records_.transfers[i].isPending(); });
        writeDraftInstruction(pairID, source, instruction, draft.startMessageID);
        if (waiting) records_.drafts[pairSideKey(pairID, source)].nextTransfer = true;
        back = RelayTransfer::NoteBack::added;
        records_.transfers[direction[k]].returnedNote = note;
      }
    }
    records_.transfers[direction[k]].noteBack = back;
    earlier.push_back(note);
    changed = true;
  }
  return changed;
}

void RelayState::markArrived(std::string_view transferID, const std::optional<Conversation>& destinationConversation) {
  std::size_t index = records_.transfers.size();
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    if (records_.transfers[i].id == transferID) index = i;
  }
  if (index == records_.transfers.size()) fail(RelayError::Case::transferNotFound);
  const RelayTransfer& sent = records_.transfers[index];
  const RelayPair* pair = findPair(sent.pairID);
  if (pair == nullptr) fail(RelayError::Case::pairNotFound);
  if (!sent.isPending()) return;
  const RelayPair found = *pair;
  std::optional<std::string> receipt, linkBegan;
  if (destinationConversation && destinationConversation->source == other(sent.source) &&
      destinationConversation->id == found.endpoint(other(sent.source)).sessionID) {
    // What the destination holds after where it stood: the message that holds the most of the
    // transfer is its receipt, so the way back carries only what was typed there; the link begins
    // at the first one.
    const Conversation& destination = *destinationConversation;
    std::size_t start = 0;
    if (sent.destinationBefore) {
      const auto before = positionAfterOnShownBranch(destination, *sent.destinationBefore);
      start = before ? before->after() : destination.messages.size();
    }
    std::unordered_set<MessageID> otherReceipts;
    for (const RelayTransfer& transfer : records_.transfers) {
      if (transfer.pairID == sent.pairID && transfer.receivedMessageID)
        otherReceipts.insert(*transfer.receivedMessageID);
    }
    const ReceiptMatcher matcher(sent.payload, destination.source);
    double best = 0;
    const auto consider = [&](const Message& message) {
      if (message.role != "user" || otherReceipts.contains(message.id)) return;
      const double share = matcher.shareHeld(message.text);
      if (share >= 1.0 / 3 && share > best) {
        best = share;
        receipt = message.id.str();
      }
    };
    for (std::size_t i = start; i < destination.messages.size(); ++i) consider(destination.messages[i]);
    if (destination.shownInSeveralTerminals) {
      const auto& others = destination.otherBranchMessages;
      for (std::size_t i = otherBranchWrittenAfter(destination, sent.destinationBefore); i < others.size(); ++i) {
        consider(others[i]);
      }
    }
    if (start < destination.messages.size()) linkBegan = destination.messages[start].id.str();
    if (receipt && !linkBegan) linkBegan = receipt;
  }
  records_.transfers[index].arrivedByUser = true;
  receive(index, found, receipt, linkBegan);
}

void RelayState::setAside(std::string_view transferID) {
  RelayTransfer* found = findTransfer(transferID);
  if (found == nullptr) fail(RelayError::Case::transferNotFound);
  if (found->isSetAside()) return;
  const std::size_t index = static_cast<std::size_t>(found - records_.transfers.data());
  const std::string pairID = found->pairID;
  const Agent source = found->source;
  found->setAsideByUser = true;
  found->arrivedByUser.reset();
  setAsideAt(index);
  returnNotes(pairID, source);
  restoreCheckpoint(pairID, source);
}

void RelayState::takeInEarlierMarks() {
  // The runs first, from the statuses as the file holds them.
  std::vector<std::vector<RelayMessageRun>> runs(records_.transfers.size());
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    if (records_.transfers[i].carried.empty()) runs[i] = earlierRuns(i);
  }
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    if (!runs[i].empty()) records_.transfers[i].carried = std::move(runs[i]);
  }
  for (RelayInitialTransfer& initial : records_.initialTransfers) {
    if (!initial.carried.empty() || !initial.sourceThrough ||
        initial.payload == RelayFormatter::render(initial.sourceReference.agent, {}, initial.instruction,
                                                  initial.assistantLabel)) {
      continue;
    }
    initial.carried = {RelayMessageRun{initial.startMessageID.value_or(""), *initial.sourceThrough, std::nullopt}};
  }
  std::set<std::pair<std::string, Agent>> directions;
  for (RelayTransfer& transfer : records_.transfers) {
    if (transfer.isSetAside() && !transfer.noteBack) transfer.noteBack = RelayTransfer::NoteBack::added;
  }
  for (std::size_t i = 0; i < records_.transfers.size(); ++i) {
    RelayTransfer& transfer = records_.transfers[i];
    if (!transfer.takenBack) continue;
    const bool waited = transfer.isPending() && transfer.takenBack == true;
    transfer.takenBack.reset();
    if (!waited) continue;
    directions.emplace(transfer.pairID, transfer.source);
    setAsideAt(i);
  }
  for (const auto& [pairID, source] : directions) {
    returnNotes(pairID, source);
    restoreCheckpoint(pairID, source);
  }
}

void RelayState::restoreCheckpoint(std::string_view pairID, Agent source) {
  std::optional<std::string> checkpoint;
  for (const RelayTransfer& transfer : records_.transfers) {
    if (transfer.pairID == pairID && transfer.source == source && transfer.isReceived() && transfer.sourceThrough) {
      checkpoint = transfer.sourceThrough;
    }
  }
  const std::string sourceKey = pairSideKey(pairID, source);
  if (checkpoint) {
    records_.checkpoints[sourceKey] = *checkpoint;
    return;
  }
  // None stands: a checkpoint a transfer set aside had moved goes; one no transfer accounts for
  // (kept from an older version's records) stays.
  const auto found = records_.checkpoints.find(sourceKey);
  if (found == records_.checkpoints.end()) return;
  for (const RelayTransfer& transfer : records_.transfers) {
    if (transfer.pairID == pairID && transfer.source == source && transfer.isSetAside() &&
        transfer.sourceThrough == found->second) {
      records_.checkpoints.erase(found);
      return;
    }
  }
}

void RelayState::writeDraftInstruction(std::string_view pairID, Agent source, const std::string& instruction,
                                       const std::optional<std::string>& startMessageID) {
  const RelayPair* pair = findPair(pairID);
  if (pair == nullptr) return;
  if (RelayLink* link = findLinkContaining(pairID)) {
    // An archived link keeps its notes too, for when it is restored.
    auto& note = link->sourceNotes[pair->endpoint(source).id()];
    if (note.instruction != instruction) note = RelayLinkNote{instruction, note.revision + 1};
  }
  records_.drafts[pairSideKey(pairID, source)] = RelayDraft{instruction, startMessageID, std::nullopt};
}

void RelayState::setIncomingStart(std::string_view pairID, Agent side, const std::string& id) {
  const std::string key = pairSideKey(pairID, side);
  if (records_.checkpoints.count(key) != 0 || records_.incomingStarts.count(key) != 0) return;
  // A link made by a start from this side began there with the start: at the source's start, or
  // at the start chosen, also where the start carried no message (a thread emptied before it was
  // copied) and so left no checkpoint. What the user wrote there since goes the next time.
  for (const RelayInitialTransfer& initial : records_.initialTransfers) {
    if (initial.boundPairID == pairID && initial.sourceReference.agent == side) return;
  }
  // So did a link that already carried from this side, also where what it carried was a note
  // alone: the direction begins where its first transfer began.
  if (!directionTransfers(pairID, side).empty()) return;
  records_.incomingStarts[key] = id;
}

std::vector<RelayTransfer> RelayState::setAsideSinceLastTransfer(std::string_view pairID, Agent source) const {
  // A transfer set aside stays in the count until a later one made since it was set aside (which
  // carried its messages again) stands or waits.
  std::vector<RelayTransfer> out;
  const std::vector<std::size_t> direction = directionTransfers(pairID, source);
  for (std::size_t k = 0; k < direction.size(); ++k) {
    const RelayTransfer& transfer = records_.transfers[direction[k]];
    if (!transfer.isSetAside()) continue;
    bool replaced = false;
    for (std::size_t j = k + 1; j < direction.size() && !replaced; ++j) {
      const RelayTransfer& later = records_.transfers[direction[j]];
      replaced = !later.isSetAside() && transfer.setAsideAt && later.createdAt >= *transfer.setAsideAt;
    }
    if (!replaced) out.push_back(transfer);
  }
  return out;
}

RelayState::SetAsideSummary RelayState::setAsideSummary(std::string_view pairID, Agent source) const {
  SetAsideSummary summary;
  for (const RelayTransfer& transfer : setAsideSinceLastTransfer(pairID, source)) {
    if (transfer.setAsideByUser == true) {
      ++summary.byUser;
    } else if (transfer.overtakenBy) {
      ++summary.overtaken;
    } else {
      ++summary.takenBack;
    }
    if (transfer.setAsideAt && (!summary.last || *transfer.setAsideAt > *summary.last)) summary.last = transfer.setAsideAt;
  }
  return summary;
}

}  // namespace kelvo
