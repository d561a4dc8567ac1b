#pragma once
// What Kelvo reads from the Codex app-server's answers about a thread: its status, whether its
// newest turn still runs, which turn took a delivered message and how that turn ended. Pure
// functions over the tool's JSON (outside input: any shape is handled, nothing is trusted).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::CodexAnswers {

using Json = nlohmann::json;

// The member `key` of a JSON object; nothing when `object` is no object or has no such member.
const Json* member(const Json& object, const char* key);
// The member `key` when it is a string; nothing otherwise.
std::optional<std::string> stringMember(const Json& object, const char* key);

// The status type of the thread in a "thread/resume" or "thread/read" result ("idle", "active",
// "notLoaded", "systemError", …), when the result names the thread `threadID`; nothing otherwise.
std::optional<std::string> threadStatus(const Json& result, std::string_view threadID);

// Whether the newest turn of a "thread/turns/list" page (newest first) is in progress; a page
// without turns runs none. Throws CodexThreadLoaderError::invalidResponse() for a page of
// another shape.
bool lastTurnRuns(const Json& page);

// The text of a user message item of the tool's history (its text elements joined); nothing for
// any other item.
std::optional<std::string> userMessageText(const Json& item);

// A turn of the thread and how it stands: its id, its status as the tool says it ("completed",
// "failed", "interrupted", "inProgress", or empty when it says none) and what the tool said of a
// failure.
struct Turn {
  std::string id;
  std::string status;
  std::optional<std::string> errorMessage;
  bool operator==(const Turn&) const = default;
};
Turn turnOf(const Json& turn);

// The newest turn of a "thread/turns/list" page (newest first, items loaded) that holds `payload`
// as a user message; nothing when none does or the page has another shape.
std::optional<Turn> turnHolding(const Json& page, const std::string& payload);

// The sentence of a turn that ended other than completed: "Codex's reply failed." (or "… was
// interrupted."), and on the next line what the tool said of it, when it said anything.
std::string failureText(const Turn& turn);

}  // namespace kelvo::CodexAnswers
