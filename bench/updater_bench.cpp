// The updater's two heavy steps beside their baselines: the signature check of a downloaded
// release (baseline: the BLAKE2b-512 pass over the file it cannot avoid, and the minisign
// command), and the install of a release archive (baseline: tar xzf of the same archive), with
// the installs of archives of long names, of large access lists and of a long sparse map, and of
// archives the archive library reads otherwise than their headers say (baseline: tar tzf listing
// them).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "side_by_side.h"
#include "updater.h"
#include "util/base64.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 32u << 20;

// A minisign key made here: its public-key file, and prehashed ("ED") signatures with the
// version in the trusted comment.
struct BenchKey {
  std::uint8_t pk[32], sk[64], id[8];
  BenchKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  std::string pub_file_text() const {
    std::uint8_t key[42] = {'E', 'd'};
    std::memcpy(key + 2, id, 8);
    std::memcpy(key + 10, pk, 32);
    return "untrusted comment: minisign public key\n" + base64::encode(key) + "\n";
  }
  std::string pubkey() const {
    const std::string text = pub_file_text();
    return base64::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // The signature file for a file whose BLAKE2b-512 is `hash`.
  std::string minisig(const std::uint8_t (&hash)[64], const std::string& comment = "timestamp:1\tversion:1.0.32") const {
    std::uint8_t sig[74] = {'E', 'D'};
    std::memcpy(sig + 2, id, 8);
    crypto_sign_detached(sig + 10, nullptr, hash, sizeof hash, sk);
    std::vector<std::uint8_t> global_in(sig + 10, sig + 74);
    global_in.insert(global_in.end(), comment.begin(), comment.end());
    std::uint8_t global[64];
    crypto_sign_detached(global, nullptr, global_in.data(), global_in.size(), sk);
    return "untrusted comment: x\n" + base64::encode(sig) + "\ntrusted comment: " + comment +
           "\n" + base64::encode(global) + "\n";
  }
  std::string minisig_of(const std::vector<std::uint8_t>& file) const {
    std::uint8_t hash[64];
    crypto_generichash(hash, sizeof hash, file.data(), file.size(), nullptr, 0);
    return minisig(hash);
  }
};

struct Signed {
  std::vector<std::uint8_t> file;
  std::string pubkey;
  std::string minisig;
  std::string pub_file_text;
};

// A key made here and a prehashed ("ED") signature with the version in its trusted comment.
const Signed& signed_release() {
  static const Signed s = [] {
    Signed out;
    out.file.resize(kFileBytes);
    randombytes_buf(out.file.data(), out.file.size());
    const BenchKey key;
    out.pub_file_text = key.pub_file_text();
    out.pubkey = key.pubkey();
    out.minisig = key.minisig_of(out.file);
    return out;
  }();
  return s;
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void BM_VerifyRelease(benchmark::State& state) {
  const Signed& s = signed_release();
  auto key = *updater::MinisignKey::parse(s.pubkey);
  for (auto _ : state) {
    auto v = key.check(s.file, s.minisig, "1.0.32");
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_VerifyRelease)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_Blake2b(benchmark::State& state) {
  const Signed& s = signed_release();
  std::uint8_t hash[64];
  for (auto _ : state) {
    crypto_generichash(hash, sizeof hash, s.file.data(), s.file.size(), nullptr, 0);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Baseline_Blake2b)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_MinisignCommand(benchmark::State& state) {
  const Signed& s = signed_release();
  const fs::path dir = fs::temp_directory_path() / "talvenmir-bench-minisign";
  fs::create_directories(dir);
  std::ofstream(dir / "a.tgz", std::ios::binary)
      .write(reinterpret_cast<const char*>(s.file.data()), static_cast<std::streamsize>(s.file.size()));
  write_text(dir / "a.tgz.minisig", s.minisig);
  write_text(dir / "k.pub", s.pub_file_text);
  const std::string cmd = "minisign -Vq -p '" + (dir / "k.pub").string() + "' -m '" + (dir / "a.tgz").string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("minisign -V failed (is it installed?)");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  fs::remove_all(dir);
}
BENCHMARK(BM_Baseline_MinisignCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// A release tree of 300 files (about 24 MiB) packed with tar czf.
struct Archive {
  fs::path dir = fs::temp_directory_path() / "talvenmir-bench-install";
  std::vector<std::uint8_t> bytes;
  Archive() {
    fs::remove_all(dir);
    fs::create_directories(dir / "tree/bin");
    std::vector<char> data(80 * 1024);
    for (int i = 0; i < 300; ++i) {
      randombytes_buf(data.data(), data.size());
      char name[32];
      std::snprintf(name, sizeof name, "lib%d", i % 10);
      const fs::path folder = dir / "tree" / name;
      fs::create_directories(folder);
      std::snprintf(name, sizeof name, "f%d", i);
      std::ofstream(folder / name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    write_text(dir / "tree/bin/talvenmir", "#!/bin/sh\necho 1.0.32\n");
    fs::permissions(dir / "tree/bin/talvenmir", fs::perms::owner_all);
    if (std::system(("tar -C '" + (dir / "tree").string() + "' -czf '" + (dir / "a.tgz").string() + "' .").c_str()) !=
        0) {
      std::abort();
    }
    std::ifstream in(dir / "a.tgz", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Archive() { fs::remove_all(dir); }
};

// The archive in `bytes` staged under `dir` and verified as install takes only a verified file,
// signed here with a key of its own; none, with the benchmark skipped, when that fails.
std::optional<updater::VerifiedFile> staged_and_verified(benchmark::State& state, const fs::path& dir,
                                                         const std::vector<std::uint8_t>& bytes) {
  const BenchKey key;
  auto verifier = *updater::MinisignKey::parse(key.pubkey());
  fs::create_directories(dir / "stage");
  auto staged = updater::StagedFile::create((dir / "stage").string());
  if (!staged || !staged->append(bytes.data(), bytes.size())) {
    state.SkipWithError("the archive could not be staged");
    return std::nullopt;
  }
  auto verified = verifier.verify(std::move(*staged), key.minisig_of(bytes), "1.0.32");
  if (!verified) {
    state.SkipWithError(verified.error().c_str());
    return std::nullopt;
  }
  return std::move(*verified);
}

void BM_InstallArchive(benchmark::State& state) {
  Archive a;
  auto verified = staged_and_verified(state, a.dir, a.bytes);
  if (!verified) return;
  const fs::path root = a.dir / "root";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root / "versions");
    state.ResumeTiming();
    auto r = updater::install_archive(root.string(), *verified);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes.size()));
}
BENCHMARK(BM_InstallArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_TarExtract(benchmark::State& state) {
  Archive a;
  const fs::path out = a.dir / "out";
  const std::string cmd =
      "tar -C '" + out.string() + "' -xzf '" + (a.dir / "a.tgz").string() + "' && sync -f '" + out.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes.size()));
}
BENCHMARK(BM_Baseline_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime();

// An archive of 20000 empty files whose names are 3.8 kB each (a deep folder they share, and a
// number), packed as GNU tar packs long names: 77 MB of names in a few hundred kB. The archive
// library spends far more on a byte of a name than on a byte of data; the install refuses the
// archive once its names pass their limit. Baseline: tar tzf, which lists every name.
struct LongNames {
  fs::path dir = fs::temp_directory_path() / "talvenmir-bench-long-names";
  std::vector<std::uint8_t> bytes;
  LongNames() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string file = (dir / "a.tgz").string();
    archive* a = archive_write_new();
    archive_write_set_format_gnutar(a);
    archive_write_add_filter_gzip(a);
    if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) std::abort();
    std::string folder;
    for (int i = 0; i < 19; ++i) folder += std::string(200, static_cast<char>('a' + i)) + "/";
    auto add = [&](const std::string& name, const std::string& data, unsigned mode) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, mode);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_write_header(a, e);
      if (!data.empty()) archive_write_data(a, data.data(), data.size());
      archive_entry_free(e);
    };
    add("bin/talvenmir", "#!/bin/sh\necho 1.0.32\n", 0755);
    for (int i = 0; i < 20000; ++i) add(folder + std::to_string(i), "", 0644);
    archive_write_close(a);
    archive_write_free(a);
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~LongNames() { fs::remove_all(dir); }
};

void BM_InstallLongNames(benchmark::State& state) {
  LongNames a;
  auto verified = staged_and_verified(state, a.dir, a.bytes);
  if (!verified) return;
  const fs::path root = a.dir / "root";
  bool refused = false;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root / "versions");
    state.ResumeTiming();
    refused = !updater::install_archive(root.string(), *verified);
  }
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["archive_kB"] = static_cast<double>(a.bytes.size()) / 1000;
}
BENCHMARK(BM_InstallLongNames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Baseline_TarListLongNames(benchmark::State& state) {
  LongNames a;
  const std::string cmd = "tar -tzf '" + (a.dir / "a.tgz").string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
  }
}
BENCHMARK(BM_Baseline_TarListLongNames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- the download's memory ----------------------------------------------------------------------

// A 90 MB release served over HTTPS from its own process (openssl s_server), downloaded by the
// updater plugin into its staging folder and verified there, beside curl -o of the same file.
// Counters: ours_ms, base_ms, ratio, and the peak resident memory each needed: ours as the growth
// of this process's peak over its resident size before the download (the idle app), curl's as its
// whole peak.
struct Served {
  std::string dir = bench::temp_folder("talvenmir-bench-download");
  std::string pubkey, minisig;
  int port = 0;
  pid_t server = -1;
  static constexpr std::size_t kBytes = 90u * 1000 * 1000;

  Served() {
    fs::create_directories(dir + "/www");
    fs::create_directories(dir + "/root/versions");
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                     "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                     dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null")
                        .c_str()) != 0) {
      throw std::runtime_error("openssl req failed");
    }
    // The file, hashed as it is written: nothing of it stays in this process.
    const BenchKey key;
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, 64);
    {
      std::ofstream out(dir + "/www/a.tgz", std::ios::binary);
      std::vector<std::uint8_t> block(1 << 20);
      for (std::size_t done = 0; done < kBytes; done += block.size()) {
        const std::size_t n = std::min(block.size(), kBytes - done);
        randombytes_buf(block.data(), n);
        crypto_generichash_update(&h, block.data(), n);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      }
    }
    std::uint8_t hash[64];
    crypto_generichash_final(&h, hash, sizeof hash);
    pubkey = key.pubkey();
    minisig = key.minisig(hash, "version:1.0.32");

    for (int attempt = 0; attempt < 20 && server < 0; ++attempt) {
      port = 20000 + static_cast<int>(randombytes_uniform(20000));
      const std::string p = std::to_string(port), cert = dir + "/cert.pem", keyf = dir + "/key.pem";
      std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + p,
                                       "-cert",   cert,       "-key",   keyf};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addchdir_np(&fa, (dir + "/www").c_str());
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      if (posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
      posix_spawn_file_actions_destroy(&fa);
      // Ready once it accepts; gone at once when the port was taken.
      for (int i = 0; i < 200 && pid > 0; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        if (bench::run_program({"bash", "-c", "exec 2>/dev/null 3<>/dev/tcp/127.0.0.1/" + p}, "/dev/null") == 0) {
          server = pid;
          break;
        }
        ::usleep(20000);
      }
    }
    if (server < 0) throw std::runtime_error("openssl s_server did not start");
  }
  ~Served() {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/a.tgz"; }
};

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// ---- archives whose headers cost the archive library most ----------------------------------------

// Tar written block by block, for what no archiver writes on request: extended headers of our
// own making, gzip-compressed through the archive library's raw writer.
class TarWriter {
 public:
  explicit TarWriter(const std::string& file) : a_(archive_write_new()) {
    archive_write_set_format_raw(a_);
    archive_write_add_filter_gzip(a_);
    archive_write_set_filter_option(a_, "gzip", "compression-level", "1");
    if (archive_write_open_filename(a_, file.c_str()) != ARCHIVE_OK) std::abort();
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_pathname(e, "tar");
    archive_write_header(a_, e);
    archive_entry_free(e);
  }
  ~TarWriter() {
    put(std::string(1024, '\0'));
    archive_write_close(a_);
    archive_write_free(a_);
  }
  void entry(const std::string& name, char type, std::uint64_t size, unsigned mode = 0644) {
    put(header(name, type, size, mode));
  }
  // One header block.
  static std::string header(const std::string& name, char type, std::uint64_t size, unsigned mode = 0644) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h + 136, 12, "%011o", 1700000000);
    h[156] = type;
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    return std::string(h, sizeof h);
  }
  static std::string padded(const std::string& bytes) {
    return bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
  }
  void data(const std::string& bytes) {
    put(bytes);
    put(std::string((512 - bytes.size() % 512) % 512, '\0'));
  }
  static std::string record(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t n = body.size() + 1;
    while (std::to_string(n).size() + body.size() != n) n = std::to_string(n).size() + body.size();
    return std::to_string(n) + body;
  }
  void put(const std::string& bytes) { archive_write_data(a_, bytes.data(), bytes.size()); }

 private:
  archive* a_;
};

// The release's program, then `files` files each with an access list of about 1 MB of named users in
// its extended header, just under the million bytes a record may take (127 of them keep the
// headers under the 128 MiB limit).
void write_acl_heavy(const std::string& file, int files) {
  TarWriter w(file);
  const std::string program = "#!/bin/sh\necho 1.0.32\n";
  w.entry("bin/talvenmir", '0', program.size(), 0755);
  w.data(program);
  std::string acl;
  for (int i = 0; acl.size() < 990000; ++i) acl += (i ? "," : "") + ("user:u" + std::to_string(10000 + i) + ":r--");
  const std::string records = TarWriter::record("SCHILY.acl.access", acl);
  for (int i = 0; i < files; ++i) {
    w.entry("PaxHeader/f" + std::to_string(i), 'x', records.size());
    w.data(records);
    w.entry("f" + std::to_string(i), '0', 0);
  }
}

// The records of a sparse file: its format (the minor left out when none), name and size.
std::string sparse_records(const std::string& major, const std::optional<std::string>& minor) {
  std::string out = TarWriter::record("GNU.sparse.major", major);
  if (minor) out += TarWriter::record("GNU.sparse.minor", *minor);
  return out + TarWriter::record("GNU.sparse.name", "sparse") + TarWriter::record("GNU.sparse.realsize", "1000000000");
}

// A sparse map of `bytes` (about): its count, then "<offset>\n1\n" per block, offsets of nine
// digits, twelve bytes a block; `put` takes it piece by piece. Answers its length.
std::uint64_t sparse_map_length(std::uint64_t bytes) {
  const std::uint64_t blocks = bytes / 12;
  return std::to_string(blocks).size() + 1 + blocks * 12;
}
void write_sparse_map(std::uint64_t bytes, const std::function<void(const std::string&)>& put) {
  const std::uint64_t blocks = bytes / 12;
  std::string chunk = std::to_string(blocks) + "\n";
  for (std::uint64_t i = 0; i < blocks; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%09llu\n1\n", static_cast<unsigned long long>(100000000 + 2 * i));
    chunk += line;
    if (chunk.size() > (1 << 20)) {
      put(chunk);
      chunk.clear();
    }
  }
  put(chunk);
}

// The release's program, then one sparse file whose map (read whole by the archive library with
// the entry's header) takes `map_bytes`, its format given by `records`.
void write_long_sparse_map(const std::string& file, const std::string& records, std::uint64_t map_bytes) {
  TarWriter w(file);
  const std::string program = "#!/bin/sh\necho 1.0.32\n";
  w.entry("bin/talvenmir", '0', program.size(), 0755);
  w.data(program);
  w.entry("PaxHeader/sparse", 'x', records.size());
  w.data(records);
  const std::uint64_t map = sparse_map_length(map_bytes);
  w.entry("GNUSparseFile/sparse", '0', map);
  write_sparse_map(map_bytes, [&](const std::string& piece) { w.put(piece); });
  w.put(std::string((512 - map % 512) % 512, '\0'));
}

void write_long_sparse_map_10(const std::string& file) {
  write_long_sparse_map(file, sparse_records("1", "0"), 127ull << 20);
}

// The release's program, then a file named "h/" whose data is tar headers: `hidden` (and, when
// `map_bytes` is not 0, a sparse map of that length as the data of its last header).
void write_hidden(const std::string& file, const std::string& hidden, std::uint64_t map_bytes) {
  TarWriter w(file);
  const std::string program = "#!/bin/sh\necho 1.0.32\n";
  w.entry("bin/talvenmir", '0', program.size(), 0755);
  w.data(program);
  const std::uint64_t map = map_bytes ? sparse_map_length(map_bytes) : 0;
  const std::uint64_t padded_map = (map + 511) / 512 * 512;
  w.entry("h/", '0', hidden.size() + padded_map);
  w.put(hidden);
  if (map_bytes) {
    write_sparse_map(map_bytes, [&](const std::string& piece) { w.put(piece); });
    w.put(std::string(padded_map - map, '\0'));
  }
}

// An access list of about a megabyte naming its users, in an extended header.
std::string acl_records() {
  std::string acl;
  for (int i = 0; acl.size() < 990000; ++i) acl += (i ? "," : "") + ("user:u" + std::to_string(10000 + i) + ":r--");
  return TarWriter::record("SCHILY.acl.access", acl);
}

void write_hidden_acl(const std::string& file) {
  const std::string records = acl_records();
  write_hidden(file,
               TarWriter::header("PaxHeader/a", 'x', records.size()) + TarWriter::padded(records) +
                   TarWriter::header("hidden", '0', 0),
               0);
}

void write_hidden_sparse_map(const std::string& file) {
  const std::string records = sparse_records("1", "0");
  const std::uint64_t map_bytes = 200ull << 20;
  write_hidden(file,
               TarWriter::header("PaxHeader/s", 'x', records.size()) + TarWriter::padded(records) +
                   TarWriter::header("GNUSparseFile/s", '0', sparse_map_length(map_bytes)),
               map_bytes);
}

// The release's program, then 780 files each at the end of a chain of 255 folders of its own
// (198,900 folders), their names in extended headers; and, when `bad_last`, an entry whose name
// climbs out.
void write_folder_chains(const std::string& file, bool bad_last) {
  TarWriter w(file);
  const std::string program = "#!/bin/sh\necho 1.0.32\n";
  w.entry("bin/talvenmir", '0', program.size(), 0755);
  w.data(program);
  std::string chain;
  for (int i = 0; i < 254; ++i) chain += "d/";
  for (int i = 0; i < 780; ++i) {
    std::string name(1, 't');
    name += std::to_string(i);
    name += '/';
    name += chain;
    name += 'f';
    const std::string records = TarWriter::record("path", name);
    w.entry("PaxHeader/f", 'x', records.size());
    w.data(records);
    w.entry("f", '0', 1);
    w.data("x");
  }
  if (bad_last) {
    w.entry("../x", '0', 1);
    w.data("x");
  }
}

// Peak resident memory of a call, over the process's resident size before it.
template <class F>
double peak_mib_of(F&& f) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t idle = status_kib("VmRSS:");
  f();
  return static_cast<double>(status_kib("VmHWM:") - idle) / 1024;
}

// An archive that `write` makes in a folder of its own, read back, staged and verified; without
// a verified file, with the benchmark skipped, when that fails.
struct WrittenArchive {
  std::string dir;
  std::string file;
  std::vector<std::uint8_t> bytes;
  std::optional<updater::VerifiedFile> verified;
};

WrittenArchive written_and_verified(benchmark::State& state, const std::string& folder,
                                    const std::function<void(const std::string&)>& write) {
  WrittenArchive a;
  a.dir = bench::temp_folder(folder);
  a.file = a.dir + "/a.tgz";
  write(a.file);
  std::ifstream in(a.file, std::ios::binary);
  a.bytes.assign(std::istreambuf_iterator<char>(in), {});
  a.verified = staged_and_verified(state, a.dir, a.bytes);
  return a;
}

// The install of an archive beside tar -tzf listing the same file, in the same run: the time of
// each, whether the install refused it, and the install's peak memory.
void install_beside_listing(benchmark::State& state, const std::function<void(const std::string&)>& write) {
  const auto [dir, file, bytes, verified] = written_and_verified(state, "talvenmir-bench-headers", write);
  if (!verified) return;
  const fs::path root = fs::path(dir) / "root";
  std::string outcome;
  double peak = 0;
  bench::side_by_side(
      state,
      [&] {
        fs::remove_all(root);
        fs::create_directories(root / "versions");
        peak = std::max(peak, peak_mib_of([&] {
                          auto r = updater::install_archive(root.string(), *verified);
                          outcome = r ? "installed" : r.error();
                        }));
      },
      [&] {
        if (bench::run_program({"tar", "-tzf", file}, dir + "/list") != 0) state.SkipWithError("tar -tzf failed");
      });
  state.counters["refused"] = outcome == "installed" ? 0 : 1;
  state.counters["ours_peak_over_idle_mib"] = peak;
  state.counters["archive_kB"] = static_cast<double>(bytes.size()) / 1000;
  state.SetLabel(outcome);
  fs::remove_all(dir);
}

void BM_InstallAclHeavy(benchmark::State& state) {
  install_beside_listing(state, [](const std::string& file) { write_acl_heavy(file, 127); });
}
BENCHMARK(BM_InstallAclHeavy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_InstallLongSparseMap(benchmark::State& state) {
  install_beside_listing(state, write_long_sparse_map_10);
}
BENCHMARK(BM_InstallLongSparseMap)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// An install in a process of its own, from its start to its end: its wall time, its peak
// resident memory, and its verdict. Stopped after `cap`, and held to 4 GiB of address space,
// so that what an archive costs cannot take the machine with it.
struct ChildInstall {
  double seconds = 0;
  double peak_mib = 0;
  std::string outcome;
};

ChildInstall install_in_child(const updater::VerifiedFile& file, const fs::path& root, std::chrono::seconds cap) {
  ChildInstall out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const rlimit space{4ull << 30, 4ull << 30};
    ::setrlimit(RLIMIT_AS, &space);
    auto r = updater::install_archive(root.string(), file);
    const std::string verdict = r ? "installed" : r.error();
    (void)!::write(fds[1], verdict.data(), verdict.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  bool stopped = false;
  char buf[512];
  for (;;) {
    const auto left = cap - (std::chrono::steady_clock::now() - t0);
    const int ms = static_cast<int>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, ms) == 0) {
      ::kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.outcome.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  rusage use{};
  ::wait4(pid, &status, 0, &use);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.peak_mib = static_cast<double>(use.ru_maxrss) / 1024;
  if (stopped) {
    out.outcome = "stopped after " + std::to_string(cap.count()) + " s";
  } else if (!WIFEXITED(status)) {
    out.outcome = "ended by signal " + std::to_string(WTERMSIG(status));
  } else if (out.outcome.empty()) {
    out.outcome = "no verdict";
  }
  return out;
}

// The install of an archive in a child process beside tar -tzf listing the same file, in the
// same run. Counters: ours_ms, base_ms, ratio, the child's peak resident memory (peak_mib) and
// whether the install refused the archive; the label is its verdict.
void install_in_child_beside_listing(benchmark::State& state, const std::function<void(const std::string&)>& write) {
  const auto [dir, file, bytes, verified] = written_and_verified(state, "talvenmir-bench-shapes", write);
  if (!verified) return;
  std::string outcome;
  double peak = 0;
  int round = 0;
  bench::side_by_side(
      state,
      [&] {
        // A program folder of each round's own: removing the last round's tree is no part of
        // the install.
        const fs::path root = fs::path(dir) / ("root" + std::to_string(round++));
        fs::create_directories(root / "versions");
        const ChildInstall done = install_in_child(*verified, root, std::chrono::seconds(120));
        outcome = done.outcome;
        peak = std::max(peak, done.peak_mib);
      },
      [&] {
        // GNU tar gives up on some of these (a sparse major past 32 bits): its time is still
        // what listing the file costs it.
        if (bench::run_program({"tar", "-tzf", file}, dir + "/list") < 0) state.SkipWithError("tar did not run");
      });
  state.counters["refused"] = outcome == "installed" ? 0 : 1;
  state.counters["peak_mib"] = peak;
  state.counters["archive_kB"] = static_cast<double>(bytes.size()) / 1000;
  state.SetLabel(outcome);
  fs::remove_all(dir);
}

void BM_InstallShape(benchmark::State& state, void (*write)(const std::string&)) {
  install_in_child_beside_listing(state, write);
}
void write_major_alone(const std::string& file) {
  write_long_sparse_map(file, sparse_records("1", std::nullopt), 127ull << 20);
}
void write_major_past_32_bits(const std::string& file) {
  write_long_sparse_map(file, sparse_records("4294967297", "0"), 127ull << 20);
}
// The release's program, then 780 files each in a folder of its own beside the last one's, 251
// folders down: few folders, but each entry's folder is opened from the top. Each file holds
// `data` bytes (zeros, which compress to almost nothing).
void write_folder_jumps(const std::string& file, std::size_t data) {
  TarWriter w(file);
  const std::string program = "#!/bin/sh\necho 1.0.32\n";
  w.entry("bin/talvenmir", '0', program.size(), 0755);
  w.data(program);
  std::string chain(1, 'a');
  for (int i = 0; i < 250; ++i) chain += "/d";
  for (int i = 0; i < 780; ++i) {
    std::string name = chain;
    name += "/s";
    name += std::to_string(i);
    name += "/f";
    const std::string records = TarWriter::record("path", name);
    w.entry("PaxHeader/f", 'x', records.size());
    w.data(records);
    w.entry("f", '0', data);
    w.data(std::string(data, '\0'));
  }
}
void write_folder_jumps_bare(const std::string& file) { write_folder_jumps(file, 1); }
// The same with as much stream read per folder level as the install asks before walking it:
// what the walking costs where an archive pays for it.
void write_folder_jumps_paid(const std::string& file) { write_folder_jumps(file, 64u << 10); }
void write_good_folder_chains(const std::string& file) { write_folder_chains(file, false); }
void write_folder_chains_bad_last(const std::string& file) { write_folder_chains(file, true); }
BENCHMARK_CAPTURE(BM_InstallShape, HiddenAcl, write_hidden_acl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_InstallShape, HiddenSparseMap, write_hidden_sparse_map)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_InstallShape, SparseMajorAlone, write_major_alone)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_InstallShape, SparseMajorPast32Bits, write_major_past_32_bits)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_InstallShape, FolderChains, write_good_folder_chains)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_InstallShape, FolderChainsBadLast, write_folder_chains_bad_last)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_InstallShape, FolderJumps, write_folder_jumps_bare)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_InstallShape, FolderJumpsPaid, write_folder_jumps_paid)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_DownloadMemory(benchmark::State& state) {
  std::optional<Served> served;
  try {
    served.emplace();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  updater::LinuxPluginOptions o;
  o.endpoint = "https://127.0.0.1/{{target}}";
  o.target = "linux-x86_64";
  o.pubkey = served->pubkey;
  o.running = "1.0.31";
  o.ca_file = served->dir + "/cert.pem";
  o.root = served->dir + "/root";
  auto plugin = updater::build_linux_plugin(o);
  if (!plugin) {
    state.SkipWithError(plugin.error().c_str());
    return;
  }
  updater::Release release;
  release.version = "1.0.32";
  release.url = served->url();
  release.signature = base64::encode(
      {reinterpret_cast<const std::uint8_t*>(served->minisig.data()), served->minisig.size()});
  release.timeout = std::chrono::seconds(600);
  double ours_peak = 0, curl_peak = 0;
  const std::string out = served->dir + "/curl.out";
  bench::side_by_side(
      state,
      [&] {
        // The peak is measured from here: /proc/self/clear_refs 5 resets it to the resident size.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::uint64_t idle = status_kib("VmRSS:");
        auto file = (*plugin)->download(release, {});
        if (!file) state.SkipWithError(file.error().c_str());
        ours_peak = std::max(ours_peak, static_cast<double>(status_kib("VmHWM:") - idle) / 1024);
      },
      [&] {
        std::vector<std::string> args = {"curl", "-sS", "--cacert", served->dir + "/cert.pem", "-o", out,
                                          served->url()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
          state.SkipWithError("curl did not start");
          return;
        }
        int status = 0;
        rusage use{};
        ::wait4(pid, &status, 0, &use);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
        curl_peak = std::max(curl_peak, static_cast<double>(use.ru_maxrss) / 1024);
      });
  state.counters["ours_peak_over_idle_mib"] = ours_peak;
  state.counters["curl_peak_mib"] = curl_peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Served::kBytes));
}
BENCHMARK(BM_DownloadMemory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace
