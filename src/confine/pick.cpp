// How folders become grants: the too-broad refusal, folders typed as text, recording a grant,
// and the folder dialog of pick_folder with its bounded count.
#include <fcntl.h>
#include <sys/stat.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "confine.h"
#include "fsops/base.h"
#include "shell/platform.h"
#include "util/path.h"
#include "util/sys_calls.h"
#include "util/text.h"
#include "util/walk.h"

namespace confine {
namespace {

// Folders of the system, refused together with everything inside them. The programs, libraries,
// settings and state of the system and of the packages: "/lib64" stands where /usr is not merged,
// "/snap" holds the apps of snapd.
constexpr std::array<std::string_view, 16> kSystemFolders = {
    "/usr",  "/bin",  "/sbin", "/lib", "/lib64", "/etc", "/var",  "/opt",
    "/snap", "/proc", "/sys",  "/dev", "/boot",  "/run", "/root", "/srv",
};
// Folders refused themselves, while the folders inside them may be granted. A volume mounted
// inside /media or /mnt is refused as the root of its own device.
constexpr std::array<std::string_view, 3> kSharedFolders = {"/tmp", "/mnt", "/media"};
// Folders of the home that hold settings, keyrings, browser profiles, tokens and the Trash.
constexpr std::array<std::string_view, 3> kHomeSettingsFolders = {".config", ".local", ".cache"};

constexpr std::array<char32_t, 6> kQuotes = {U'"', U'\'', U'\u201C', U'\u201D', U'\u2018', U'\u2019'};

std::string last_name(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return begin < end ? path.substr(begin, end - begin) : std::string();
}

// False for a home that is the root or one of the system folders themselves (other than /root,
// the superuser's home): everything would lie inside such a home.
bool home_of_its_own(const std::string& home) {
  if (same_file(home, "/")) return false;
  for (auto system : kSystemFolders) {
    if (system != "/root" && same_file(home, std::string(system))) return false;
  }
  return true;
}

bool too_broad(const GrantedFolder& folder, const std::string& home, const std::string& app_data) {
  const std::string& path = folder.path;
  // The root, and the root of a mounted volume.
  auto parent = fspath::parent_folder(path);
  if (!parent) return true;
  auto pst = sys::stat(*parent);
  if (!pst) return true;
  if (static_cast<std::uint64_t>(pst->st_dev) != folder.dev) return true;
  // The home folder and every folder above it.
  if (is_within(home, path)) return true;
  for (auto name : kHomeSettingsFolders) {
    if (is_within(path, home + "/" + std::string(name))) return true;
  }
  if (is_within(path, app_data) || is_within(app_data, path)) return true;
  // A folder inside the home has been judged by the home's rules, wherever the home lies (/root,
  // /var/home/<user>): the system folder that holds the home does not make the user's own folders
  // system folders. Not for a home that is the root or a system folder itself.
  if (is_within(path, home) && home_of_its_own(home)) return false;
  for (auto system : kSystemFolders) {
    if (is_within(path, std::string(system))) return true;
  }
  for (auto shared : kSharedFolders) {
    if (same_file(path, std::string(shared))) return true;
  }
  return false;
}

bool is_quote(char32_t c) {
  for (char32_t q : kQuotes)
    if (c == q) return true;
  return false;
}

// The last scalar value of valid UTF-8 text and where it starts.
std::size_t last_char_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view strip_quotes(std::string_view s) {
  for (;;) {
    bool stripped = false;
    if (!s.empty()) {
      std::size_t i = 0;
      if (is_quote(text::next_char(s, i))) {
        s.remove_prefix(i);
        stripped = true;
      }
    }
    if (!s.empty()) {
      const std::size_t start = last_char_start(s);
      std::size_t i = start;
      if (is_quote(text::next_char(s, i))) {
        s.remove_suffix(s.size() - start);
        stripped = true;
      }
    }
    if (!stripped) return s;
  }
}

}  // namespace

Result<void> refuse_broad_folder(const GrantedFolder& folder, const std::string& home, const std::string& app_data) {
  if (too_broad(folder, home, app_data)) return fail("too_broad", kTooBroad);
  if (path_is_sensitive(folder.path)) return fail("sensitive", kSensitive);
  return {};
}

Result<GrantedFolder> parse_folder_path(std::string_view input, const std::string& home, const std::string& app_data) {
  const std::string decoded = text::decode_lossy(input);
  const std::string_view cleaned = text::trim(strip_quotes(text::trim(decoded)));

  std::string path;
  if (cleaned == "~") {
    path = home;
  } else if (cleaned.starts_with("~/") || cleaned.starts_with("~\\")) {
    path = home + "/" + std::string(cleaned.substr(2));
  } else {
    path = std::string(cleaned);
  }
  if (path.empty() || path.front() != '/') return fail("invalid", kUseFullPath);

  TV_TRY(c, sys::c_path(path));
  struct stat st {};
  if (::stat(c.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail("folder_missing", kFolderMissing);
    return fail_io(err);
  }
  if (!S_ISDIR(st.st_mode)) return fail("not_a_folder", kNotAFolder);

  TV_TRY(real, as_result(sys::real_path(c)));
  auto folder = check_folder(real);
  if (!folder) return std::unexpected(std::move(folder.error()));
  TV_CHECK(refuse_broad_folder(*folder, home, app_data));
  return folder;
}

Result<RecordedGrant> record_grant(Bridge& bridge, const std::string& path, const std::string& home,
                                   std::optional<std::pair<std::uint64_t, std::uint64_t>> expect) {
  TV_TRY(c, sys::c_path(path));
  struct stat st {};
  if (::lstat(c.c_str(), &st) != 0) return fail_io(errno);
  const auto identity =
      expect.value_or(std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  TV_TRY(folder, check_folder(path, identity));
  if (auto ok = refuse_broad_folder(folder, home, bridge.app_data_dir()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  std::string name = text::decode_lossy(last_name(folder.path));
  if (name.empty()) name = "Folder";

  return bridge.update_grants([&](GrantMap& copy) -> Result<RecordedGrant> {
    Grant grant{folder.path, name, folder.dev, folder.ino, fsops::now_ms()};
    GrantId id;
    for (const auto& [existing_id, existing] : copy) {
      if (existing.dev == folder.dev && existing.ino == folder.ino) {
        id = existing_id;
        break;
      }
    }
    if (id.empty()) {
      do {
        id = fsops::unique_token(folder.path);
      } while (copy.contains(id));
    }
    copy[id] = std::move(grant);
    return RecordedGrant{id, folder, name};
  });
}

FolderCount count_folder(const GrantedFolder& folder, const CountBounds& bounds) {
  using Clock = std::chrono::steady_clock;
  auto now = [&bounds] { return bounds.now ? bounds.now() : Clock::now(); };
  const Clock::time_point began = now();

  FolderCount count;
  std::uint64_t visited = 0;
  walk::Walker walker(folder.path, static_cast<dev_t>(folder.dev));
  while (walker.next()) {
    const bool is_root = walker.depth() == 0;
    if (!is_root) {
      if (path_is_sensitive(walker.path())) {
        ++count.skipped_sensitive;
        walker.skip();
        continue;
      }
      if (fsops::is_ignored_name(text::decode_lossy(walker.name()))) {
        walker.skip();
        continue;
      }
    }
    if (++visited > bounds.max_entries) {
      count.counted_all = false;
      break;
    }
    if (now() - began > bounds.max_time) {
      count.counted_all = false;
      break;
    }
    switch (walker.kind()) {
      case walk::Kind::Error: count.counted_all = false; break;
      case walk::Kind::Dir:
        if (is_root) break;
        ++count.subfolder_count;
        if (walker.depth() >= bounds.max_depth) {
          count.counted_all = false;
          walker.skip();
        }
        break;
      case walk::Kind::File: {
        if (count.file_count >= bounds.max_files) {
          count.counted_all = false;
          return count;
        }
        std::uint64_t size = 0;
        if (auto st = sys::fstatat(walker.parent_fd(), walker.name(), AT_SYMLINK_NOFOLLOW);
            st && S_ISREG(st->st_mode)) {
          size = static_cast<std::uint64_t>(st->st_size);
        } else {
          count.counted_all = false;
        }
        ++count.file_count;
        count.total_bytes += size;
        break;
      }
      case walk::Kind::Link:
      case walk::Kind::Other: break;
    }
  }
  return count;
}

Result<std::optional<FolderPick>> pick_folder(shell::Platform& platform, Bridge& bridge,
                                              const std::optional<std::string>& start, const CountBounds& bounds) {
  TV_TRY(home, home_dir(platform));

  // A start folder that cannot be used is left out without a word: the dialog still opens.
  std::optional<std::string> start_folder;
  if (start && !text::is_blank(*start) && text::count_chars(*start) <= kMaxStartChars) {
    if (auto parsed = parse_folder_path(*start, home, bridge.app_data_dir())) start_folder = parsed->path;
  }

  const shell::FolderAnswer answer = platform.pick_folder(kPickTitle, start_folder);
  if (answer.kind == shell::FolderAnswer::Kind::Cancelled) return std::optional<FolderPick>{};
  if (answer.kind == shell::FolderAnswer::Kind::Unusable) return fail("io", kFolderUnusable);

  TV_TRY(recorded, record_grant(bridge, answer.path, home));
  FolderPick pick;
  pick.grant_id = recorded.grant_id;
  pick.name = recorded.name;
  pick.count = count_folder(recorded.folder, bounds);
  pick.path_hint = path_hint(recorded.folder.path, home);
  return std::optional<FolderPick>(std::move(pick));
}

}  // namespace confine
