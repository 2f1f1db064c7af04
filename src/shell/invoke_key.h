// The per-launch invoke key every command call must carry, and the page start-up script that
// holds it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

// Fills a buffer with random bytes; false when the source fails (errno is set).
using RandomSource = std::function<bool(void*, std::size_t)>;

class InvokeKey {
 public:
  // 16 random bytes written as 20 characters of Z85. The error names the system error.
  static std::expected<InvokeKey, std::string> generate(const RandomSource& random);

  const std::string& text() const { return text_; }
  // Constant-time comparison, so timing tells a page nothing about the key.
  bool matches(std::string_view candidate) const;

 private:
  explicit InvokeKey(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// The script every page of our own origin runs before its own code. It keeps the key in a
// closure and exposes only the internal entry point window.__TALVENMIR_INTERNALS__.invoke.
std::string ipc_startup_script(std::string_view key);

}  // namespace shell
