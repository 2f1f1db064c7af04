#include "shell/headless/headless.h"

#include <algorithm>
#include <cstring>

#include "shell/relaunch.h"

#include <cmath>

namespace shell::headless {

using jsonx::Json;

HeadlessWindow::HeadlessWindow(HeadlessPlatform& p, WindowOptions o) : platform_(p), options_(std::move(o)) {
  if (options_.inner_size) {
    width_ = options_.inner_size->width;
    height_ = options_.inner_size->height;
  }
  if (options_.position) {
    x_ = options_.position->x;
    y_ = options_.position->y;
  }
  visible_ = options_.visible;
}

Outcome<void> HeadlessWindow::op(const char* name, const std::function<void()>& change) {
  {
    std::lock_guard lk(mu_);
    if (failing_.count(name)) return std::unexpected(std::string(name) + " failed");
    if (change) change();
  }
  platform_.log(Json{{"windowOp", {{"label", options_.label}, {"op", name}}}});
  return {};
}

Outcome<void> HeadlessWindow::set_fullscreen(bool on) {
  return op(on ? "fullscreen" : "exit_fullscreen", [&] { fullscreen_ = on; });
}
Outcome<void> HeadlessWindow::maximize() {
  return op("maximize", [&] { maximized_ = true; });
}
Outcome<void> HeadlessWindow::unmaximize() {
  return op("unmaximize", [&] { maximized_ = false; });
}
Outcome<void> HeadlessWindow::unminimize() { return op("unminimize"); }
Outcome<void> HeadlessWindow::show() {
  return op("show", [&] { visible_ = true; });
}
Outcome<void> HeadlessWindow::hide() {
  return op("hide", [&] { visible_ = false; });
}
Outcome<void> HeadlessWindow::close() { return op("close"); }
Outcome<void> HeadlessWindow::set_focus() { return op("focus"); }
Outcome<void> HeadlessWindow::set_size(Size s) {
  return op("set_size", [&] {
    width_ = s.width;
    height_ = s.height;
  });
}
Outcome<void> HeadlessWindow::set_position(Point p) {
  return op("set_position", [&] {
    x_ = p.x;
    y_ = p.y;
  });
}
Outcome<void> HeadlessWindow::set_ignore_cursor_events(bool) { return op("ignore_cursor_events"); }
// The driver's log has always called it "order_front"; its readers keep that word.
Outcome<void> HeadlessWindow::raise_without_focus() { return op("order_front"); }
Outcome<void> HeadlessWindow::start_dragging() { return op("start_dragging"); }
Outcome<void> HeadlessWindow::toggle_maximize() {
  return op("toggle_maximize", [&] { maximized_ = !maximized_; });
}

Outcome<double> HeadlessWindow::scale_factor() {
  std::lock_guard lk(mu_);
  if (failing_.count("scale_factor")) return std::unexpected(std::string("scale_factor failed"));
  return scale_;
}

Outcome<std::pair<std::int32_t, std::int32_t>> HeadlessWindow::outer_position() {
  std::lock_guard lk(mu_);
  if (failing_.count("outer_position")) return std::unexpected(std::string("outer_position failed"));
  return std::pair{static_cast<std::int32_t>(std::lround(x_ * scale_)),
                   static_cast<std::int32_t>(std::lround(y_ * scale_))};
}

Outcome<std::pair<std::uint32_t, std::uint32_t>> HeadlessWindow::inner_size() {
  std::lock_guard lk(mu_);
  if (failing_.count("inner_size")) return std::unexpected(std::string("inner_size failed"));
  return std::pair{static_cast<std::uint32_t>(std::lround(width_ * scale_)),
                   static_cast<std::uint32_t>(std::lround(height_ * scale_))};
}

Outcome<bool> HeadlessWindow::is_maximized() {
  std::lock_guard lk(mu_);
  return maximized_;
}

Outcome<bool> HeadlessWindow::is_fullscreen() {
  std::lock_guard lk(mu_);
  return fullscreen_;
}

bool HeadlessWindow::navigate(const std::string& url) { return !options_.on_navigation || options_.on_navigation(url); }

HeadlessPlatform::HeadlessPlatform(Folders folders) : folders_(std::move(folders)) {}

HeadlessPlatform::~HeadlessPlatform() = default;

void HeadlessPlatform::run(std::function<void()> on_ready) {
  {
    std::lock_guard lk(mu_);
    main_id_ = std::this_thread::get_id();
    running_ = true;
    tasks_.push_front([this, on_ready = std::move(on_ready)] {
      if (on_ready) on_ready();
      bool go_on;
      {
        std::lock_guard lk2(mu_);
        go_on = !quitting_;
      }
      if (go_on && ready_hook_) ready_hook_();
    });
  }
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return quitting_ || !tasks_.empty(); });
      if (quitting_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    accepting_ = false;
    running_ = false;
    dropped.swap(tasks_);
  }
  // Dropping the queued tasks answers the calls they carried.
}

void HeadlessPlatform::quit() {
  {
    std::lock_guard lk(mu_);
    quitting_ = true;
    accepting_ = false;
  }
  cv_.notify_all();
}

bool HeadlessPlatform::run_on_main(std::move_only_function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (!accepting_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
  return true;
}

bool HeadlessPlatform::is_main_thread() const {
  std::lock_guard lk(mu_);
  return running_ && std::this_thread::get_id() == main_id_;
}

Outcome<std::shared_ptr<Window>> HeadlessPlatform::build_window(WindowOptions options) {
  Json entry = {{"label", options.label}, {"url", options.url}, {"title", options.title}};
  entry["width"] = options.inner_size ? Json(options.inner_size->width) : Json(nullptr);
  entry["height"] = options.inner_size ? Json(options.inner_size->height) : Json(nullptr);
  entry["x"] = options.position ? Json(options.position->x) : Json(nullptr);
  entry["y"] = options.position ? Json(options.position->y) : Json(nullptr);
  entry["minWidth"] = options.min_inner_size ? Json(options.min_inner_size->width) : Json(nullptr);
  entry["minHeight"] = options.min_inner_size ? Json(options.min_inner_size->height) : Json(nullptr);
  entry["decorations"] = options.decorations;
  entry["resizable"] = options.resizable;
  entry["alwaysOnTop"] = options.always_on_top;
  entry["visible"] = options.visible;
  entry["focused"] = options.focused;
  entry["focusable"] = options.focusable;
  std::shared_ptr<HeadlessWindow> w;
  {
    std::lock_guard lk(mu_);
    if (windows_.count(options.label)) {
      return std::unexpected("a window labelled " + options.label + " already exists");
    }
    w = std::make_shared<HeadlessWindow>(*this, std::move(options));
    windows_.emplace(w->label(), w);
  }
  log(Json{{"window", std::move(entry)}});
  return w;
}

std::shared_ptr<Window> HeadlessPlatform::get_window(std::string_view label) { return window(label); }

std::shared_ptr<HeadlessWindow> HeadlessPlatform::window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Answers wait in one line but are taken per kind of dialog: an answer left for one kind never
// answers, nor holds up, a dialog of another.
template <class T>
static std::optional<T> take_reply(std::deque<DialogReply>& q) {
  auto it = std::ranges::find_if(q, [](const DialogReply& r) { return std::holds_alternative<T>(r); });
  if (it == q.end()) return std::nullopt;
  T r = std::get<T>(*it);
  q.erase(it);
  return r;
}

FolderAnswer HeadlessPlatform::pick_folder(const std::string& title, const std::optional<std::string>& start) {
  std::optional<FolderReply> r;
  {
    std::lock_guard lk(mu_);
    r = take_reply<FolderReply>(dialogs_);
  }
  log(Json{{"dialog", {{"kind", "folder"}, {"title", title}, {"start", start ? Json(*start) : Json(nullptr)}}}});
  if (!r || !r->path) return FolderAnswer{FolderAnswer::Kind::Cancelled, {}};
  return FolderAnswer{FolderAnswer::Kind::Chosen, *r->path};
}

SaveAnswer HeadlessPlatform::save_file(const std::string& suggested_name, const std::optional<std::string>& start) {
  std::optional<SaveReply> r;
  {
    std::lock_guard lk(mu_);
    r = take_reply<SaveReply>(dialogs_);
  }
  log(Json{{"dialog", {{"kind", "save"}, {"name", suggested_name}, {"start", start ? Json(*start) : Json(nullptr)}}}});
  if (!r || !r->path) return SaveAnswer{SaveAnswer::Kind::Cancelled, {}};
  return SaveAnswer{SaveAnswer::Kind::Chosen, *r->path};
}

bool HeadlessPlatform::message(const std::string& title, const std::string& text, const std::string& first,
                               const std::string& second) {
  std::optional<MessageReply> r;
  {
    std::lock_guard lk(mu_);
    r = take_reply<MessageReply>(dialogs_);
  }
  log(Json{{"dialog", {{"kind", "message"}, {"title", title}, {"text", text}, {"buttons", {first, second}}}}});
  return r && r->first;
}

std::optional<std::string> HeadlessPlatform::home_trash_dir() {
  if (!folders_.home || folders_.home->empty()) return std::nullopt;
  std::string home = *folders_.home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? std::string() : home) + "/.local/share/Trash";
}

void HeadlessPlatform::open_in_browser(const std::string& url) { log(Json{{"browser", url}}); }
void HeadlessPlatform::open_path(const std::string& path) { log(Json{{"open", path}}); }
void HeadlessPlatform::reveal_path(const std::string& path) { log(Json{{"reveal", path}}); }
void HeadlessPlatform::notify(const std::string& title, const std::string& body) {
  log(Json{{"notify", {{"title", title}, {"body", body}}}});
}

std::optional<std::vector<std::string>> HeadlessPlatform::launch_links() {
  std::lock_guard lk(mu_);
  return launch_links_;
}

Outcome<void> HeadlessPlatform::restart() {
  if (exec_restart_) {
    const int err =
        relaunch::exec_program(restart_program_.empty() ? relaunch::program_path() : restart_program_);
    return std::unexpected(std::string(std::strerror(err)));
  }
  {
    std::lock_guard lk(mu_);
    restarted_ = true;
  }
  log(Json{{"restart", true}});
  return {};
}

void HeadlessPlatform::queue_dialog(DialogReply reply) {
  std::lock_guard lk(mu_);
  dialogs_.push_back(std::move(reply));
}

void HeadlessPlatform::drop_dialogs() {
  std::lock_guard lk(mu_);
  dialogs_.clear();
}

void HeadlessPlatform::set_launch_links(std::optional<std::vector<std::string>> links) {
  std::lock_guard lk(mu_);
  launch_links_ = std::move(links);
}

void HeadlessPlatform::set_accepting(bool accepting) {
  std::lock_guard lk(mu_);
  accepting_ = accepting;
}

Json HeadlessPlatform::take_log() {
  std::lock_guard lk(mu_);
  Json out = std::move(log_);
  log_ = Json::array();
  return out;
}

void HeadlessPlatform::log(Json entry) {
  std::lock_guard lk(mu_);
  log_.push_back(std::move(entry));
}

bool HeadlessPlatform::restarted() const {
  std::lock_guard lk(mu_);
  return restarted_;
}

}  // namespace shell::headless
