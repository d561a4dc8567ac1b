/*
 * Walks a history and a transcript side by side from the first message and copies the transcript's
 * ids up to the first difference in role or text.
 */
#include "KelvoCore/Transcripts/RewoundThread.h"

#include <algorithm>

namespace kelvo {

MessageList withTranscriptIDs(MessageList history, const MessageList& transcript, std::size_t kept) {
  // The smallest of the three keeps both indexes in range, even with the default `kept`, the
  // largest size_t.
  const std::size_t limit = std::min({history.size(), transcript.size(), kept});
  std::size_t shared = 0;
  while (shared < limit && history[shared].role == transcript[shared].role &&
         history[shared].text == transcript[shared].text) {
    ++shared;
  }
  if (shared == 0) return history;
  std::vector<Message>& messages = history.edit();
  for (std::size_t i = 0; i < shared; ++i) messages[i].id = transcript[i].id;
  return history;
}

}  // namespace kelvo
