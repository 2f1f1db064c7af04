// The generated application context: identity, page policy, plugin settings, permissions per
// window, the built-in web files and the default icon. Built once at start-up, read-only after.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "util/semver.h"

namespace assets {
class AssetStore;
}

namespace config {

inline constexpr std::string_view product_name = "Talvenmir";
inline constexpr std::string_view version_text = settings::version;
inline constexpr std::string_view identifier = "eu.talvenmir.desktop";
inline constexpr std::string_view description = "Talvenmir desktop app: the bundled UI and a confined folder bridge";
inline constexpr std::string_view package_name = "talvenmir-desktop";
// The operating-system name the pages are told in their start-up script.
inline constexpr std::string_view os_name = "linux";
// The app's URL scheme for links coming back from the browser.
inline constexpr std::string_view deep_link_scheme = "talvenmir";
// Our own secure scheme serving the built-in pages. It must differ from the deep-link scheme
// and from "ipc", the scheme of the command transport.
inline constexpr std::string_view asset_scheme = "tvasset";
inline constexpr std::string_view asset_host = "localhost";
inline constexpr std::string_view ipc_scheme = "ipc";
inline constexpr std::string_view dev_server_url = "http://localhost:5174/";
// The request header that carries the invoke key on every command call.
inline constexpr std::string_view invoke_key_header = "x-talven-key";

// "tvasset://localhost": the one origin whose pages may call commands.
std::string local_origin();
// "https://<host>" for the service's hosts (build settings).
std::string web_app_origin();
std::string content_origin();
std::string main_web_origin();
// The update feed address with "{{target}}" still in it.
std::string update_endpoint();

struct Directive {
  std::string name;
  std::string sources;
};
using Policy = std::vector<Directive>;

// The 14 directives for the built-in pages and the 8 of a development run.
Policy builtin_policy();
Policy dev_policy();

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  Policy csp;
  Policy dev_csp;
  std::vector<std::string> csp_exempt;  // left as written when hashes are added
  bool freeze_prototype = false;
  bool global_api = false;
  bool asset_protocol = false;
  std::vector<std::string> capabilities;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icon_files;
  std::string minimum_system_version;
  nlohmann::ordered_json plugins;  // "deep-link" first, then "updater"
};

struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One entry of a permission manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// One grant of the resolved table: the call must come from a local page of this window.
struct WindowGrant {
  bool local;
  std::string window;
};

struct AllowedCommand {
  std::string command;
  std::vector<WindowGrant> grants;
};

// The window whose own pages may call an application command; NoWindow: no page may (X11 headers
// make "None" a macro).
enum class CallerWindow : std::uint8_t { Main, ComputerBar, NoWindow };
// "main", "computer-bar"; empty for NoWindow.
std::string_view window_label(CallerWindow window);

// What the permissions need of a command: its name and who may call it.
struct CommandRule {
  std::string_view name;
  CallerWindow window;
};

struct ResolvedPermissions {
  std::vector<AllowedCommand> allowed;  // ordered by command name in byte order
  bool app_manifest = true;

  const AllowedCommand* find(std::string_view command) const;
};

// The application's own manifest "__app-acl__": an allow- and a deny- permission for each
// command, ordered by identifier.
std::vector<Permission> app_acl_manifest(std::span<const CommandRule> commands);
// The table the shell consults before every call: each command of the application's table and
// of the shell's own (`shell::kPluginCommands`, which have no entries in the manifest) that its
// window may call.
ResolvedPermissions resolved_permissions(std::span<const CommandRule> commands,
                                         std::span<const CommandRule> shell_commands);

inline constexpr std::size_t icon_side = 32;
// 32 x 32 RGBA, rows from the top.
const std::array<std::uint8_t, icon_side * icon_side * 4>& default_icon();

struct GeneratedContext {
  AppConfig config;
  std::shared_ptr<const assets::AssetStore> assets;
  PackageInfo package;
  std::vector<std::pair<std::string, std::vector<Permission>>> manifests;
  ResolvedPermissions acl;
  const std::array<std::uint8_t, icon_side* icon_side* 4>* icon = nullptr;
};

// Assembles the context around the asset store, with the permissions of `commands` (the
// application's command table) and `shell_commands` (the shell's own). Throws only when a
// built-in constant does not parse, which start-up treats as fatal.
GeneratedContext build_context(std::shared_ptr<const assets::AssetStore> store, std::span<const CommandRule> commands,
                               std::span<const CommandRule> shell_commands);

}  // namespace config
