// The staging folders a release file is downloaded and unpacked into, who holds them, and the
// start check of a new program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "confine.h"
#include "updater.h"
#include "util/sys_calls.h"
#include "util/walk.h"

extern char** environ;

namespace updater {
namespace {

constexpr const char* kFileName = "release";

// The processor time each process of a new program may use for its start check (RLIMIT_CPU, in
// seconds). It judges the program rather than the machine: a busy machine stretches the wall time
// a program takes, not the processor time it uses.
constexpr rlim_t kStartCheckCpuSeconds = 5;

// How long a lock on versions/ is waited for. Anyone who may read the program folder can lock
// it, so the wait is bounded: past it a folder is made, or the clean-up skipped, without the lock.
constexpr std::chrono::milliseconds kVersionsLockWait{2000};

// flock(fd, op) retried without blocking until `wait` has passed; true once it is taken.
bool lock_within(int fd, int op, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    ::usleep(5000);
  }
}

}  // namespace

std::expected<StagingFolder, int> make_staging_folder(const std::string& versions_dir) {
  if (sys::has_nul(versions_dir)) return std::unexpected(EINVAL);
  TV_TRY(versions, sys::open(versions_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  (void)lock_within(versions.get(), LOCK_SH, kVersionsLockWait);
  TV_TRY(path, sys::mkdtemp(versions_dir + "/.incoming-XXXXXX"));
  const std::string name = path.substr(path.rfind('/') + 1);
  auto held = sys::openat(versions.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Nobody else has seen the folder yet: the lock is free.
  if (held && ::flock(held->get(), LOCK_EX | LOCK_NB) != 0) held = std::unexpected(errno);
  if (!held) {
    (void)sys::unlinkat(versions.get(), name, AT_REMOVEDIR);
    return std::unexpected(held.error());
  }
  return StagingFolder{std::move(path), std::move(*held)};
}

void remove_unheld_staging(int versions_fd,
                           const std::function<bool(const std::string& name, const struct stat& st)>& doomed) {
  // A description of its own: a lock taken through the caller's descriptor would be shared with
  // whatever else holds that descriptor.
  auto versions = sys::openat(versions_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!versions) return;
  // Without it a folder being made could be taken before its maker locks it: rather none removed.
  if (!lock_within(versions->get(), LOCK_EX, kVersionsLockWait)) return;
  std::vector<walk::DirItem> items;
  if (walk::read_dir(versions->get(), items)) return;
  bool removed = false;
  for (const auto& item : items) {
    if (!item.name.starts_with(".incoming-")) continue;
    auto folder = sys::openat(versions->get(), item.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!folder) continue;
    struct stat st {};
    // Held: a download or an install of a live process.
    if (::fstat(folder->get(), &st) != 0 || ::flock(folder->get(), LOCK_EX | LOCK_NB) != 0 || !doomed(item.name, st)) {
      continue;
    }
    removed = confine::remove_tree_at(versions->get(), item.name).has_value() || removed;
  }
  if (removed) (void)::fsync(versions->get());
}

std::string write_failure(std::string_view what, int err) {
  std::string out(what);
  out += ": ";
  out += err == ENOSPC || err == EDQUOT ? "the disk ran out of space" : std::strerror(err);
  return out;
}

std::expected<StagedFile, std::string> StagedFile::create(const std::string& versions_dir) {
  auto made = make_staging_folder(versions_dir);
  if (!made) {
    const int err = made.error();
    // No program folder of ours, or one this user may not change.
    if (err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == EROFS || err == EINVAL) {
      return std::unexpected(std::string("this copy of Talvenmir cannot update itself"));
    }
    return std::unexpected(write_failure("the update could not be saved", err));
  }
  auto fd = sys::openat(made->held.get(), kFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) {
    (void)sys::rmdir(made->path);
    return std::unexpected(write_failure("the update could not be saved", fd.error()));
  }
  return StagedFile(std::move(*made), std::move(*fd));
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : folder_(std::exchange(o.folder_, {})), held_(std::move(o.held_)), fd_(std::move(o.fd_)), size_(o.size_) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    remove();
    folder_ = std::exchange(o.folder_, {});
    held_ = std::move(o.held_);
    fd_ = std::move(o.fd_);
    size_ = o.size_;
  }
  return *this;
}

StagedFile::~StagedFile() { remove(); }

void StagedFile::remove() {
  if (folder_.empty()) return;
  fd_.reset();
  // Removed while still held, so that no clean-up takes it half-way.
  (void)sys::unlink(folder_ + "/" + kFileName);
  (void)sys::rmdir(folder_);
  held_.reset();
  folder_.clear();
}

std::expected<void, std::string> StagedFile::append(const void* data, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::pwrite(fd_.get(), p, len, static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(write_failure("the update could not be saved", n < 0 ? errno : ENOSPC));
    p += n;
    len -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

bool starts_as(const std::string& program, std::string_view version, std::chrono::milliseconds limit) {
  if (sys::has_nul(program)) return false;
  // Everything the new process needs is made before it is forked: in a process of many threads
  // only system calls are safe between fork and exec. Its descriptors lie above the standard
  // three, whatever this process has open there, so that each lands where it belongs.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  sys::Fd pipe_read(out[0]), pipe_write(out[1]);
  sys::Fd read_end(::fcntl(pipe_read.get(), F_DUPFD_CLOEXEC, 3));
  sys::Fd write_end(::fcntl(pipe_write.get(), F_DUPFD_CLOEXEC, 3));
  sys::Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  sys::Fd null_err(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  sys::Fd input(null_in ? ::fcntl(null_in.get(), F_DUPFD_CLOEXEC, 3) : -1);
  sys::Fd errors(null_err ? ::fcntl(null_err.get(), F_DUPFD_CLOEXEC, 3) : -1);
  pipe_read.reset();
  pipe_write.reset();
  null_in.reset();
  null_err.reset();
  if (!read_end || !write_end || !input || !errors) return false;

  // Without a display: the check must not open a window, whatever the new program does.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=")) continue;
    env.emplace_back(kv);
  }
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string arg0 = program, arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  rlimit open_files{};
  const int last_fd = ::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, 1 << 20))
                          : 1 << 16;

  // No handler of this process may run in the new one before it has set every signal to its
  // default: all are blocked across the fork.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own, without a controlling terminal: the verdict is the same whether the
    // app was started from a terminal or not, and the same as on the machine that made the
    // release. Its process group ends with it, and whatever it started there too.
    if (::setsid() < 0) ::_exit(127);
    // Every signal at its default, the C library's own two (32 and 33) too: an ignored signal
    // outlives exec, and the library's own calls refuse to touch those two.
    const struct {
      unsigned long handler, flags, restorer, mask;
    } default_action{};
    for (int sig = 1; sig <= 64; ++sig) ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
    const std::uint64_t none = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8) != 0) ::_exit(127);
    // The program's processor time, each process's own: one that spins is ended by the system.
    const rlimit cpu{kStartCheckCpuSeconds, kStartCheckCpuSeconds};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(127);
    if (::dup2(input.get(), 0) < 0 || ::dup2(write_end.get(), 1) < 0 || ::dup2(errors.get(), 2) < 0) ::_exit(127);
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < last_fd; ++fd) ::close(fd);
    }
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  write_end.reset();
  if (pid < 0) return false;

  // Reads until the program closes its output or the time is up; more than a version is wrong.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[256];
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
    if (said.size() > 256) break;
  }
  int status = 0;
  pid_t waited = 0;
  if (!timed_out) {
    // Its output is closed; it must also end within the time.
    sys::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
      waited = ::waitpid(pid, &status, WNOHANG);
      if (waited != 0 || !exited) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{exited.get(), POLLIN, 0};
      if (left.count() <= 0 || (::poll(&p, 1, static_cast<int>(left.count())) == 0)) break;
    }
  }
  if (waited != pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  ::kill(-pid, SIGKILL);  // anything it left running in its group
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && said == std::string(version) + "\n";
}

}  // namespace updater
