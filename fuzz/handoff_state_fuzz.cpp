// The older per-direction progress file ("Kelvo/state.json"), which is only read: what decodes
// encodes to a text that decodes to the same state.

#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "KelvoCore/Transcripts/Handoff.h"

namespace {

std::optional<kelvo::HandoffState> decode(std::string_view text) {
  using kelvo::json::Json;
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  try {
    return document.get<kelvo::HandoffState>();
  } catch (const kelvo::json::DecodingError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  const auto state = decode(fuzz::bytes(data, size));
  if (!state) return 0;
  const std::string encoded = json::encode(json::Json(*state));
  FUZZ_CHECK(decode(encoded) == state);
  return 0;
}
