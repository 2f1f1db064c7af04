// update_check, update_download with its background task, and update_install.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <future>

#include "fsops.h"
#include "shell/app.h"
#include "updater.h"
#include "util/sys.h"

namespace updater {
namespace {

bool busy(UpdatePhase p) {
  return p == UpdatePhase::Downloading || p == UpdatePhase::Ready || p == UpdatePhase::Installing;
}

std::string window_file(const std::string& dir) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  return out + "update-window.json";
}

// The failure of a download or install: the phase becomes failed, unless no release was ever
// found (then nothing could have been started and the phase stays).
void set_failed(Updates& updates) {
  updates.with_progress([](UpdateProgress& p) {
    if (p.version.kind != VersionCell::Kind::NoRelease) p.phase = UpdatePhase::Failed;
  });
}

std::expected<std::unique_ptr<Plugin>, std::string> build(Updates& updates) {
  if (!updates.build_plugin) return std::unexpected(std::string("this build has no updater"));
  return updates.build_plugin();
}

template <class F>
void with_updates(shell::Request& req, F&& f) {
  auto updates = updates_arg(req);
  if (!updates) {
    req.responder.reject_text(std::move(updates.error()));
    return;
  }
  std::forward<F>(f)(*updates);
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (true) {
    std::size_t end = text.find('.', i);
    std::string_view part = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    out.push_back(n);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

std::strong_ordering compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

void check_feed(Updates& updates, std::string_view running) {
  auto plugin = build(updates);
  if (!plugin) {
    log_failure("check failed", plugin.error());
    return;
  }
  auto found = (*plugin)->check();
  if (!found) {
    log_failure("check failed", found.error());
    return;
  }
  std::optional<std::string> offered;
  updates.with_pending([&](std::optional<PendingUpdate>& pending) {
    pending.reset();
    if (*found) {
      Release release = std::move(**found);
      release.timeout = kDownloadTimeout;
      offered = release.version;
      pending = PendingUpdate{std::move(release), std::nullopt};
    }
  });
  updates.with_progress([&](UpdateProgress& p) {
    if (busy(p.phase)) return;
    if (!offered) {
      p.phase = UpdatePhase::Idle;
      p.version = VersionCell::no_release();
      return;
    }
    p.phase = UpdatePhase::Available;
    auto theirs = parse_version(*offered);
    auto ours = parse_version(running);
    if (theirs && ours && compare_versions(*theirs, *ours) == std::strong_ordering::greater) {
      p.version = VersionCell::version(*offered);
    } else {
      p.version = VersionCell::not_newer();
    }
  });
}

bool begin_download(Updates& updates) {
  return updates.with_progress([](UpdateProgress& p) {
    if ((p.phase != UpdatePhase::Available && p.phase != UpdatePhase::Failed) ||
        p.version.kind == VersionCell::Kind::NoRelease) {
      return false;
    }
    p.phase = UpdatePhase::Downloading;
    p.downloaded = 0;
    p.total.reset();
    return true;
  });
}

void download_task(const std::shared_ptr<Updates>& shared) {
  Updates& updates = *shared;
  auto fail = [&](std::string_view why) {
    log_failure("download failed", why);
    set_failed(updates);
  };
  std::optional<Release> release = updates.with_pending([](std::optional<PendingUpdate>& pending) {
    return pending ? std::optional<Release>(pending->release) : std::nullopt;
  });
  if (!release) return fail("no pending update");
  auto plugin = build(updates);
  if (!plugin) return fail(plugin.error());
  auto bytes = (*plugin)->download(*release, [&](std::uint64_t len, std::optional<std::uint64_t> length) {
    updates.with_progress([&](UpdateProgress& p) {
      if (p.phase != UpdatePhase::Downloading) return;
      p.add_downloaded(len);
      if (length) p.total = *length;
    });
  });
  if (!bytes) return fail(bytes.error());
  const bool kept = updates.with_pending([&](std::optional<PendingUpdate>& pending) {
    if (!pending || pending->release.version != release->version) return false;
    pending->bytes = std::move(*bytes);
    return true;
  });
  if (!kept) return fail("the pending update changed");
  updates.with_progress([](UpdateProgress& p) {
    if (p.phase == UpdatePhase::Downloading) p.phase = UpdatePhase::Ready;
  });
}

void update_check(shell::Request&& req) {
  with_updates(req, [&](const std::shared_ptr<Updates>& updates) {
    if (updates->channel == UpdateChannel::None ||
        updates->with_progress([](const UpdateProgress& p) { return busy(p.phase); })) {
      respond_status(req.responder, snapshot_status(*updates));
      return;
    }
    auto app = req.app;
    std::string running = app->context().package.version.to_string();
    // The request blocks: it runs on the blocking pool, not on a command worker.
    auto job = [updates, running, responder = std::move(req.responder)]() mutable {
      check_feed(*updates, running);
      respond_status(responder, snapshot_status(*updates));
    };
    if (!app->runtime().blocking().spawn(std::move(job))) {
      // The pool is shutting down; the responder went with the job and answers as dropped.
      return;
    }
  });
}

void update_download(shell::Request&& req) {
  with_updates(req, [&](const std::shared_ptr<Updates>& updates) {
    if (updates->channel != UpdateChannel::None && begin_download(*updates)) {
      if (!req.app->runtime().blocking().spawn([updates] { download_task(updates); })) {
        log_failure("download failed", "the download could not be started");
        set_failed(*updates);
      }
    }
    respond_status(req.responder, snapshot_status(*updates));
  });
}

bool save_window_place(shell::Platform& platform, const std::string& dir) {
  auto window = platform.get_window("main");
  if (!window) return false;
  auto scale = window->scale_factor();
  if (!scale || !(*scale > 0)) return false;
  auto position = window->outer_position();
  if (!position) return false;
  auto size = window->inner_size();
  if (!size) return false;
  WindowPlace place;
  place.x = position->first / *scale;
  place.y = position->second / *scale;
  place.width = size->first / *scale;
  place.height = size->second / *scale;
  place.maximized = window->is_maximized().value_or(false);
  place.fullscreen = window->is_fullscreen().value_or(false);
  place.saved_ms = fsops::now_ms();
  // Written in place: the file lives for one restart, and the next start checks it whole.
  const std::string file = window_file(dir);
  if (sys::has_nul(file)) return false;
  sys::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  return sys::write_all(fd.get(), window_place_json(place)).has_value();
}

std::expected<void, std::string> install_update(Plugin& plugin, Release release, VerifiedBytes bytes) {
  return plugin.install(release, std::move(bytes));
}

void install_now(Updates& updates, shell::Platform& platform) {
  (void)save_window_place(platform, updates.dir);
  std::optional<PendingUpdate> taken = updates.with_pending([](std::optional<PendingUpdate>& pending) {
    std::optional<PendingUpdate> out = std::move(pending);
    pending.reset();
    return out;
  });
  std::expected<void, std::string> result;
  if (!taken || !taken->bytes) {
    result = std::unexpected(std::string("nothing downloaded"));
  } else if (auto plugin = build(updates); !plugin) {
    result = std::unexpected(plugin.error());
  } else {
    try {
      result = install_update(**plugin, std::move(taken->release), std::move(*taken->bytes));
    } catch (const std::exception& e) {
      // The install ended without a result: reported like any failure, never left installing.
      result = std::unexpected(std::string(e.what()));
    }
    taken.reset();
  }
  if (result) {
    // Does not return when the new program starts.
    auto restarted = platform.restart();
    if (restarted) return;
    result = std::unexpected("restart: " + restarted.error());
  }
  log_failure("install failed", result.error());
  (void)::unlink(window_file(updates.dir).c_str());
  set_failed(updates);
}

void update_install(shell::Request&& req) {
  with_updates(req, [&](const std::shared_ptr<Updates>& updates) {
    const bool start = updates->channel != UpdateChannel::None && updates->with_progress([](UpdateProgress& p) {
      if (p.phase != UpdatePhase::Ready) return false;
      p.phase = UpdatePhase::Installing;
      return true;
    });
    if (!start) {
      respond_status(req.responder, snapshot_status(*updates));
      return;
    }
    auto app = req.app;
    auto job = [updates, app, responder = std::move(req.responder)]() mutable {
      install_now(*updates, app->platform());
      // Only when the process carries on: the install failed, or this platform only records a
      // restart.
      respond_status(responder, snapshot_status(*updates));
    };
    if (!app->runtime().blocking().spawn(std::move(job))) {
      log_failure("install failed", "the install could not be started");
      set_failed(*updates);
    }
  });
}

}  // namespace updater
