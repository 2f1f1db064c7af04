#include "updater.h"

#include <cassert>
#include <cstdio>
#include <limits>

#include "shell/args.h"

namespace updater {
namespace {

using jsonx::Json;

thread_local int locks_held = 0;

std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

}  // namespace

Updates::Hold::Hold() {
  assert(locks_held == 0 && "the progress and pending locks are never held together");
  ++locks_held;
}

Updates::Hold::~Hold() { --locks_held; }

std::string_view phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Idle: return "idle";
    case UpdatePhase::Available: return "available";
    case UpdatePhase::Downloading: return "downloading";
    case UpdatePhase::Ready: return "ready";
    case UpdatePhase::Installing: return "installing";
    case UpdatePhase::Failed: return "failed";
  }
  return "idle";
}

std::string_view channel_text(UpdateChannel channel) {
  switch (channel) {
    case UpdateChannel::Server: return "server";
    case UpdateChannel::Store: return "store";
    case UpdateChannel::None: return "none";
  }
  return "server";
}

std::optional<std::uint64_t> percent_of(const UpdateProgress& p) {
  switch (p.phase) {
    case UpdatePhase::Ready: return 100;
    case UpdatePhase::Downloading: {
      if (!p.total || *p.total == 0) return 0;
      // In 128 bits: a length near the top of the 64-bit range times 100 must not wrap.
      __extension__ typedef unsigned __int128 u128;
      const u128 done = std::min(p.downloaded, *p.total);
      return static_cast<std::uint64_t>(done * 100 / *p.total);
    }
    default: return std::nullopt;
  }
}

UpdateStatus snapshot_status(Updates& updates) {
  return updates.with_progress([&](const UpdateProgress& p) {
    UpdateStatus s;
    s.channel = updates.channel;
    s.phase = p.phase;
    if (p.version.kind == VersionCell::Kind::Version) s.version = p.version.text;
    s.percent = percent_of(p);
    s.running = updates.running;
    s.checked = p.checked;
    s.error = p.error;
    return s;
  });
}

Json status_json(const UpdateStatus& s) {
  Json out = Json::object();
  out["channel"] = std::string(channel_text(s.channel));
  out["phase"] = std::string(phase_text(s.phase));
  out["version"] = s.version ? Json(*s.version) : Json(nullptr);
  out["percent"] = s.percent ? Json(*s.percent) : Json(nullptr);
  out["running"] = s.running;
  out["checked"] = s.checked;
  if (s.error) {
    Json e = Json::object();
    e["step"] = s.error->step == UpdateError::Step::Check      ? "check"
                : s.error->step == UpdateError::Step::Download ? "download"
                                                               : "install";
    e["message"] = s.error->message;
    out["error"] = std::move(e);
  } else {
    out["error"] = nullptr;
  }
  return out;
}

std::string write_status(const UpdateStatus& s) { return jsonx::dump(status_json(s)); }

std::expected<std::shared_ptr<Updates>, std::string> updates_arg(const shell::Request& req) {
  return shell::args::state<Updates>(req, "updates");
}

void respond_status(shell::Responder& responder, const UpdateStatus& status) {
  responder.resolve_json_text(write_status(status));
}

void update_state(shell::Request&& req) {
  auto updates = updates_arg(req);
  if (!updates) {
    req.responder.reject_text(std::move(updates.error()));
    return;
  }
  respond_status(req.responder, snapshot_status(**updates));
}

void log_failure(std::string_view what, std::string_view why) {
  // One write, so lines from concurrent tasks never interleave.
  std::string line = "Talvenmir update: ";
  line += what;
  line += ": ";
  // The text can carry what a server or an archive said: one line, no control characters.
  for (unsigned char c : why) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\\') {
      line += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      line += esc;
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<WindowPlace> parse_window_place(std::string_view text) {
  auto doc = jsonx::parse_record(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& o = *doc;
  auto field = [&](const char* key) -> const Json* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  WindowPlace p;
  double* numbers[] = {&p.x, &p.y, &p.width, &p.height};
  const char* number_keys[] = {"x", "y", "width", "height"};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json* v = field(number_keys[i]);
    if (!v) return std::nullopt;
    auto n = number(*v);
    if (!n) return std::nullopt;
    *numbers[i] = *n;
  }
  const Json* maximized = field("maximized");
  const Json* fullscreen = field("fullscreen");
  const Json* saved = field("savedMs");
  if (!maximized || !maximized->is_boolean() || !fullscreen || !fullscreen->is_boolean() || !saved) {
    return std::nullopt;
  }
  auto ms = jsonx::as_unsigned(*saved, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!ms) return std::nullopt;
  p.maximized = maximized->get<bool>();
  p.fullscreen = fullscreen->get<bool>();
  p.saved_ms = *ms;
  return p;
}

std::string window_place_json(const WindowPlace& p) {
  Json out = Json::object();
  out["x"] = p.x;
  out["y"] = p.y;
  out["width"] = p.width;
  out["height"] = p.height;
  out["maximized"] = p.maximized;
  out["fullscreen"] = p.fullscreen;
  out["savedMs"] = p.saved_ms;
  return jsonx::dump(out);
}

}  // namespace updater
