// Open and reveal: the checks made before a file of a granted folder is handed to its default
// app or shown in the file manager. Both only read.
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "fsops.h"

namespace fsops {

static_assert(std::none_of(OPENABLE_EXTENSIONS.begin(), OPENABLE_EXTENSIONS.end(),
                           [](std::string_view e) { return e.empty(); }),
              "every openable extension is spelled out");

bool is_openable_extension(std::string_view extension) {
  return std::find(OPENABLE_EXTENSIONS.begin(), OPENABLE_EXTENSIONS.end(), extension) != OPENABLE_EXTENSIONS.end();
}

Result<std::string> open(const Bridge& bridge, std::string_view grant_id, std::string_view path) {
  auto folder = confine::resolve_grant(bridge, grant_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto target = confine::resolve_confined(*folder, path, false, false);
  if (!target) return std::unexpected(std::move(target.error()));
  struct stat st {};
  if (::stat(target->real.c_str(), &st) != 0) return fail_io(errno);
  // The kind is judged on the file that will really be opened: through a link "notes.txt",
  // that is the link's target.
  if (!S_ISREG(st.st_mode) || !is_openable_extension(extension_of(target->real))) {
    return fail("not_openable", kNotOpenable);
  }
  return std::move(target->real);
}

Result<std::string> reveal(const Bridge& bridge, std::string_view grant_id, std::string_view path) {
  auto folder = confine::resolve_grant(bridge, grant_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto target = confine::resolve_confined(*folder, path, true, false);
  if (!target) return std::unexpected(std::move(target.error()));
  return std::move(target->abs);
}

}  // namespace fsops
