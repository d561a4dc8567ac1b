#pragma once
// The one failure of delivery: a complete user sentence, and whether the same transfer may be
// offered again (true only when nothing reached the destination).

#include <string>

#include "KelvoCore/Support/UserTextError.h"

namespace kelvo {

class RelaySendError : public UserTextError {
 public:
  RelaySendError(std::string message, bool canRetry) : UserTextError(std::move(message)), canRetry_(canRetry) {}

  bool canRetry() const { return canRetry_; }

 private:
  bool canRetry_;
};

}  // namespace kelvo
