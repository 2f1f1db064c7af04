#include "shell/gtk/gtk_platform.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "config/context.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/paths.h"
#include "shell/relaunch.h"
#include "util/text.h"

namespace shell::gtk {
namespace {

// The scheme of a URL text, as far as it has one: a letter, then letters, digits, "+", "-" or
// ".", up to the first ":".
std::optional<std::string_view> scheme_of(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return std::nullopt;
  }
  return s.substr(0, colon);
}

gboolean drain_source(gpointer data) {
  static_cast<GtkPlatform::Impl*>(data)->drain();
  return G_SOURCE_REMOVE;
}

void on_quit(GSimpleAction*, GVariant*, gpointer application) { g_application_quit(G_APPLICATION(application)); }

void on_startup(GApplication* application, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  // Ctrl+Q quits, as in every GNOME app; the accelerator reaches every window of the app before
  // its web view sees the key.
  static const GActionEntry actions[] = {{"quit", on_quit, nullptr, nullptr, nullptr, {}}};
  g_action_map_add_action_entries(G_ACTION_MAP(application), actions, 1, application);
  static const char* const quit_keys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(application), "app.quit", quit_keys);
  if (impl->app && impl->app->context().icon) {
    const auto& rgba = *impl->app->context().icon;
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::icon_side,
                                                        config::icon_side, config::icon_side * 4, nullptr, nullptr));
    gtk_window_set_default_icon(icon.get());
  }
  // The primary instance only: a second launch hands its arguments over and never gets here.
  if (impl->on_ready) impl->on_ready();
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  // The first launch's own links are read through launch_links(); only later launches are news.
  if (!g_application_command_line_get_is_remote(line)) return 0;
  int argc = 0;
  glibx::GStrvPtr argv(g_application_command_line_get_arguments(line, &argc));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv.get()[i]);

  if (GtkWindow* main = impl->main_gtk_window()) gtk_window_present(main);

  jsonx::Json links = jsonx::Json::array();
  for (auto& link : app_links(args)) {
    if (text::valid_utf8(link)) links.push_back(std::move(link));
  }
  if (!links.empty() && impl->app) impl->app->emit("deep-link://new-url", jsonx::dump(links));
  return 0;
}

struct LaunchJob {
  std::string uri;
  std::move_only_function<void(bool opened)> on_done;
};

void launch_done(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchJob> job(static_cast<LaunchJob*>(data));
  GErrorSlot error;
  if (g_app_info_launch_default_for_uri_finish(result, error.out())) {
    if (job->on_done) job->on_done(true);
    return;
  }
  // One line for whoever started the app from a terminal. The query and fragment stay out: a
  // sign-in address carries its state there.
  const std::string shown = job->uri.substr(0, job->uri.find_first_of("?#"));
  std::fprintf(stderr, "Talvenmir could not open %s: %s\n", shown.c_str(), error.message("no program to open it with"));
  std::fflush(stderr);
  if (job->on_done) job->on_done(false);
}

// The page has had its answer already; a failure is only logged. `on_done` learns whether a
// program was started.
void launch_uri(const std::string& uri, std::move_only_function<void(bool opened)> on_done = {}) {
  GdkDisplay* display = gdk_display_get_default();
  GObjectPtr<GAppLaunchContext> ctx(display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                                            : nullptr);
  // launch_done owns the job.
  g_app_info_launch_default_for_uri_async(uri.c_str(), ctx.get(), nullptr, launch_done,
                                          new LaunchJob{uri, std::move(on_done)});
}

struct RevealJob {
  std::string folder_uri;
};

void reveal_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (reply) return;
  // No file manager offers to show an item: open the folder that holds it instead.
  launch_uri(job->folder_uri);
}

}  // namespace

std::vector<std::string> app_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto scheme = scheme_of(a);
    if (scheme && text::ascii_lower(*scheme) == config::deep_link_scheme) out.push_back(a);
  }
  return out;
}

std::string displayable(const std::string& text) {
  // GTK stops at a NUL and needs UTF-8: a NUL shows as U+FFFD, like any invalid byte.
  std::string copy;
  copy.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      copy += "\xEF\xBF\xBD";
    else
      copy += c;
  }
  if (g_utf8_validate(copy.data(), static_cast<gssize>(copy.size()), nullptr)) return copy;
  GCharPtr valid(g_utf8_make_valid(copy.data(), static_cast<gssize>(copy.size())));
  return std::string(valid.get());
}

bool GtkPlatform::Impl::post(std::move_only_function<void()> task) { return enqueue(task, false); }

void GtkPlatform::Impl::post_answer(std::move_only_function<void()> task) { (void)enqueue(task, true); }

bool GtkPlatform::Impl::enqueue(std::move_only_function<void()>& task, bool keep_refused) {
  {
    std::lock_guard lk(mu);
    if (!accepting) {
      if (keep_refused) unrun_answers.push_back(std::move(task));
      return false;
    }
    tasks.push_back(std::move(task));
    if (drain_scheduled) return true;
    drain_scheduled = true;
  }
  glibx::GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), drain_source, this, nullptr);
  g_source_attach(source.get(), g_main_context_default());
  return true;
}

void GtkPlatform::Impl::drain() {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lk(mu);
    batch.swap(tasks);
    drain_scheduled = false;
  }
  for (auto& task : batch) task();
}

bool GtkPlatform::Impl::on_main_thread() const {
  std::lock_guard lk(mu);
  return std::this_thread::get_id() == main_id;
}

std::string GtkPlatform::Impl::page_address(const std::string& page) const {
  std::string path = page;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
#ifdef TALVENMIR_DEV_SERVER
  return std::string(config::dev_server_url) + path;
#else
  return config::local_origin() + "/" + path;
#endif
}

std::shared_ptr<WebWindow> GtkPlatform::Impl::window_of_view(WebKitWebView* view) const {
  for (const auto& [label, w] : windows)
    if (w->view() == view) return w;
  return nullptr;
}

GtkWindow* GtkPlatform::Impl::main_gtk_window() const {
  auto it = windows.find(std::string_view("main"));
  return it == windows.end() ? nullptr : it->second->gtk_window();
}

GtkPlatform::GtkPlatform(GtkOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GtkPlatform::GtkPlatform(int argc, char** argv) : GtkPlatform(GtkOptions{}) {
  for (int i = 0; i < argc; ++i) impl_->options.args.emplace_back(argv[i]);
}

GtkPlatform::~GtkPlatform() {
  // Answers that came too late let go of the engine's objects here, on the main thread.
  std::vector<std::move_only_function<void()>> unrun;
  {
    std::lock_guard lk(impl_->mu);
    unrun.swap(impl_->unrun_answers);
  }
  unrun.clear();
  // Widgets go before the context and the scripts they use (the members after them).
  impl_->windows.clear();
}

void GtkPlatform::attach(AppHandle app) { impl_->app = std::move(app); }

void GtkPlatform::run(std::function<void()> on_ready) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->main_id = std::this_thread::get_id();
  }
  impl_->on_ready = std::move(on_ready);
  // Window positions and the computer-use overlays need X11; under Wayland it is XWayland.
  gdk_set_allowed_backends("x11,*");
  g_set_prgname(std::string(config::identifier).c_str());
  g_set_application_name(std::string(config::product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "error while running Talvenmir: the display could not be opened\n");
    std::fflush(stderr);
    std::exit(101);
  }
  impl_->application.reset(
      gtk_application_new(std::string(config::identifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(impl_->application.get(), "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->application.get(), "command-line", G_CALLBACK(on_command_line), impl_.get());

  // GApplication may rewrite the array it is given; hand it copies.
  std::vector<std::string> copies = impl_->options.args;
  if (copies.empty()) copies.emplace_back("talvenmir");
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_application_run(G_APPLICATION(impl_->application.get()), static_cast<int>(copies.size()), argv.data());

  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(impl_->mu);
    impl_->accepting = false;
    dropped.swap(impl_->tasks);
  }
  // Dropping the tasks answers the calls they carried; closing the dialogs answers the workers
  // waiting on them.
  dropped.clear();
  impl_->close_dialogs();
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
  windows.swap(impl_->windows);
  for (auto& [label, w] : windows) (void)w->close();
  // The app, its workers among it, ends with the caller's last handle, while this platform is
  // still whole for any worker that asks it something on its way out.
  impl_->app.reset();
}

void GtkPlatform::quit() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->accepting = false;
  }
  GApplication* app = impl_->application ? G_APPLICATION(impl_->application.get()) : nullptr;
  if (!app) return;
  if (impl_->on_main_thread()) {
    g_application_quit(app);
    return;
  }
  // g_application_quit belongs to the main thread; the queue is closed, so go around it. The
  // source holds a reference of its own and drops it when it is gone.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer a) {
        g_application_quit(G_APPLICATION(a));
        return G_SOURCE_REMOVE;
      },
      take_ref(app).release(), g_object_unref);
}

bool GtkPlatform::run_on_main(std::move_only_function<void()> task) { return impl_->post(std::move(task)); }

bool GtkPlatform::is_main_thread() const { return impl_->on_main_thread(); }

Outcome<std::shared_ptr<Window>> GtkPlatform::build_window(WindowOptions options) {
  return impl_->call_on_main<std::shared_ptr<Window>>(
      [this, options = std::move(options)]() mutable -> Outcome<std::shared_ptr<Window>> {
        if (impl_->windows.count(options.label)) {
          return std::unexpected("a window labelled " + options.label + " already exists");
        }
        impl_->ensure_context();
        auto w = std::make_shared<WebWindow>(*impl_, std::move(options));
        impl_->windows.emplace(w->label(), w);
        auto made = w->create();
        if (!made) {
          impl_->windows.erase(w->label());
          return std::unexpected(made.error());
        }
        return std::static_pointer_cast<Window>(w);
      });
}

std::shared_ptr<Window> GtkPlatform::get_window(std::string_view label) {
  auto found = impl_->call_on_main<std::shared_ptr<Window>>(
      [this, l = std::string(label)]() -> Outcome<std::shared_ptr<Window>> {
        auto it = impl_->windows.find(l);
        if (it == impl_->windows.end()) return std::shared_ptr<Window>();
        return std::static_pointer_cast<Window>(it->second);
      });
  return found ? *found : nullptr;
}

std::optional<std::string> GtkPlatform::home_dir() { return paths::home_dir(); }
std::optional<std::string> GtkPlatform::app_data_dir() { return paths::app_data_dir(); }
std::optional<std::string> GtkPlatform::home_trash_dir() {
  auto data = paths::data_home_dir();
  if (!data) return std::nullopt;
  return *data + "/Trash";
}

void GtkPlatform::open_in_browser(const std::string& url) {
  // Only the web's own schemes go to the browser; anything else would start another program.
  auto scheme = scheme_of(url);
  if (!scheme) return;
  std::string s = text::ascii_lower(*scheme);
  if (s != "https" && s != "http") return;
  Impl* impl = impl_.get();
  launch_uri(url, [impl, url](bool opened) { impl->browser_launched(url, opened); });
}

void GtkPlatform::open_path(const std::string& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  launch_uri(uri.get());
}

void GtkPlatform::reveal_path(const std::string& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  GObjectPtr<GFile> parent(g_file_get_parent(file.get()));
  GCharPtr parent_uri(parent ? g_file_get_uri(parent.get()) : g_strdup(uri.get()));
  auto job = std::make_unique<RevealJob>(RevealJob{parent_uri.get()});
  GDBusConnection* bus =
      impl_->application ? g_application_get_dbus_connection(G_APPLICATION(impl_->application.get())) : nullptr;
  if (!bus) {
    launch_uri(job->folder_uri);
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.get());
  // reveal_done owns the job.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, reveal_done, job.release());
}

void GtkPlatform::notify(const std::string& title, const std::string& body) {
  if (!impl_->application) return;
  std::string t = displayable(title);
  if (t.empty()) t = std::string(config::product_name);
  GObjectPtr<GNotification> n(g_notification_new(t.c_str()));
  if (!body.empty()) g_notification_set_body(n.get(), displayable(body).c_str());
  g_application_send_notification(G_APPLICATION(impl_->application.get()), nullptr, n.get());
}

std::optional<std::vector<std::string>> GtkPlatform::launch_links() {
  const auto& args = impl_->options.args;
  if (args.size() < 2) return std::nullopt;
  auto links = app_links(std::vector<std::string>(args.begin() + 1, args.end()));
  if (links.empty()) return std::nullopt;
  return links;
}

SecretStore& GtkPlatform::secret_store() { return impl_->secrets; }

Outcome<void> GtkPlatform::restart() {
  // The exec runs on the main thread, from a task of the loop: no other event is handled after
  // it, and when it fails the loop simply goes on.
  if (!is_main_thread()) {
    std::promise<Outcome<void>> done;
    auto answer = done.get_future();
    // A task dropped unrun (the loop ended first) breaks the promise instead of leaving us waiting.
    if (!run_on_main([this, done = std::move(done)]() mutable { done.set_value(restart()); })) {
      return std::unexpected(std::string("the app is ending"));
    }
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("the app is ending"));
    }
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->accepting = false;
  }
  // Give up the single-instance name first, or the new process would find this dying one and
  // hand its launch over to it.
  GDBusConnection* bus =
      impl_->application ? g_application_get_dbus_connection(G_APPLICATION(impl_->application.get())) : nullptr;
  if (bus) {
    GVariantPtr released(
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", std::string(config::identifier).c_str()),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr));
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const int err = relaunch::exec_program(relaunch::program_path());
  // The exec failed and this process goes on: take the name back, or the next launch would start
  // a second copy beside it instead of handing its link over.
  if (bus) {
    constexpr guint32 kDoNotQueue = 4;
    GVariantPtr requested(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", std::string(config::identifier).c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr));
  }
  std::vector<std::move_only_function<void()>> late;
  {
    std::lock_guard lk(impl_->mu);
    impl_->accepting = true;
    late.swap(impl_->unrun_answers);
  }
  // The answers that came while the queue was closed for the exec: the pages still wait for them.
  for (auto& answer : late) answer();
  return std::unexpected(std::string(std::strerror(err)));
}

}  // namespace shell::gtk
