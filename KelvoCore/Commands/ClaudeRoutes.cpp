/*
 * Classifies Claude web addresses as chat or Code routes, and describes addresses, labels and
 * element properties in redacted form for diagnostics. The classifiers parse the address, check
 * the host page, and then match the path strictly. The summaries are more lenient: they replace
 * unrecognised text with placeholders, flags or counts and copy just words from fixed lists. The
 * Code route also carries the session id, which the Code editor's recogniser reads through
 * desktopSessionID().
 */
#include "KelvoCore/Commands/ClaudeRoutes.h"

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Hosts.h"
#include "KelvoCore/Commands/ReturnDiagnosticHistory.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Support/Url.h"

#include <algorithm>
#include <array>

namespace kelvo {
namespace {

constexpr std::size_t maximumDiagnosticBytes = 4096;
constexpr std::size_t maximumQueryItems = 12;
constexpr std::size_t maximumPathPieces = 20;

constexpr std::string_view codePrefix = "/epitaxy";
constexpr std::string_view codeConversationPrefix = "/epitaxy/local_";

// Scheme, host, credentials and port of a page on Claude's web host.
bool isClaudeWebPage(const url::Components& c) {
  // A missing port and an explicit 443 are treated alike, since 443 is the https default. Scheme
  // and host ignore case, so HTTPS passes, but http does not.
  return text::asciiLowercased(c.scheme) == "https" && c.host && text::lowercased(*c.host) == hosts::claudeWeb &&
         !c.user && !c.password && (!c.port || *c.port == 443);
}

// The pieces are views into s, so its storage must outlive them. For "/chat/x", keepEmpty gives
// "", "chat" and "x", while without it the leading empty piece is dropped. An empty s gives one
// empty piece or none.
std::vector<std::string_view> split(std::string_view s, char separator, bool keepEmpty) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto end = s.find(separator, start);
    const auto piece = s.substr(start, end == std::string_view::npos ? end : end - start);
    if (keepEmpty || !piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    // After a trailing separator, start equals the length of s, which substr accepts, so the last
    // piece is empty.
    start = end + 1;
  }
  return pieces;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isRouteWord(std::string_view word) {
  static constexpr std::array<std::string_view, 10> words{"threads", "thread", "conversation", "conversations", "chat",
                                                          "chats",   "new",    "index.html",   "local",         "app"};
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool isQueryWord(std::string_view word) {
  static constexpr std::array<std::string_view, 8> words{
      "threadId", "thread_id", "conversationId", "conversation_id", "sessionId", "session_id", "id", "view"};
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Reports the shape of a value and not its text; an absent value and an empty one both read
// "empty".
std::string valueSummary(const std::optional<std::string_view>& value) {
  if (!value || value->empty()) return "empty";
  if (digest::isUUID(*value)) return "<UUID>";
  if (uuidPatternCount(*value) > 0) return "<value-with-UUID>";
  return "<value>";
}

// Keeps the position of each piece while hiding unknown ones: "/chat/" followed by a UUID becomes
// "empty/chat/<UUID>", where the first "empty" stands for the text before the leading slash.
// Pieces after the twentieth are dropped without a mark.
std::string routeSummary(std::string_view path) {
  if (path.empty()) return "empty";
  auto pieces = split(path, '/', true);
  if (pieces.size() > maximumPathPieces) pieces.resize(maximumPathPieces);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '/';
    const auto piece = pieces[i];
    if (isRouteWord(piece)) {
      out += piece;
    } else if (piece.empty()) {
      out += "empty";
    } else {
      out += valueSummary(piece);
    }
  }
  return out;
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

ClaudeCodeRoute ClaudeCodeRoute::conversation(std::string desktopSessionID) {
  ClaudeCodeRoute route;
  route.kind_ = Kind::conversation;
  route.desktopSessionID_ = std::move(desktopSessionID);
  return route;
}

ClaudeCodeRoute ClaudeCodeRoute::newConversation() {
  ClaudeCodeRoute route;
  route.kind_ = Kind::newConversation;
  return route;
}

std::optional<std::string> ClaudeCodeRoute::desktopSessionID() const {
  // Gives callers one test for an open conversation: a new or unsupported route yields no value
  // rather than an empty id.
  if (kind_ != Kind::conversation) return std::nullopt;
  return desktopSessionID_;
}

ClaudeCodeRoute claudeCodeRoute(std::string_view address) {
  const auto c = url::parse(address);
  if (!c || !isClaudeWebPage(*c)) return ClaudeCodeRoute::unsupported();
  // The path is matched in its encoded form, so a prefix written with percent escapes is not
  // recognised. The bare prefix must match exactly: "/epitaxy/" with a trailing slash is
  // unsupported.
  const std::string_view path = c->percentEncodedPath;
  if (path == codePrefix) return ClaudeCodeRoute::newConversation();
  if (path.starts_with(codeConversationPrefix)) {
    const auto uuid = path.substr(codeConversationPrefix.size());
    // The id keeps its "local_" prefix, which is the form claudeCodeConversationURL expects.
    if (digest::isUUID(uuid)) return ClaudeCodeRoute::conversation("local_" + std::string(uuid));
  }
  return ClaudeCodeRoute::unsupported();
}

// Adds the host and "/epitaxy/" in front of the id. The id's shape is not checked here, just
// percent-encoded.
std::string claudeCodeConversationURL(std::string_view desktopSessionID) {
  return "https://" + std::string(hosts::claudeWeb) + std::string(codePrefix) + "/" +
         url::percentEncode(desktopSessionID);
}

ClaudeChatRoute claudeChatRoute(std::string_view address) {
  const auto c = url::parse(address);
  if (!c || !isClaudeWebPage(*c)) return ClaudeChatRoute::unsupported;
  const std::string_view path = c->path;
  if (path.empty() || path == "/" || path == "/new" || path == "/new/") {
    return ClaudeChatRoute::newChat;
  }
  // Empty pieces are kept so that extra slashes count: "/chat/" plus a UUID gives exactly three
  // pieces, while a trailing slash makes four and is unsupported. Query and fragment play no part
  // in the decision.
  const auto pieces = split(path, '/', true);
  if (pieces.size() == 3 && pieces[0].empty() && pieces[1] == "chat" && digest::isUUID(pieces[2])) {
    return ClaudeChatRoute::conversation;
  }
  return ClaudeChatRoute::unsupported;
}

std::string claudeChatRouteDiagnosticSummary(std::string_view address) {
  const auto c = url::parse(address);
  if (!c) return "URL structure: Unparseable";

  const auto scheme = text::asciiLowercased(c->scheme);
  const std::string schemeText = scheme == "https" || scheme == "http" ? scheme : std::string("Other or absent");
  const bool hostMatches = c->host && text::lowercased(*c->host) == hosts::claudeWeb;
  const std::string hostText = std::string(hosts::claudeWeb) + (hostMatches ? " match" : " mismatch or absent");
  const char* portText = !c->port ? "Omitted" : *c->port == 443 ? "443" : "Other";

  const std::string_view path = c->path;
  // Empty segments are dropped here, unlike in claudeChatRoute, so "//chat//x/" still reads as a
  // chat route with two segments. The trailing and consecutive slash flags below show why such an
  // address was not accepted.
  const auto segments = split(path, '/', false);
  std::string pathText;
  if (path.empty()) {
    pathText = "Empty path";
  } else if (path == "/") {
    pathText = "Root /";
  } else if (!segments.empty() && (segments[0] == "new" || segments[0] == "chat" || segments[0] == "code" ||
                                   segments[0] == "settings" || segments[0] == "project")) {
    pathText = "/" + std::string(segments[0]) + " route";
  } else {
    pathText = "Unknown path";
  }
  std::string idText = "No target ID";
  if (segments.size() >= 2 && segments[0] == "chat") {
    idText = digest::isUUID(segments[1]) ? "UUID" : "Not a UUID";
  }

  return "scheme=" + schemeText + ", host=" + hostText + ", userinfo=" + flag(c->user || c->password) +
         ", port=" + portText + ", path=" + pathText + ", segments=" + std::to_string(segments.size()) +
         ", ID=" + idText + ", trailing slash=" + flag(path.ends_with('/')) +
         ", consecutive slashes=" + flag(path.find("//") != std::string_view::npos) +
         ", query present=" + flag(c->percentEncodedQuery.has_value()) +
         ", fragment present=" + flag(c->fragment.has_value());
}

// Counts stretches of 36 characters shaped 8-4-4-4-12, in either letter case. What surrounds a
// stretch is not examined, so a UUID inside a longer word counts too.
std::size_t uuidPatternCount(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i + 36 <= text.size()) {
    bool match = true;
    for (std::size_t k = 0; k < 36 && match; ++k) {
      const char c = text[i + k];
      match = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : isHexDigit(c);
    }
    if (match) {
      ++count;
      // Skipping the whole match keeps counts from overlapping. With two UUIDs joined by one
      // comma, 73 characters, the scan matches at 0, fails at 36 and matches at 37, giving 2.
      i += 36;
    } else {
      ++i;
    }
  }
  return count;
}

namespace ConversationRouteDiagnostic {

std::string identifier(std::string_view text) {
  if (text.empty()) return "empty";
  // The limit is in bytes, whereas the length reported below is in UTF-16 units, so the two
  // numbers differ for text beyond ASCII.
  if (text.size() > maximumDiagnosticBytes) return "oversized";
  if (isRouteWord(text)) return "known=" + std::string(text);
  return "redacted, UUIDs=" + std::to_string(uuidPatternCount(text)) +
         ", length=" + std::to_string(text::utf16Length(text));
}

// Describes an address without its private parts: scheme, host and query names appear only if
// listed, and other text becomes a placeholder. A query of "view=abc&x=" turns into
// "view=<value>&<key>=empty".
std::string url(std::string_view text) {
  if (text.size() > maximumDiagnosticBytes) return "oversized";
  const auto c = kelvo::url::parse(text);
  if (!c) return "invalid";

  std::string scheme = "none";
  if (!c->scheme.empty()) {
    static constexpr std::array<std::string_view, 6> known{"codex", "https", "http", "file", "app", "about"};
    scheme = std::find(known.begin(), known.end(), c->scheme) != known.end() ? c->scheme : "<scheme>";
  }
  std::string host = "none";
  if (c->host) {
    const std::array<std::string_view, 6> known{hosts::loopback, "127.0.0.1", "codex",
                                                "threads",       "thread",    hosts::chatGPTWeb};
    host = std::find(known.begin(), known.end(), *c->host) != known.end() ? *c->host : "<host>";
  }
  std::string query = "none";
  if (const auto items = c->queryItems(); items && !items->empty()) {
    query.clear();
    // Items after the twelfth are left out without a mark, but the UUID count at the end still
    // covers the whole address.
    for (std::size_t i = 0; i < items->size() && i < maximumQueryItems; ++i) {
      const auto& item = (*items)[i];
      if (i > 0) query += '&';
      query += isQueryWord(item.name) ? item.name : std::string("<key>");
      query += '=';
      query += valueSummary(item.value ? std::optional<std::string_view>(*item.value) : std::nullopt);
    }
  }
  // The fragment is summarised like a path, so route words in it stay readable.
  const std::string fragment = c->fragment ? routeSummary(*c->fragment) : std::string("none");

  return "scheme=" + scheme + ", host=" + host + ", path=" + routeSummary(c->path) + ", query=" + query +
         ", fragment=" + fragment + ", UUIDs=" + std::to_string(uuidPatternCount(text)) +
         ", credentials=" + flag(c->user || c->password);
}

}  // namespace ConversationRouteDiagnostic

namespace DiagnosticSummary {

bool isKnownRole(std::string_view role) {
  const auto& roles = IMEObservationHistory::knownRoles;
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// A role outside the known list becomes "Other role", so its text does not reach the diagnostics.
// The chat editor's search relies on this when it reports an unsupported role.
std::string role(const std::optional<std::string>& role) {
  if (!role) return "Unavailable";
  return isKnownRole(*role) ? *role : std::string("Other role");
}

std::string classes(const std::optional<std::vector<std::string>>& classes) {
  if (!classes) return "Array unavailable";
  // These are the two class names that the chat editor's matchesEditor requires, so the summary
  // shows which one was absent.
  const auto has = [&](std::string_view name) {
    return std::find(classes->begin(), classes->end(), name) != classes->end();
  };
  return std::string("ProseMirror=") + flag(has("ProseMirror")) + ", tiptap=" + flag(has("tiptap")) +
         ", class count=" + std::to_string(classes->size());
}

// The label's text is not returned in any case; a missing label and an empty one are told apart.
std::string label(const std::optional<std::string>& label, const std::unordered_set<std::string>& knownLabels) {
  if (!label) return "String unavailable";
  if (label->empty()) return "Empty string";
  if (knownLabels.contains(*label)) return "Matches a known conversation label";
  return "Unregistered label (content not recorded)";
}

std::string command(std::string_view text) { return std::string(rawValue(classifyReturnInput(text))); }

}  // namespace DiagnosticSummary

}  // namespace kelvo
