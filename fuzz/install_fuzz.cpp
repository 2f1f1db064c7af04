// Release archives as the install unpacks them (gzip, xz, zstd or plain tar, every tar dialect the
// archive library reads), into a folder of the target's own. Limits smaller than the app's keep
// each input quick; whatever the input, nothing is written beside that folder and nothing
// outside it is reached through a link the archive made.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "confine.h"
#include "updater.h"

namespace {

struct Place {
  std::string root;
  int root_fd = -1;
  int archive_fd = -1;
  Place() {
    char dir[] = "/tmp/talvenmir-fuzz-install-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    root = dir;
    root_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    archive_fd = ::memfd_create("archive", MFD_CLOEXEC);
    if (root_fd < 0 || archive_fd < 0) std::abort();
  }
  ~Place() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Place place;
  if (::ftruncate(place.archive_fd, 0) != 0 ||
      ::pwrite(place.archive_fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  if (::mkdirat(place.root_fd, "out", 0700) != 0) std::abort();
  const int out = ::openat(place.root_fd, "out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out < 0) std::abort();
  updater::ArchiveLimits limits;
  limits.max_entries = 500;
  limits.max_bytes = 8u << 20;
  limits.max_folder_steps = 5000;
  limits.max_header_bytes = 4u << 20;
  limits.max_entry_header_bytes = 256u << 10;
  limits.max_name_bytes = 256u << 10;
  (void)updater::unpack_archive(out, place.archive_fd, limits);
  ::close(out);
  // Only the folder it was given, which goes whole, links and all.
  std::size_t beside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(place.root)) {
    if (entry.path().filename() != "out") ++beside;
  }
  if (beside != 0) std::abort();
  if (!confine::remove_tree_at(place.root_fd, "out")) std::abort();
  return 0;
}
