// The windowed back-end of the shell on Linux: GTK 3 windows holding WebKitGTK web views, the
// built-in pages served from our own secure scheme, the command transport as the scheme "ipc",
// GIO for the desktop's services and D-Bus for the single running instance.
//
// This header carries no GTK or WebKit type, so the program's entry and its tests can use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "shell/assets.h"
#include "shell/platform.h"

namespace shell::gtk {

// One answer of the asset scheme: status, headers (Content-Type among them) and body.
using AssetReply = assets::Response;
// Answers the path of a request to our asset origin ("/index.html", "/" ...).
using AssetSource = std::function<AssetReply(std::string_view path)>;

struct GtkOptions {
  // The process's arguments, the program's name first.
  std::vector<std::string> args;
  // Where the pages come from; empty: the built-in store of the attached app.
  AssetSource assets;
};

class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(GtkOptions options);
  GtkPlatform(int argc, char** argv);
  ~GtkPlatform() override;
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  // The app whose calls the transport delivers, whose start-up script the pages run and whose
  // events the deep links become. Call it before run().
  void attach(AppHandle app);

  // Writes what the window's page shows, once it has loaded, to a PNG file; waits for it.
  // Never call it on the main thread.
  Outcome<void> save_snapshot(std::string_view label, const std::string& png_path);
  // Right-clicks the window's page at a point of its view, as the user would, and answers the
  // items the menu would then offer ("copy", "paste", ...; empty: none), without showing it.
  // Fails when the page asks for no menu at all. Never call it on the main thread.
  Outcome<std::vector<std::string>> right_click(std::string_view label, int x, int y);
  // Posts `message` to the app's call channel from the channel's own script world in the window's
  // page, as the channel script would, and answers the channel's reply text. For tests of the
  // channel's own checks; never call it on the main thread.
  Outcome<std::string> post_to_channel(std::string_view label, const std::string& message);

  void run(std::function<void()> on_ready) override;
  void quit() override;
  bool run_on_main(std::move_only_function<void()> task) override;
  bool is_main_thread() const override;

  Outcome<std::shared_ptr<Window>> build_window(WindowOptions options) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;

  FolderAnswer pick_folder(const std::string& title, const std::optional<std::string>& start) override;
  SaveAnswer save_file(const std::string& suggested_name, const std::optional<std::string>& start) override;
  bool message(const std::string& title, const std::string& text, const std::string& first,
               const std::string& second) override;

  std::optional<std::string> home_dir() override;
  std::optional<std::string> app_data_dir() override;
  std::optional<std::string> home_trash_dir() override;

  void open_in_browser(const std::string& url) override;
  void open_path(const std::string& path) override;
  void reveal_path(const std::string& path) override;
  void notify(const std::string& title, const std::string& body) override;

  std::optional<std::vector<std::string>> launch_links() override;
  SecretStore& secret_store() override;
  Outcome<void> restart() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The app links among a command line's arguments (the program's name excluded): those whose
// scheme is the deep-link scheme, in any letter case, byte for byte as given.
std::vector<std::string> app_links(const std::vector<std::string>& args);

}  // namespace shell::gtk
