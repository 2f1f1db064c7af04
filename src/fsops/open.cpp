// Open and reveal: the checks made before a file of a granted folder is handed to its default
// app or shown in the file manager. Both only read.
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include "confine.h"
#include "fsops.h"

using confine::Bridge;
using confine::ConfinedPath;
using confine::GrantedFolder;

namespace fsops {

static_assert(std::none_of(OPENABLE_EXTENSIONS.begin(), OPENABLE_EXTENSIONS.end(),
                           [](std::string_view e) { return e.empty(); }),
              "every openable extension is spelled out");

bool is_openable_extension(std::string_view extension) {
  return std::find(OPENABLE_EXTENSIONS.begin(), OPENABLE_EXTENSIONS.end(), extension) != OPENABLE_EXTENSIONS.end();
}

namespace {

// The real path of a descriptor the resolution reached, read back from the descriptor once it is
// checked to lie in the folder: what the desktop is handed is what was resolved inside the
// grant, never the text the page sent.
Result<std::string> path_in_grant(const GrantedFolder& folder, int fd) {
  TV_CHECK(confine::verify_opened(folder, fd));
  TV_TRY(where, as_result(sys::fd_path(fd)));
  if (!confine::lies_in(where, folder.path)) return fail("refused", confine::kOpenedOutside);
  return where;
}

}  // namespace

Result<std::string> open(const Bridge& bridge, std::string_view grant_id, std::string_view path) {
  TV_TRY(at, confine::locate(bridge, grant_id, path));
  const GrantedFolder* folder = &at.folder;
  const ConfinedPath* target = &at.path;
  // The kind is judged on the file that will really be opened: through a link "notes.txt",
  // that is the link's target.
  if (!S_ISREG(target->st.st_mode) || !is_openable_extension(extension_of(target->real))) {
    return fail("not_openable", kNotOpenable);
  }
  auto real = path_in_grant(*folder, target->fd.get());
  if (!real) return std::unexpected(std::move(real.error()));
  if (!is_openable_extension(extension_of(*real))) return fail("not_openable", kNotOpenable);
  return real;
}

Result<std::string> reveal(const Bridge& bridge, std::string_view grant_id, std::string_view path) {
  TV_TRY(at, confine::locate(bridge, grant_id, path, confine::Resolve::AllowRoot));
  const GrantedFolder* folder = &at.folder;
  const ConfinedPath* target = &at.path;
  // A final link is shown as the link.
  return path_in_grant(*folder, target->is_link ? target->link.get() : target->fd.get());
}

}  // namespace fsops
