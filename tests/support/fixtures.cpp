#include "support/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/base64.h"

using confine::Grant;
using confine::GrantMap;

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/talvenmir-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without write permission; give it back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

Grant grant_of(const std::string& path, const std::string& name, std::uint64_t created_ms) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no folder " + path);
  auto canon = confine::check_folder(path);
  if (!canon) throw std::runtime_error("not a folder " + path);
  return Grant{canon->path, name.empty() ? std::filesystem::path(path).filename().string() : name,
               static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), created_ms};
}

void write_grants(const std::string& data_dir, const GrantMap& grants) {
  auto text = confine::grants_json(grants);
  if (!text) throw std::runtime_error("grants that cannot be stored");
  write_file(data_dir + "/grants.json", *text);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

Driver::Driver(std::vector<std::string> args, std::string program, std::vector<std::string> wrapper) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> all = std::move(wrapper);
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, all[0].c_str(), &fa, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("spawn " + all[0]);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  signal(SIGPIPE, SIG_IGN);
}

Driver::~Driver() {
  if (pid_ > 0) {
    finish();
  }
}

jsonx::Json Driver::send(const jsonx::Json& line) { return send_text(jsonx::dump(line)); }

void Driver::post(const std::string& lines) {
  const char* p = lines.data();
  std::size_t left = lines.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    if (n <= 0) throw std::runtime_error("the driver stopped reading");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

jsonx::Json Driver::send_text(const std::string& line) {
  post(line + "\n");
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string got = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      auto v = jsonx::parse(got, jsonx::Options{jsonx::Duplicates::LaterWins, jsonx::Duplicates::LaterWins, 100000});
      if (!v) throw std::runtime_error("the driver wrote a line that is not JSON: " + got);
      return v->value;
    }
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, 60000) <= 0) throw std::runtime_error("the driver did not answer within 60 s");
    char buf[65536];
    if (fds[1].revents & POLLIN) {
      ssize_t n = read(err_, buf, sizeof buf);
      if (n > 0) err_text_.append(buf, static_cast<std::size_t>(n));
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the driver ended without answering; stderr: " + err_text_);
      out_buf_.append(buf, static_cast<std::size_t>(n));
    }
  }
}

int Driver::finish() {
  if (pid_ <= 0) return -1;
  if (in_ >= 0) close(in_);
  in_ = -1;
  char buf[65536];
  ssize_t n;
  while ((n = read(err_, buf, sizeof buf)) > 0) err_text_.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  close(out_);
  close(err_);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Driver::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (in_ >= 0) close(in_);
  in_ = -1;
  close(out_);
  close(err_);
}

std::string Driver::error_output() { return err_text_; }

std::string base64(std::string_view bytes) {
  return base64::encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<jsonx::Json> run_driver(const std::vector<std::string>& args, const std::vector<std::string>& lines) {
  Driver d(args);
  std::vector<jsonx::Json> out;
  for (const auto& l : lines) out.push_back(d.send_text(l));
  d.finish();
  return out;
}

}  // namespace testing_support
