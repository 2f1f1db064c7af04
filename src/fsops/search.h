// Search of a granted folder's text files.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confine/bridge.h"
#include "errors.h"

namespace fsops {

// Folders a search never enters, compared with the folder's lower-cased name.
inline constexpr std::array<std::string_view, 4> SKIPPED_FOLDERS = {".git", "node_modules", ".svn", ".hg"};

inline constexpr std::size_t kMaxQueryChars = 500;
inline constexpr std::uint64_t kMaxSearchFileBytes = 5'242'880;  // 5 MiB
inline constexpr std::size_t kMaxHits = 100;
inline constexpr std::size_t kMaxDocPaths = 200;
inline constexpr std::size_t kMaxHitChars = 200;

struct SearchResult {
  std::vector<std::string> hits;  // "{rel}:{line}: {text}"
  bool more = false;
  std::uint64_t skipped_docs = 0;
  std::uint64_t skipped_sensitive = 0;
  std::vector<std::string> doc_paths;
};

// The bounds of one search walk; tests shorten them or give a clock of their own.
struct SearchBounds {
  std::uint64_t max_files = 5'000;
  std::chrono::steady_clock::duration max_time = std::chrono::seconds(8);
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when empty
  // Threads that read and scan files (the calling thread among them); 0 for one per core, up
  // to 8. The answer is the same for any number: only the calling thread walks and calls `now`.
  unsigned threads = 0;
};

// Lines of the folder's text files that contain the query (matched lower-cased), optionally
// only in files whose name (or relative path, when the glob holds a "/") matches the glob.
[[nodiscard]] Result<SearchResult> search(const confine::Bridge& bridge, std::string_view grant_id,
                                          std::string_view query, const std::optional<std::string>& glob);
[[nodiscard]] Result<SearchResult> search_folder(const confine::GrantedFolder& folder, std::string_view query,
                                                 const std::optional<std::string>& glob,
                                                 const SearchBounds& bounds = {});

}  // namespace fsops
