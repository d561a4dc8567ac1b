// The relay file ("relay-state.json"): whatever decodes encodes to a text that decodes to the same
// records and encodes to the same text again.

#include <cstdio>
#include <optional>

#include "FuzzSupport.h"
#include "KelvoCore/Relay/RelayState.h"

namespace {

kelvo::RelaySources fixedSources() {
  return {[] { return kelvo::json::Date{}; }, [] { return std::string("8D6F2E1A-3B4C-4D5E-8F60-718293A4B5C6"); }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  std::optional<RelayState> state;
  try {
    state = decodeRelayState(fuzz::bytes(data, size), fixedSources());
  } catch (const json::DecodingError&) {
    return 0;
  }
  const std::string encoded = encodeRelayState(*state);
  std::optional<RelayState> again;
  try {
    again = decodeRelayState(encoded, fixedSources());
  } catch (const json::DecodingError& error) {
    std::fprintf(stderr, "the encoded state does not decode: %s\n", error.what());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(again->records() == state->records());
  FUZZ_CHECK(encodeRelayState(*again) == encoded);
  return 0;
}
