/*
 * Hands out speaker labels and remembers which are taken. label() only computes one, while
 * freeze() stores it by building a changed copy of both collections and passing it to assign().
 * Copies of a context share one constant body, so a change to one never shows in another. A null
 * body stands for an empty context, and the accessors hide that difference from the other methods.
 */
#include "KelvoCore/Relay/RelaySpeakerContext.h"

namespace kelvo {

namespace {
// The accessors return references, so a context without a body needs empty collections that
// outlive the call.
const std::map<std::string, std::string> noFrozenLabels;
const std::set<std::string> noUsedLabels;
}  // namespace

RelaySpeakerContext::RelaySpeakerContext(std::map<std::string, std::string> frozenLabels,
                                         std::set<std::string> usedLabels) {
  // Must run before the map is moved from in the next statement.
  for (const auto& [key, label] : frozenLabels) usedLabels.insert(label);
  assign({std::move(frozenLabels), std::move(usedLabels)});
}

RelaySpeakerContext RelaySpeakerContext::decoded(std::map<std::string, std::string> frozenLabels,
                                                 std::set<std::string> usedLabels) {
  RelaySpeakerContext context;
  context.assign({std::move(frozenLabels), std::move(usedLabels)});
  return context;
}

void RelaySpeakerContext::assign(Labels labels) {
  if (labels.frozen.empty() && labels.used.empty()) {
    labels_.reset();
  } else {
    labels_ = std::make_shared<const Labels>(std::move(labels));
  }
}

const std::map<std::string, std::string>& RelaySpeakerContext::frozenLabels() const {
  return labels_ ? labels_->frozen : noFrozenLabels;
}

const std::set<std::string>& RelaySpeakerContext::usedLabels() const { return labels_ ? labels_->used : noUsedLabels; }

bool RelaySpeakerContext::operator==(const RelaySpeakerContext& other) const {
  // Sharing one body settles it at once; otherwise the contents decide, as equal contexts may have
  // been built separately.
  return labels_ == other.labels_ || (frozenLabels() == other.frozenLabels() && usedLabels() == other.usedLabels());
}

std::string RelaySpeakerContext::label(const ConversationReference& reference) const {
  const auto& frozenLabels = this->frozenLabels();
  const auto& usedLabels = this->usedLabels();
  if (const auto it = frozenLabels.find(reference.id()); it != frozenLabels.end()) {
    return it->second;
  }
  // A decoded context may lack some frozen labels among the used ones: count them as taken.
  const auto taken = [&](const std::string& candidate) {
    if (usedLabels.count(candidate) != 0) return true;
    for (const auto& [key, label] : frozenLabels) {
      if (label == candidate) return true;
    }
    return false;
  };
  const std::string base(rawValue(reference.agent));
  if (!taken(base)) return base;
  // Numbering starts at 2 because the bare name counts as the first. With "codex" and "codex 2"
  // taken, n = 2 is refused and n = 3 gives "codex 3". The loop ends because only finitely many
  // labels are taken.
  for (std::size_t n = 2;; ++n) {
    std::string candidate = base + " " + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

void RelaySpeakerContext::freeze(const ConversationReference& reference, const std::optional<std::string>& label) {
  const std::string key = reference.id();
  if (frozenLabels().count(key) != 0) return;
  // A given label is used as it is, without the check for taken ones; only a computed label avoids
  // them.
  std::string chosen = label ? *label : this->label(reference);
  Labels changed{frozenLabels(), usedLabels()};
  // Inserted as a copy first, since the next line moves the string away.
  changed.used.insert(chosen);
  changed.frozen.emplace(key, std::move(chosen));
  assign(std::move(changed));
}

void to_json(json::Json& j, const RelaySpeakerContext& context) {
  j = json::Json::object();
  auto frozen = json::Json::object();
  for (const auto& [key, label] : context.frozenLabels()) frozen[key] = label;
  j["frozenLabels"] = std::move(frozen);
  auto used = json::Json::array();
  for (const auto& label : context.usedLabels()) used.push_back(label);
  j["usedLabels"] = std::move(used);
}

void from_json(const json::Json& j, RelaySpeakerContext& context) {
  json::requireObject(j, "speaker context");
  context =
      RelaySpeakerContext::decoded(json::requireStringMap(j, "frozenLabels"), json::requireStringSet(j, "usedLabels"));
}

}  // namespace kelvo
