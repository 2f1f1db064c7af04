#include "shell/relaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "util/sys.h"
#include "util/walk.h"

namespace shell::relaunch {
namespace {

std::optional<std::string> self_exe() {
  auto real = sys::real_path("/proc/self/exe");
  if (!real) return std::nullopt;
  return std::move(*real);
}

// Marks every descriptor from 3 up close-on-exec; walks /proc/self/fd where the kernel has no
// close_range.
void cloexec_all() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Read whole before any change: the listing's own descriptor is closed by then.
  std::vector<walk::DirItem> items;
  if (walk::read_dir(std::string("/proc/self/fd"), items)) return;
  for (const auto& item : items) {
    char* end = nullptr;
    long fd = std::strtol(item.name.c_str(), &end, 10);
    if (end == item.name.c_str() || *end != '\0' || fd < 3 || fd > INT_MAX) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::optional<LayoutPlace> layout_place_of(std::string_view exe) {
  constexpr std::string_view tail = "/bin/talvenmir";
  if (!exe.starts_with('/') || !exe.ends_with(tail)) return std::nullopt;
  std::string_view rest = exe.substr(0, exe.size() - tail.size());  // <root>/versions/<dir>
  std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view dir = rest.substr(slash + 1);
  if (dir.empty() || dir == "." || dir == "..") return std::nullopt;
  rest = rest.substr(0, slash);  // <root>/versions
  constexpr std::string_view versions = "/versions";
  if (!rest.ends_with(versions)) return std::nullopt;
  std::string_view root = rest.substr(0, rest.size() - versions.size());
  return LayoutPlace{root.empty() ? std::string("/") : std::string(root), std::string(dir)};
}

std::optional<std::string> layout_root_of(std::string_view exe) {
  auto place = layout_place_of(exe);
  if (!place) return std::nullopt;
  return std::move(place->root);
}

std::optional<LayoutPlace> layout_place() {
  auto exe = self_exe();
  if (!exe) return std::nullopt;
  return layout_place_of(*exe);
}

std::optional<std::string> layout_root() {
  auto place = layout_place();
  if (!place) return std::nullopt;
  return std::move(place->root);
}

std::string program_path() {
  if (auto root = layout_root()) return (*root == "/" ? std::string() : *root) + "/current/bin/talvenmir";
  if (auto exe = self_exe()) return *exe;
  return "/proc/self/exe";
}

int exec_program(const std::string& program) {
  if (sys::has_nul(program)) return EINVAL;
  // exec keeps the signal mask: the new program must not start with signals blocked.
  sigset_t none, old;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  cloexec_all();
  // The program's path only: a launch link must not be handled a second time.
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  ::execv(program.c_str(), argv);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace shell::relaunch
