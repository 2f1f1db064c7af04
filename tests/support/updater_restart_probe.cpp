// updater_restart_probe ARCHIVE MINISIG PUBKEY VERSION
//
// Sits in a program folder <root>/versions/<v>/bin/ (as "talvenmir") and stands for version <v>:
// verifies the archive, installs it through the updater plugin into the folder it runs from,
// leaves a descriptor open without close-on-exec and a signal blocked, and restarts. Exit 3: the
// restart returned; 2: anything before it failed. TALVENMIR_START_CHECK_WALL_SECONDS (1 to 60)
// lowers the start check's bound on the wall clock as it lowers scripts/start-check's, so that a
// test gives both the same bound.
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <sodium.h>

#include "shell/headless/headless.h"
#include "shell/relaunch.h"
#include "updater.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The start check's bound on the wall clock the caller asks for; 0 for the default, -1 when the
// value is not a whole number of seconds from 1 to 60.
int wall_seconds() {
  const char* given = std::getenv("TALVENMIR_START_CHECK_WALL_SECONDS");
  if (given == nullptr || *given == '\0') return 0;
  const std::string_view text(given);
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size() || text.front() == '0' || seconds < 1 ||
      seconds > 60) {
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || sodium_init() < 0) return 2;
  const std::string archive = slurp(argv[1]);
  auto key = updater::MinisignKey::parse(argv[3]);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 2;
  }
  auto root = shell::relaunch::layout_root();
  if (!root) return 2;
  auto staged = updater::StagedFile::create(*root + "/versions");
  if (!staged || !staged->append(archive.data(), archive.size())) return 2;
  auto verified = key->verify(std::move(*staged), slurp(argv[2]), argv[4]);
  if (!verified) {
    std::fprintf(stderr, "%s\n", verified.error().c_str());
    return 2;
  }
  updater::LinuxPluginOptions o;
  o.endpoint = "https://127.0.0.1/{{target}}";
  o.target = "linux-x86_64";
  o.pubkey = argv[3];
  o.running = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().filename().string();
  const int wall = wall_seconds();
  if (wall < 0) {
    std::fprintf(stderr, "TALVENMIR_START_CHECK_WALL_SECONDS is not a whole number of seconds from 1 to 60\n");
    return 2;
  }
  if (wall > 0) o.start_check = std::chrono::seconds(wall);
  auto plugin = updater::build_linux_plugin(o);
  if (!plugin) return 2;
  updater::Release release;
  release.version = argv[4];
  if (auto installed = updater::install_update(**plugin, release, std::move(*verified)); !installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
    return 2;
  }
  // What the new program must not inherit.
  int leak = ::open("/dev/null", O_RDONLY);
  if (leak < 0 || ::dup2(leak, 9) < 0) return 2;
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  shell::headless::HeadlessPlatform platform(shell::headless::Folders{});
  platform.set_exec_restart(true);
  auto restarted = platform.restart();
  std::fprintf(stderr, "restart: %s\n", restarted ? "returned" : restarted.error().c_str());
  return 3;
}
