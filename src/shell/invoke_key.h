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

// The lighter channel for JSON calls. The page's script hands a call to the channel script by a
// cancellable event on its window; the channel script runs in a script world of the app's own,
// which no page script can reach and which only our top-level pages get, posts the call with the
// key to the app's message handler registered in that world alone, and hands the answer back by
// another event. The handler's answer is a kind ('0' value, '1' rejection as today's JSON, '2'
// failure of the transport) followed by JSON text.
inline constexpr std::string_view kChannelWorld = "talvenmir";
inline constexpr std::string_view kChannelHandler = "talvenmir";
inline constexpr std::string_view kChannelCallEvent = "talvenmir:call";
inline constexpr std::string_view kChannelAnswerEvent = "talvenmir:answer";
std::string ipc_channel_script(std::string_view key);

}  // namespace shell
