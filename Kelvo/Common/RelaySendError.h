#pragma once
// The one failure of delivery: a complete user sentence, and whether the same transfer may be
// offered again (true only when nothing reached the destination).

#include <exception>
#include <string>

namespace kelvo {

class RelaySendError : public std::exception {
 public:
  RelaySendError(std::string message, bool canRetry)
      : message_(std::move(message)), canRetry_(canRetry) {}

  const std::string& message() const { return message_; }
  bool canRetry() const { return canRetry_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  bool canRetry_;
};

}  // namespace kelvo
