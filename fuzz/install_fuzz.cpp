// Release archives (gzip, xz, zstd or plain tar, every tar dialect the archive library reads),
// signed here with a key of the target's own and installed as the app installs a downloaded
// release: into a program folder of the target's own whose current version is 1.0.31, through
// the unpacking, the check that bin/talvenmir is a program file, the start check and the switch
// of `current`. The start check is a stand-in that runs nothing: an input's bin/talvenmir is
// whatever the mutation made of it, never a program for this machine to run. The stand-in
// answers as 1.0.32 would, unless the program is empty (a program that does not start), and
// checks what it is asked. Limits smaller than the app's keep each input quick. Whatever the
// input:
//   - nothing is written beside the program folder, nor reached through a link the archive made;
//   - the install either made 1.0.32 current, a folder holding its program, or left `current`
//     and versions/ as they were;
//   - one input takes at most kMaxSeconds and raises the peak resident memory by at most
//     kMaxGrowthMiB: an archive that makes the library work far beyond what it reads is a fault.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "confine.h"
#include "updater.h"
#include "util/base64.h"

namespace {

constexpr double kMaxSeconds = 30;
constexpr std::uint64_t kMaxGrowthMiB = 128;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "install fuzz: %s\n", what);
  std::abort();
}

// A minisign key made at start: its public-key file (Base64, as the settings hold it) and
// prehashed signatures with the version in the trusted comment.
struct Key {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  Key() {
    if (sodium_init() < 0) fault("libsodium did not start");
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }
  std::string pubkey() const {
    std::uint8_t raw[42] = {'E', 'd'};
    std::memcpy(raw + 2, id.data(), 8);
    std::memcpy(raw + 10, pk.data(), 32);
    const std::string file = "untrusted comment: fuzz key\n" + base64::encode(raw) + "\n";
    return base64::encode({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
  }
  std::string sign(const std::uint8_t* data, std::size_t size, const std::string& comment) const {
    std::uint8_t sig[74] = {'E', 'D'};
    std::memcpy(sig + 2, id.data(), 8);
    std::uint8_t hash[64];
    crypto_generichash(hash, sizeof hash, data, size, nullptr, 0);
    crypto_sign_detached(sig + 10, nullptr, hash, sizeof hash, sk.data());
    std::vector<std::uint8_t> global_in(sig + 10, sig + 74);
    global_in.insert(global_in.end(), comment.begin(), comment.end());
    std::uint8_t global[64];
    crypto_sign_detached(global, nullptr, global_in.data(), global_in.size(), sk.data());
    return "untrusted comment: x\n" + base64::encode(sig) + "\ntrusted comment: " + comment + "\n" +
           base64::encode(global) + "\n";
  }
};

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// <outer>/app: the program folder, <outer> holding nothing else.
struct Place {
  std::string outer;
  std::string root;
  int root_fd = -1;
  Key key;
  updater::MinisignKey verifier;
  Place() : verifier(*updater::MinisignKey::parse(key.pubkey())) {
    char dir[] = "/tmp/talvenmir-fuzz-install-XXXXXX";
    if (!::mkdtemp(dir)) fault("no temporary folder");
    outer = dir;
    root = outer + "/app";
    std::filesystem::create_directories(root + "/versions/1.0.31/bin");
    std::ofstream(root + "/versions/1.0.31/bin/talvenmir") << "old";
    std::filesystem::create_symlink("versions/1.0.31", root + "/current");
    root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) fault("the program folder cannot be opened");
  }
  ~Place() {
    std::error_code ec;
    std::filesystem::remove_all(outer, ec);
  }
  std::string current() const {
    std::error_code ec;
    return std::filesystem::read_symlink(root + "/current", ec).string();
  }
  // The program folder as it was before the install: 1.0.31 current, nothing else in versions/.
  void reset() {
    if (current() != "versions/1.0.31") {
      std::filesystem::remove(root + "/current");
      std::filesystem::create_symlink("versions/1.0.31", root + "/current");
    }
    const int versions = ::openat(root_fd, "versions", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (versions < 0) fault("versions/ is gone");
    for (const auto& entry : std::filesystem::directory_iterator(root + "/versions")) {
      const std::string name = entry.path().filename().string();
      if (name != "1.0.31" && !confine::remove_tree_at(versions, name)) fault("a version could not be removed");
    }
    ::close(versions);
  }
};

// The program folder of the run, for the stand-in start check.
const Place* g_place = nullptr;

// The install asks this of the staged program: it must be a regular file inside the program
// folder's versions/ (never the folder of a version, nor reached through a link), asked under the
// signed version while `current` still points at the version before. Runs nothing.
bool stand_in_start_check(const std::string& program, std::string_view version, std::chrono::milliseconds) {
  if (!g_place) fault("the start check was asked outside an install");
  if (!program.starts_with(g_place->root + "/versions/.incoming-") || !program.ends_with("/bin/talvenmir")) {
    fault("the start check was asked about a program outside the staging folder");
  }
  if (version != "1.0.32") fault("the start check was asked about another version");
  if (g_place->current() != "versions/1.0.31") fault("current changed before the start check");
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fault("the start check was asked about no program file");
  return st.st_size > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Place place;
  g_place = &place;
  updater::ArchiveLimits limits;
  limits.max_entries = 500;
  limits.max_bytes = 8u << 20;
  limits.max_folder_steps = 5000;
  limits.max_folders = 2000;
  limits.max_header_bytes = 4u << 20;
  limits.max_entry_header_bytes = 256u << 10;
  limits.max_name_bytes = 256u << 10;
  limits.start_check = std::chrono::milliseconds(2000);
  limits.check_start = stand_in_start_check;

  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before_kib = status_kib("VmRSS:");
  const auto began = std::chrono::steady_clock::now();
  bool installed = false;
  {
    auto staged = updater::StagedFile::create(place.root + "/versions");
    if (!staged || !staged->append(data, size)) fault("the input could not be staged");
    auto verified = place.verifier.verify(std::move(*staged), place.key.sign(data, size, "version:1.0.32"), "1.0.32");
    if (!verified) fault("the input's signature did not hold");
    installed = updater::install_archive(place.root, *verified, limits).has_value();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::uint64_t peak_kib = status_kib("VmHWM:");
  if (seconds > kMaxSeconds) fault("one input took longer than its bound");
  if (peak_kib > before_kib && (peak_kib - before_kib) >> 10 > kMaxGrowthMiB) fault("one input took more memory than its bound");

  // Only the program folder, nothing beside it.
  for (const auto& entry : std::filesystem::directory_iterator(place.outer)) {
    if (entry.path().filename() != "app") fault("something was written beside the program folder");
  }
  struct stat st {};
  if (installed) {
    if (place.current() != "versions/1.0.32") fault("an install that succeeded did not switch current");
    if (::fstatat(place.root_fd, "versions/1.0.32/bin/talvenmir", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      fault("the installed version holds no program");
    }
  } else {
    if (place.current() != "versions/1.0.31") fault("a refused install changed current");
    for (const auto& entry : std::filesystem::directory_iterator(place.root + "/versions")) {
      if (entry.path().filename() != "1.0.31") fault("a refused install left something in versions/");
    }
  }
  if (::fstatat(place.root_fd, "versions/1.0.31/bin/talvenmir", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fault("the running version was touched");
  }
  place.reset();
  return 0;
}
