// "kelvo:" hand-off URLs and the URL module under them: a request that is accepted keeps the
// rules (a known source, an absolute file, a session id only as a UUID and only with a file), and
// percent-coding round-trips.

#include "FuzzSupport.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/Url.h"
#include "KelvoCore/Transcripts/Handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  const std::string_view text = fuzz::bytes(data, size);

  if (const auto request = HandoffRequest::fromURL(text)) {
    FUZZ_CHECK(text.starts_with("kelvo:"));
    FUZZ_CHECK(!request->file || (request->file->starts_with('/')));
    FUZZ_CHECK(!request->sessionID || (request->file && digest::isUUID(*request->sessionID)));
    FUZZ_CHECK(text::isValidUTF8(request->instruction));
    // Line breaks and tabs may run through a note; no other control character reaches the agents.
    for (const char c : request->instruction) {
      const auto byte = static_cast<unsigned char>(c);
      FUZZ_CHECK(byte >= 0x20 || (byte >= 0x09 && byte <= 0x0d));
      FUZZ_CHECK(byte != 0x7f);
    }
  }

  if (const auto components = url::parse(text)) {
    FUZZ_CHECK(!components->port || (*components->port >= 0 && *components->port <= 99'999));
    if (const auto items = components->queryItems()) {
      FUZZ_CHECK(!components->percentEncodedQuery->empty() || items->empty());
    }
  }

  // Decoding works on the text as given; what decodes encodes back to something that decodes to
  // the same, and any valid UTF-8 survives encoding and decoding.
  if (const auto decoded = url::percentDecode(text)) {
    FUZZ_CHECK(text::isValidUTF8(*decoded));
    FUZZ_CHECK(url::percentDecode(url::percentEncode(*decoded)) == decoded);
  } else if (text::isValidUTF8(text)) {
    FUZZ_CHECK(text.find('%') != std::string_view::npos);
  }
  if (text::isValidUTF8(text)) {
    FUZZ_CHECK(url::percentDecode(url::percentEncode(text, "/:?#&=")) == std::string(text));
  }
  return 0;
}
