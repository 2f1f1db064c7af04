// Tests that need a volume of their own: a fresh tmpfs in a child process with a private mount
// namespace (made directly, or inside a user namespace when the test is not allowed to).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace testing_support {

inline void write_proc_file(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// A mount namespace of our own: directly with the right to make one, else inside a user
// namespace of our own.
inline bool private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_proc_file("/proc/self/setgroups", "deny");
    write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs `body` in a child process in which `at` is a fresh tmpfs. Answers what the body answered
// (empty when all was well), or nullopt when this system lets no test make a mount.
inline std::optional<std::string> on_own_volume(const std::string& at, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out = "\x01";
    if (private_mounts() && ::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") == 0) {
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out == "\x01") return std::nullopt;
  return out;
}

}  // namespace testing_support
