// One JSON-RPC message of the Codex app-server session, taken as the session takes it: parsed as a
// JSON object, then matched against the id of the awaited request. A match gives the result
// object; a message with another id (or none) is passed over; the tool's refusals it knows (an active
// writer, an archived thread) fail as such, anything else as an invalid response.

#include <cmath>

#include "FuzzSupport.h"
#include "Kelvo/Delivery/CodexThreadLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  using Json = nlohmann::json;
  const std::string_view text = fuzz::bytes(data, size);
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return 0;

  const auto id = message.find("id");
  for (const std::int64_t expected :
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{11}, std::int64_t{-1}, std::int64_t{INT64_MAX}}) {
    try {
      const auto result = CodexThreadSession::responseResult(message, expected, "0199a2b3-c4d5-7e6f-8091-a2b3c4d5e6f7");
      if (!result) continue;
      FUZZ_CHECK(result->is_object());
      FUZZ_CHECK(id != message.end() && id->is_number());
      FUZZ_CHECK(id->is_number_float() ? id->get<double>() == static_cast<double>(expected)
                                       : id->get<std::int64_t>() == expected);
    } catch (const CodexThreadLoaderError& error) {
      FUZZ_CHECK(error.kind() == CodexThreadLoaderError::Kind::invalid ||
                 error.kind() == CodexThreadLoaderError::Kind::activeWriter ||
                 error.kind() == CodexThreadLoaderError::Kind::archived);
      FUZZ_CHECK(id != message.end() && id->is_number());
    }
  }
  return 0;
}
