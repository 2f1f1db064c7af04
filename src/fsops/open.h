// Opening a file in its default app and showing an entry in the file manager.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "confine/bridge.h"
#include "errors.h"
#include "fsops/messages.h"

namespace fsops {

// The kinds of file that open hands to their default app, by lower-cased extension.
inline constexpr std::array<std::string_view, 44> OPENABLE_EXTENSIONS = {
    "txt",  "md",   "markdown", "csv",  "tsv",  "json", "log", "pdf",   "docx",    "doc",  "xlsx",
    "xls",  "pptx", "ppt",      "odt",  "ods",  "odp",  "rtf", "png",   "jpg",     "jpeg", "gif",
    "webp", "heic", "heif",     "tif",  "tiff", "bmp",  "svg", "mp3",   "m4a",     "wav",  "mp4",
    "mov",  "zip",  "xml",      "yaml", "yml",  "ics",  "vcf", "pages", "numbers", "key",  "epub"};

// True when the extension (as extension_of gives it) is one that open accepts.
bool is_openable_extension(std::string_view extension);

// The body of open: the absolute path, every link resolved, of an existing regular file of an
// openable kind inside the granted folder (not the folder itself).
[[nodiscard]] Result<std::string> open(const confine::Bridge& bridge, std::string_view grant_id, std::string_view path);
// The body of reveal: the absolute path of an existing entry of the granted folder (the folder
// itself for "" or "."), a final link shown as the link.
[[nodiscard]] Result<std::string> reveal(const confine::Bridge& bridge, std::string_view grant_id,
                                         std::string_view path);

}  // namespace fsops
