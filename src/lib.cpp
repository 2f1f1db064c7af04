#include "lib.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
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
#include "shell/plugins.h"
#include "updater.h"
#include "util/sys.h"

namespace lib {
namespace {

using shell::Command;

// Every module's table in one, ordered by the length of the name, then by the name: a lookup
// compares only the names of its own length.
template <std::size_t... N>
constexpr auto by_length(const std::array<Command, N>&... tables) {
  std::array<Command, (N + ...)> all{};
  auto at = all.begin();
  ((at = std::copy(tables.begin(), tables.end(), at)), ...);
  std::sort(all.begin(), all.end(), [](const Command& a, const Command& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  return all;
}

constexpr auto kTable = by_length(commands::kCommands, computer::cmd::kCommands, updater::kCommands, device::kCommands);

constexpr bool names_are_distinct() {
  for (std::size_t i = 1; i < kTable.size(); ++i)
    if (kTable[i].name == kTable[i - 1].name) return false;
  return true;
}
static_assert(names_are_distinct(), "a command name is registered twice");

// The shell answers its own commands before the dispatcher: a module's command of the same name
// would never be reached.
constexpr bool apart_from_the_shells() {
  for (const Command& own : shell::kPluginCommands)
    for (const Command& c : kTable)
      if (c.name == own.name) return false;
  return true;
}
static_assert(apart_from_the_shells(), "a command has the name of one of the shell's own");
static_assert(kTable.size() <= UINT8_MAX && !kTable.front().name.empty());

constexpr std::size_t kMaxLen = kTable.back().name.size();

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

constexpr auto make_rules() {
  std::array<config::CommandRule, kTable.size()> rules{};
  for (std::size_t i = 0; i < kTable.size(); ++i) rules[i] = {kTable[i].name, kTable[i].window};
  return rules;
}
constexpr auto kRules = make_rules();
constexpr auto kShellRules = shell::plugin_rules();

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

std::span<const shell::Command> commands() { return kTable; }

const shell::Command* find_command(std::string_view name) {
  if (name.size() > kMaxLen) return nullptr;
  const Range r = kIndex[name.size()];
  for (std::size_t i = r.begin; i < r.end; ++i) {
    if (std::memcmp(kTable[i].name.data(), name.data(), name.size()) == 0) return &kTable[i];
  }
  return nullptr;
}

config::GeneratedContext build_context(std::shared_ptr<const assets::AssetStore> store) {
  return config::build_context(std::move(store), kRules, kShellRules);
}

bool dispatch_command(shell::Request& request) {
  const Command* c = find_command(request.cmd);
  if (!c) return false;
  if (c->kind == shell::ArmKind::InCall) {
    c->arm(std::move(request));
    return true;
  }
  shell::Arm arm = c->arm;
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
                   : std::function<config::GeneratedContext()>([] { return build_context(assets::builtin()); });
  config::GeneratedContext context = build_context_on_big_stack(std::move(build));

  auto app = builder->build(platform, std::move(context));
  if (!app) fatal("error while running Talvenmir: " + app.error());
  if (options.computer) (*app)->state().manage(options.computer);
  if (options.on_built) options.on_built(*app);
  const int status = (*app)->run();
  // The loop has ended and the windows are closed, but calls may still be running, and computer
  // use's follower and input watch with them, reading the desktop and posting to the platform.
  // They end here, while the platform, the desktop and the libraries under them are whole: the
  // caller destroys the platform next, and the process's exit tears down what is left under any
  // thread still running.
  shell::App& ended = **app;
  ended.runtime().stop();
  if (auto control = ended.state().get<computer::ComputerControl>()) computer::end_session(*control);
  return status;
}

}  // namespace lib
