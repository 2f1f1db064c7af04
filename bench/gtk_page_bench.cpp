// The page path in the real engine, each beside its baseline in the same run:
// - a page's call of device_id through the script channel, beside the same call through the
//   "ipc" scheme (and a small built-in asset fetched through the asset scheme);
// - the first paint of the built-in page in the app, beside a bare web view loading the same
//   page from the same assets: the app started as its main starts it, the bare view with one
//   window, one view and the asset scheme; both on a first launch (a fresh home) and on a later
//   one (a home a launch has used before).
// Each figure comes from a fresh copy of this program started under a virtual display and a
// private session bus (xvfb-run, dbus-run-session), as the app starts on a desktop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include "config/context.h"
#include "lib.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_platform.h"
#include "side_by_side.h"
#include "windowed_host.h"

namespace {

constexpr const char* kChildFlag = "TALVENMIR_PAGE_BENCH_CHILD";
constexpr const char* kOutFlag = "TALVENMIR_PAGE_BENCH_OUT";

constexpr const char* kCallsHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/bench-calls.js"></script></head><body>calls</body></html>
)";

// Interleaved rounds of sequential calls; the medians per call, in microseconds.
constexpr const char* kCallsJs = R"JS(
(async function () {
  var T = window.__TALVENMIR_INTERNALS__;
  var N = 200, R = 7, ch = [], sc = [], as = [];
  async function time(f) {
    var t0 = performance.now();
    for (var i = 0; i < N; i++) await f();
    return (performance.now() - t0) * 1000 / N;
  }
  function channel() { return T.invoke('device_id', {}); }
  // Headers of its own send a call through the scheme.
  function scheme() { return T.invoke('device_id', {}, { headers: {} }); }
  function asset() { return fetch('/talvenmir-mark.svg', { cache: 'no-store' }).then(function (r) { return r.arrayBuffer(); }); }
  var same = (await channel()) === (await scheme());
  for (var r = 0; r < R; r++) {
    ch.push(await time(channel));
    sc.push(await time(scheme));
    as.push(await time(asset));
  }
  function med(v) { v = v.slice().sort(function (a, b) { return a - b; }); return v[v.length >> 1]; }
  fetch('/bench-report/' + (same ? 'same' : 'differ') + '_' + med(ch).toFixed(2) + '_' + med(sc).toFixed(2) + '_' +
        med(as).toFixed(2));
})();
)JS";

// The moment of the page's second animation frame (its first frame is then on screen), of its
// load event and of the start of its navigation, as wall-clock milliseconds.
constexpr const char* kPaintJs = R"JS(
(function () {
  function now() { return performance.timeOrigin + performance.now(); }
  var paint = null, load = null;
  function send() {
    // An image: the page's policy lets it load images from its own origin, not fetch them.
    if (paint !== null && load !== null) {
      new Image().src = '/bench-report/' + paint.toFixed(2) + '_' + load.toFixed(2) + '_' +
                        performance.timeOrigin.toFixed(2);
    }
  }
  requestAnimationFrame(function () { requestAnimationFrame(function () { paint = now(); send(); }); });
  if (document.readyState === 'complete') { load = now(); send(); }
  else window.addEventListener('load', function () { load = now(); send(); });
})();
)JS";

double start_ms = 0;
// When the first top-level window was mapped on the display; 0: not yet.
double mapped_ms = 0;

// The same probe in both children: the first map event of a top-level window.
gboolean on_map_event(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  if (mapped_ms == 0 && GTK_IS_WINDOW(g_value_get_object(&params[0])))
    mapped_ms = static_cast<double>(g_get_real_time()) / 1000.0;
  return TRUE;
}

void watch_first_map() {
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WINDOW));
  g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, on_map_event, nullptr, nullptr);
}

assets::Response reply(std::string type, std::string body) {
  assets::Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

// The built-in page with the paint probe added at the end of its body.
assets::Response paint_page(const config::GeneratedContext& context) {
  auto r = assets::serve(context, "/index.html");
  auto at = r.body.rfind("</body>");
  if (at != std::string::npos) r.body.insert(at, "<script src=\"/bench-paint.js\"></script>\n");
  return r;
}

// Writes what the page reported: for the paint probe, its times and the window's mapping since
// this process started.
void write_report(const std::string& mode, std::string_view data) {
  std::ofstream out(std::getenv(kOutFlag));
  if (mode == "calls") {
    out << std::string(data) << "\n";
    return;
  }
  double paint = 0, load = 0, navigation = 0;
  std::sscanf(std::string(data).c_str(), "%lf_%lf_%lf", &paint, &load, &navigation);
  out << paint - start_ms << " " << load - start_ms << " " << navigation - start_ms << " "
      << (mapped_ms > 0 ? mapped_ms - start_ms : -1) << "\n";
}

std::function<assets::Response(std::string_view)> hook(const std::string& mode, std::function<void()> done) {
  auto context = std::make_shared<config::GeneratedContext>(config::build_context(assets::builtin()));
  return [mode, context, done](std::string_view path) {
    constexpr std::string_view report = "/bench-report/";
    if (path.starts_with(report)) {
      write_report(mode, path.substr(report.size()));
      done();
      return reply("text/plain", "");
    }
    if (mode == "calls" && path == "/index.html") return reply("text/html; charset=utf-8", kCallsHtml);
    if (path == "/bench-calls.js") return reply("text/javascript", kCallsJs);
    if (path == "/bench-paint.js") return reply("text/javascript", kPaintJs);
    if (path == "/index.html") return paint_page(*context);
    return assets::serve(*context, path);
  };
}

// The app as its main starts it.
int run_app_child(const std::string& mode) {
  if (sodium_init() < 0) return 101;
  watch_first_map();
  shell::gtk::GtkPlatform* platform_ptr = nullptr;
  shell::gtk::GtkOptions options;
  options.args = {"talvenmir"};
  options.assets = hook(mode, [&platform_ptr] { platform_ptr->quit(); });
  shell::gtk::GtkPlatform platform(std::move(options));
  platform_ptr = &platform;
  lib::StartOptions start;
  start.on_built = [&platform](const shell::AppHandle& app) { platform.attach(app); };
  start.computer = lib::windowed_computer_host(platform);
  return lib::run_app(platform, std::move(start));
}

// A bare web view: one window, one view, the asset scheme serving the same files with the same
// headers.
void on_bare_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* serve = static_cast<std::function<assets::Response(std::string_view)>*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto r = (*serve)(path ? path : "/");
  std::string type = "application/octet-stream";
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

int run_bare_child() {
  watch_first_map();
  gtk_init(nullptr, nullptr);
  auto serve = hook("paint", [] {
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return FALSE;
        },
        nullptr);
  });
  WebKitWebContext* context = webkit_web_context_new();
  std::string scheme(config::asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_bare_asset, &serve, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (config::local_origin() + "/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// Runs a fresh copy of this program in `mode` under its own display and bus, `launches` times in
// one home, and answers what the last one reported (empty when it failed).
std::string run_child(const std::string& mode, int launches = 1) {
  const std::string home = bench::temp_folder("page-bench");
  const std::string out = home + "/report";
  std::vector<std::string> env = {std::string(kChildFlag) + "=" + mode, std::string(kOutFlag) + "=" + out,
                                  "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                  "XDG_CACHE_HOME=" + home + "/cache", "XDG_CONFIG_HOME=" + home + "/config",
                                  // The engine's own sandbox cannot start inside a root container.
                                  "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                  "LIBGL_ALWAYS_SOFTWARE=1", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
  std::string command = "env";
  for (const auto& e : env) command += " '" + e + "'";
  command += " xvfb-run -a -s '-screen 0 1600x1000x24' dbus-run-session -- '" +
             std::filesystem::read_symlink("/proc/self/exe").string() + "'";
  for (int i = 0; i < launches; ++i) {
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    bench::run_program({"sh", "-c", command + " >/dev/null 2>&1"}, "/dev/null");
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The keyring the app started may still be removing its own files in there.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return text.str();
}

bool have_display_tools() { return bench::have_program("xvfb-run") && bench::have_program("dbus-run-session"); }

// device_id from a page: the channel (ours) beside the scheme; per call, in microseconds.
void BM_PageCall_Channel_vs_Scheme(benchmark::State& state) {
  if (!have_display_tools()) {
    state.SkipWithError("xvfb-run or dbus-run-session is missing");
    return;
  }
  std::vector<double> ch, sc, as;
  for (auto _ : state) {
    std::string r = run_child("calls");
    double c = 0, s = 0, a = 0;
    char same[16] = {};
    if (std::sscanf(r.c_str(), "%15[a-z]_%lf_%lf_%lf", same, &c, &s, &a) != 4 || std::string(same) != "same") {
      state.SkipWithError(("the page did not report: " + r).c_str());
      return;
    }
    ch.push_back(c);
    sc.push_back(s);
    as.push_back(a);
    state.SetIterationTime(c / 1e6);
  }
  state.counters["ours_us"] = bench::median(ch);
  state.counters["scheme_us"] = bench::median(sc);
  state.counters["asset_us"] = bench::median(as);
  state.counters["ratio"] = bench::median(ch) / bench::median(sc);
}
BENCHMARK(BM_PageCall_Channel_vs_Scheme)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// The built-in page's first paint, its load event and the main window's mapping, since the
// process started: the app (ours) beside a bare web view, in rounds that alternate which goes
// first; the medians of each. `launches` 1 is a first launch, 2 a later one in the same home.
void first_paint(benchmark::State& state, int launches) {
  if (!have_display_tools()) {
    state.SkipWithError("xvfb-run or dbus-run-session is missing");
    return;
  }
  struct Side {
    std::vector<double> paint, load, nav, mapped;
  } app, bare;
  auto measure = [launches](const char* mode, Side& side) {
    std::string r = run_child(mode, launches);
    double p = 0, l = 0, n = 0, m = 0;
    if (std::sscanf(r.c_str(), "%lf %lf %lf %lf", &p, &l, &n, &m) != 4 || m < 0) return false;
    side.paint.push_back(p);
    side.load.push_back(l);
    side.nav.push_back(n);
    side.mapped.push_back(m);
    return true;
  };
  bool app_first = true;
  for (auto _ : state) {
    bool ok = app_first ? measure("app", app) && measure("bare", bare) : measure("bare", bare) && measure("app", app);
    if (!ok) {
      state.SkipWithError("a page did not report its paint");
      return;
    }
    app_first = !app_first;
    state.SetIterationTime(app.paint.back() / 1e3);
  }
  using bench::median;
  state.counters["ours_paint_ms"] = median(app.paint);
  state.counters["base_paint_ms"] = median(bare.paint);
  state.counters["ours_mapped_ms"] = median(app.mapped);
  state.counters["base_mapped_ms"] = median(bare.mapped);
  state.counters["ours_load_ms"] = median(app.load);
  state.counters["base_load_ms"] = median(bare.load);
  // When the page's navigation started: what start-up took before the page could load.
  state.counters["ours_nav_ms"] = median(app.nav);
  state.counters["base_nav_ms"] = median(bare.nav);
  state.counters["ratio"] = median(app.paint) / median(bare.paint);
  state.counters["mapped_ratio"] = median(app.mapped) / median(bare.mapped);
}

void BM_FirstPaint_App_vs_BareView(benchmark::State& state) { first_paint(state, 1); }
BENCHMARK(BM_FirstPaint_App_vs_BareView)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

void BM_FirstPaint_LaterLaunch_App_vs_BareView(benchmark::State& state) { first_paint(state, 2); }
BENCHMARK(BM_FirstPaint_LaterLaunch_App_vs_BareView)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  start_ms = static_cast<double>(g_get_real_time()) / 1000.0;
  if (const char* mode = std::getenv(kChildFlag)) {
    std::string m = mode;
    return m == "bare" ? run_bare_child() : run_app_child(m == "calls" ? "calls" : "paint");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
