// Whole request lines to the headless driver, answered by the whole app (start-up, setup step,
// dispatcher, commands) in a home and app data folder of its own. The driver's own request and
// control readers are compiled in from its source, so this target follows them. Computer use runs
// on the driver's simulated desktop, so scenes, sessions and actions are reached as well; the
// folder home/proj is granted under a fixed id (kGrant) that seeds can name, so the file commands
// are reached too. Each input starts from the same state: the folder's files, the one grant and
// the Trash are put back as they were; no task journal, schedule, computer-use session, scene,
// desktop record, dialog answer or desktop log of a former input is left. The computer-use
// settings, the stored session and a sign-in under way carry over: each is one bounded record.
#include <sodium.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "computer/messages.h"
#include "computer/sim/virtual_clock.h"
#include "confine.h"
#include "scheduled.h"

#define main talvenmir_ipc_main
#include "../src/ipc_main.cpp"
#undef main

namespace {

// The granted folder's id, as the seeds write it.
constexpr std::string_view kGrant = "0123456789abcdef0123456789abcdef";

void write_text(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::abort();
}

struct Driven {
  std::string root;
  std::string proj;
  confine::Grant grant;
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
    proj = *folders.home + "/proj";
    std::filesystem::create_directories(proj);
    std::filesystem::create_directories(*folders.app_data);
    auto folder = confine::check_folder(proj);
    if (!folder) std::abort();
    grant = confine::Grant{folder->path, "proj", folder->dev, folder->ino, 1};
    auto grants = confine::grants_json(confine::GrantMap{{std::string(kGrant), grant}});
    if (!grants) std::abort();
    write_text(*folders.app_data + "/grants.json", *grants);
    restore_files();
    platform = std::make_unique<shell::headless::HeadlessPlatform>(folders);
    std::promise<void> ready;
    auto started = ready.get_future();
    platform->set_ready_hook([&ready] { ready.set_value(); });
    loop = std::thread([this] {
      lib::StartOptions o;
      o.on_built = [this](const shell::AppHandle& a) { app = a; };
      o.computer = driver_computer_host(*platform);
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

  // The folder's files as every input finds them: a text, a nested one and a binary file.
  void restore_files() const {
    std::error_code ec;
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(proj, ec)) left.push_back(entry.path());
    for (const auto& path : left) std::filesystem::remove_all(path, ec);
    std::filesystem::remove_all(root + "/home/.local/share/Trash", ec);
    std::filesystem::create_directories(proj + "/src");
    write_text(proj + "/notes.txt", "hello world\n");
    write_text(proj + "/src/main.c", "int main(void) { return 0; }\n");
    write_text(proj + "/data.bin", std::string_view("\x00\x01\x02\xff", 4));
  }

  // The grant alone, as the first input found it: one may have forgotten it, and the folders
  // another granted are made again for the next (a new folder, so a new grant each time).
  void restore_grants() const {
    auto bridge = app->state().get<confine::Bridge>();
    if (!bridge) std::abort();
    const auto found = bridge->find_grant(kGrant);
    if (found && *found == grant && bridge->grants().size() == 1) return;
    (void)bridge->update_grants([this](confine::GrantMap& grants) -> Result<void> {
      grants = confine::GrantMap{{std::string(kGrant), grant}};
      return {};
    });
  }

  // No task's journal or bound folders and no schedule of a former input: a task id the next one
  // uses again starts with nothing to undo.
  void forget_tasks() const {
    auto bridge = app->state().get<confine::Bridge>();
    if (!bridge) std::abort();
    std::error_code ec;
    for (const std::string& kind : {confine::tasks_dir_of(bridge->undo_root), bridge->undo_root}) {
      std::vector<std::string> ids;
      for (const auto& entry : std::filesystem::directory_iterator(kind, ec))
        ids.push_back(entry.path().filename().string());
      for (const auto& id : ids) (void)confine::forget_task(*bridge, id);
    }
    std::filesystem::remove(scheduled::schedules_path(root + "/data"), ec);
  }

  // A computer-use session a former input began is ended, and the driver's desktop is the empty
  // one of the start, on the virtual clock at its first time, with no log and no queued input.
  void restore_desktop() const {
    Json end{{"cmd", "computer_end"}};
    (void)request(app, end);
    auto& desktop = driver_desktop();
    desktop.desktop.set_scene(computer::sim::Scene{});
    desktop.clock.use_virtual(true);
    desktop.clock.virtual_clock().set(computer::sim::VirtualClock().now_ms());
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

// A scene on the real clock would make a wait of the input take its time for real.
void keep_virtual_time(Json& line) {
  if (!line["desktop"].is_object() || !line["desktop"].contains("scene")) return;
  Json& scene = line["desktop"]["scene"];
  if (scene.is_object() && scene.contains("clock")) scene.erase("clock");
}

// What every answer of a computer-use call keeps to, whatever the input: the desktop is there, and
// an action's answer is one of its forms (a screenshot only when done, a token only when asking).
void check_computer_answer(const Json& line, const Reply& reply) {
  if (!reply.raw.empty()) return;
  auto parsed = jsonx::parse(reply.head, jsonx::Options{});
  if (!parsed || !parsed->value.is_object()) std::abort();
  const Json& answer = parsed->value;
  const Json& error = answer.contains("error") ? answer["error"] : Json(nullptr);
  if (error.is_object() && error.value("message", std::string()) == computer::msg::kNeedsX11) std::abort();
  if (line["cmd"] != "computer_act" || answer["ok"] != true) return;
  const Json& r = answer["json"];
  const std::string status = r.value("status", std::string());
  const bool known = status == "ok" || status == "refused" || status == "never" || status == "needs_approval" ||
                     status == "needs_app" || status == "error";
  if (!known) std::abort();
  if (!r["image"].is_null() && status != "ok") std::abort();
  if (!r["token"].is_null() && status != "needs_approval") std::abort();
  if (status == "ok" && !r["code"].is_null()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Driven driven;
  driven.restore_desktop();
  driven.restore_files();
  driven.restore_grants();
  driven.forget_tasks();
  // Each input starts as the first did: no dialog answer a former one queued and never used, and
  // no record of what former ones asked of the desktop, which only an input asking for the log
  // would ever take.
  driven.platform->drop_dialogs();
  (void)driven.platform->take_log();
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
      keep_virtual_time(line);
      (void)jsonx::dump(desktop_line(line));
    } else {
      const std::optional<Reply> answer = request(driven.app, line);
      const bool computer = line.contains("cmd") && line["cmd"].is_string() &&
                            line["cmd"].get_ref<const std::string&>().starts_with("computer_");
      if (answer && computer) check_computer_answer(line, *answer);
    }
  }
  return 0;
}
