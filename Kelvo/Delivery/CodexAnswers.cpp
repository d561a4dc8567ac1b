/*
 * Picks facts out of parsed Codex answers without assuming their shape. Field lookups go through
 * member and stringMember, which turn a missing or mistyped field into nothing, so the readers
 * built on them test results instead of catching JSON type errors. turnHolding matches a payload
 * through userMessageText and condenses the hit with turnOf; failureText then words that result.
 * No state is kept between calls.
 */
#include "Kelvo/Delivery/CodexAnswers.h"

#include <algorithm>

#include "Kelvo/Common/CodexThreadLoaderError.h"

namespace kelvo::CodexAnswers {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  // Points into `object`, so the result is valid only while that JSON lives unchanged.
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> threadStatus(const Json& result, std::string_view threadID) {
  const Json* thread = member(result, "thread");
  // A missing id compares as nullopt and so never matches, even for an empty threadID.
  if (!thread || stringMember(*thread, "id") != std::optional<std::string>(std::string(threadID))) return std::nullopt;
  const Json* status = member(*thread, "status");
  if (!status || !status->is_object()) return std::nullopt;
  return stringMember(*status, "type").value_or("");
}

bool lastTurnRuns(const Json& page) {
  const Json* data = member(page, "data");
  if (!data || !data->is_array()) throw CodexThreadLoaderError::invalidResponse();
  if (data->empty()) return false;
  const Json& last = data->front();
  const std::optional<std::string> status = stringMember(last, "status");
  // An unreadable status throws, so it can't pass for an idle thread.
  if (!status) throw CodexThreadLoaderError::invalidResponse();
  return *status == "inProgress";
}

std::optional<std::string> userMessageText(const Json& item) {
  if (stringMember(item, "type") != std::optional<std::string>("userMessage")) return std::nullopt;
  const Json* content = member(item, "content");
  if (!content || !content->is_array()) return std::nullopt;
  std::string text;
  for (const Json& element : *content) {
    if (stringMember(element, "type") != std::optional<std::string>("text")) continue;
    // Joined without a separator: "ab" and "cd" give "abcd".
    if (const auto part = stringMember(element, "text")) text += *part;
  }
  return text;
}

Turn turnOf(const Json& turn) {
  Turn result;
  result.id = stringMember(turn, "id").value_or("");
  result.status = stringMember(turn, "status").value_or("");
  if (const Json* error = member(turn, "error")) {
    // A null error or an empty message leaves errorMessage unset.
    if (auto message = stringMember(*error, "message"); message && !message->empty()) {
      result.errorMessage = std::move(message);
    }
  }
  return result;
}

std::optional<Turn> turnHolding(const Json& page, const std::string& payload) {
  const Json* data = member(page, "data");
  if (!data || !data->is_array()) return std::nullopt;
  for (const Json& turn : *data) {
    const Json* items = member(turn, "items");
    if (!items || !items->is_array()) continue;
    // Whole-text equality; nullopt from other items never equals a payload. The first hit wins, so
    // a text sent twice reports its newer turn.
    if (std::any_of(items->begin(), items->end(), [&](const Json& item) { return userMessageText(item) == payload; })) {
      return turnOf(turn);
    }
  }
  return std::nullopt;
}

std::string failureText(const Turn& turn) {
  // Any status but "interrupted" reads as failed, so callers check the status first. replyReport
  // splits the text at its first newline.
  std::string message(turn.status == "interrupted" ? CodexThreadLoaderError::replyInterruptedText
                                                   : CodexThreadLoaderError::replyFailedText);
  if (turn.errorMessage) message += "\nCodex: " + *turn.errorMessage;
  return message;
}

}  // namespace kelvo::CodexAnswers
