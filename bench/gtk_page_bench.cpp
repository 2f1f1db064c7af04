// The page path in the real engine, each beside its baseline in the same run:
// - a page's call of device_id through the script channel, beside the same call through the
//   "ipc" scheme (and a small built-in asset fetched through the asset scheme);
// - the first paint of the built-in page in the app, beside a bare web view loading the same
//   page from the same assets: the app started as its main starts it, the bare view with one
//   window, one view and the asset scheme; both on a first launch (a fresh home) and on a later
//   one (a home a launch has used before);
// - raw bodies from and to a page: write_bytes of 64 MiB into a granted folder in a task, beside
//   dd writing as much with conv=fsync into the same folder, and read_bytes of a 25 MiB file,
//   beside a bare read of it; each with the app's peak memory growth during its first call as a
//   ratio to the body, and the same body carried to (or from) a bare web view's own handler,
//   which is what the engine alone costs.
// Each figure comes from a fresh copy of this program started under a virtual display and a
// private session bus (xvfb-run, dbus-run-session), as the app starts on a desktop.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include "confine.h"
#include "config/context.h"
#include "fsops.h"
#include "lib.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_platform.h"
#include "side_by_side.h"
#include "util/sys.h"
#include "util/text.h"
#include "windowed_host.h"

namespace {

constexpr const char* kChildFlag = "TALVENMIR_PAGE_BENCH_CHILD";
constexpr const char* kOutFlag = "TALVENMIR_PAGE_BENCH_OUT";
// The granted folder of the raw-body rows.
constexpr const char* kFolderFlag = "TALVENMIR_PAGE_BENCH_FOLDER";

// A page of nothing but one script of ours.
std::string page_running(const std::string& script) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><script src=\"" + script +
         "\"></script></head><body></body></html>\n";
}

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

// ---- raw bodies -----------------------------------------------------------------------------

constexpr const char* kGrantId = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kWriteBody = 64ull << 20;
constexpr std::uint64_t kReadFile = 25ull << 20;
// Timed rounds of each side in one copy of the app, after one untimed call of each (the app's
// first, whose peak memory is measured).
constexpr int kRawRounds = 5;

// The page calls the command as pages do, through the start-up script; the app resets its peak
// memory before the first call and reads it after, and runs the baseline when the page asks for
// it. In the timed rounds ours and the baseline alternate which goes first.
constexpr const char* kRawJs = R"JS(
(async function () {
  var T = window.__TALVENMIR_INTERNALS__;
  function step(s) { return fetch('/bench-raw/' + s, { cache: 'no-store' }).then(function (r) { return r.text(); }); }
  function report(s) { return fetch('/bench-report/' + encodeURIComponent(s), { cache: 'no-store' }); }
  var body = null;
  if (cfg.mode === 'write') {
    body = new Uint8Array(cfg.size);
    for (var i = 0; i < body.length; i += 512) body[i] = (i >> 9) & 255;
  }
  var args = encodeURIComponent(JSON.stringify({ grantId: cfg.grant, taskId: 'bench', path: 'ours.bin' }));
  function check(b) {
    if (!(b instanceof ArrayBuffer) || b.byteLength !== cfg.size) throw 'the answer held ' + String(b && b.byteLength) + ' bytes';
  }
  function call() {
    // The bare view's own handler holds what it is sent, or answers the file it reads.
    if (cfg.bare && cfg.mode === 'write') {
      return fetch('/bench-sink', { method: 'POST', body: body, headers: {
        'Content-Type': 'application/octet-stream', 'x-talven-length': String(body.byteLength) } }).then(function (r) {
        if (!r.ok) throw 'the sink answered ' + r.status;
      });
    }
    if (cfg.bare) return fetch('/bench-source', { cache: 'no-store' }).then(function (r) { return r.arrayBuffer(); }).then(check);
    if (cfg.mode === 'write') return T.invoke('write_bytes', body, { headers: { 'x-talven-args': args } });
    return T.invoke('read_bytes', { grantId: cfg.grant, path: 'read.bin', max: cfg.size }).then(check);
  }
  async function timed() {
    var t0 = performance.now();
    await call();
    return (performance.now() - t0).toFixed(3);
  }
  // The app's peak is taken around its first call: later calls can reuse what the engine and
  // the allocators keep from earlier ones, which would hide their own peak.
  async function ours() { await step('ours/' + (await timed())); }
  function base() { return cfg.bare ? null : step('base'); }
  try {
    await step('arm');
    await step('peak/' + (await timed()));
    await base();
    for (var r = 0; r < cfg.rounds; r++) {
      if (r % 2 === 0) { await ours(); await base(); }
      else { await base(); await ours(); }
    }
    await report('done');
  } catch (e) {
    await report('fail ' + (e instanceof Error ? e.message : JSON.stringify(e)));
  }
})();
)JS";

// A figure of /proc/self/status, in bytes; -1 when it is not there.
double status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr) * 1024;
  }
  return -1;
}

// The app's side of the raw rows: its peak memory around the page's calls and the baseline.
class RawProbe {
 public:
  RawProbe(std::string mode, bool bare, std::string folder)
      : mode_(std::move(mode)), bare_(bare), folder_(std::move(folder)) {}

  std::uint64_t body() const { return mode_ == "write" ? kWriteBody : kReadFile; }

  std::string script() const {
    return "var cfg = { mode: '" + mode_ + "', bare: " + (bare_ ? "true" : "false") + ", grant: '" + kGrantId +
           "', size: " + std::to_string(body()) + ", rounds: " + std::to_string(kRawRounds) + " };\n" + kRawJs;
  }

  // One step the page asks for; false when the step is unknown or failed.
  bool step(std::string_view s) {
    if (s == "arm") {
      rss_before_ = status_bytes("VmRSS");
      // Resets the peak to what is resident now.
      std::ofstream("/proc/self/clear_refs") << "5";
      return rss_before_ > 0;
    }
    if (s.starts_with("peak/")) {
      const double peak = status_bytes("VmHWM");
      ::unlink((folder_ + "/ours.bin").c_str());
      peak_.push_back((peak - rss_before_) / static_cast<double>(body()));
      return peak > 0;
    }
    if (s.starts_with("ours/")) {
      ::unlink((folder_ + "/ours.bin").c_str());
      ours_ms_.push_back(std::strtod(std::string(s.substr(5)).c_str(), nullptr));
      return true;
    }
    if (s == "base") {
      bool ok = true;
      const double t = mode_ == "write" ? write_baseline(ok) : read_baseline(ok);
      base_ms_.push_back(t * 1e3);
      return ok;
    }
    return false;
  }

  // The file the bare view answers, read whole.
  std::string source() const {
    std::ifstream in(folder_ + "/read.bin", std::ios::binary);
    std::string data(body(), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
  }

  void write_report(std::ostream& out, const std::string& result) const {
    if (result != "done") {
      out << "fail " << result << "\n";
      return;
    }
    auto line = [&out](const char* name, const std::vector<double>& v) {
      out << name;
      for (double x : v) out << " " << x;
      out << "\n";
    };
    line("ours", ours_ms_);
    line("base", base_ms_);
    line("peak", peak_);
  }

 private:
  // dd writing as much as the page sends into the same folder, flushed to disk at its end.
  double write_baseline(bool& ok) const {
    const std::string file = folder_ + "/base.bin";
    ::unlink(file.c_str());
    int rc = 0;
    const double t = bench::seconds_of([&] {
      rc = bench::run_program({"dd", "if=/dev/zero", "of=" + file, "bs=1M", "count=" + std::to_string(kWriteBody >> 20),
                               "conv=fsync", "status=none"},
                              "/dev/null");
    });
    ok = rc == 0;
    return t;
  }

  // The file read whole into one buffer of its size.
  double read_baseline(bool& ok) const {
    return bench::seconds_of([&] {
      sys::Fd fd(::open((folder_ + "/read.bin").c_str(), O_RDONLY | O_CLOEXEC));
      std::vector<std::uint8_t> data(body());
      std::size_t at = 0;
      while (fd && at < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + at, data.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ok = at == data.size();
    });
  }

  std::string mode_;
  bool bare_ = false;
  std::string folder_;
  double rss_before_ = 0;
  std::vector<double> ours_ms_, base_ms_, peak_;
};

std::function<assets::Response(std::string_view)> hook(const std::string& mode, std::function<void()> done) {
  auto context = std::make_shared<config::GeneratedContext>(lib::build_context(assets::builtin()));
  std::shared_ptr<RawProbe> raw;
  if (mode == "write" || mode == "read" || mode == "bare-write" || mode == "bare-read") {
    const char* folder = std::getenv(kFolderFlag);
    const bool bare = mode.starts_with("bare-");
    raw = std::make_shared<RawProbe>(bare ? mode.substr(5) : mode, bare, folder ? folder : "");
  }
  return [mode, context, done, raw](std::string_view path) {
    constexpr std::string_view report = "/bench-report/";
    if (path.starts_with(report)) {
      if (raw) {
        std::ofstream out(std::getenv(kOutFlag));
        raw->write_report(out, text::percent_decode(path.substr(report.size())));
      } else {
        write_report(mode, path.substr(report.size()));
      }
      done();
      return reply("text/plain", "");
    }
    if (raw) {
      constexpr std::string_view step = "/bench-raw/";
      if (path == "/index.html") return reply("text/html; charset=utf-8", page_running("/bench-raw.js"));
      if (path == "/bench-raw.js") return reply("text/javascript", raw->script());
      if (path == "/bench-source") return reply("application/octet-stream", raw->source());
      if (path.starts_with(step)) {
        auto r = reply("text/plain", "");
        if (!raw->step(path.substr(step.size()))) r.status = 500;
        return r;
      }
    }
    if (mode == "calls" && path == "/index.html") return reply("text/html; charset=utf-8", page_running("/bench-calls.js"));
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
  if (mode == "write" || mode == "read") {
    // A page that never reports ends its copy rather than the whole run.
    g_timeout_add_seconds(
        300,
        [](gpointer p) -> gboolean {
          std::ofstream(std::getenv(kOutFlag)) << "fail the page did not finish in time\n";
          static_cast<shell::gtk::GtkPlatform*>(p)->quit();
          return FALSE;
        },
        &platform);
  }
  lib::StartOptions start;
  start.on_built = [&platform](const shell::AppHandle& app) { platform.attach(app); };
  start.computer = lib::windowed_computer_host(platform);
  return lib::run_app(platform, std::move(start));
}

// A bare web view: one window, one view, the asset scheme serving the same files with the same
// headers.
// The least a handler can do with a page's raw body: take all of it into one buffer of the
// length the page announces, on the main thread.
assets::Response sink(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* length = in ? soup_message_headers_get_one(in, "x-talven-length") : nullptr;
  std::string data(length ? std::strtoull(length, nullptr, 10) : 0, '\0');
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  gsize got = 0;
  const bool ok = body && g_input_stream_read_all(body, data.data(), data.size(), &got, nullptr, nullptr) &&
                  got == data.size();
  if (body) g_object_unref(body);
  auto r = reply("text/plain", "");
  if (!ok) r.status = 400;
  return r;
}

void on_bare_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* serve = static_cast<std::function<assets::Response(std::string_view)>*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto r = path && std::string_view(path) == "/bench-sink" ? sink(request) : (*serve)(path ? path : "/");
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

int run_bare_child(const std::string& mode) {
  watch_first_map();
  gtk_init(nullptr, nullptr);
  auto serve = hook(mode, [] {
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
// one home, and answers what the last one reported (empty when it failed). `prepare` readies the
// home first and answers more of the child's environment.
std::string run_child(const std::string& mode, int launches = 1,
                      const std::function<std::vector<std::string>(const std::string&)>& prepare = {}) {
  const std::string home = bench::temp_folder("page-bench");
  const std::string out = home + "/report";
  std::vector<std::string> env = {std::string(kChildFlag) + "=" + mode, std::string(kOutFlag) + "=" + out,
                                  "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                  "XDG_CACHE_HOME=" + home + "/cache", "XDG_CONFIG_HOME=" + home + "/config",
                                  // The engine's own sandbox cannot start inside a root container.
                                  "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                  "LIBGL_ALWAYS_SOFTWARE=1", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
  if (prepare) {
    for (auto& e : prepare(home)) env.push_back(std::move(e));
  }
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

// A folder of the home granted to the app (in grants.json, as a pick leaves it), holding a file
// of `file_size` bytes named read.bin when that is not 0.
std::vector<std::string> grant_folder(const std::string& home, std::uint64_t file_size) {
  const std::string folder = home + "/granted";
  const std::string data = home + "/data/" + std::string(config::identifier);
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  if (file_size > 0) {
    std::string bytes(file_size, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 512) bytes[i] = static_cast<char>((i >> 9) & 255);
    std::ofstream(folder + "/read.bin", std::ios::binary) << bytes;
  }
  auto checked = confine::check_folder(folder);
  if (!checked) throw std::runtime_error("the granted folder cannot be checked");
  confine::GrantMap grants{
      {kGrantId, confine::Grant{checked->path, "granted", checked->dev, checked->ino, fsops::now_ms()}}};
  auto text = confine::grants_json(grants);
  if (!text) throw std::runtime_error("the grant cannot be stored");
  std::ofstream(data + "/grants.json") << *text;
  return {std::string(kFolderFlag) + "=" + checked->path};
}

// A raw-body row: fresh copies of the app, each with a page that calls the command in rounds
// beside the baseline, alternating with copies of the bare view whose page sends the same body
// to its handler (or fetches the file from it); the medians over every round of every copy.
void raw_body(benchmark::State& state, const char* mode, std::uint64_t file_size, const char* peak_name) {
  if (!have_display_tools()) {
    state.SkipWithError("xvfb-run or dbus-run-session is missing");
    return;
  }
  struct Side {
    std::vector<double> ms, base, peak;
  } app, bare;
  // One copy of the app or of the bare view; false when its page did not finish.
  auto measure = [&state, file_size](const std::string& child, Side& side) {
    std::string r = run_child(child, 1, [file_size](const std::string& home) { return grant_folder(home, file_size); });
    std::map<std::string, std::vector<double>> figures;
    std::istringstream lines(r);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      auto& into = figures[name];
      for (double x; words >> x;) into.push_back(x);
    }
    if (figures.contains("fail") || figures["ours"].empty() || figures["peak"].empty()) {
      state.SkipWithError((child + ": the page did not finish: " + r).c_str());
      return false;
    }
    for (auto& [name, into] : {std::pair{"ours", &side.ms}, {"base", &side.base}, {"peak", &side.peak}})
      into->insert(into->end(), figures[name].begin(), figures[name].end());
    return true;
  };
  const std::string bare_mode = std::string("bare-") + mode;
  bool app_first = true;
  for (auto _ : state) {
    const bool ok = app_first ? measure(mode, app) && measure(bare_mode, bare)
                              : measure(bare_mode, bare) && measure(mode, app);
    if (!ok) return;
    app_first = !app_first;
    state.SetIterationTime(app.ms.back() / 1e3);
  }
  using bench::median;
  state.counters["ours_ms"] = median(app.ms);
  state.counters["base_ms"] = median(app.base);
  state.counters["ratio"] = median(app.ms) / median(app.base);
  state.counters[std::string("app_peak_over_") + peak_name] = median(app.peak);
  // The engine's own share: the same body carried to a bare view's handler that holds it.
  state.counters["scheme_ms"] = median(bare.ms);
  state.counters[std::string("scheme_peak_over_") + peak_name] = median(bare.peak);
}

// write_bytes of 64 MiB from a page into a granted folder, in a task; the baseline is dd writing
// as much into the same folder with conv=fsync. app_peak_over_body: how much the app's resident
// memory rose at its peak during the call, over the body's size; scheme_*: the bare view's
// handler taking the same body into one buffer.
void BM_PageWriteBytes64MiB_vs_DdFsync(benchmark::State& state) {
  raw_body(state, "write", 0, "body");
}
BENCHMARK(BM_PageWriteBytes64MiB_vs_DdFsync)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// read_bytes of a 25 MiB file to a page; the baseline is a bare read of the file into one buffer.
// app_peak_over_file: one copy of the file in the app is 1; scheme_*: the bare view's handler
// answering the file it has read whole.
void BM_PageReadBytes25MiB_vs_BareRead(benchmark::State& state) {
  raw_body(state, "read", kReadFile, "file");
}
BENCHMARK(BM_PageReadBytes25MiB_vs_BareRead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  start_ms = static_cast<double>(g_get_real_time()) / 1000.0;
  if (const char* mode = std::getenv(kChildFlag)) {
    std::string m = mode;
    if (m == "bare") return run_bare_child("paint");
    if (m == "bare-write" || m == "bare-read") return run_bare_child(m);
    return run_app_child(m == "calls" || m == "write" || m == "read" ? m : "paint");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
