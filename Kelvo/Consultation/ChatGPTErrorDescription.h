#pragma once
// The sentence a consultation failure shows: the error's own text, or the system's generic one when
// the error carries none.

#include <exception>
#include <string>

namespace kelvo {

inline std::string describeConsultationError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The operation couldn’t be completed.";
  }
}

}  // namespace kelvo
