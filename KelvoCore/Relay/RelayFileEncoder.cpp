#include "KelvoCore/Relay/RelayFileEncoder.h"

#include <algorithm>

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
const std::string& textOf(const std::string& text) { return text; }

template <class Cached>
std::size_t textLength(const Cached& cache) {
  std::size_t length = 2;
  for (const auto& entry : cache) length += textOf(entry).size() + 1;
  return length;
}

// `[a,b]` or `{"k":a,"l":b}` from the kept texts.
template <class Cached>
void appendJoined(std::string& out, const Cached& cache, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& entry : cache) {
    if (!first) out += ',';
    first = false;
    out += textOf(entry);
  }
  out += close;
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
void RelayFileEncoder::refresh(Shared<T>& cache, const SharedList<T>& records) {
  // Matched by position, as above; a record still shared with the last state is unchanged
  // without a comparison.
  const SharedList<T>& before = cache.records;
  const std::size_t kept = std::min(before.size(), records.size());
  cache.texts.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i < kept && (before.sameElement(i, records, i) || before[i] == records[i])) {
      ++reused_;
      continue;
    }
    cache.texts[i] = compactValue(records[i]);
    ++encoded_;
  }
  cache.records = records;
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

std::string RelayFileEncoder::encode(const RelayState& state) {
  const RelayRecords& records = state.records();
  reused_ = 0;
  encoded_ = 0;
  refresh(pairs_, records.pairs);
  refresh(transfers_, records.transfers);
  refresh(checkpoints_, records.checkpoints);
  refresh(incomingStarts_, records.incomingStarts);
  refresh(initialTransfers_, records.initialTransfers);
  refresh(drafts_, records.drafts);
  refresh(links_, records.links);

  // The members in the order the records' coding writes them.
  std::string out;
  out.reserve(128 + textLength(pairs_.texts) + textLength(transfers_) + textLength(checkpoints_) +
              textLength(incomingStarts_) + textLength(initialTransfers_) + textLength(drafts_) + textLength(links_));
  out += "{\"pairs\":";
  appendJoined(out, pairs_.texts, '[', ']');
  out += ",\"transfers\":";
  appendJoined(out, transfers_, '[', ']');
  out += ",\"checkpoints\":";
  appendJoined(out, checkpoints_, '{', '}');
  out += ",\"incomingStarts\":";
  appendJoined(out, incomingStarts_, '{', '}');
  out += ",\"initialTransfers\":";
  appendJoined(out, initialTransfers_, '[', ']');
  out += ",\"drafts\":";
  appendJoined(out, drafts_, '{', '}');
  out += ",\"links\":";
  appendJoined(out, links_, '[', ']');
  out += '}';
  return out;
}

}  // namespace kelvo
