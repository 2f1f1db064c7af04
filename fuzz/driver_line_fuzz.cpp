// Whole request lines to the headless driver, answered by the whole app (start-up, setup step,
// dispatcher, commands) in a home and app data folder of its own. The driver's own request and
// control readers are compiled in from its source, so this target follows them.
#include <sodium.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#define main talvenmir_ipc_main
#include "../src/ipc_main.cpp"
#undef main

namespace {

struct Driven {
  std::string root;
  std::unique_ptr<shell::headless::HeadlessPlatform> platform;
  shell::AppHandle app;
  std::thread loop;

  Driven() {
    char dir[] = "/tmp/talvenmir-fuzz-XXXXXX";
    if (!::mkdtemp(dir) || sodium_init() < 0) std::abort();
    root = dir;
    shell::headless::Folders folders;
    folders.home = root + "/home";
    folders.app_data = root + "/data";
    std::filesystem::create_directories(*folders.home + "/proj");
    platform = std::make_unique<shell::headless::HeadlessPlatform>(folders);
    std::promise<void> ready;
    auto started = ready.get_future();
    platform->set_ready_hook([&ready] { ready.set_value(); });
    loop = std::thread([this] {
      lib::StartOptions o;
      o.on_built = [this](const shell::AppHandle& a) { app = a; };
      (void)lib::run_app(*platform, o);
    });
    started.wait();
  }
  ~Driven() {
    platform->quit();
    loop.join();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// A dialog answer may only name a place inside the target's own folder: a mutated line must
// not grant or write anything of this machine's.
bool stays_inside(const Json& line, const std::string& root) {
  if (!line.contains("dialog") || !line["dialog"].is_object()) return true;
  for (const auto& [kind, value] : line["dialog"].items()) {
    if (value.is_string() && !value.get_ref<const std::string&>().starts_with(root + "/")) return false;
    if (value.is_string() && value.get_ref<const std::string&>().find("..") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Driven driven;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // One line at a time, read as the driver reads its input.
  jsonx::Options o;
  o.top = jsonx::Duplicates::LaterWins;
  o.nested = jsonx::Duplicates::LaterWins;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto parsed = jsonx::parse(text.substr(at, end - at), o);
    at = end + 1;
    if (!parsed || !parsed->value.is_object() || !stays_inside(parsed->value, driven.root)) continue;
    Json& line = parsed->value;
    if (line.contains("log") || line.contains("dialog") || line.contains("deepLink")) {
      (void)jsonx::dump(control(*driven.platform, driven.app, line));
    } else if (line.contains("desktop")) {
      (void)jsonx::dump(desktop_line(line));
    } else {
      const std::optional<Reply> answer = request(driven.app, line);
      (void)answer;
    }
  }
  return 0;
}
