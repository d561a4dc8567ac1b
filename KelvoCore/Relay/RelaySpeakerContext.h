#pragma once
// Speaker labels of the conversations of a pair or link: "codex", "codex 2", … handed out so that
// two conversations of the same agent are told apart, and frozen once a payload has used them.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "KelvoCore/Transcripts/ConversationReference.h"
#include "KelvoCore/Support/Json.h"

namespace kelvo {

class RelaySpeakerContext {
 public:
  RelaySpeakerContext() = default;
  // Stores both; every frozen label is also recorded as used.
  RelaySpeakerContext(std::map<std::string, std::string> frozenLabels, std::set<std::string> usedLabels);

  // Keyed by conversation key (agent raw value, ":", session id).
  const std::map<std::string, std::string>& frozenLabels() const;
  const std::set<std::string>& usedLabels() const;

  // The label the conversation has, or would get now. Changes nothing.
  std::string label(const ConversationReference& reference) const;
  // Fixes the conversation's label once: the given one, else label(reference). A frozen label is
  // never replaced.
  void freeze(const ConversationReference& reference, const std::optional<std::string>& label = std::nullopt);

  bool operator==(const RelaySpeakerContext& other) const;

  // Stores the members as read, without adding frozen labels to the used ones.
  static RelaySpeakerContext decoded(std::map<std::string, std::string> frozenLabels, std::set<std::string> usedLabels);

 private:
  // Every pair carries a context, nearly always empty, and the pairs of a link carry equal ones:
  // an empty context holds nothing, and copies share one unchangeable body (a change makes a new one).
  struct Labels {
    std::map<std::string, std::string> frozen;
    std::set<std::string> used;
  };
  void assign(Labels labels);
  std::shared_ptr<const Labels> labels_;
};

void to_json(json::Json& j, const RelaySpeakerContext& context);
void from_json(const json::Json& j, RelaySpeakerContext& context);  // throws json::DecodingError

}  // namespace kelvo
