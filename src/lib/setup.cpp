// The setup step: everything the commands need, made once before any page can call one.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "computer/computer.h"
#include "config/settings.h"
#include "confine.h"
#include "fsops.h"
#include "lib.h"
#include "shell/relaunch.h"
#include "updater.h"
#include "util/path.h"
#include "util/store.h"
#include "util/sys.h"
#include "util/sys_calls.h"

using confine::Bridge;

namespace lib {
namespace {

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The app data folder with its missing parents. Undo snapshots in it hold copies of the user's
// private files, so the folder itself is for this user only, also when an older run made it
// with wider permissions.
std::expected<void, std::string> create_app_data_dir(const std::string& dir) {
  auto path = sys::c_path(dir);
  if (!path) return std::unexpected(std::string("the app data folder has a name the system cannot use"));
  if (auto made = sys::private_dir(*path); !made) {
    return std::unexpected("the app data folder could not be created: " + std::string(std::strerror(made.error())));
  }
  return {};
}

}  // namespace

bool place_is_usable(const updater::WindowPlace& p, std::uint64_t now_ms) {
  // Comparisons with NaN are false, so a NaN fails every one of these.
  const bool position = std::isfinite(p.x) && std::isfinite(p.y) && std::fabs(p.x) <= kMaxPlaceExtent &&
                        std::fabs(p.y) <= kMaxPlaceExtent;
  const bool size = p.width >= 200.0 && p.height >= 200.0 && p.width <= kMaxPlaceExtent && p.height <= kMaxPlaceExtent;
  const bool recent = p.saved_ms <= now_ms && now_ms - p.saved_ms <= kPlaceMaxAgeMs;
  return position && size && recent;
}

std::optional<updater::WindowPlace> take_saved_place(const std::string& app_data_dir, std::uint64_t now_ms) {
  const std::string file = fspath::join(app_data_dir, "update-window.json");
  auto text = store::read_all(file);
  if (!text) return std::nullopt;
  // Used once at most: a placement is never applied again at a later start.
  (void)sys::unlink(file);
  auto place = updater::parse_window_place(*text);
  if (!place || !place_is_usable(*place, now_ms)) return std::nullopt;
  return place;
}

shell::WindowOptions main_window_options(const std::optional<updater::WindowPlace>& place) {
  shell::WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(config::product_name);
  main.inner_size = place ? shell::Size{place->width, place->height} : shell::Size{1280, 820};
  main.min_inner_size = shell::Size{900, 600};
  if (place) main.position = shell::Point{place->x, place->y};
  // The window keeps the desktop's own title bar: X11 and Wayland desktops have no style of a
  // page drawn beneath a transparent bar with the buttons inset into it.
  return main;
}

std::expected<void, std::string> setup_app(const shell::AppHandle& app,
                                           const std::function<void(updater::LinuxPluginOptions&)>& adjust_updater) {
  auto& platform = app->platform();
  auto& state = app->state();

  // The app data folder.
  auto resolved = platform.app_data_dir();
  if (!resolved || resolved->empty()) return std::unexpected(std::string("the app data folder could not be found"));
  const std::string data = without_trailing_slashes(*resolved);
  if (auto made = create_app_data_dir(data); !made) return std::unexpected(made.error());

  // The granted folders; grants.json is only read here, whatever it holds.
  std::shared_ptr<Bridge> bridge = Bridge::load(data, fsops::journal_folder, platform.home_trash_dir().value_or(""));

  // The sweep of old task data, on its own detached thread with a share of the bridge. A
  // thread that cannot be started ends start-up: the system is out of resources.
  try {
    std::thread(fsops::sweep_tasks, bridge).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("the task sweep could not be started: ") + e.what());
  }

  // The other managed states, in the order commands expect to find them.
  state.manage(bridge);
  auto updater_options =
      updater::plugin_options(app->context().config.plugins.value("updater", nlohmann::ordered_json()),
                              config::settings::update_target, app->context().package.version.to_string());
  if (adjust_updater) adjust_updater(updater_options);
  std::string running = updater_options.running;
  // Staging folders of downloads and installs that a kill cut short. No download of this
  // instance's can have begun before its updater state exists, and another instance from the same
  // program folder (another session of the same user, which the single-instance check of a session
  // does not see) holds the folders of its own.
  if (auto root = updater_options.root ? updater_options.root : shell::relaunch::layout_root()) {
    updater::remove_stale_incoming(*root);
  }
  state.manage(std::make_shared<updater::Updates>(
      data, updater::UpdateChannel::Server, updater::linux_builder(std::move(updater_options)), std::move(running)));
  const std::string prefs_file = fspath::join(data, "computer.json");
  state.manage(std::make_shared<computer::ComputerControl>(prefs_file, computer::load_prefs(prefs_file)));

  // Window "main", where it was before an update restart when that was recent. The clock is
  // read before the file so that a placement written just now never counts as from the future.
  const std::uint64_t now = fsops::now_ms();
  const auto place = take_saved_place(data, now);
  shell::WindowOptions options = main_window_options(place);
  attach_link_handlers(options, platform);
  auto window = platform.build_window(std::move(options));
  if (!window) return std::unexpected("window main could not be built: " + window.error());
  if (place) {
    // The window comes back as it was; a refusal leaves it as built.
    if (place->fullscreen)
      (void)(*window)->set_fullscreen(true);
    else if (place->maximized)
      (void)(*window)->maximize();
    (void)(*window)->set_focus();
  }

  // Sign-in: its state, the deep-link listener and the links the app was opened with.
  setup_sign_in(app);

  return {};
}

}  // namespace lib
