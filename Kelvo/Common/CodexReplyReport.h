#pragma once
// What Kelvo says about a Codex reply that failed after a transfer arrived, or that it could not
// follow: kept on the pair until dismissed or the next transfer goes there.

#include <string>

namespace kelvo {

struct CodexReplyReport {
  // The turn that answers the delivered message ended other than completed: the message arrived,
  // and the failure is the reply's. Otherwise the watching itself ended (the connection was lost,
  // or no answer came in time).
  bool replyFailed = false;
  std::string sentence;  // complete user text
  bool operator==(const CodexReplyReport&) const = default;
};

}  // namespace kelvo
