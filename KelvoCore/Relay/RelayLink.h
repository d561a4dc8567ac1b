#pragma once
// A link: two or three conversations alternating between Codex and Claude, each neighbouring two
// joined by a pair, with one shared speaker context and a note per source conversation.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/Transcripts/ConversationReference.h"
#include "KelvoCore/Support/Json.h"
#include "KelvoCore/Relay/RelaySpeakerContext.h"

namespace kelvo {

enum class RelayLinkEnd { leading, trailing };

std::string_view rawValue(RelayLinkEnd end);
std::optional<RelayLinkEnd> linkEndFromRawValue(std::string_view raw);

// The instruction kept for one source conversation of a link; the revision rises with each change.
struct RelayLinkNote {
  std::string instruction;
  std::int64_t revision = 0;
  bool operator==(const RelayLinkNote&) const = default;
};

// Where a new pair is to join an existing link.
struct RelayLinkAttachment {
  std::string anchorPairID;
  RelayLinkEnd end = RelayLinkEnd::trailing;
  bool operator==(const RelayLinkAttachment&) const = default;
};

struct RelayLink {
  std::string id;
  std::vector<ConversationReference> conversations;  // leading to trailing end
  std::vector<std::string> pairIDs;                  // pairIDs[i] joins conversations i and i+1
  RelaySpeakerContext speakerContext;
  std::optional<json::Date> archivedAt;
  std::map<std::string, RelayLinkNote> sourceNotes;  // by conversation key

  bool isActive() const { return !archivedAt.has_value(); }
  bool operator==(const RelayLink&) const = default;
};

void to_json(json::Json& j, RelayLinkEnd end);
void from_json(const json::Json& j, RelayLinkEnd& end);
void to_json(json::Json& j, const RelayLinkNote& note);
void from_json(const json::Json& j, RelayLinkNote& note);
void to_json(json::Json& j, const RelayLinkAttachment& attachment);
void from_json(const json::Json& j, RelayLinkAttachment& attachment);
void to_json(json::Json& j, const RelayLink& link);
void from_json(const json::Json& j, RelayLink& link);

}  // namespace kelvo
