// The one error value of every command: a fixed code a page can test and one English sentence.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

struct BridgeError {
  // The code is always a string literal of the program, never text built at run time.
  const char* code;
  std::string message;

  BridgeError(const char* c, std::string m) : code(c), message(std::move(m)) {}

  // Maps an operating-system file error (an errno value) to its code and message. An error with
  // no code of its own becomes internal(), which says on standard error where it came from.
  static BridgeError from_io(int err, std::source_location where = std::source_location::current());
  static BridgeError from_io(const std::error_code& ec, std::source_location where = std::source_location::current());
  // The error of a path that cannot reach the system because it holds a NUL byte.
  static BridgeError nul_in_path();
  // "io" "The action failed on this computer.": anything unforeseen. The page learns nothing
  // more, so the origin (the caller's file, line and function, and the errno value when there
  // is one) goes to standard error, to be traced; never a path, file content, token or page data.
  static BridgeError internal(std::source_location where = std::source_location::current());
  static BridgeError internal(int err, std::source_location where = std::source_location::current());

  // {"code": ..., "message": ...}, code first, nothing else.
  nlohmann::ordered_json serialize() const;

  bool operator==(const BridgeError& o) const { return std::string_view(code) == o.code && message == o.message; }
};

template <class T>
using Result = std::expected<T, BridgeError>;

// Shorthand for returning an error from a function that answers Result<T>.
inline std::unexpected<BridgeError> fail(const char* code, std::string message) {
  return std::unexpected(BridgeError(code, std::move(message)));
}
inline std::unexpected<BridgeError> fail(BridgeError e) { return std::unexpected(std::move(e)); }
inline std::unexpected<BridgeError> fail_io(int err, std::source_location where = std::source_location::current()) {
  return std::unexpected(BridgeError::from_io(err, where));
}

// A system helper's answer (the errno value on failure, util/sys.h) as a Result: "io" failures
// say where they were converted.
template <class T>
Result<T> as_result(std::expected<T, int> r, std::source_location where = std::source_location::current()) {
  if (!r) return std::unexpected(BridgeError::from_io(r.error(), where));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Propagation in a function that answers a Result. TV_TRY(var, expr) evaluates `expr`, a
// Result; on failure it returns the error, otherwise it declares `var` holding the value.
// TV_CHECK(expr) does the same for a Result whose value is not needed (Result<void>).
#define TV_TRY(var, expr)                                                     \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

#define TV_CHECK(expr)                                                                                \
  do {                                                                                                \
    if (auto tv_checked = (expr); !tv_checked) return std::unexpected(std::move(tv_checked.error())); \
  } while (false)
