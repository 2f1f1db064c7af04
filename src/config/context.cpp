#include "config/context.h"

#include <algorithm>
#include <stdexcept>

#include "config/settings.h"
#include "util/url.h"

namespace config {
namespace {

std::array<std::uint8_t, icon_side * icon_side * 4> make_icon() {
  // A blue disc with a white ring: enough for the window list and the task switcher.
  std::array<std::uint8_t, icon_side * icon_side * 4> px{};
  const double c = (icon_side - 1) / 2.0;
  for (std::size_t y = 0; y < icon_side; ++y) {
    for (std::size_t x = 0; x < icon_side; ++x) {
      const double dx = static_cast<double>(x) - c, dy = static_cast<double>(y) - c;
      const double r2 = dx * dx + dy * dy;
      std::uint8_t* p = &px[(y * icon_side + x) * 4];
      if (r2 <= 15.5 * 15.5) {
        const bool ring = r2 >= 9.0 * 9.0 && r2 <= 11.5 * 11.5;
        p[0] = ring ? 255 : 11;
        p[1] = ring ? 255 : 79;
        p[2] = ring ? 255 : 214;
        p[3] = 255;
      }
    }
  }
  return px;
}

}  // namespace

std::string local_origin() { return std::string(asset_scheme) + "://" + std::string(asset_host); }
std::string web_app_origin() { return std::string("https://") + settings::web_app_host; }
std::string content_origin() { return std::string("https://") + settings::content_host; }
std::string main_web_origin() { return std::string("https://") + settings::main_host; }
std::string update_endpoint() { return main_web_origin() + "/downloads/files/updates/{{target}}/latest.json"; }

Policy builtin_policy() {
  const std::string content = content_origin();
  return {
      {"base-uri", "'none'"},
      {"child-src", content},
      {"connect-src", "ipc: http://ipc.localhost " + web_app_origin()},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"frame-src", content},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self'"},
  };
}

Policy dev_policy() {
  const std::string dev = "http://localhost:5174";
  return {
      {"connect-src", "ipc: http://ipc.localhost " + web_app_origin() + " ws://localhost:5174 " + dev},
      {"default-src", "'self'"},
      {"font-src", "'self' data: " + dev},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob: " + dev},
      {"object-src", "'none'"},
      {"script-src", "'self' 'unsafe-inline' 'unsafe-eval' " + dev},
      {"style-src", "'self' 'unsafe-inline' " + dev},
  };
}

const AllowedCommand* ResolvedPermissions::find(std::string_view command) const {
  auto it = std::lower_bound(allowed.begin(), allowed.end(), command,
                             [](const AllowedCommand& a, std::string_view c) { return a.command < c; });
  if (it == allowed.end() || it->command != command) return nullptr;
  return &*it;
}

std::string_view window_label(CallerWindow window) {
  switch (window) {
    case CallerWindow::Main: return "main";
    case CallerWindow::ComputerBar: return "computer-bar";
    case CallerWindow::NoWindow: break;
  }
  return {};
}

std::vector<Permission> app_acl_manifest(std::span<const CommandRule> commands) {
  std::vector<Permission> out;
  out.reserve(commands.size() * 2);
  for (const CommandRule& rule : commands) {
    const std::string_view cmd = rule.name;
    std::string name(cmd);
    std::replace(name.begin(), name.end(), '_', '-');
    out.push_back(Permission{"allow-" + name, {std::string(cmd)}, {}});
    out.push_back(Permission{"deny-" + name, {}, {std::string(cmd)}});
  }
  std::sort(out.begin(), out.end(),
            [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  return out;
}

ResolvedPermissions resolved_permissions(std::span<const CommandRule> commands,
                                         std::span<const CommandRule> shell_commands) {
  ResolvedPermissions r;
  for (std::span<const CommandRule> table : {commands, shell_commands}) {
    for (const CommandRule& rule : table) {
      if (rule.window == CallerWindow::NoWindow) continue;
      r.allowed.push_back(
          AllowedCommand{std::string(rule.name), {WindowGrant{true, std::string(window_label(rule.window))}}});
    }
  }
  std::sort(r.allowed.begin(), r.allowed.end(),
            [](const AllowedCommand& a, const AllowedCommand& b) { return a.command < b.command; });
  return r;
}

const std::array<std::uint8_t, icon_side * icon_side * 4>& default_icon() {
  static const auto icon = make_icon();
  return icon;
}

GeneratedContext build_context(std::shared_ptr<const assets::AssetStore> store, std::span<const CommandRule> commands,
                               std::span<const CommandRule> shell_commands) {
  GeneratedContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = std::string(product_name);
  c.version = std::string(version_text);
  c.identifier = std::string(identifier);
  c.csp = builtin_policy();
  c.dev_csp = dev_policy();
  c.csp_exempt = {"style-src"};
  c.capabilities = {"main", "computer-bar"};
  auto dev = url::parse(dev_server_url);
  if (!dev) throw std::logic_error("the development server address does not parse");
  c.dev_url = url::serialize(*dev);
  c.frontend_dist = "../dist";
  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.png"};
  c.minimum_system_version = "10.13";
  c.plugins = nlohmann::ordered_json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(deep_link_scheme)}}}}};
  c.plugins["updater"] = {
      {"endpoints", {update_endpoint()}}, {"pubkey", settings::update_pubkey}, {"requireSignedVersion", true}};

  ctx.assets = std::move(store);

  auto version = semver::parse_release(version_text);
  if (!version) throw std::logic_error("the built-in version does not parse");
  ctx.package =
      PackageInfo{std::string(product_name), *version, "", std::string(description), std::string(package_name)};

  ctx.manifests.emplace_back("__app-acl__", app_acl_manifest(commands));
  ctx.acl = resolved_permissions(commands, shell_commands);
  ctx.icon = &default_icon();
  return ctx;
}

}  // namespace config
