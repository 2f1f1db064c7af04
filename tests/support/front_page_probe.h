// For GTK tests that load the built-in front page in the real engine with a probe script of their
// own after the page's script, and let the probe report back through a `report` command that
// only the main window may call.
#pragma once

#include <algorithm>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "config/context.h"
#include "lib.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_platform.h"
#include "support/fixtures.h"

namespace testing_support {

// A page served under the built-in policy, inline styles allowed as the front page has them.
inline assets::Response probe_page(std::string type, std::string body) {
  assets::Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::move(type));
  std::vector<std::string> exempt = {"style-src"};
  r.headers.emplace_back("Content-Security-Policy", assets::page_policy(config::builtin_policy(), exempt, {}, {}));
  r.body = std::move(body);
  return r;
}

// The real front page, with /probe.js loaded after its own script.
inline std::string index_with_probe() {
  std::string index = read_file(std::string(TALVENMIR_SOURCE_DIR) + "/web/index.html");
  const std::string own = "<script src=\"/app.js\" defer></script>";
  index.replace(index.find(own), own.size(), own + "\n<script src=\"/probe.js\"></script>");
  return index;
}

// Grants the main window the probe's `report` command; the list stays ordered by command name.
inline void allow_report(config::GeneratedContext& context) {
  context.acl.allowed.push_back(config::AllowedCommand{"report", {config::WindowGrant{true, "main"}}});
  std::sort(context.acl.allowed.begin(), context.acl.allowed.end(),
            [](const auto& a, const auto& b) { return a.command < b.command; });
}

// Opens the app's main window as the app does at its start.
inline std::expected<void, std::string> open_main_window(shell::gtk::GtkPlatform& platform) {
  shell::WindowOptions main = lib::main_window_options(std::nullopt);
  if (auto w = platform.build_window(std::move(main)); !w) return std::unexpected(w.error());
  return {};
}

// The app with the built-in context, the probe's `report` command granted.
inline std::expected<shell::AppHandle, std::string> build_with_report(shell::Builder& builder,
                                                                      shell::gtk::GtkPlatform& platform) {
  config::GeneratedContext context = lib::build_context(assets::builtin());
  allow_report(context);
  return builder.build(platform, std::move(context));
}

}  // namespace testing_support
