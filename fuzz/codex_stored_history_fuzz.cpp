// A Codex thread's stored history as the app-server answers for it. The first input line chooses
// the case (its first byte: bit 0 prefers the local transcript; bits 1-2 make that transcript one
// of this session, one that inherits its history, one of another session, or a missing file); every
// further line is the result object of the next request. "@TRANSCRIPT@" in a line stands for the
// local transcript's path. Whatever the answers, the read either gives this thread's conversation
// or fails with one of the errors it documents.

#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "FuzzSupport.h"
#include "Kelvo/Delivery/CodexStoredHistory.h"
#include "Kelvo/Common/CodexThreadLoaderError.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Relay/RelayState.h"

namespace {

using namespace kelvo;
using Json = nlohmann::json;

constexpr std::string_view sessionID = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";

std::string transcript(std::string_view id, bool inherited) {
  return "{\"type\":\"session_meta\",\"payload\":{\"id\":\"" + std::string(id) + "\"" +
         (inherited ? ",\"history_base\":{\"id\":\"parent\"}" : "") + "}}\n" +
         "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"id\":\"m1\",\"role\":"
         "\"user\","
         "\"content\":[{\"type\":\"input_text\",\"text\":\"Local question\"}]}}\n";
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool preferLocal = (data[0] & 1) != 0;
  const int local = (data[0] >> 1) & 3;

  static const std::string folder = [] {
    const std::string sessions = fuzz::scratchPath("sessions");
    std::error_code ignored;
    std::filesystem::create_directories(sessions, ignored);
    return sessions;
  }();
  const std::string path = folder + "/rollout.jsonl";
  if (local == 3) {
    std::remove(path.c_str());
  } else {
    fuzz::writeFile(path, transcript(local == 2 ? "0199a2b3-c4d5-7e6f-8091-000000000000" : sessionID, local == 1));
  }

  std::vector<std::string> answers;
  std::string_view rest = fuzz::bytes(data, size);
  rest.remove_prefix(std::min(rest.find('\n'), rest.size() - 1) + 1);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    answers.push_back(replacingAll(std::string(rest.substr(0, end)), "@TRANSCRIPT@", path));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }

  ConversationReference reference;
  reference.agent = Agent::codex;
  reference.sessionID = sessionID;
  reference.title = "Chosen title";
  reference.transcriptPath = path;
  std::size_t next = 0;
  const CodexStoredHistory::Request request = [&](const std::string&, const Json&) -> Json {
    // As the session answers: the result object, or an invalid response.
    if (next >= answers.size()) throw CodexThreadLoaderError::invalidResponse();
    Json result = Json::parse(answers[next++], nullptr, false);
    if (!result.is_object()) throw CodexThreadLoaderError::invalidResponse();
    return result;
  };

  try {
    const Conversation conversation = CodexStoredHistory::read(reference, preferLocal, request);
    FUZZ_CHECK(conversation.id == sessionID);
    FUZZ_CHECK(conversation.source == Agent::codex);
    FUZZ_CHECK(conversation.title == reference.title);
    std::set<std::string> ids;
    for (const Message& message : conversation.messages) {
      FUZZ_CHECK(message.role == "user" || message.role == "assistant");
      FUZZ_CHECK(ids.insert(message.id).second);
    }
  } catch (const CodexThreadLoaderError&) {
  } catch (const RelaySendError&) {
  } catch (const RelayError& error) {
    FUZZ_CHECK(error.errorCase() == RelayError::Case::conversationMismatch);
  } catch (const TranscriptError&) {
  } catch (const std::system_error&) {
    FUZZ_CHECK(preferLocal && local == 3);  // the local transcript is missing
  }
  return 0;
}
