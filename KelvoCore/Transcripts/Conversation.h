#pragma once
// The two agents, transcript messages and conversations as read.

#include <array>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Support/Json.h"
#include "KelvoCore/Transcripts/MessageID.h"

namespace kelvo {

enum class Agent { codex, claude };

inline constexpr std::array<Agent, 2> allAgents{Agent::codex, Agent::claude};

std::string_view rawValue(Agent agent);
std::optional<Agent> agentFromRawValue(std::string_view raw);
std::string label(Agent agent);  // the name shown to people: "Codex", "Claude"
Agent other(Agent agent);

void to_json(json::Json& j, Agent agent);
void from_json(const json::Json& j, Agent& agent);  // throws json::DecodingError

// Where a message holds text the user pasted into the agent's editor: the bytes
// [offset, offset + length) of its text.
struct PastedSpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const PastedSpan&) const = default;
};

// The pasted blocks of one message, in order. Nearly every message has none and holds one null
// pointer for them.
class PastedSpans {
 public:
  PastedSpans() = default;
  PastedSpans(std::vector<PastedSpan> spans);
  PastedSpans(const PastedSpans& other);
  PastedSpans(PastedSpans&&) noexcept = default;
  PastedSpans& operator=(const PastedSpans& other);
  PastedSpans& operator=(PastedSpans&&) noexcept = default;
  ~PastedSpans() = default;

  std::span<const PastedSpan> view() const;
  bool empty() const { return spans_ == nullptr; }
  friend bool operator==(const PastedSpans& a, const PastedSpans& b);

 private:
  std::unique_ptr<std::vector<PastedSpan>> spans_;
};

struct Message {
  MessageID id;
  MessageRole role;
  std::string text;
  // What of the text was pasted into the agent's editor, where the transcript marks it (its JSON
  // form leaves it out).
  PastedSpans pasted{};
  // Claude Code: when the tool wrote the message's (first) record, where the record tells. Not part
  // of what the message is: its JSON form and comparisons leave it out (one record is written once).
  std::optional<std::chrono::system_clock::time_point> writtenAt{};
  friend bool operator==(const Message& a, const Message& b) {
    return a.id == b.id && a.role == b.role && a.text == b.text && a.pasted == b.pasted;
  }
};

void to_json(json::Json& j, const Message& message);
void from_json(const json::Json& j, Message& message);

// The messages of a conversation, shared by every copy and never changed in place while shared:
// a transcript read once and held by the model, its receipt readings, the reader's kept state and
// the next transfer's selection is in memory once. A copy or a slice costs a reference count; a
// change to a shared list (or a slice) copies the messages first. Compared by content.
class MessageList {
 public:
  using value_type = Message;
  using size_type = std::size_t;
  using const_iterator = const Message*;
  using iterator = const_iterator;
  using const_reference = const Message&;
  using reference = const_reference;

  MessageList() = default;
  MessageList(std::vector<Message> messages);  // implicit: a list of messages is one
  MessageList(std::initializer_list<Message> messages) : MessageList(std::vector<Message>(messages)) {}
  template <std::input_iterator It>
  MessageList(It first, It last) : MessageList(std::vector<Message>(first, last)) {}

  const Message* data() const { return items_ ? items_->data() + first_ : nullptr; }
  std::size_t size() const { return count_ != whole ? count_ : items_ ? items_->size() - first_ : 0; }
  bool empty() const { return size() == 0; }
  const Message* begin() const { return data(); }
  const Message* end() const { return data() + size(); }
  const Message& operator[](std::size_t index) const { return data()[index]; }
  const Message& front() const { return data()[0]; }
  const Message& back() const { return data()[size() - 1]; }

  // The messages [first, first + count), sharing this list's storage.
  MessageList slice(std::size_t first, std::size_t count = std::string::npos) const;
  // The very same messages of the very same storage (not merely equal ones).
  bool sameList(const MessageList& other) const;
  std::vector<Message> toVector() const { return {begin(), end()}; }

  // Changes. A list shared with another copy, or a slice, is copied first.
  std::vector<Message>& edit();
  void push_back(Message message);
  template <class... Args>
  Message& emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void reserve(std::size_t capacity) { edit().reserve(capacity); }
  // Inserts before `position`, an iterator of this list.
  void insert(const Message* position, Message message);
  void pop_back() { edit().pop_back(); }
  void clear();
  // Gives the unused capacity back while nothing else holds the list.
  void shrinkToFit();

  friend bool operator==(const MessageList& a, const MessageList& b);
  friend bool operator==(const MessageList& a, const std::vector<Message>& b);

 private:
  static constexpr std::size_t whole = std::size_t(-1);  // up to the storage's end
  std::shared_ptr<std::vector<Message>> items_;
  std::size_t first_ = 0;
  std::size_t count_ = whole;
};

// A record that an earlier version of the reader counted as a message and this one passes over
// (a record the agent's tool writes but never shows as one): the id it had then, and its place,
// the index in `messages` of the first message after it. A saved position that names it still
// marks that place.
struct PassedOverRecord {
  MessageID id;
  std::size_t place = 0;
  bool operator==(const PassedOverRecord&) const = default;
};

struct Conversation {
  std::string id;
  Agent source = Agent::codex;
  std::string title;
  MessageList messages;
  bool isBusy = false;
  bool hasAmbiguousBranches = false;
  // In the order of their places; empty for nearly every conversation.
  std::vector<PassedOverRecord> passedOver{};
  // Claude Code: the messages of branches the tool shows no more (a prompt withdrawn before any
  // reply and followed by another, a branch the user rewound away), each with the place where its
  // branch leaves the one shown (the index of the first message after their common part). In the
  // order of their places.
  std::vector<PassedOverRecord> takenBack{};
  // Busy as the transcript reads, while nothing the agent's tool keeps tells whether the turn
  // still runs (Claude Code: no register of its running instances to look at; Codex: no
  // app-server answered).
  bool busyUnconfirmed = false;
  // Claude Code: the messages of `takenBack`, as read, in the order they were written.
  std::vector<Message> otherBranchMessages{};
  // Claude Code, for each of `otherBranchMessages`: when its branch was left, the time of the
  // first record the tool wrote elsewhere after the last one on that branch; nothing where no
  // later record tells a time.
  std::vector<std::optional<std::chrono::system_clock::time_point>> otherBranchLeftAt{};
  // Claude Code: two sessions of the tool wrote to the conversation at once, each on a branch of
  // its own (two terminals on it).
  bool branchesGrewTogether = false;
  // Claude Code: the branch in `messages` is the one the session that ended last named, after
  // everything on the branches was written; the tool resumes the conversation there.
  bool followsLastSession = false;
  // Claude Code: when the tool wrote the last record of the branches, when it tells.
  std::optional<std::chrono::system_clock::time_point> lastWrittenAt{};
  // Claude Code: when the tool wrote the last user message of the branch in `messages`, when it
  // tells. A terminal that has said nothing since did not send it.
  std::optional<std::chrono::system_clock::time_point> lastPromptAt{};
  // Claude Code: what the terminals open on the conversation show may differ from the branch in
  // `messages` (ClaudeCodeSessions): more than one of them may each show a branch of its own, or
  // the one open may show another branch than the one the tool resumes, which `messages` follows.
  // Any branch may hold what a terminal shows, and `hasAmbiguousBranches` says whether they differ.
  bool shownInSeveralTerminals = false;
  // Claude Code: the terminals open on the conversation that show it as it stood at an earlier
  // time (ClaudeCodeSessions::settle): each opened before the last record was written and idle
  // since it last said something, with the time since which it shows nothing new (when it opened
  // or last said something). A message written later (`Message::writtenAt`) is not shown in it.
  // Empty where the tool's running instances tell nothing.
  std::vector<std::chrono::system_clock::time_point> terminalsShowingEarlier{};
  // Codex: the revision of the thread the messages were read from (codexRevisionOf()), none for
  // the file the thread began in.
  std::string revision{};
  bool operator==(const Conversation&) const = default;
};

}  // namespace kelvo

template <>
struct std::hash<kelvo::Agent> {
  std::size_t operator()(kelvo::Agent a) const noexcept { return static_cast<std::size_t>(a); }
};
