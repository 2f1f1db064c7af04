// One computer_act call: the assistant's tool call parsed into one action, checked against the
// live screen, approved by the user where it is consequential, posted, and answered with a fresh
// screenshot of the approved apps.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "computer/actions.h"
#include "computer/checks.h"
#include "computer/computer.h"
#include "computer/input.h"
#include "computer/session.h"
#include "errors.h"
#include "util/json.h"

namespace computer::actions {

struct ActResult {
  std::string status;  // "ok", "refused", "never", "needs_approval", "needs_app", "error"
  std::optional<std::string> code;
  std::string content;
  std::string action_class;  // "look", "act", "consequential", "never"
  std::optional<AppEntry> app;
  std::optional<std::string> image;  // Base64 JPEG
  std::optional<std::string> label;
  std::optional<std::uint64_t> typed;
  std::string log_kind;
  std::optional<std::string> token;
};

jsonx::Json write_act_result(const ActResult& r);

// What an action would touch: the front app and its window, and at the action's point the window
// and element there (else the focused element).
TargetSnapshot target_snapshot(ops::ComputerPlatform& platform, const ComputerAction& action,
                               const ScreenGeometry& geometry);
bool snapshot_differs(const TargetSnapshot& a, const TargetSnapshot& b);

// SHA-256 over the tool name, one 0x00 byte and the arguments text exactly as received.
Digest call_digest(std::string_view name, std::string_view arguments);

// 32 lower-case hex digits from 16 fresh random bytes; none when the system gave no random bytes.
std::optional<std::string> new_token(const Host& host);

// One call's time beyond the pauses its action asks for. Each read keeps its own time-out, but a
// key sequence checks again before every step, so an app that answers slowly would otherwise make
// one call last minutes. A call whose time is up stops before its next post and says what went
// through: status "refused", code "unverifiable", and for a type action `typed` below the text's
// length.
inline constexpr std::chrono::milliseconds kActTime{10000};

// The fixed pauses an action may ask for: its own (a wait, a held key) and those of posting it
// (for a move, a press or a release, those of a drag, which it may end), with the re-activation of
// an approved app and the pause before the screenshot.
std::chrono::milliseconds requested_pauses(const ComputerAction& action);

// The executor. Fails "not_running" without a session and "io" when an event could not be posted.
[[nodiscard]] Result<ActResult> act(ComputerControl& control, const Host& host, std::string_view call_id,
                                    std::string_view name, std::string_view arguments,
                                    const std::optional<std::string>& approval, bool ask, std::uint8_t server_class);

}  // namespace computer::actions
