// Fixtures of the updater tests: a minisign key pair and signer made at test time, a loopback
// HTTPS server with a certificate made at test time, a plain-HTTP listener that counts who
// knocks, and release archives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>

#include "support/fixtures.h"
#include "updater.h"
#include "util/base64.h"

namespace testing_support {

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }
inline std::string b64(const std::string& s) {
  return base64::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// ---- minisign ---------------------------------------------------------------------------------

struct TestKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};

  static TestKey make() {
    TestKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.id.data(), k.id.size());
    return k;
  }
  std::string key_line() const {
    std::uint8_t raw[42] = {'E', 'd'};
    std::memcpy(raw + 2, id.data(), 8);
    std::memcpy(raw + 10, pk.data(), 32);
    return base64::encode(raw);
  }
  std::string id_hex() const {
    std::string out;
    char b[3];
    for (int i = 7; i >= 0; --i) {
      std::snprintf(b, sizeof b, "%02X", id[i]);
      out += b;
    }
    return out;
  }
  // The Base64 of the public-key file, as the updater settings hold it.
  std::string pubkey() const {
    return b64("untrusted comment: minisign public key " + id_hex() + "\n" + key_line() + "\n");
  }

  // A signature file as minisign writes it; "ED" signs the BLAKE2b-512 of the file, "Ed" the file.
  std::string sign(const std::vector<std::uint8_t>& file, const std::string& trusted_comment,
                   bool prehashed = true) const {
    std::uint8_t sig[74] = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    std::memcpy(sig + 2, id.data(), 8);
    if (prehashed) {
      std::uint8_t hash[64];
      crypto_generichash(hash, sizeof hash, file.data(), file.size(), nullptr, 0);
      crypto_sign_detached(sig + 10, nullptr, hash, sizeof hash, sk.data());
    } else {
      crypto_sign_detached(sig + 10, nullptr, file.data(), file.size(), sk.data());
    }
    std::vector<std::uint8_t> global_in(sig + 10, sig + 74);
    global_in.insert(global_in.end(), trusted_comment.begin(), trusted_comment.end());
    std::uint8_t global[64];
    crypto_sign_detached(global, nullptr, global_in.data(), global_in.size(), sk.data());
    return "untrusted comment: signature from a test key\n" + base64::encode(sig) +
           "\ntrusted comment: " + trusted_comment + "\n" + base64::encode(global) + "\n";
  }
};

// A staged release file in `dir` holding `bytes`.
inline updater::StagedFile staged(const std::string& dir, const std::vector<std::uint8_t>& bytes) {
  auto file = updater::StagedFile::create(dir);
  if (!file) throw std::runtime_error(file.error());
  if (auto put = file->append(bytes.data(), bytes.size()); !put) throw std::runtime_error(put.error());
  return std::move(*file);
}

// `bytes` staged in `dir` and really verified (only the verifier makes a VerifiedFile).
inline updater::VerifiedFile verified_file(const std::string& dir, const std::vector<std::uint8_t>& bytes,
                                           const std::string& version) {
  static const TestKey key = TestKey::make();
  auto v = updater::MinisignKey::parse(key.pubkey())->verify(staged(dir, bytes), key.sign(bytes, "version:" + version),
                                                              version);
  if (!v) throw std::runtime_error(v.error());
  return std::move(*v);
}

// An updater status without the keys only the page reads ("running", "checked", "error"), as
// compact JSON; tests check those keys on their own.
inline std::string four_keys(const jsonx::Json& status) {
  jsonx::Json out = status;
  for (const char* key : {"running", "checked", "error"}) out.erase(key);
  return jsonx::dump(out);
}

// The names in a folder, sorted: what a program folder's versions/ holds.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The program of a release that passes the start check as `version`.
inline std::string version_program(const std::string& version) {
  return "#!/bin/sh\n[ \"$1\" = --version ] && echo " + version + "\n";
}

// ---- archives ---------------------------------------------------------------------------------

struct ArchiveEntry {
  enum Kind { File, Dir, Link, HardLink, Fifo };
  ArchiveEntry(std::string n, std::string c, unsigned m = 0644, Kind k = File, std::string t = {})
      : name(std::move(n)), content(std::move(c)), mode(m), kind(k), target(std::move(t)) {}
  std::string name;
  std::string content;  // regular files
  unsigned mode;
  Kind kind;
  std::string target;  // links
};

// A gzip-compressed tar archive made in memory.
inline std::vector<std::uint8_t> make_archive(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // The gzip header would carry the time of writing: an archive made twice across a second's turn
  // would differ, and a signature made over one would not hold for the other.
  archive_write_set_options(a, "gzip:!timestamp");
  archive_write_set_bytes_in_last_block(a, 1);
  for (;;) {
    if (archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK) break;
    std::abort();
  }
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case ArchiveEntry::Link:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.target.c_str());
        break;
      case ArchiveEntry::HardLink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.target.c_str());
        break;
      case ArchiveEntry::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    archive_entry_set_perm(en, e.mode);
    archive_write_header(a, en);
    if (e.kind == ArchiveEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Old GNU tar written byte by byte, for what the archive library will not write (a sparse file
// with a block of our choosing): one header block per entry, numbers in octal, or base-256 when
// they do not fit.
struct TarEntry {
  std::string name;
  char type;  // '0' a file, 'S' a sparse file whose one block is `data` at `sparse_offset`
  std::string data;
  unsigned mode = 0644;
  std::uint64_t sparse_offset = 0;
  std::uint64_t real_size = 0;  // 'S': the size it declares
};

inline void tar_number(char* field, std::size_t len, std::uint64_t v) {
  if (v < (1ull << (3 * (len - 1)))) {
    std::snprintf(field, len, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
    return;
  }
  field[0] = static_cast<char>(0x80);
  for (std::size_t i = len - 1; i > 0; --i, v >>= 8) field[i] = static_cast<char>(v & 0xff);
}

inline std::vector<std::uint8_t> tar_of(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::memcpy(h, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    tar_number(h + 100, 8, e.mode);
    tar_number(h + 108, 8, 0);
    tar_number(h + 116, 8, 0);
    tar_number(h + 124, 12, e.data.size());
    tar_number(h + 136, 12, 1700000000);
    h[156] = e.type;
    std::memcpy(h + 257, "ustar  ", 8);
    if (e.type == 'S') {
      tar_number(h + 386, 12, e.sparse_offset);
      tar_number(h + 398, 12, e.data.size());
      tar_number(h + 483, 12, e.real_size);
    }
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, sizeof h);
    out += e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return bytes_of(out);
}

// The program of a release (version 1.0.32): a shell script that answers the start check, and
// otherwise records who it is, what it was given, its blocked signals and its open descriptors.
inline std::string marker_program(const std::string& marker) {
  return "#!/bin/sh\n"
         "[ \"$1\" = --version ] && exec echo 1.0.32\n"
         "echo \"pid $$\" > '" +
         marker +
         ".tmp'\n"
         "echo \"args $#:$*\" >> '" +
         marker +
         ".tmp'\n"
         // Read with builtins only: the shell blocks every signal for a moment around each fork.
         "while read -r k v; do [ \"$k\" = SigBlk: ] && echo \"SigBlk: $v\" >> '" +
         marker +
         ".tmp'; done < /proc/$$/status\n"
         "ls -l /proc/$$/fd >> '" +
         marker +
         ".tmp'\n"
         "mv '" +
         marker + ".tmp' '" + marker + "'\n";
}

// ---- feeds ------------------------------------------------------------------------------------

inline const std::string kFeedPath = "/downloads/files/updates/linux-x86_64/latest.json";

// A feed answer offering `version` at `url` for linux-x86_64.
inline std::string feed_json(const std::string& version, const std::string& url, const std::string& signature_b64,
                             const std::string& target = "linux-x86_64") {
  return jsonx::dump(
      jsonx::Json{{"version", version}, {"platforms", {{target, {{"url", url}, {"signature", signature_b64}}}}}});
}

// The plugin's options for a feed at `origin` with a test key and CA, running version 1.0.31.
inline updater::LinuxPluginOptions loopback_options(const std::string& origin, const std::string& pubkey,
                                                    const std::string& ca_file) {
  updater::LinuxPluginOptions o;
  o.endpoint = origin + "/downloads/files/updates/{{target}}/latest.json";
  o.target = "linux-x86_64";
  o.pubkey = pubkey;
  o.running = "1.0.31";
  o.ca_file = ca_file;
  return o;
}

// ---- loopback servers -------------------------------------------------------------------------

// Opens once; everyone waiting then goes on.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Route {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra "Name: value" lines
  bool length = true;                // false: no Content-Length, the end of the body closes
  std::string location;              // a redirect's target
  // After this many body bytes the server waits for `gate` (or `stall`, whichever first).
  std::size_t pause_at = std::string::npos;
  std::shared_ptr<Gate> gate;
  std::chrono::milliseconds stall{20000};
  // After this many body bytes the connection is cut.
  std::size_t cut_at = std::string::npos;
  // Before answering at all, wait for this gate.
  std::shared_ptr<Gate> hold;
  // When set, the body goes `drip` bytes at a time, one piece every `drip_every`.
  std::size_t drip = 0;
  std::chrono::milliseconds drip_every{0};
};

struct Seen {
  std::string path;
  std::map<std::string, std::string> headers;  // lower-cased names
};

inline int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A certificate for 127.0.0.1 and localhost, made by the openssl command; it is its own CA.
struct TestCertificate {
  TempDir dir;
  std::string cert = dir / "cert.pem";
  std::string key = dir / "key.pem";
  TestCertificate() {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost' -keyout '" +
        key + "' -out '" + cert + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

class HttpsServer {
 public:
  explicit HttpsServer(const TestCertificate& cert, bool tls = true) : tls_(tls) {
    // A client that gives up mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls_) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_file(ctx_, cert.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::abort();
      }
    }
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~HttpsServer() {
    stop_ = true;
    {
      std::lock_guard lk(mu_);
      for (auto& [path, r] : routes_) {
        if (r.gate) r.gate->open();
        if (r.hold) r.hold->open();
      }
    }
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  void route(const std::string& path, Route r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int connections() const { return connections_.load(); }

 private:
  struct Conn {
    int fd;
    SSL* ssl;
    int write(const char* p, std::size_t n) {
      return ssl ? SSL_write(ssl, p, static_cast<int>(n)) : static_cast<int>(::send(fd, p, n, MSG_NOSIGNAL));
    }
    int read(char* p, std::size_t n) {
      return ssl ? SSL_read(ssl, p, static_cast<int>(n)) : static_cast<int>(::recv(fd, p, n, 0));
    }
    bool send_all(std::string_view s) {
      while (!s.empty()) {
        int w = write(s.data(), s.size());
        if (w <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(w));
      }
      return true;
    }
  };

  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int fd) {
    Conn conn{fd, nullptr};
    if (tls_) {
      conn.ssl = SSL_new(ctx_);
      SSL_set_fd(conn.ssl, fd);
      if (SSL_accept(conn.ssl) != 1) {
        SSL_free(conn.ssl);
        ::close(fd);
        return;
      }
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = conn.read(buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    bool clean = true;
    if (head.find("\r\n\r\n") != std::string::npos) clean = answer(conn, head);
    if (conn.ssl) {
      if (clean) SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    ::close(fd);
  }

  // Answers false when the connection is cut on purpose.
  bool answer(Conn& conn, const std::string& head) {
    Seen s;
    std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    s.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      std::size_t end = head.find("\r\n", at);
      if (end == at || end == std::string::npos) break;
      std::string line = head.substr(at, end - at);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t v = line.find_first_not_of(' ', colon + 1);
        s.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      at = end + 2;
    }
    Route r;
    bool found;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      auto it = routes_.find(s.path);
      found = it != routes_.end();
      if (found) r = it->second;
    }
    if (!found) {
      r = Route{};
      r.status = 404;
      r.body = "no such file";
    }
    if (r.hold) r.hold->wait_for(std::chrono::seconds(30));
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
    if (r.length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& h : r.headers) out += h + "\r\n";
    out += "\r\n";
    if (!conn.send_all(out)) return false;
    std::string_view body = r.body;
    if (r.drip > 0) {
      // The pace of a slow server; it stops when the client goes or the server does.
      for (std::size_t at = 0; at < body.size() && !stop_; at += r.drip) {
        if (at > 0) std::this_thread::sleep_for(r.drip_every);
        if (!conn.send_all(body.substr(at, r.drip))) return false;
      }
      return !stop_;
    }
    std::size_t upto = std::min({body.size(), r.pause_at, r.cut_at});
    if (!conn.send_all(body.substr(0, upto))) return false;
    if (upto == r.cut_at) return false;
    if (upto == r.pause_at && upto < body.size()) {
      if (r.gate)
        r.gate->wait_for(r.stall);
      else
        std::this_thread::sleep_for(r.stall);
      std::size_t rest_end = std::min(body.size(), r.cut_at);
      if (!conn.send_all(body.substr(upto, rest_end - upto))) return false;
      if (rest_end == r.cut_at) return false;
    }
    return true;
  }

  bool tls_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
};

}  // namespace testing_support
