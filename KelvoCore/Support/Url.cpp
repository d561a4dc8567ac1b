/*
 * Splits a URI reference into components and converts percent-escapes both ways. The parse
 * function lets uriparser check the syntax and mark the parts, copies them out of its ranges, then
 * cuts the path from the text itself. The query stays encoded until queryItems splits it, so an
 * escaped "&" or "=" inside a name or value never acts as a separator.
 */
#include "KelvoCore/Support/Url.h"

#include "KelvoCore/Support/Text.h"

#include <uriparser/Uri.h>

#include <algorithm>

namespace kelvo::url {
namespace {

std::string range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

// Tells an empty part from an absent one, which range() cannot, as it gives an empty string for
// both: "a?" has a query, "a" has none.
bool present(const UriTextRangeA& r) { return r.first != nullptr; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result, since one character may span several escapes: "%C3%A9" is two
  // bytes that are valid only together.
  if (!text::isValidUTF8(out)) return std::nullopt;
  return out;
}

std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    // The 0x80 bound keeps `alsoAllowed` to ASCII, so the bytes of a longer character are escaped
    // whatever it holds.
    if (unreserved || (c < 0x80 && alsoAllowed.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

// "?", "#" and "%" are left out of the allowed set, so in a file name they cannot start a query, a
// fragment or an escape.
std::string fileURL(std::string_view absolutePath) { return "file://" + percentEncode(absolutePath, "/!$&'()*+,;=:@"); }

std::optional<Components> parse(std::string_view text) {
  UriUriA uri;
  const char* errorPos = nullptr;
  // The ranges in `uri` point into this copy, so it must outlive every read of them.
  const std::string owned(text);
  if (uriParseSingleUriExA(&uri, owned.data(), owned.data() + owned.size(), &errorPos) != URI_SUCCESS) {
    return std::nullopt;
  }
  Components c;
  c.scheme = range(uri.scheme);
  if (present(uri.userInfo)) {
    const std::string info = range(uri.userInfo);
    const auto colon = info.find(':');
    // Split before decoding, so "%3A" in the user name is not taken for the separator.
    const auto user = percentDecode(info.substr(0, colon));
    if (!user) {
      uriFreeUriMembersA(&uri);
      return std::nullopt;
    }
    c.user = *user;
    if (colon != std::string::npos) c.password = percentDecode(info.substr(colon + 1));
  }
  if (present(uri.hostText) || uri.hostData.ip4 || uri.hostData.ip6) {
    auto host = percentDecode(range(uri.hostText));
    if (!host) {
      uriFreeUriMembersA(&uri);
      return std::nullopt;
    }
    c.host = *host;
  }
  if (present(uri.portText)) {
    const std::string port = range(uri.portText);
    if (!port.empty()) {
      // Five digits at most keep std::stoi from overflowing; leading zeros count towards the
      // limit.
      if (port.size() > 5) {
        uriFreeUriMembersA(&uri);
        return std::nullopt;
      }
      c.port = std::stoi(port);
    }
  }
  // The path as written: after the scheme and the authority, up to the query or fragment. Found
  // by the generic syntax on the text itself (uriparser may point empty parts at static storage).
  {
    const std::string_view all = owned;
    std::size_t pathStart = 0;
    if (present(uri.scheme)) pathStart = all.find(':') + 1;
    if (all.substr(pathStart).starts_with("//")) {
      pathStart = std::min(all.find_first_of("/?#", pathStart + 2), all.size());
    }
    const std::size_t pathEnd = std::min(all.find_first_of("?#", pathStart), all.size());
    c.percentEncodedPath.assign(all.substr(pathStart, pathEnd - pathStart));
  }
  if (present(uri.query)) c.percentEncodedQuery = range(uri.query);
  if (present(uri.fragment)) c.fragment = percentDecode(range(uri.fragment)).value_or(range(uri.fragment));
  // Everything needed is copied by now, so the return below has nothing to free; the earlier ones
  // must free first.
  uriFreeUriMembersA(&uri);
  auto decodedPath = percentDecode(c.percentEncodedPath);
  if (!decodedPath) return std::nullopt;
  c.path = *decodedPath;
  return c;
}

std::optional<std::vector<QueryItem>> Components::queryItems() const {
  if (!percentEncodedQuery) return std::nullopt;
  std::vector<QueryItem> items;
  const std::string_view q = *percentEncodedQuery;
  if (q.empty()) return items;
  std::size_t i = 0;
  // "<=" lets a trailing "&" yield a last, empty item: "a=1&" gives two. At the end `amp` is the
  // size, so `i` passes it and the loop stops.
  while (i <= q.size()) {
    const std::size_t amp = std::min(q.find('&', i), q.size());
    const std::string_view item = q.substr(i, amp - i);
    const auto eq = item.find('=');
    QueryItem qi;
    const auto name = item.substr(0, eq);
    qi.name = percentDecode(name).value_or(std::string(name));
    if (eq != std::string_view::npos) {
      const auto value = item.substr(eq + 1);
      qi.value = percentDecode(value).value_or(std::string(value));
    }
    items.push_back(std::move(qi));
    i = amp + 1;
  }
  return items;
}

}  // namespace kelvo::url
