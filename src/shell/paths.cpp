#include "shell/paths.h"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

#include "config/context.h"

namespace shell::paths {

std::optional<std::string> home_dir() {
  const char* env = std::getenv("HOME");
  if (env && env[0] == '/') return std::string(env);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> data_home_dir() {
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = home_dir();
    if (!home) return std::nullopt;
    base = *home + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

std::optional<std::string> app_data_dir() {
  auto base = data_home_dir();
  if (!base) return std::nullopt;
  return *base + "/" + std::string(config::identifier);
}

}  // namespace shell::paths
