// The updater's two heavy steps beside their baselines: the signature check of a downloaded
// release (baseline: the BLAKE2b-512 pass over the file it cannot avoid, and the minisign
// command), and the install of a release archive (baseline: tar xzf of the same archive).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sodium.h>

#include "updater.h"
#include "util/base64.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = 32u << 20;

struct Signed {
  std::vector<std::uint8_t> file;
  std::string pubkey;
  std::string minisig;
  std::string pub_file_text;
};

// A key made here and a prehashed ("ED") signature with the version in its trusted comment.
const Signed& signed_release() {
  static const Signed s = [] {
    if (sodium_init() < 0) std::abort();
    Signed out;
    out.file.resize(kFileBytes);
    randombytes_buf(out.file.data(), out.file.size());
    std::uint8_t pk[32], sk[64], id[8];
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
    std::uint8_t key[42] = {'E', 'd'};
    std::memcpy(key + 2, id, 8);
    std::memcpy(key + 10, pk, 32);
    out.pub_file_text = "untrusted comment: minisign public key\n" + base64::encode(key) + "\n";
    out.pubkey =
        base64::encode({reinterpret_cast<const std::uint8_t*>(out.pub_file_text.data()), out.pub_file_text.size()});
    std::uint8_t sig[74] = {'E', 'D'};
    std::memcpy(sig + 2, id, 8);
    std::uint8_t hash[64];
    crypto_generichash(hash, sizeof hash, out.file.data(), out.file.size(), nullptr, 0);
    crypto_sign_detached(sig + 10, nullptr, hash, sizeof hash, sk);
    const std::string comment = "timestamp:1\tversion:1.0.32";
    std::vector<std::uint8_t> global_in(sig + 10, sig + 74);
    global_in.insert(global_in.end(), comment.begin(), comment.end());
    std::uint8_t global[64];
    crypto_sign_detached(global, nullptr, global_in.data(), global_in.size(), sk);
    out.minisig = "untrusted comment: x\n" + base64::encode(sig) + "\ntrusted comment: " + comment + "\n" +
                  base64::encode(global) + "\n";
    return out;
  }();
  return s;
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

void BM_VerifyRelease(benchmark::State& state) {
  const Signed& s = signed_release();
  auto key = *updater::MinisignKey::parse(s.pubkey);
  for (auto _ : state) {
    auto v = key.verify(s.file, s.minisig, "1.0.32");  // the copy of the bytes counts, as in the download
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_VerifyRelease)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_CopyAndBlake2b(benchmark::State& state) {
  const Signed& s = signed_release();
  std::uint8_t hash[64];
  for (auto _ : state) {
    std::vector<std::uint8_t> copy = s.file;
    crypto_generichash(hash, sizeof hash, copy.data(), copy.size(), nullptr, 0);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Baseline_CopyAndBlake2b)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    write_text(dir / "tree/bin/talvenmir", "#!/bin/sh\n");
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

void BM_InstallArchive(benchmark::State& state) {
  Archive a;
  // Signed here with a key of its own, since install takes only verified bytes.
  std::uint8_t pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  std::uint8_t key[42] = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(key + 10, pk, 32);
  const std::string pub = "untrusted comment: k\n" + base64::encode(key) + "\n";
  std::uint8_t sig[74] = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  crypto_sign_detached(sig + 10, nullptr, a.bytes.data(), a.bytes.size(), sk);
  const std::string comment = "version:1.0.32";
  std::vector<std::uint8_t> gin(sig + 10, sig + 74);
  gin.insert(gin.end(), comment.begin(), comment.end());
  std::uint8_t global[64];
  crypto_sign_detached(global, nullptr, gin.data(), gin.size(), sk);
  const std::string minisig = "untrusted comment: x\n" + base64::encode(sig) + "\ntrusted comment: " + comment + "\n" +
                              base64::encode(global) + "\n";
  auto verifier =
      *updater::MinisignKey::parse(base64::encode({reinterpret_cast<const std::uint8_t*>(pub.data()), pub.size()}));
  auto verified = verifier.verify(a.bytes, minisig, "1.0.32");
  if (!verified) {
    state.SkipWithError(verified.error().c_str());
    return;
  }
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

}  // namespace
