#pragma once
// URL components and percent-coding (uriparser behind this module).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::url {

struct QueryItem {
  std::string name;                  // percent-decoded
  std::optional<std::string> value;  // percent-decoded; absent when the item has no "="
  bool operator==(const QueryItem&) const = default;
};

struct Components {
  std::string scheme;  // as written
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;  // as written (not lower-cased), percent-decoded
  std::optional<int> port;
  std::string percentEncodedPath;
  std::string path;  // percent-decoded
  std::optional<std::string> percentEncodedQuery;
  std::optional<std::string> fragment;

  // Query items split at "&" and at the first "=" of each item; "+" stays "+". An empty query
  // gives an empty list; no query gives no list.
  std::optional<std::vector<QueryItem>> queryItems() const;
};

// Parses an absolute or relative URI reference. Fails (no value) on text that is not a URI or
// whose percent-escapes are not valid UTF-8.
std::optional<Components> parse(std::string_view text);

// Decodes %XX escapes. No value when an escape is malformed or the result is not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// Encodes every byte outside the RFC 3986 unreserved set and outside `alsoAllowed`.
std::string percentEncode(std::string_view text, std::string_view alsoAllowed = "");

// "file://" URL of an absolute path, percent-encoded.
std::string fileURL(std::string_view absolutePath);

}  // namespace kelvo::url
