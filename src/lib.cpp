#include "lib.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "commands.h"
#include "computer/cmd.h"
#include "computer/session.h"
#include "device.h"
#include "shell/assets.h"
#include "updater.h"
#include "util/sys.h"

namespace lib {
namespace {

using Arm = void (*)(shell::Request&&);

struct Command {
  std::string_view name;
  ArmKind kind;
  Arm arm;
};

constexpr ArmKind T = ArmKind::Task;
constexpr ArmKind C = ArmKind::InCall;

// By length of the name, then in a fixed order within one length.
constexpr std::array<Command, 57> kTable = {{
    {"stat", T, commands::stat},
    {"list", T, commands::list},
    {"undo", T, commands::undo},
    {"open", T, commands::open},
    {"trash", T, commands::trash},
    {"search", T, commands::search},
    {"reveal", T, commands::reveal},
    {"journal", T, commands::journal},
    {"snapshot", T, commands::snapshot},
    {"device_id", C, device::device_id},
    {"copy_file", T, commands::copy_file},
    {"read_text", T, commands::read_text},
    {"save_file", T, commands::save_file},
    {"edit_text", T, commands::edit_text},
    {"move_file", T, commands::move_file},
    {"bind_roots", T, commands::bind_roots},
    {"read_bytes", T, commands::read_bytes},
    {"write_text", T, commands::write_text},
    {"list_grants", T, commands::list_grants},
    {"pick_folder", T, commands::pick_folder},
    {"folder_info", T, commands::folder_info},
    {"write_bytes", T, commands::write_bytes},
    {"forget_task", T, commands::forget_task},
    {"session_get", T, commands::session_get},
    {"session_set", T, commands::session_set},
    {"forget_grant", T, commands::forget_grant},
    {"sign_in_take", C, commands::sign_in_take},
    {"update_check", T, updater::update_check},
    {"update_state", C, updater::update_state},
    {"computer_set", T, computer::cmd::computer_set},
    {"computer_end", T, computer::cmd::computer_end},
    {"computer_act", T, computer::cmd::computer_act},
    {"computer_bar", T, computer::cmd::computer_bar},
    {"schedule_bind", C, commands::schedule_bind},
    {"grant_overlap", T, commands::grant_overlap},
    {"open_external", T, commands::open_external},
    {"session_clear", T, commands::session_clear},
    {"sign_in_begin", T, commands::sign_in_begin},
    {"schedule_check", C, commands::schedule_check},
    {"request_folder", T, commands::request_folder},
    {"sign_in_cancel", C, commands::sign_in_cancel},
    {"update_install", T, updater::update_install},
    {"computer_allow", T, computer::cmd::computer_allow},
    {"computer_begin", T, computer::cmd::computer_begin},
    {"schedule_forget", C, commands::schedule_forget},
    {"title_bar_theme", C, commands::title_bar_theme},
    {"update_download", C, updater::update_download},
    {"computer_status", T, computer::cmd::computer_status},
    {"computer_revoke", T, computer::cmd::computer_revoke},
    {"computer_events", T, computer::cmd::computer_events},
    {"computer_request", T, computer::cmd::computer_request},
    {"computer_restart", T, computer::cmd::computer_restart},
    {"computer_decline", T, computer::cmd::computer_decline},
    {"computer_control", T, computer::cmd::computer_bar},
    {"computer_bar_state", T, computer::cmd::computer_bar_state},
    {"computer_candidates", T, computer::cmd::computer_candidates},
    {"computer_open_settings", T, computer::cmd::computer_open_settings},
}};

constexpr std::size_t kMinLen = 4, kMaxLen = 22;

struct Range {
  std::uint8_t begin = 0, end = 0;
};

constexpr std::array<Range, kMaxLen + 1> make_index() {
  std::array<Range, kMaxLen + 1> idx{};
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    std::size_t len = kTable[i].name.size();
    if (idx[len].end == 0) idx[len].begin = static_cast<std::uint8_t>(i);
    idx[len].end = static_cast<std::uint8_t>(i + 1);
  }
  return idx;
}
constexpr auto kIndex = make_index();

constexpr bool table_is_ordered() {
  for (std::size_t i = 1; i < kTable.size(); ++i)
    if (kTable[i].name.size() < kTable[i - 1].name.size()) return false;
  return true;
}
static_assert(table_is_ordered());
static_assert(kIndex[17].end == 0 && kIndex[20].end == 0 && kIndex[21].end == 0);

const Command* find_command(std::string_view name) {
  if (name.size() < kMinLen || name.size() > kMaxLen) return nullptr;
  const Range r = kIndex[name.size()];
  for (std::size_t i = r.begin; i < r.end; ++i) {
    if (std::memcmp(kTable[i].name.data(), name.data(), name.size()) == 0) return &kTable[i];
  }
  return nullptr;
}

struct ContextThread {
  std::function<config::GeneratedContext()> build;
  std::optional<config::GeneratedContext> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e.what());
    std::fflush(stderr);
    _exit(101);
  } catch (...) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(stderr);
    _exit(101);
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

config::GeneratedContext build_context_on_big_stack(std::function<config::GeneratedContext()> build) {
  ContextThread job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

std::optional<ArmKind> command_kind(std::string_view name) {
  const Command* c = find_command(name);
  if (!c) return std::nullopt;
  return c->kind;
}

bool dispatch_command(shell::Request& request) {
  const Command* c = find_command(request.cmd);
  if (!c) return false;
  if (c->kind == ArmKind::InCall) {
    c->arm(std::move(request));
    return true;
  }
  Arm arm = c->arm;
  auto app = request.app;
  app->runtime().workers().spawn([arm, req = std::move(request)]() mutable { arm(std::move(req)); });
  return true;
}

bool dispatch_command_once(shell::Request request) { return dispatch_command(request); }

int run_app(shell::Platform& platform, StartOptions options) {
  shell::RandomSource random = options.random ? options.random : shell::RandomSource(sys::random_bytes);
  auto builder = shell::Builder::create(random);
  if (!builder) fatal("the invoke key could not be made: " + builder.error());

  for (const char* name : {"updater", "deep-link", "dialog", "notification"}) {
    auto settings = nlohmann::ordered_json::object();
    builder->plugin(name, std::move(settings));
  }
  builder->invoke_handler(dispatch_command);
  builder->setup([adjust = options.adjust_updater](const shell::AppHandle& a) { return setup_app(a, adjust); });

  auto build = options.build_context
                   ? options.build_context
                   : std::function<config::GeneratedContext()>([] { return config::build_context(assets::builtin()); });
  config::GeneratedContext context = build_context_on_big_stack(std::move(build));

  auto app = builder->build(platform, std::move(context));
  if (!app) fatal("error while running Talvenmir: " + app.error());
  if (options.computer) (*app)->state().manage(options.computer);
  if (options.on_built) options.on_built(*app);
  return (*app)->run();
}

}  // namespace lib
