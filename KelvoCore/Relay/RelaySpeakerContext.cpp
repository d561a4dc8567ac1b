#include "KelvoCore/Relay/RelaySpeakerContext.h"

namespace kelvo {

RelaySpeakerContext::RelaySpeakerContext(std::map<std::string, std::string> frozenLabels,
                                         std::set<std::string> usedLabels)
    : frozenLabels_(std::move(frozenLabels)), usedLabels_(std::move(usedLabels)) {
  for (const auto& [key, label] : frozenLabels_) usedLabels_.insert(label);
}

RelaySpeakerContext RelaySpeakerContext::decoded(std::map<std::string, std::string> frozenLabels,
                                                 std::set<std::string> usedLabels) {
  RelaySpeakerContext context;
  context.frozenLabels_ = std::move(frozenLabels);
  context.usedLabels_ = std::move(usedLabels);
  return context;
}

std::string RelaySpeakerContext::label(const ConversationReference& reference) const {
  if (const auto it = frozenLabels_.find(reference.id()); it != frozenLabels_.end()) {
    return it->second;
  }
  // A decoded context may lack some frozen labels among the used ones: count them as taken.
  const auto taken = [this](const std::string& candidate) {
    if (usedLabels_.count(candidate) != 0) return true;
    for (const auto& [key, label] : frozenLabels_) {
      if (label == candidate) return true;
    }
    return false;
  };
  const std::string base(rawValue(reference.agent));
  if (!taken(base)) return base;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = base + " " + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

void RelaySpeakerContext::freeze(const ConversationReference& reference, const std::optional<std::string>& label) {
  const std::string key = reference.id();
  if (frozenLabels_.count(key) != 0) return;
  std::string chosen = label ? *label : this->label(reference);
  usedLabels_.insert(chosen);
  frozenLabels_.emplace(key, std::move(chosen));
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
