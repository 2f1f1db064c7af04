// Reading and listing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confine/bridge.h"
#include "confine/paths.h"
#include "errors.h"

namespace fsops {

// The kind of a file by its extension.
enum class FileKind { Text, Document, Data, Image, LegacyOffice, Other };

inline constexpr std::array<std::string_view, 71> TEXT_EXTENSIONS = {
    "txt", "md",    "markdown", "csv", "tsv",  "json", "jsonl", "ndjson",     "xml",  "html", "htm",  "yaml",
    "yml", "log",   "ini",      "cfg", "conf", "toml", "env",   "properties", "sql",  "css",  "scss", "less",
    "js",  "mjs",   "cjs",      "jsx", "ts",   "tsx",  "py",    "rb",         "go",   "rs",   "java", "kt",
    "kts", "swift", "c",        "h",   "cc",   "cpp",  "hpp",   "cs",         "php",  "pl",   "sh",   "bash",
    "zsh", "bat",   "ps1",      "r",   "jl",   "lua",  "m",     "scala",      "dart", "do",   "ado",  "sps",
    "sas", "rmd",   "qmd",      "tex", "bib",  "srt",  "vtt",   "ics",        "vcf",  "svg",  "rst"};
inline constexpr std::array<std::string_view, 12> DOCUMENT_EXTENSIONS = {
    "pdf", "docx", "pptx", "xlsx", "xlsm", "rtf", "odt", "odp", "ods", "epub", "eml", "ipynb"};
inline constexpr std::array<std::string_view, 27> DATA_EXTENSIONS = {
    "dta",    "sas7bdat", "xpt",     "sav", "zsav", "parquet", "feather", "arrow", "pkl",
    "pickle", "sqlite",   "sqlite3", "db",  "xls",  "zip",     "tar",     "gz",    "tgz",
    "mp3",    "wav",      "m4a",     "ogg", "flac", "aac",     "mp4",     "mov",   "webm"};
inline constexpr std::array<std::string_view, 12> IMAGE_EXTENSIONS = {"png", "jpg",  "jpeg", "gif",  "webp", "bmp",
                                                                      "tif", "tiff", "heic", "heif", "ico",  "raw"};
inline constexpr std::array<std::string_view, 2> LEGACY_OFFICE_EXTENSIONS = {"doc", "ppt"};

// The text after the last "." of the last name, lower-cased; empty when there is none or the
// only dot starts the name (".bashrc").
std::string extension_of(std::string_view name_or_rel);
FileKind file_kind(std::string_view name_or_rel);
// Milliseconds since the epoch, or none for a time before it (or no valid time at all).
std::optional<std::uint64_t> modified_ms(std::int64_t sec, std::int64_t nsec);

inline constexpr std::uint64_t kMaxReadBytes = 26'214'400;  // 25 MiB
inline constexpr std::size_t kBinarySniff = 8'000;
inline constexpr std::uint64_t kMaxSliceChars = 60'000;
inline constexpr std::uint32_t kMaxListDepth = 3;
inline constexpr std::size_t kListKept = 500;
inline constexpr std::uint64_t kListVisited = 20'000;

// True when one of the first 8,000 bytes is zero.
bool looks_binary(std::string_view bytes);

struct TextSlice {
  std::string text;
  std::uint64_t start = 0, end = 0, total = 0;  // Unicode scalar values
  std::uint64_t size = 0;                       // bytes, as the opened file reported
};

struct StatResult {
  const char* kind = "other";  // "dir", "file" or "other"
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
};

struct ListEntry {
  std::string path;  // relative to the granted folder
  bool dir = false;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> modified_ms;
};

struct ListResult {
  std::vector<ListEntry> entries;
  std::uint64_t total = 0;
  bool ceiling = false;
  std::uint64_t skipped_sensitive = 0;
};

// Opens `abs`, which must be a regular file inside the folder, read-only without following a
// final link or blocking, and checks the descriptor against the folder.
[[nodiscard]] Result<confine::OpenedFile> open_regular(const confine::GrantedFolder& folder, const std::string& abs);

// The file's bytes, at most min(max, 25 MiB).
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes(const confine::Bridge& bridge, std::string_view grant_id,
                                                           std::string_view path, std::uint64_t max);
// Characters [offset, offset + n) of a text file, n = max (0 counts as 1, at most 60,000).
[[nodiscard]] Result<TextSlice> read_text(const confine::Bridge& bridge, std::string_view grant_id,
                                          std::string_view path, std::uint64_t offset, std::uint64_t max);
// Kind, size and time of a path (the folder itself allowed); none when it does not exist.
[[nodiscard]] Result<std::optional<StatResult>> stat(const confine::Bridge& bridge, std::string_view grant_id,
                                                     std::string_view path);
// The entries of a folder, depth 1 to 3 levels (0 counts as 1).
[[nodiscard]] Result<ListResult> list(const confine::Bridge& bridge, std::string_view grant_id, std::string_view path,
                                      std::uint32_t depth);
// Adds the entries of the folder open at `dir` (its real path `abs`, its path below the grant
// `rel`, empty for the granted folder) and, while `level` is below `depth`, those of its
// subfolders, each opened from its parent's descriptor. Reports nothing: what cannot be read is
// left out.
void walk_folder(const confine::GrantedFolder& folder, int dir, const std::string& abs, const std::string& rel,
                 std::uint32_t level, std::uint32_t depth, ListResult& result);

}  // namespace fsops
