// talvenmir-ipc: the app without a display. Runs start-up and the setup step on the headless
// shell, then answers one JSON request per line of standard input with one JSON line on
// standard output, in order.
//
//   request: {"id": any, "cmd": "stat", "args": {...}}
//            optional: "body" (the JSON text of the arguments, read as a page's body is),
//            "window" (default "main"), "origin" ("local", or a page address),
//            "key" (default: this launch's key), "raw" (base64 body) with "headers" {name: value}
//            and "rawLength" (the length the transport saw, when it stopped reading early)
//   answer:  {"id": same, "ok": true, "json": value} | {"id": same, "ok": true, "raw": "base64"}
//            | {"id": same, "ok": false, "error": rejection}
//   control: {"dialog": {"folder": "/abs" | null}} | {"dialog": {"save": "/abs" | null}}
//            | {"dialog": {"message": true | false}}  queue the next answers of that kind of
//            dialog;
//            {"deepLink": ["talvenmir://..."]} delivers links as the desktop would;
//            {"log": true} answers {"log": [...]}: what was asked of the desktop since last time.
//            {"desktop": {...}} drives the simulated desktop computer use runs on (see
//            computer/sim/control.h and the README).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sodium.h>

#include "computer/session.h"
#include "computer/sim/control.h"
#include "lib.h"
#include "lib/app_options.h"
#include "lib/command_reference.h"
#include "shell/app.h"
#include "shell/headless/headless.h"
#include "shell/paths.h"
#include "util/base64.h"

namespace {

using jsonx::Json;

constexpr std::string_view kProgram = "talvenmir-ipc";

// The usage on standard error, after the line that says what was wrong with the command line.
void usage(const std::string& why = {}) {
  if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
  std::fprintf(stderr,
               "usage: talvenmir-ipc [--data DIR] [--home DIR] [--downloads DIR] [--link URL]...\n"
               "       talvenmir-ipc --commands   (every command, its arguments and a sample answer)\n"
               "Reads one JSON request per line on standard input; see the README.\n");
}

Json with_id(const Json& line, Json answer) {
  Json out = Json::object();
  if (line.is_object() && line.contains("id")) out["id"] = line["id"];
  for (auto& [k, v] : answer.items()) out[k] = std::move(v);
  return out;
}

// One answer line: `head`, the base64 form of `raw`, `tail` and a line feed.
struct Reply {
  std::string head;
  std::vector<std::uint8_t> raw;
  std::string tail;

  // An answer of JSON only.
  Reply(const Json& line) : head(jsonx::dump(line)) {}
  Reply(std::string h, std::vector<std::uint8_t> r, std::string t)
      : head(std::move(h)), raw(std::move(r)), tail(std::move(t)) {}
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Standard output. Answers are written by a thread of their own while later lines are already
// being answered; when no later line is waiting, the answer is written at once by the caller.
class Output {
 public:
  ~Output() { stop(); }

  void write(Reply reply, bool more_waiting) {
    std::unique_lock lock(mutex_);
    if (!more_waiting) {
      idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
      lock.unlock();
      emit(reply);
      return;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    queue_.push_back(std::move(reply));
    wake_.notify_one();
  }

  // Returns once every answer handed over is written.
  void drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Reply r = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      emit(r);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  // Small answers go out in one write; the base64 of raw bytes is made and written a block at
  // a time.
  static void emit(Reply& r) {
    if (r.raw.empty()) {
      r.head += r.tail;
      r.head += '\n';
      write_all(1, r.head.data(), r.head.size());
      return;
    }
    write_all(1, r.head.data(), r.head.size());
    constexpr std::size_t kBlock = 3 * 65536;  // base64 of whole 3-byte groups until the last
    for (std::size_t at = 0; at < r.raw.size(); at += kBlock) {
      const std::string text = base64::encode(std::span(r.raw).subspan(at, std::min(kBlock, r.raw.size() - at)));
      if (!write_all(1, text.data(), text.size())) return;
    }
    r.raw = {};
    r.tail += '\n';
    write_all(1, r.tail.data(), r.tail.size());
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Reply> queue_;
  bool busy_ = false, stopping_ = false;
  std::thread thread_;
};

Output& output() {
  static Output out;
  return out;
}

// Lines of standard input, read in large blocks.
class LineReader {
 public:
  // The next line without its line feed (the last one may lack it); false at the end.
  bool next(std::string& line) {
    for (;;) {
      const std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        take(line, nl);
        return true;
      }
      scanned_ = buf_.size();
      if (eof_) {
        if (start_ == buf_.size()) return false;
        take(line, buf_.size());
        return true;
      }
      fill();
    }
  }

  // Whether a whole line is already read and waiting.
  bool line_waiting() const { return buf_.find('\n', start_) != std::string::npos; }

 private:
  // Hands over the line from start_ to `end` (a line feed there, or the end of the input). A
  // long line read from the buffer's start is handed over as the buffer itself, and only what
  // was read after it is copied into a new one.
  void take(std::string& line, std::size_t end) {
    const std::size_t next = std::min(end + 1, buf_.size());
    if (end - start_ >= kBlock) long_line_ = end - start_;
    if (start_ == 0 && buf_.size() - next < end) {
      std::string after(buf_, next);
      buf_.resize(end);
      line.swap(buf_);
      buf_ = std::move(after);
      start_ = scanned_ = 0;
      return;
    }
    line.assign(buf_, start_, end - start_);
    start_ = scanned_ = next;
  }

  void fill() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    // Doubles for a long line; once one was seen, a line that grows long gets room for as much
    // at once, rather than being copied at every doubling.
    std::size_t block = std::max(kBlock, buf_.size());
    if (buf_.size() >= kBlock && long_line_ > buf_.size()) block = std::max(block, long_line_ + kBlock - buf_.size());
    const std::size_t old = buf_.size();
    ssize_t n = 0;
    // Read straight into the new room, which is never filled with zeros first.
    buf_.resize_and_overwrite(old + block, [&](char* p, std::size_t) {
      do {
        n = ::read(0, p + old, block);
      } while (n < 0 && errno == EINTR);
      return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n <= 0) eof_ = true;
  }

  static constexpr std::size_t kBlock = 1 << 16;
  std::string buf_;
  std::size_t start_ = 0, scanned_ = 0;
  std::size_t long_line_ = 0;  // the length of the last long line
  bool eof_ = false;
};

Json error_line(const Json& line, const std::string& why) { return with_id(line, Json{{"ok", false}, {"error", why}}); }

Json control(shell::headless::HeadlessPlatform& platform, const shell::AppHandle& app, const Json& line) {
  if (line.contains("log")) {
    // Opening and revealing run on the main thread after their command has answered: what was
    // queued there before this line runs first, so the log holds it. A task the loop drops (it is
    // stopping) breaks the promise, which ends the wait as well.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    if (platform.run_on_main([ran] { ran->set_value(); })) {
      ran.reset();
      done.wait();
    }
    return Json{{"log", platform.take_log()}};
  }
  if (line.contains("dialog")) {
    const Json& d = line["dialog"];
    if (!d.is_object() || d.size() != 1) return error_line(line, "dialog takes one of folder, save, message");
    auto pathish = [](const Json& v) -> std::optional<std::optional<std::string>> {
      if (v.is_null()) return std::optional<std::string>{};
      if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
      return std::nullopt;
    };
    if (d.contains("folder")) {
      auto p = pathish(d["folder"]);
      if (!p) return error_line(line, "folder takes a path or null");
      platform.queue_dialog(shell::headless::FolderReply{*p});
    } else if (d.contains("save")) {
      auto p = pathish(d["save"]);
      if (!p) return error_line(line, "save takes a path or null");
      platform.queue_dialog(shell::headless::SaveReply{*p});
    } else if (d.contains("message") && d["message"].is_boolean()) {
      platform.queue_dialog(shell::headless::MessageReply{d["message"].get<bool>()});
    } else {
      return error_line(line, "dialog takes one of folder, save, message");
    }
    return with_id(line, Json{{"ok", true}});
  }
  // deepLink
  const Json& links = line["deepLink"];
  if (!links.is_array()) return error_line(line, "deepLink takes a list of links");
  for (const auto& l : links)
    if (!l.is_string()) return error_line(line, "deepLink takes a list of links");
  // Delivered like the desktop does: as the event, on the main thread, with the links unchanged.
  std::promise<void> done;
  auto fut = done.get_future();
  bool queued = app->platform().run_on_main([app, payload = jsonx::dump(links), &done]() mutable {
    app->events().emit("deep-link://new-url", payload);
    done.set_value();
  });
  if (!queued) return error_line(line, "the app is not running");
  fut.wait();
  return with_id(line, Json{{"ok", true}});
}

// The simulated desktop of this run, shared by the control lines and computer use.
computer::sim::DriverDesktop& driver_desktop() {
  static computer::sim::DriverDesktop desktop;
  return desktop;
}

// Computer use in the driver runs on the simulated desktop; opening the accessibility settings is
// logged like the other desktop services.
std::shared_ptr<computer::Host> driver_computer_host(shell::headless::HeadlessPlatform& platform) {
  auto host = std::make_shared<computer::Host>();
  host->desktop = &driver_desktop().desktop;
  host->clock = &driver_desktop().clock;
  host->open_accessibility_settings = [&platform] {
    platform.log(Json{{"settings", "accessibility"}});
    return true;
  };
  return host;
}

Json desktop_line(const Json& line) {
  auto answer = computer::sim::desktop_control(driver_desktop(), line["desktop"]);
  if (!answer) return error_line(line, answer.error());
  return with_id(line, std::move(*answer));
}

Reply reply_of(const Json& line, shell::Answer a);

// Answers the request on `line`. With `out`, a JSON answer is written there (with
// `more_waiting` as Output::write takes it) and nothing is returned.
std::optional<Reply> request(const shell::AppHandle& app, Json& line, Output* out = nullptr,
                             bool more_waiting = false) {
  if (!line.contains("cmd") || !line["cmd"].is_string()) return error_line(line, "a request needs \"cmd\"");
  shell::Request req;
  req.cmd = line["cmd"].get<std::string>();
  req.window_label = line.value("window", std::string("main"));
  req.webview_label = req.window_label;
  std::string origin = line.value("origin", std::string("local"));
  if (origin == "local") {
    req.origin = config::local_origin();
    req.is_local = true;
  } else {
    req.origin = origin;
    req.is_local = shell::is_local_origin(origin);
  }
  if (line.contains("key")) {
    if (!line["key"].is_string()) return error_line(line, "key takes a string");
    req.key = line["key"].get<std::string>();
  } else {
    req.key = app->key().text();
  }
  if (line.contains("headers")) {
    const Json& h = line["headers"];
    if (!h.is_object()) return error_line(line, "headers takes an object of strings");
    for (const auto& [k, v] : h.items()) {
      if (!v.is_string()) return error_line(line, "headers takes an object of strings");
      req.headers.add(k, v.get<std::string>());
    }
  }
  if (line.contains("raw")) {
    if (!line["raw"].is_string()) return error_line(line, "raw takes base64 text");
    auto bytes = base64::decode(line["raw"].get<std::string>());
    if (!bytes) return error_line(line, "raw is not base64");
    shell::RawBody body;
    body.length_seen = bytes->size();
    if (line.contains("rawLength")) {
      if (!line["rawLength"].is_number_unsigned()) return error_line(line, "rawLength takes a number");
      body.length_seen = line["rawLength"].get<std::uint64_t>();
    }
    body.bytes = std::move(*bytes);
    req.payload = std::move(body);
  } else if (line.contains("body")) {
    if (!line["body"].is_string()) return error_line(line, "body takes the JSON text of the arguments");
    auto parsed = shell::parse_json_body(line["body"].get<std::string>());
    if (!parsed) return with_id(line, Json{{"ok", false}, {"error", "the arguments are not valid JSON"}});
    req.payload = std::move(*parsed);
  } else if (line.contains("args")) {
    // The line was read as a page's body is (a repeated key keeps the later value), so its
    // arguments need no second reading.
    req.payload = shell::JsonArgs{std::move(line["args"]), {}};
  } else {
    req.payload = shell::JsonArgs{};
  }

  // A JSON answer is written by the thread that gives it, and only then is the next line
  // taken: the answer reaches the reader without first waking this thread. Raw bytes come back
  // here, so that their base64 is never made on an async worker.
  struct Handed {
    std::optional<shell::Answer> back;  // the answer, unless it was written
  };
  std::promise<Handed> promise;
  auto handed = promise.get_future();
  req.responder = shell::Responder([&promise, &line, out, more_waiting](shell::Answer a) {
    if (!out || a.kind == shell::Answer::Kind::Raw) {
      promise.set_value(Handed{std::move(a)});
      return;
    }
    out->write(reply_of(line, std::move(a)), more_waiting);
    promise.set_value(Handed{});
  });
  app->invoke(std::move(req));
  Handed h = handed.get();
  if (!h.back) return std::nullopt;
  return reply_of(line, std::move(*h.back));
}

Reply reply_of(const Json& line, shell::Answer a) {
  switch (a.kind) {
    case shell::Answer::Kind::Json: {
      auto v = jsonx::parse(a.text, jsonx::Options{jsonx::Duplicates::LaterWins, jsonx::Duplicates::LaterWins, 100000});
      return with_id(line, Json{{"ok", true}, {"json", v ? v->value : Json(a.text)}});
    }
    case shell::Answer::Kind::Raw: {
      // The base64 text is written straight from the bytes: a large answer is never held twice.
      const std::string text = jsonx::dump(with_id(line, Json{{"ok", true}, {"raw", ""}}));
      const std::size_t at = text.rfind(R"("raw":"")") + 7;
      return Reply{text.substr(0, at), std::move(a.bytes), text.substr(at)};
    }
    default: return with_id(line, Json{{"ok", false}, {"error", a.rejection()}});
  }
}

void serve(shell::headless::HeadlessPlatform& platform, shell::AppHandle app) {
  LineReader input;
  std::string text;
  while (input.next(text)) {
    // A blank line is a line that cannot be used like any other: answered, so a caller waiting
    // for an answer to it is not left waiting.
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
      output().write(Json{{"ok", false}, {"error", "an empty line is not a request"}}, input.line_waiting());
      continue;
    }
    jsonx::Options o;
    o.top = jsonx::Duplicates::LaterWins;
    o.nested = jsonx::Duplicates::LaterWins;
    auto parsed = jsonx::parse(text, o);
    text = {};  // a long line is not kept while it is answered
    std::optional<Reply> out = [&]() -> std::optional<Reply> {
      if (!parsed || !parsed->value.is_object()) {
        return Json{
            {"ok", false},
            {"error", parsed ? std::string("a line must be a JSON object") : "malformed line: " + parsed.error()}};
      }
      if (parsed->value.contains("log") || parsed->value.contains("dialog") || parsed->value.contains("deepLink")) {
        return control(platform, app, parsed->value);
      }
      if (parsed->value.contains("desktop")) return desktop_line(parsed->value);
      return request(app, parsed->value, &output(), input.line_waiting());
    }();
    parsed = std::unexpected(std::string());
    if (out) output().write(std::move(*out), input.line_waiting());
  }
  output().drain();
  platform.quit();
}

}  // namespace

#ifdef TALVENMIR_TEST_HOOKS
// Test builds only: the updater against a test feed, its CA, key and program folder, and a
// restart that really replaces the process:
//   --update-feed URL  --update-ca FILE  --update-pubkey BASE64  --update-root DIR
//   --update-timeout-ms N (the download's time-out)  --update-stall-ms N (the window over which
//   a download must average 1 KiB/s)  --update-running VERSION (the version this copy takes
//   itself for)
//   --exec-restart
struct UpdateHooks {
  std::optional<std::string> feed, ca, root, pubkey, running;
  std::optional<long> timeout_ms, stall_ms;
  bool exec_restart = false;
};

bool update_option(const std::string& a, int& i, int argc, char** argv, UpdateHooks& hooks) {
  if (a == "--exec-restart") {
    hooks.exec_restart = true;
    return true;
  }
  std::optional<std::string>* slot = a == "--update-feed"     ? &hooks.feed
                                     : a == "--update-ca"     ? &hooks.ca
                                     : a == "--update-root"   ? &hooks.root
                                     : a == "--update-pubkey" ? &hooks.pubkey
                                     : a == "--update-running" ? &hooks.running
                                                               : nullptr;
  std::optional<long>* number = a == "--update-timeout-ms" ? &hooks.timeout_ms
                                : a == "--update-stall-ms" ? &hooks.stall_ms
                                                           : nullptr;
  if (!slot && !number) return false;
  if (i + 1 >= argc) {
    usage(lib::option_needs_value(kProgram, a));
    std::exit(2);
  }
  std::string v = argv[++i];
  if (slot)
    *slot = v;
  else
    *number = std::stol(v);
  return true;
}
#endif

int main(int argc, char** argv) {
#ifdef TALVENMIR_TEST_HOOKS
  UpdateHooks update;
#endif
  shell::headless::Folders folders;
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::optional<std::string>& slot) {
      if (i + 1 >= argc) {
        usage(lib::option_needs_value(kProgram, a));
        std::exit(2);
      }
      slot = argv[++i];
    };
    if (a == "--data")
      value(folders.app_data);
    else if (a == "--home")
      value(folders.home);
    else if (a == "--downloads")
      value(folders.downloads);
    else if (a == "--link") {
      std::optional<std::string> l;
      value(l);
      links.push_back(*l);
#ifdef TALVENMIR_TEST_HOOKS
    } else if (update_option(a, i, argc, argv, update)) {
#endif
    } else if (a == "--commands") {
      const std::string text = lib::command_reference();
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage(lib::unknown_option(kProgram, a));
      return 2;
    }
  }
  if (!folders.home) folders.home = shell::paths::home_dir();
  if (!folders.app_data) folders.app_data = shell::paths::app_data_dir();
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium could not start\n");
    return 1;
  }

  // Long lines (a file's content) come through the pipe in fewer, larger reads; a pipe that
  // cannot grow, or input that is no pipe, is read as it is.
  (void)::fcntl(0, F_SETPIPE_SZ, 1 << 20);

  shell::headless::HeadlessPlatform platform(folders);
  if (!links.empty()) platform.set_launch_links(links);
  shell::AppHandle app;
  std::thread reader;
  lib::StartOptions options;
  options.on_built = [&](const shell::AppHandle& a) { app = a; };
#ifdef TALVENMIR_TEST_HOOKS
  // With a program folder of its own, the restart starts that folder's current version.
  platform.set_exec_restart(update.exec_restart,
                            update.root ? *update.root + "/current/bin/talvenmir" : std::string());
  options.adjust_updater = [&update](updater::LinuxPluginOptions& o) {
    if (update.feed) o.endpoint = *update.feed;
    if (update.ca) o.ca_file = *update.ca;
    if (update.root) o.root = *update.root;
    if (update.pubkey) o.pubkey = *update.pubkey;
    if (update.timeout_ms) o.download_timeout = std::chrono::milliseconds(*update.timeout_ms);
    if (update.stall_ms) o.low_speed = updater::LowSpeed{1024, std::chrono::milliseconds(*update.stall_ms)};
    if (update.running) o.running = *update.running;
  };
#endif
  options.computer = driver_computer_host(platform);
  platform.set_ready_hook([&] { reader = std::thread([&] { serve(platform, app); }); });
  int status = lib::run_app(platform, options);
  if (reader.joinable()) {
    // After a failed setup or a restart the reader may still wait on its input: leave at once.
    if (status != 0 || platform.restarted()) {
      reader.detach();
      output().drain();
      std::_Exit(status);
    }
    reader.join();
  }
  return status;
}
