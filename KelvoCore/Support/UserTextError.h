#pragma once
// The base of Kelvo's own errors: what() is the error's user text, fixed when the error is made.

#include <exception>
#include <string>
#include <utility>

namespace kelvo {

class UserTextError : public std::exception {
 public:
  explicit UserTextError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace kelvo
