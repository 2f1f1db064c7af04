// The one error value of every command: a fixed code a page can test and one English sentence.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

struct BridgeError {
  // The code is always a string literal of the program, never text built at run time.
  const char* code;
  std::string message;

  BridgeError(const char* c, std::string m) : code(c), message(std::move(m)) {}

  // Maps an operating-system file error (an errno value) to its code and message.
  static BridgeError from_io(int err);
  static BridgeError from_io(const std::error_code& ec);
  // The error of a path that cannot reach the system because it holds a NUL byte.
  static BridgeError nul_in_path();
  // "io" "The action failed on this computer.": anything unforeseen.
  static BridgeError internal();

  // {"code": ..., "message": ...}, code first, nothing else.
  nlohmann::ordered_json serialize() const;

  bool operator==(const BridgeError& o) const {
    return std::string_view(code) == o.code && message == o.message;
  }
};

template <class T>
using Result = std::expected<T, BridgeError>;

// Shorthand for returning an error from a function that answers Result<T>.
inline std::unexpected<BridgeError> fail(const char* code, std::string message) {
  return std::unexpected(BridgeError(code, std::move(message)));
}
inline std::unexpected<BridgeError> fail(BridgeError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<BridgeError> fail_io(int err) { return std::unexpected(BridgeError::from_io(err)); }
