#pragma once
// Errors as values across the platform boundary.
#include <expected>
#include <string>
#include <utility>

namespace velmora::platform {

enum class ErrorCode {
  failed,          // the operation ran and failed
  not_found,       // the named object does not exist
  unavailable,     // the facility is not there (event loop ended, no server, no display)
  invalid_input,   // the caller passed something that does not fit
  wrong_thread,    // called where the object does not live
};

struct Error {
  ErrorCode code = ErrorCode::failed;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::failed) {
  return std::unexpected<Error>(Error{code, std::move(message)});
}

}  // namespace velmora::platform
