#include "KelvoCore/Relay/RelayFileEncoder.h"

#include <algorithm>

#include "KelvoCore/Support/Deflate.h"

namespace kelvo {

namespace {

// The compact text of one value as it appears inside the whole file: the serializer writes a
// nested value exactly as it writes the same value alone.
std::string compact(const json::Json& value) {
  std::string text = value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  // Kept for as long as the record is unchanged: without the slack the dump grew it by.
  text.shrink_to_fit();
  return text;
}

template <class T>
std::string compactValue(const T& value) {
  return compact(json::Json(value));
}

// `"key":` as the serializer writes an object member's name.
std::string memberName(const std::string& key) { return compact(json::Json(key)) + ":"; }

// The kept text of an array element (record, text) or of an object member (key, (record, text)).
template <class T>
const std::string& textOf(const std::pair<T, std::string>& element) {
  return element.second;
}
template <class T>
const std::string& textOf(const std::pair<const std::string, std::pair<T, std::string>>& member) {
  return member.second.second;
}

template <class Cached>
std::size_t joinedLength(const Cached& cache) {
  std::size_t length = 2;
  for (const auto& entry : cache) length += textOf(entry).size() + 1;
  return length;
}

// `[a,b]` or `{"k":a,"l":b}` from the kept texts, after `opening` (the member's name and its bracket).
template <class Cached>
void writeJoined(const std::function<void(std::string_view)>& write, std::string_view opening, const Cached& cache,
                 char close) {
  write(opening);
  bool first = true;
  for (const auto& entry : cache) {
    if (!first) write(",");
    first = false;
    write(textOf(entry));
  }
  write(std::string_view(&close, 1));
}

}  // namespace

template <class T>
void RelayFileEncoder::refresh(Entries<T>& cache, const std::vector<T>& records) {
  // Matched by position: records are appended or changed in place; after a removal the records
  // behind it are encoded again once.
  if (cache.size() > records.size()) cache.resize(records.size());
  cache.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i < cache.size() && cache[i].first == records[i]) {
      ++reused_;
      continue;
    }
    std::string text = compactValue(records[i]);
    if (i < cache.size()) {
      cache[i] = {records[i], std::move(text)};
    } else {
      cache.emplace_back(records[i], std::move(text));
    }
    ++encoded_;
  }
}

template <class T>
std::size_t RelayFileEncoder::Shared<T>::blockLength(std::size_t block) const {
  const std::size_t first = block * perBlock;
  const std::size_t last = std::min(first + perBlock, lengths.size());
  std::size_t length = last - first - 1;  // the commas
  for (std::size_t i = first; i < last; ++i) length += lengths[i];
  return length;
}

template <class T>
void RelayFileEncoder::Shared<T>::appendBlock(std::string& out, std::size_t block) const {
  const Block& kept = blocks[block];
  if (kept.packed) {
    deflate::appendUnpacked(out, kept.text, blockLength(block));
  } else {
    out += kept.text;
  }
}

template <class T>
void RelayFileEncoder::refresh(Shared<T>& cache, const SharedList<T>& records, bool packing) {
  // Matched by position, as above; a record still shared with the last state is unchanged
  // without a comparison. A block whose records are all unchanged is kept as it is.
  constexpr std::size_t perBlock = Shared<T>::perBlock;
  const SharedList<T>& before = cache.records;
  const std::size_t kept = std::min(before.size(), records.size());
  std::vector<Block> blocks((records.size() + perBlock - 1) / perBlock);
  std::vector<std::size_t> lengths(records.size());
  std::vector<bool> unchanged(records.size());
  // Blocks kept whole are taken from the cache only once every other block is made: a failure on
  // the way must leave the cache as it was, or the next encoding would reuse emptied blocks.
  std::vector<std::size_t> wholeBlocks;
  std::string old, text;
  for (std::size_t block = 0; block < blocks.size(); ++block) {
    const std::size_t first = block * perBlock;
    const std::size_t last = std::min(first + perBlock, records.size());
    bool whole = last <= kept && std::min(first + perBlock, before.size()) == last;
    for (std::size_t i = first; i < last; ++i) {
      unchanged[i] = i < kept && (before.sameElement(i, records, i) || before[i] == records[i]);
      whole = whole && unchanged[i];
    }
    if (whole) {
      wholeBlocks.push_back(block);
      std::copy(cache.lengths.begin() + static_cast<std::ptrdiff_t>(first),
                cache.lengths.begin() + static_cast<std::ptrdiff_t>(last),
                lengths.begin() + static_cast<std::ptrdiff_t>(first));
      reused_ += last - first;
      continue;
    }
    // The block's old texts, for the records it still holds unchanged.
    old.clear();
    if (first < kept) cache.appendBlock(old, block);
    std::size_t at = 0;
    text.clear();
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) text += ',';
      if (unchanged[i]) {
        text.append(old, at, cache.lengths[i]);
        lengths[i] = cache.lengths[i];
        ++reused_;
      } else {
        const std::string encoded = compactValue(records[i]);
        text += encoded;
        lengths[i] = encoded.size();
        ++encoded_;
      }
      if (i < before.size()) at += cache.lengths[i] + 1;
    }
    blocks[block] = packing ? Block{deflate::packed(text), true} : Block{text, false};
  }
  cache.records = records;
  for (const std::size_t block : wholeBlocks) blocks[block] = std::move(cache.blocks[block]);
  cache.blocks = std::move(blocks);
  cache.lengths = std::move(lengths);
}

template <class T>
void RelayFileEncoder::refresh(Members<T>& cache, const std::map<std::string, T>& records) {
  Members<T> next;
  for (const auto& [key, value] : records) {
    auto found = cache.find(key);
    if (found != cache.end() && found->second.first == value) {
      next.insert(cache.extract(found));
      ++reused_;
      continue;
    }
    next.emplace(key, std::pair<T, std::string>(value, memberName(key) + compactValue(value)));
    ++encoded_;
  }
  cache = std::move(next);
}

void RelayFileEncoder::pack() {
  for (Block& block : pairs_.blocks) {
    if (block.packed) continue;
    block.text = deflate::packed(block.text);
    block.packed = true;
  }
}

std::size_t RelayFileEncoder::keptPairBytes() const {
  std::size_t bytes = 0;
  for (const Block& block : pairs_.blocks) bytes += block.text.capacity();
  return bytes;
}

void RelayFileEncoder::refresh(const RelayState& state, bool packing) {
  const RelayRecords& records = state.records();
  reused_ = 0;
  encoded_ = 0;
  refresh(pairs_, records.pairs, packing);
  refresh(transfers_, records.transfers);
  refresh(checkpoints_, records.checkpoints);
  refresh(incomingStarts_, records.incomingStarts);
  refresh(initialTransfers_, records.initialTransfers);
  refresh(drafts_, records.drafts);
  refresh(links_, records.links);
}

std::size_t RelayFileEncoder::textLength() const {
  std::size_t pairsLength = 2;
  for (const std::size_t length : pairs_.lengths) pairsLength += length + 1;
  return 128 + pairsLength + joinedLength(transfers_) + joinedLength(checkpoints_) + joinedLength(incomingStarts_) +
         joinedLength(initialTransfers_) + joinedLength(drafts_) + joinedLength(links_);
}

void RelayFileEncoder::writeText(const Sink& write) const {
  // The members in the order the records' coding writes them.
  write("{\"pairs\":[");
  std::string unpacked;
  for (std::size_t block = 0; block < pairs_.blocks.size(); ++block) {
    if (block > 0) write(",");
    if (pairs_.blocks[block].packed) {
      unpacked.clear();
      pairs_.appendBlock(unpacked, block);
      write(unpacked);
    } else {
      write(pairs_.blocks[block].text);
    }
  }
  write("]");
  writeJoined(write, ",\"transfers\":[", transfers_, ']');
  writeJoined(write, ",\"checkpoints\":{", checkpoints_, '}');
  writeJoined(write, ",\"incomingStarts\":{", incomingStarts_, '}');
  writeJoined(write, ",\"initialTransfers\":[", initialTransfers_, ']');
  writeJoined(write, ",\"drafts\":{", drafts_, '}');
  writeJoined(write, ",\"links\":[", links_, ']');
  write("}");
}

std::string RelayFileEncoder::encode(const RelayState& state, bool packing) {
  refresh(state, packing);
  std::string out;
  out.reserve(textLength());
  writeText([&out](std::string_view piece) { out += piece; });
  return out;
}

void RelayFileEncoder::encode(const RelayState& state, bool packing, const Sink& write) {
  refresh(state, packing);
  writeText(write);
}

}  // namespace kelvo
