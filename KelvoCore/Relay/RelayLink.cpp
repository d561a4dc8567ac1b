/*
 * Converts links, their notes and their attachments to JSON objects and back. Each type has a
 * to_json and a from_json that must agree on member names; the one for a link hands its nested
 * values to the coders of their own types. An end is written as its name, so reordering the
 * enumerators does not change stored text.
 */
#include "KelvoCore/Relay/RelayLink.h"

namespace kelvo {

std::string_view rawValue(RelayLinkEnd end) { return end == RelayLinkEnd::leading ? "leading" : "trailing"; }

std::optional<RelayLinkEnd> linkEndFromRawValue(std::string_view raw) {
  if (raw == "leading") return RelayLinkEnd::leading;
  if (raw == "trailing") return RelayLinkEnd::trailing;
  return std::nullopt;
}

void to_json(json::Json& j, RelayLinkEnd end) { j = std::string(rawValue(end)); }

void from_json(const json::Json& j, RelayLinkEnd& end) {
  end = json::decodeRawValue<RelayLinkEnd>(j, "link end", linkEndFromRawValue);
}

void to_json(json::Json& j, const RelayLinkNote& note) {
  j = json::Json::object();
  j["instruction"] = note.instruction;
  j["revision"] = note.revision;
}

void from_json(const json::Json& j, RelayLinkNote& note) {
  json::requireObject(j, "link note");
  note.instruction = json::requireString(j, "instruction");
  note.revision = json::requireInteger(j, "revision");
}

void to_json(json::Json& j, const RelayLinkAttachment& attachment) {
  j = json::Json::object();
  j["anchorPairID"] = attachment.anchorPairID;
  // Goes through the to_json overload for the end; without it the library would store the
  // enumerator as a number, which the reader does not accept.
  j["end"] = attachment.end;
}

void from_json(const json::Json& j, RelayLinkAttachment& attachment) {
  json::requireObject(j, "link attachment");
  attachment.anchorPairID = json::requireString(j, "anchorPairID");
  from_json(json::requireMember(j, "end"), attachment.end);
}

void to_json(json::Json& j, const RelayLink& link) {
  j = json::Json::object();
  j["id"] = link.id;
  j["conversations"] = link.conversations;
  j["pairIDs"] = link.pairIDs;
  j["speakerContext"] = link.speakerContext;
  // Left out while the link is active, and read back through optionalDate(), so a missing member
  // means active.
  if (link.archivedAt) j["archivedAt"] = json::encodeDate(*link.archivedAt);
  auto notes = json::Json::object();
  for (const auto& [key, note] : link.sourceNotes) notes[key] = note;
  j["sourceNotes"] = std::move(notes);
}

// Fills the link member by member, so a decoding error part way leaves the earlier members already
// replaced.
void from_json(const json::Json& j, RelayLink& link) {
  json::requireObject(j, "link");
  link.id = json::requireString(j, "id");
  link.conversations = json::requireArrayOf<ConversationReference>(j, "conversations");
  link.pairIDs = json::requireStringArray(j, "pairIDs");
  from_json(json::requireMember(j, "speakerContext"), link.speakerContext);
  link.archivedAt = json::optionalDate(j, "archivedAt");
  link.sourceNotes = json::requireObjectOf<RelayLinkNote>(j, "sourceNotes");
}

}  // namespace kelvo
