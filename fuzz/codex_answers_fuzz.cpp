// The app-server's answers about a thread, as Kelvo reads them: the thread's status in a resume or
// read result, whether its newest turn runs, which turn took a delivered message and how it ended,
// and the sentence said of a failed turn. One JSON document is taken as each of these answers.

#include "FuzzSupport.h"
#include "Kelvo/Common/CodexThreadLoaderError.h"
#include "Kelvo/Delivery/CodexAnswers.h"
#include "KelvoCore/Support/ToolJson.h"

namespace {

using Json = nlohmann::json;

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  // Read as the app reads an answer: half characters the writer left count as U+FFFD.
  const Json answer = json::parseAsWrittenOrDiscarded<Json>(fuzz::bytes(data, size));
  if (answer.is_discarded()) return 0;
  const std::string thread = "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7";

  // The status is only ever that of the thread asked about.
  if (CodexAnswers::threadStatus(answer, thread)) {
    const Json* named = member(answer, "thread");
    FUZZ_CHECK(named && member(*named, "id") && *member(*named, "id") == thread);
    FUZZ_CHECK(member(*named, "status") && member(*named, "status")->is_object());
  }

  // A page either says whether its newest turn runs or is refused as a whole.
  const Json* turns = member(answer, "data");
  try {
    const bool runs = CodexAnswers::lastTurnRuns(answer);
    FUZZ_CHECK(turns && turns->is_array());
    const Json* status = turns->empty() ? nullptr : member(turns->front(), "status");
    FUZZ_CHECK(runs == (status && *status == "inProgress"));
  } catch (const CodexThreadLoaderError& error) {
    FUZZ_CHECK(error.kind() == CodexThreadLoaderError::Kind::invalid);
  }

  // The turn that took a message is the newest (first) turn holding it as a user message.
  if (turns && turns->is_array()) {
    for (const Json& turn : *turns) {
      const Json* items = member(turn, "items");
      if (!items || !items->is_array()) continue;
      for (const Json& item : *items) {
        const auto text = CodexAnswers::userMessageText(item);
        if (!text) continue;
        const auto found = CodexAnswers::turnHolding(answer, *text);
        FUZZ_CHECK(found.has_value());
        FUZZ_CHECK(found->status.empty() || found->status == CodexAnswers::turnOf(turn).status ||
                   &turn != &turns->front());
      }
    }
  }
  FUZZ_CHECK(!CodexAnswers::turnHolding(answer, "\x01 never a message \x02") ||
             answer.dump().find("never a message") != std::string::npos);

  // The sentence of an ended turn: the reply's failure first, the tool's words on a line of their own.
  for (const std::string status : {"failed", "interrupted", ""}) {
    CodexAnswers::Turn turn = CodexAnswers::turnOf(answer);
    turn.status = status;
    const std::string text = CodexAnswers::failureText(turn);
    FUZZ_CHECK(text.starts_with("Codex's reply "));
    FUZZ_CHECK((text.find("\nCodex: ") != std::string::npos) == turn.errorMessage.has_value());
  }
  return 0;
}
