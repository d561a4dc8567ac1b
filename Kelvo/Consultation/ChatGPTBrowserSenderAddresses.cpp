// The ChatGPT page addresses that a delivery accepts. Kept apart from the rest of page
// identification: these read nothing but the address text, so the fuzz targets can take them alone.

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "KelvoCore/Support/Hosts.h"
#include "KelvoCore/Support/Url.h"

namespace kelvo {

using URLKind = ChatGPTDeliveryTrace::URLKind;

namespace ChatGPTPageAddress {

URLKind classifyURL(const std::string& text) {
  auto parts = text.empty() ? std::nullopt : url::parse(text);
  if (!parts || parts->scheme.empty()) return URLKind::invalid;
  if (!parts->host || *parts->host != hosts::chatGPTWeb) return URLKind::otherHost;
  if (parts->scheme != "https" || parts->user || parts->password) return URLKind::invalid;
  if (parts->path == "/") return URLKind::root;
  if (parts->path.rfind("/c/", 0) == 0) return URLKind::chat;
  return URLKind::otherChatGPT;
}

bool isChatGPTURL(const std::string& text) {
  const URLKind kind = classifyURL(text);
  return kind == URLKind::root || kind == URLKind::chat || kind == URLKind::otherChatGPT;
}

bool isInitialPageURL(const std::string& text) {
  if (classifyURL(text) != URLKind::root) return false;
  auto parts = url::parse(text);
  return parts && !parts->percentEncodedQuery;
}

}  // namespace ChatGPTPageAddress

}  // namespace kelvo
