// JSON coding of the relay records. Members are written in their declared order and optional
// ones only when present; reading is strict: a missing or mistyped required member, or an
// unknown enumeration string, anywhere in the text refuses the whole file.

#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Support/FileAccess.h"

#include <exception>
#include <functional>
#include <type_traits>

namespace kelvo {

namespace {

template <class T>
std::optional<T> optionalRecord(const json::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  T value;
  from_json(*it, value);
  return value;
}

void putOptional(json::Json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

// A top-level collection: missing or null reads as empty; anything else must be well formed.
bool hasCollection(const json::Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

}  // namespace

void to_json(json::Json& j, RelayDeliveryMode mode) { j = std::string(rawValue(mode)); }

void from_json(const json::Json& j, RelayDeliveryMode& mode) {
  mode = json::decodeRawValue<RelayDeliveryMode>(j, "delivery mode", deliveryModeFromRawValue);
}

// A transfer set aside is stored as received (with its "setAsideAt"), which an older reader takes
// for a transfer that needs nothing more.
void to_json(json::Json& j, RelayTransfer::Status status) {
  j = std::string(rawValue(status == RelayTransfer::Status::setAside ? RelayTransfer::Status::received : status));
}

void from_json(const json::Json& j, RelayTransfer::Status& status) {
  status = json::decodeRawValue<RelayTransfer::Status>(j, "transfer status", transferStatusFromRawValue);
}

void to_json(json::Json& j, const RelayMessageRun& run) {
  j = json::Json::object();
  j["from"] = run.from;
  j["through"] = run.through;
  putOptional(j, "after", run.after);
}

void from_json(const json::Json& j, RelayMessageRun& run) {
  json::requireObject(j, "message run");
  run.from = json::requireString(j, "from");
  run.through = json::requireString(j, "through");
  if (run.from.empty()) run.after = json::optionalString(j, "after");
}

void to_json(json::Json& j, RelayTransfer::NoteBack back) {
  j = back == RelayTransfer::NoteBack::added ? "added" : "held";
}

void from_json(const json::Json& j, RelayTransfer::NoteBack& back) {
  back = json::decodeRawValue<RelayTransfer::NoteBack>(j, "note back", [](std::string_view raw) {
    if (raw == "added") return std::optional(RelayTransfer::NoteBack::added);
    if (raw == "held") return std::optional(RelayTransfer::NoteBack::held);
    return std::optional<RelayTransfer::NoteBack>();
  });
}

void to_json(json::Json& j, const RelayPair& pair) {
  j = json::Json::object();
  j["id"] = pair.id;
  j["codex"] = pair.codex;
  j["claude"] = pair.claude;
  if (pair.archivedAt) j["archivedAt"] = json::encodeDate(*pair.archivedAt);
  if (pair.speakerContext) j["speakerContext"] = *pair.speakerContext;
}

void from_json(const json::Json& j, RelayPair& pair) {
  json::requireObject(j, "pair");
  pair.id = json::requireString(j, "id");
  from_json(json::requireMember(j, "codex"), pair.codex);
  from_json(json::requireMember(j, "claude"), pair.claude);
  pair.archivedAt = json::optionalDate(j, "archivedAt");
  pair.speakerContext = optionalRecord<RelaySpeakerContext>(j, "speakerContext");
}

void to_json(json::Json& j, const RelayTransfer& t) {
  j = json::Json::object();
  j["id"] = t.id;
  j["pairID"] = t.pairID;
  j["source"] = t.source;
  j["payload"] = t.payload;
  j["instruction"] = t.instruction;
  putOptional(j, "sourceThrough", t.sourceThrough);
  putOptional(j, "destinationBefore", t.destinationBefore);
  j["createdAt"] = json::encodeDate(t.createdAt);
  j["status"] = t.status;
  putOptional(j, "receivedMessageID", t.receivedMessageID);
  putOptional(j, "startMessageID", t.startMessageID);
  if (t.deliveryMode) j["deliveryMode"] = *t.deliveryMode;
  if (t.retryable) j["retryable"] = *t.retryable;
  putOptional(j, "assistantLabel", t.assistantLabel);
  if (t.sourceNoteRevision) j["sourceNoteRevision"] = *t.sourceNoteRevision;
  if (t.setAsideAt) j["setAsideAt"] = json::encodeDate(*t.setAsideAt);
  if (!t.carried.empty()) j["carried"] = t.carried;
  if (t.arrivedByUser) j["arrivedByUser"] = *t.arrivedByUser;
  if (t.setAsideByUser) j["setAsideByUser"] = *t.setAsideByUser;
  putOptional(j, "overtakenBy", t.overtakenBy);
  if (t.noteBack) j["noteBack"] = *t.noteBack;
  if (!t.carriedNotesOf.empty()) j["carriedNotesOf"] = t.carriedNotesOf;
  putOptional(j, "noteReturned", t.returnedNote);
}

void from_json(const json::Json& j, RelayTransfer& t) {
  json::requireObject(j, "transfer");
  t.id = json::requireString(j, "id");
  t.pairID = json::requireString(j, "pairID");
  from_json(json::requireMember(j, "source"), t.source);
  t.payload = json::requireString(j, "payload");
  t.instruction = json::requireString(j, "instruction");
  t.sourceThrough = json::optionalString(j, "sourceThrough");
  t.destinationBefore = json::optionalString(j, "destinationBefore");
  t.createdAt = json::requireDate(j, "createdAt");
  from_json(json::requireMember(j, "status"), t.status);
  t.receivedMessageID = json::optionalString(j, "receivedMessageID");
  t.startMessageID = json::optionalString(j, "startMessageID");
  t.deliveryMode = optionalRecord<RelayDeliveryMode>(j, "deliveryMode");
  t.retryable = json::optionalBool(j, "retryable");
  t.assistantLabel = json::optionalString(j, "assistantLabel");
  t.sourceNoteRevision = json::optionalInteger(j, "sourceNoteRevision");
  // The mark of an earlier release counts only on a transfer waiting for its paste (it is then set
  // aside); it is never written again, so it is not kept on any other.
  if (json::optionalBool(j, "takenBack") == true && t.isPending()) t.takenBack = true;
  t.setAsideAt = json::optionalDate(j, "setAsideAt");
  if (t.setAsideAt && t.status == RelayTransfer::Status::received) {
    t.status = RelayTransfer::Status::setAside;
    t.receivedMessageID.reset();
  } else {
    t.setAsideAt.reset();
  }
  if (const auto carried = j.find("carried"); carried != j.end() && !carried->is_null()) {
    t.carried = json::requireArrayOf<RelayMessageRun>(j, "carried");
  }
  t.arrivedByUser = json::optionalBool(j, "arrivedByUser");
  t.setAsideByUser = json::optionalBool(j, "setAsideByUser");
  t.overtakenBy = json::optionalString(j, "overtakenBy");
  t.noteBack = optionalRecord<RelayTransfer::NoteBack>(j, "noteBack");
  if (const auto notes = j.find("carriedNotesOf"); notes != j.end() && !notes->is_null()) {
    t.carriedNotesOf = json::requireStringArray(j, "carriedNotesOf");
  }
  t.returnedNote = json::optionalString(j, "noteReturned");
  // The marks of what the user said or where a note went belong to the state they speak of.
  if (!t.isSetAside()) {
    t.setAsideByUser.reset();
    t.overtakenBy.reset();
    t.noteBack.reset();
  }
}

void to_json(json::Json& j, const RelayInitialTransfer& i) {
  j = json::Json::object();
  j["id"] = i.id;
  j["sourceReference"] = i.sourceReference;
  j["destinationAgent"] = i.destinationAgent;
  j["payload"] = i.payload;
  j["instruction"] = i.instruction;
  putOptional(j, "sourceThrough", i.sourceThrough);
  putOptional(j, "startMessageID", i.startMessageID);
  j["existingDestinationIDs"] = i.existingDestinationIDs;
  j["createdAt"] = json::encodeDate(i.createdAt);
  j["deliveryMode"] = i.deliveryMode;
  putOptional(j, "boundPairID", i.boundPairID);
  if (i.retryable) j["retryable"] = *i.retryable;
  putOptional(j, "nextInstruction", i.nextInstruction);
  putOptional(j, "nextStartMessageID", i.nextStartMessageID);
  if (i.speakerContext) j["speakerContext"] = *i.speakerContext;
  putOptional(j, "assistantLabel", i.assistantLabel);
  if (i.linkAttachment) j["linkAttachment"] = *i.linkAttachment;
  if (i.sourceNoteRevision) j["sourceNoteRevision"] = *i.sourceNoteRevision;
  if (!i.carried.empty()) j["carried"] = i.carried;
}

void from_json(const json::Json& j, RelayInitialTransfer& i) {
  json::requireObject(j, "initial transfer");
  i.id = json::requireString(j, "id");
  from_json(json::requireMember(j, "sourceReference"), i.sourceReference);
  from_json(json::requireMember(j, "destinationAgent"), i.destinationAgent);
  i.payload = json::requireString(j, "payload");
  i.instruction = json::requireString(j, "instruction");
  i.sourceThrough = json::optionalString(j, "sourceThrough");
  i.startMessageID = json::optionalString(j, "startMessageID");
  i.existingDestinationIDs = json::requireStringArray(j, "existingDestinationIDs");
  i.createdAt = json::requireDate(j, "createdAt");
  from_json(json::requireMember(j, "deliveryMode"), i.deliveryMode);
  i.boundPairID = json::optionalString(j, "boundPairID");
  i.retryable = json::optionalBool(j, "retryable");
  i.nextInstruction = json::optionalString(j, "nextInstruction");
  i.nextStartMessageID = json::optionalString(j, "nextStartMessageID");
  i.speakerContext = optionalRecord<RelaySpeakerContext>(j, "speakerContext");
  i.assistantLabel = json::optionalString(j, "assistantLabel");
  i.linkAttachment = optionalRecord<RelayLinkAttachment>(j, "linkAttachment");
  i.sourceNoteRevision = json::optionalInteger(j, "sourceNoteRevision");
  if (const auto carried = j.find("carried"); carried != j.end() && !carried->is_null()) {
    i.carried = json::requireArrayOf<RelayMessageRun>(j, "carried");
  }
}

void to_json(json::Json& j, const RelayDraft& draft) {
  j = json::Json::object();
  j["instruction"] = draft.instruction;
  putOptional(j, "startMessageID", draft.startMessageID);
  if (draft.nextTransfer) j["nextTransfer"] = *draft.nextTransfer;
}

void from_json(const json::Json& j, RelayDraft& draft) {
  json::requireObject(j, "draft");
  draft.instruction = json::requireString(j, "instruction");
  draft.startMessageID = json::optionalString(j, "startMessageID");
  draft.nextTransfer = json::optionalBool(j, "nextTransfer");
}

void to_json(json::Json& j, const RelayRecords& r) {
  j = json::Json::object();
  j["pairs"] = json::Json::array();
  for (const auto& pair : r.pairs) j["pairs"].push_back(pair);
  j["transfers"] = r.transfers;
  j["checkpoints"] = json::Json::object();
  for (const auto& [key, id] : r.checkpoints) j["checkpoints"][key] = id;
  j["incomingStarts"] = json::Json::object();
  for (const auto& [key, id] : r.incomingStarts) j["incomingStarts"][key] = id;
  j["initialTransfers"] = r.initialTransfers;
  j["drafts"] = json::Json::object();
  for (const auto& [key, draft] : r.drafts) j["drafts"][key] = draft;
  j["links"] = r.links;
}

namespace {

// The record lists of the relay file, read element by element while the text is parsed, so that
// the parsed document never holds thousands of records at once: each element is decoded as soon
// as it is complete and then left out of the document. A list that is not an array stays in the
// document and is read from there, as is everything else.
class StreamedLists {
 public:
  enum List { pairs, transfers, initialTransfers, links, count };

  // The parser's callback.
  bool operator()(int depth, json::Json::parse_event_t event, json::Json& parsed) {
    using Event = json::Json::parse_event_t;
    if (depth == 1) {
      if (event == Event::key) {
        member_ = listNamed(parsed.get_ref<const std::string&>());
      } else if (event == Event::array_end || event == Event::object_end) {
        inList_ = false;
        member_ = count;
      } else if (member_ != count) {
        // The start of the member's value, or a plain value: a later member of the same name
        // replaces an earlier one.
        streamed_[member_] = event == Event::array_start;
        failures_[member_] = nullptr;
        if (streamed_[member_]) clear(member_);
        inList_ = streamed_[member_];
        if (!inList_) member_ = count;
      }
      return true;
    }
    if (depth != 2 || !inList_) return true;
    if (event != Event::object_end && event != Event::array_end && event != Event::value) return true;
    // The first failure of a list is the one a whole reading meets; later elements need no work.
    if (!failures_[member_]) {
      try {
        add(member_, parsed);
      } catch (const std::exception&) {
        failures_[member_] = std::current_exception();
      }
    }
    return false;
  }

  // Whether the list was read here; throws what its reading met.
  bool take(List list) const {
    if (failures_[list]) std::rethrow_exception(failures_[list]);
    return streamed_[list];
  }

  RelayRecords records;

 private:
  static List listNamed(const std::string& name) {
    if (name == "pairs") return pairs;
    if (name == "transfers") return transfers;
    if (name == "initialTransfers") return initialTransfers;
    if (name == "links") return links;
    return count;
  }
  // Calls `f` with the records' list named `list`.
  template <class F>
  void withList(List list, F&& f) {
    switch (list) {
      case pairs:
        f(records.pairs);
        break;
      case transfers:
        f(records.transfers);
        break;
      case initialTransfers:
        f(records.initialTransfers);
        break;
      case links:
        f(records.links);
        break;
      case count:
        break;
    }
  }
  void clear(List list) {
    withList(list, [](auto& out) { out.clear(); });
  }
  template <class T>
  static T decoded(const json::Json& element) {
    T value;
    from_json(element, value);
    return value;
  }
  void add(List list, const json::Json& element) {
    withList(list,
             [&](auto& out) { out.push_back(decoded<typename std::decay_t<decltype(out)>::value_type>(element)); });
  }

  List member_ = count;
  bool inList_ = false;
  bool streamed_[count] = {};
  std::exception_ptr failures_[count];
};

// The collections in the order they are read (a file with several faults reports the first).
// Lists already read while parsing are taken from `streamed`.
void decodeRecords(const json::Json& j, RelayRecords& r, StreamedLists* streamed) {
  json::requireObject(j, "relay state");
  r = RelayRecords{};
  auto list = [&](StreamedLists::List which, const char* key, auto& out, auto& kept) {
    using Records = std::decay_t<decltype(kept)>;
    if (streamed && streamed->take(which)) {
      out = std::move(kept);
    } else if (hasCollection(j, key)) {
      out = json::requireArrayOf<typename Records::value_type>(j, key);
    }
  };
  RelayRecords none;
  RelayRecords& kept = streamed ? streamed->records : none;
  list(StreamedLists::pairs, "pairs", r.pairs, kept.pairs);
  list(StreamedLists::transfers, "transfers", r.transfers, kept.transfers);
  if (hasCollection(j, "checkpoints")) r.checkpoints = json::requireStringMap(j, "checkpoints");
  if (hasCollection(j, "incomingStarts")) {
    r.incomingStarts = json::requireStringMap(j, "incomingStarts");
  }
  list(StreamedLists::initialTransfers, "initialTransfers", r.initialTransfers, kept.initialTransfers);
  if (hasCollection(j, "drafts")) r.drafts = json::requireObjectOf<RelayDraft>(j, "drafts");
  list(StreamedLists::links, "links", r.links, kept.links);
}

}  // namespace

void from_json(const json::Json& j, RelayRecords& r) { decodeRecords(j, r, nullptr); }

std::string encodeRelayState(const RelayState& state) {
  // Strings that are not valid UTF-8 are written with U+FFFD rather than refusing the save.
  return json::Json(state.records()).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

namespace {

// `beforeRefusing` runs when the text is not JSON, before that is reported.
template <class Iterator>
RelayState decodeText(Iterator first, Iterator last, RelaySources sources,
                      const std::function<void()>& beforeRefusing) {
  json::Json parsed;
  StreamedLists streamed;
  try {
    parsed = json::Json::parse(first, last, std::ref(streamed));
  } catch (const json::Json::exception& error) {
    beforeRefusing();
    throw json::DecodingError(std::string("not JSON: ") + error.what());
  }
  RelayRecords records;
  decodeRecords(parsed, records, &streamed);
  RelayState state(std::move(records), std::move(sources));
  state.takeInEarlierMarks();
  return state;
}

}  // namespace

RelayState decodeRelayState(std::string_view text, RelaySources sources) {
  return decodeText(text.begin(), text.end(), std::move(sources), [] {});
}

RelayState readRelayStateFile(const std::string& path, std::size_t limit, RelaySources sources) {
  files::RegularFileText text(path, limit);
  return decodeText(text.begin(), text.end(), std::move(sources), [&text] { text.readToEnd(); });
}

}  // namespace kelvo
