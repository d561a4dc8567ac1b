// ChatGPT page addresses as read from the browser: a page is accepted only on the ChatGPT host over
// https without credentials, a conversation page is one below "/c/", and the initial page is the
// root without a query.

#include "FuzzSupport.h"
#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "KelvoCore/Support/Hosts.h"
#include "KelvoCore/Support/Url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  using Kind = ChatGPTDeliveryTrace::URLKind;
  const std::string text(fuzz::bytes(data, size));
  const Kind kind = ChatGPTPageAddress::classifyURL(text);
  FUZZ_CHECK(kind != Kind::notRead && kind != Kind::unknown);
  const bool accepted = kind == Kind::root || kind == Kind::chat || kind == Kind::otherChatGPT;
  FUZZ_CHECK(ChatGPTPageAddress::isChatGPTURL(text) == accepted);
  if (accepted) {
    const auto parts = url::parse(text);
    FUZZ_CHECK(parts && parts->scheme == "https" && parts->host == hosts::chatGPTWeb);
    FUZZ_CHECK(!parts->user && !parts->password);
    FUZZ_CHECK((kind == Kind::root) == (parts->path == "/"));
    FUZZ_CHECK((kind == Kind::chat) == parts->path.starts_with("/c/"));
  }
  if (ChatGPTPageAddress::isInitialPageURL(text)) {
    FUZZ_CHECK(kind == Kind::root && !url::parse(text)->percentEncodedQuery);
  }
  return 0;
}
