// update_check, update_download with its background task, and update_install.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <future>

#include "fsops.h"
#include "shell/app.h"
#include "updater.h"
#include "util/semver.h"
#include "util/sys.h"
#include "util/sys_calls.h"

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
// found (then nothing could have been started and the phase stays). The page is told why.
void set_failed(Updates& updates, UpdateError::Step step, std::string_view why) {
  updates.with_progress([&](UpdateProgress& p) {
    if (p.version.kind != VersionCell::Kind::NoRelease) p.phase = UpdatePhase::Failed;
    p.error = UpdateError{step, std::string(why)};
  });
}

void check_failed(Updates& updates, std::string_view why) {
  log_failure("check failed", why);
  updates.with_progress([&](UpdateProgress& p) { p.error = UpdateError{UpdateError::Step::Check, std::string(why)}; });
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

void check_feed(Updates& updates, std::string_view running) {
  auto plugin = build(updates);
  if (!plugin) return check_failed(updates, plugin.error());
  auto found = (*plugin)->check();
  if (!found) return check_failed(updates, found.error());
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
    p.checked = true;
    p.error.reset();
    if (!offered) {
      p.phase = UpdatePhase::Idle;
      p.version = VersionCell::no_release();
      return;
    }
    p.phase = UpdatePhase::Available;
    // Read as the plugin read it; a plugin that offers what does not read as a release (or is
    // not newer) leaves a download possible but shows no version.
    auto theirs = semver::parse_release(*offered);
    auto ours = semver::parse_release(running);
    if (theirs && ours && semver::compare(*theirs, *ours) == std::strong_ordering::greater) {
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
    p.error.reset();
    return true;
  });
}

void download_task(const std::shared_ptr<Updates>& shared) {
  Updates& updates = *shared;
  auto fail = [&](std::string_view why) {
    log_failure("download failed", why);
    set_failed(updates, UpdateError::Step::Download, why);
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
    pending->file = std::move(*bytes);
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
    std::string running = updates->running;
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
        set_failed(*updates, UpdateError::Step::Download, "the download could not be started");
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
  const auto fd = sys::open(window_file(dir), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return false;
  return sys::write_all(fd->get(), window_place_json(place)).has_value();
}

std::expected<void, std::string> install_update(Plugin& plugin, Release release, VerifiedFile file) {
  return plugin.install(release, std::move(file));
}

void install_now(Updates& updates, shell::Platform& platform) {
  (void)save_window_place(platform, updates.dir);
  std::optional<PendingUpdate> taken = updates.with_pending([](std::optional<PendingUpdate>& pending) {
    std::optional<PendingUpdate> out = std::move(pending);
    pending.reset();
    return out;
  });
  std::expected<void, std::string> result;
  // The release stays on offer when its install fails, so that Download fetches it again.
  std::optional<Release> offered;
  if (taken) offered = taken->release;
  if (!taken || !taken->file) {
    result = std::unexpected(std::string("nothing downloaded"));
  } else if (auto plugin = build(updates); !plugin) {
    result = std::unexpected(plugin.error());
  } else {
    try {
      result = install_update(**plugin, std::move(taken->release), std::move(*taken->file));
    } catch (const std::exception& e) {
      // The install ended without a result: reported like any failure, never left installing.
      result = std::unexpected(std::string(e.what()));
    }
    taken.reset();
  }
  if (result) {
    offered.reset();  // installed: only the restart is left
    // Does not return when the new program starts.
    auto restarted = platform.restart();
    if (restarted) return;
    result = std::unexpected("restart: " + restarted.error());
  }
  log_failure("install failed", result.error());
  (void)sys::unlink(window_file(updates.dir));
  if (offered) {
    updates.with_pending([&](std::optional<PendingUpdate>& pending) {
      if (!pending) pending = PendingUpdate{std::move(*offered), std::nullopt};
    });
  }
  set_failed(updates, UpdateError::Step::Install, result.error());
}

void update_install(shell::Request&& req) {
  with_updates(req, [&](const std::shared_ptr<Updates>& updates) {
    const bool start = updates->channel != UpdateChannel::None && updates->with_progress([](UpdateProgress& p) {
      if (p.phase != UpdatePhase::Ready) return false;
      p.phase = UpdatePhase::Installing;
      p.error.reset();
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
      set_failed(*updates, UpdateError::Step::Install, "the install could not be started");
    }
  });
}

}  // namespace updater
