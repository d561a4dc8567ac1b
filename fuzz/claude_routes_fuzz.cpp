// Page addresses of the Claude desktop app: a Claude Code conversation's address rebuilt from its
// id parses back to the same route, and the diagnostic descriptions carry nothing of the address.

#include "FuzzSupport.h"
#include "KelvoCore/Commands/ClaudeRoutes.h"
#include "KelvoCore/Support/Digest.h"

namespace {

// Printable ASCII without any UUID-shaped run: nothing of the input's identifiers or text.
bool isContentFree(std::string_view description) {
  for (const char c : description) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return kelvo::uuidPatternCount(description) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  const std::string_view text = fuzz::bytes(data, size);

  const ClaudeCodeRoute route = claudeCodeRoute(text);
  if (const auto id = route.desktopSessionID()) {
    FUZZ_CHECK(route.kind() == ClaudeCodeRoute::Kind::conversation);
    FUZZ_CHECK(id->starts_with("local_") && digest::isUUID(std::string_view(*id).substr(6)));
    FUZZ_CHECK(claudeCodeRoute(claudeCodeConversationURL(*id)) == route);
  }
  const ClaudeChatRoute chat = claudeChatRoute(text);
  if (chat != ClaudeChatRoute::unsupported) {
    FUZZ_CHECK(route.kind() == ClaudeCodeRoute::Kind::unsupported);
  }

  FUZZ_CHECK(isContentFree(claudeChatRouteDiagnosticSummary(text)));
  FUZZ_CHECK(isContentFree(ConversationRouteDiagnostic::url(text)));
  const std::string identifier = ConversationRouteDiagnostic::identifier(text);
  FUZZ_CHECK(identifier.starts_with("known=") || isContentFree(identifier));
  FUZZ_CHECK(isContentFree(DiagnosticSummary::command(text)));
  return 0;
}
