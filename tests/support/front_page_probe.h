// For GTK tests that load the built-in front page in the real engine with a probe script of their
// own after the page's script, and let the probe report back through a `report` command that
// only the main window may call.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config/context.h"
#include "shell/assets.h"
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

}  // namespace testing_support
