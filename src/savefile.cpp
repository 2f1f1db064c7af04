#include "savefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "confine.h"
#include "fsops.h"
#include "shell/platform.h"
#include "util/sys.h"
#include "util/sys_calls.h"
#include "util/text.h"

namespace savefile {
namespace {

bool is_replaced_char(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

std::string_view trim_spaces_and_dots(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '.')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

bool is_reserved_stem(const std::string& stem) {
  const std::string upper = text::to_upper(stem);
  for (std::string_view word : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == word) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
      upper[3] <= '9') {
    return true;
  }
  if (upper.size() >= 5) {
    const std::string_view head = std::string_view(upper).substr(0, 5);
    for (std::string_view port : {"COM", "LPT"})
      for (std::string_view digit : {"\u00B9", "\u00B2", "\u00B3"})
        if (head == std::string(port) + std::string(digit)) return true;
  }
  return false;
}

// The chosen place split into its folder and its file name; none when it has no folder or no
// file name.
struct Place {
  std::string folder;
  std::string name;
};
std::optional<Place> split_place(const std::string& path) {
  // Only an absolute path names a place the user saw; a relative one would depend on the
  // process's working folder.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  std::string name = path.substr(slash + 1, end - slash - 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t folder_end = slash;
  while (folder_end > 1 && path[folder_end - 1] == '/') --folder_end;
  std::string folder = folder_end == 0 ? std::string("/") : path.substr(0, folder_end);
  return Place{std::move(folder), std::move(name)};
}

}  // namespace

std::string trim_name(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.remove_suffix(1);
  return std::string(name);
}

std::string clean_name(std::string_view input) {
  std::string replaced;
  replaced.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const char32_t c = text::next_char(input, i);
    if (is_replaced_char(c))
      replaced.push_back('_');
    else
      text::append_utf8(replaced, c);
  }
  const std::string_view name = trim_spaces_and_dots(replaced);
  if (name.empty()) return "download";

  std::string_view stem = name;
  std::string_view extension;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    if (text::count_chars(name.substr(dot)) <= kMaxExtensionChars) {
      stem = name.substr(0, dot);
      extension = name.substr(dot);
    }
  }
  const std::size_t room = kMaxNameChars - text::count_chars(extension);
  std::string cut = trim_name(text::prefix_chars(stem, room));
  if (is_reserved_stem(cut)) {
    // The "_" takes one character of the room, so the name stays within 200 characters.
    if (text::count_chars(cut) + 1 > room) cut = trim_name(text::prefix_chars(cut, room - 1));
    cut.insert(cut.begin(), '_');
  }
  return cut + std::string(extension);
}

std::optional<std::string> downloads_dir(shell::Platform& platform) {
  auto home = platform.home_dir();
  if (!home || home->empty()) return std::nullopt;
  return *home + "/Downloads";
}

Result<SaveFileResult> save_file(shell::Platform& platform, const std::string& name, std::string_view content) {
  std::optional<std::string> start;
  if (auto downloads = downloads_dir(platform)) {
    if (auto st = sys::stat(*downloads); st && S_ISDIR(st->st_mode)) start = std::move(*downloads);
  }

  const shell::SaveAnswer answer = platform.save_file(name, start);
  if (answer.kind == shell::SaveAnswer::Kind::Cancelled) return SaveFileResult{false};
  if (answer.kind == shell::SaveAnswer::Kind::Unusable || sys::has_nul(answer.path)) {
    return fail("io", kPlaceUnusable);
  }
  const std::string& chosen = answer.path;
  if (confine::path_is_sensitive(chosen)) return fail("sensitive", confine::kSensitive);
  auto place = split_place(chosen);
  if (!place) return fail("io", kPlaceUnusable);

  // Everything below goes through this descriptor of the folder, so the folder checked is the
  // folder written to.
  TV_TRY(dir, as_result(sys::open(place->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  TV_TRY(real_folder, as_result(sys::fd_path(dir.get())));
  const std::string real_place = (real_folder.ends_with('/') ? real_folder : real_folder + "/") + place->name;
  if (confine::path_is_sensitive(real_place)) return fail("sensitive", confine::kSensitive);

  const std::string tmp_name = ".talvenmir-" + fsops::unique_token("save").substr(0, 12) + ".tmp";
  TV_TRY(tmp, as_result(sys::openat(dir.get(), tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)));
  auto give_up = [&](BridgeError error) -> Result<SaveFileResult> {
    tmp.reset();
    (void)sys::unlinkat(dir.get(), tmp_name, 0);
    return std::unexpected(std::move(error));
  };

  if (auto written = sys::write_all(tmp.get(), content); !written)
    return give_up(BridgeError::from_io(written.error()));

  auto opened_old = sys::openat(dir.get(), place->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened_old && opened_old.error() != ENOENT) return give_up(BridgeError::from_io(opened_old.error()));
  sys::Fd old = opened_old ? std::move(*opened_old) : sys::Fd();
  if (old) {
    struct stat st {};
    if (::fstat(old.get(), &st) != 0) return give_up(BridgeError::from_io(errno));
    if (!S_ISREG(st.st_mode)) return give_up(BridgeError("bad_name", kNameNotAllowed));
  }

  // The saved file keeps the mode it was created with, also when it replaces a file.
  auto finished = fsops::copy_quarantine(tmp.get(), dir.get(), tmp_name, place->name, old ? old.get() : -1, {});
  if (!finished) return give_up(BridgeError::from_io(finished.error()));
  // The new name must survive a power cut before the page is told the file is saved.
  TV_CHECK(as_result(sys::sync_folder(dir.get())));
  return SaveFileResult{true};
}

}  // namespace savefile
