/*
 * Turns agents and messages into JSON and back, and carries out the copying rules of the pasted
 * spans and the message list. Pasted spans are copied deeply, each copy owning its own block.
 * Message lists share one vector through a reference count, and a list is a window on it given by
 * a start and a length. Appending and inserting go through edit(), which first gives the list a
 * vector of its own where needed.
 */
#include "KelvoCore/Transcripts/Conversation.h"

#include <algorithm>
#include <atomic>

namespace kelvo {

std::string_view rawValue(Agent agent) { return agent == Agent::codex ? "codex" : "claude"; }

std::optional<Agent> agentFromRawValue(std::string_view raw) {
  if (raw == "codex") return Agent::codex;
  if (raw == "claude") return Agent::claude;
  return std::nullopt;
}

std::string label(Agent agent) { return agent == Agent::codex ? "Codex" : "Claude"; }

Agent other(Agent agent) { return agent == Agent::codex ? Agent::claude : Agent::codex; }

void to_json(json::Json& j, Agent agent) { j = std::string(rawValue(agent)); }

void from_json(const json::Json& j, Agent& agent) {
  if (!j.is_string()) throw json::DecodingError("agent is not a string");
  // The agent is assigned only after the name is recognised, so a throw leaves the caller's value
  // as it was.
  const auto parsed = agentFromRawValue(j.get_ref<const std::string&>());
  if (!parsed) throw json::DecodingError("unknown agent \"" + j.get<std::string>() + "\"");
  agent = *parsed;
}

PastedSpans::PastedSpans(std::vector<PastedSpan> spans) {
  // An empty vector is stored as null, since empty() and the comparison look at the pointer alone.
  if (!spans.empty()) spans_ = std::make_unique<std::vector<PastedSpan>>(std::move(spans));
}

PastedSpans::PastedSpans(const PastedSpans& other)
    : spans_(other.spans_ ? std::make_unique<std::vector<PastedSpan>>(*other.spans_) : nullptr) {}

PastedSpans& PastedSpans::operator=(const PastedSpans& other) {
  if (this != &other) spans_ = other.spans_ ? std::make_unique<std::vector<PastedSpan>>(*other.spans_) : nullptr;
  return *this;
}

std::span<const PastedSpan> PastedSpans::view() const {
  if (!spans_) return {};
  return *spans_;
}

bool operator==(const PastedSpans& a, const PastedSpans& b) {
  // With at least one side null, the pointers are equal only when both are.
  if (!a.spans_ || !b.spans_) return a.spans_ == b.spans_;
  return *a.spans_ == *b.spans_;
}

void to_json(json::Json& j, const Message& message) {
  j = json::Json::object();
  j["id"] = message.id.str();
  j["role"] = message.role.str();
  j["text"] = message.text;
}

// Pasted spans and the writing time are not touched: a reused message keeps its old ones.
void from_json(const json::Json& j, Message& message) {
  message.id = json::requireString(j, "id");
  message.role = json::requireString(j, "role");
  message.text = json::requireString(j, "text");
}

MessageList::MessageList(std::vector<Message> messages)
    : items_(std::make_shared<std::vector<Message>>(std::move(messages))) {}

// Positions count from this list's own start, so slices nest: slice(4, 3) of ten messages, then
// slice(2, 5) of that, starts at 6 and holds min(5, 3 - 2) = 1. A start past the end gives an
// empty list.
MessageList MessageList::slice(std::size_t first, std::size_t count) const {
  const std::size_t size = this->size();
  first = std::min(first, size);
  MessageList part(*this);
  part.first_ += first;
  part.count_ = std::min(count, size - first);
  return part;
}

bool MessageList::sameList(const MessageList& other) const {
  return (empty() && other.empty()) || (data() == other.data() && size() == other.size());
}

std::vector<Message>& MessageList::edit() {
  // A count of one means no other copy can see the messages; the fence orders this thread's
  // changes after whatever the copies that were let go of read.
  const bool alone = items_ && items_.use_count() == 1;
  if (alone) std::atomic_thread_fence(std::memory_order_acquire);
  // A null list also lands here and gets an empty vector. A slice is copied even when alone, so
  // that messages outside its window are dropped.
  if (!alone || first_ != 0 || count_ != whole) {
    items_ = std::make_shared<std::vector<Message>>(begin(), end());
    first_ = 0;
  }
  // The caller may change the length: the list is its storage, whole.
  count_ = whole;
  return *items_;
}

void MessageList::push_back(Message message) { edit().push_back(std::move(message)); }

void MessageList::insert(const Message* position, Message message) {
  // Taken before edit(), which may move the messages to new storage and leave the pointer
  // dangling.
  const auto index = position - begin();
  auto& messages = edit();
  messages.insert(messages.begin() + index, std::move(message));
}

void MessageList::clear() {
  items_.reset();
  first_ = 0;
  count_ = whole;
}

void MessageList::shrinkToFit() {
  if (items_ && items_.use_count() == 1 && first_ == 0 && count_ == whole) items_->shrink_to_fit();
}

bool operator==(const MessageList& a, const MessageList& b) {
  // Lists on the same storage are equal without comparing any text.
  return a.sameList(b) || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool operator==(const MessageList& a, const std::vector<Message>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace kelvo
