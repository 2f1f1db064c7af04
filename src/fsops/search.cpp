// Search: lines of the granted folder's text files that contain a query.
//
// The cost of a search is the files it reads, so the work per file is kept small: one open
// through the folder's descriptor with the descriptor checked, one read into a reused buffer, a
// lower-cased copy of the text made in one pass (ASCII sixteen bytes at a time; ICU only for
// lines that hold other characters), and one substring search over the whole copy, going back
// to line boundaries only where the query is found.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fsops.h"
#include "util/glob.h"
#include "util/text.h"
#include "util/walk.h"

namespace fsops {

namespace {

using Clock = std::chrono::steady_clock;

// A growable byte buffer that is never cleared to zero: every byte is written before it is read.
class Buffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  // Allocates even for 0 bytes: the data pointer may reach C functions that refuse null.
  void reserve(std::size_t n) {
    if (n <= cap_ && data_) return;
    const std::size_t cap = std::max({n, cap_ * 2, std::size_t{64}});
    std::unique_ptr<char[]> next(new char[cap]);
    if (size_ > 0) std::memcpy(next.get(), data_.get(), size_);
    data_ = std::move(next);
    cap_ = cap;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, cap_ = 0;
};

// Writes s with ASCII letters lower-cased to d (other bytes as they are); answers the position of
// the first byte that is not ASCII, or npos.
std::size_t lower_ascii(const char* s, std::size_t n, char* d) {
  std::size_t first = std::string_view::npos;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i before_a = _mm_set1_epi8('A' - 1);
  const __m128i after_z = _mm_set1_epi8('Z' + 1);
  const __m128i bit = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compares: bytes from 0x80 up are negative, so never taken for letters.
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(x, before_a), _mm_cmplt_epi8(x, after_z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_or_si128(x, _mm_and_si128(upper, bit)));
    if (first == std::string_view::npos) {
      if (const int high = _mm_movemask_epi8(x)) first = i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && first == std::string_view::npos) first = i;
    d[i] = static_cast<char>(c + (static_cast<unsigned>(c - 'A') < 26u ? 32 : 0));
  }
  return first;
}

// The position of the first byte from i on that is not ASCII, or npos.
std::size_t find_non_ascii(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
    if (high) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return std::string_view::npos;
}

// The first place the needle occurs in the haystack, or npos. Sixteen positions are tested at
// once against the needle's first and last bytes, and only where both agree are the bytes in
// between compared: in text, that leaves a handful of comparisons per kilobyte.
std::size_t find_bytes(std::string_view hay, std::string_view needle) {
  const std::size_t m = needle.size();
  if (m == 0) return 0;
  if (hay.size() < m) return std::string_view::npos;
  if (m == 1) {
    const void* at = std::memchr(hay.data(), needle[0], hay.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
  }
  const char* h = hay.data();
  const char* nd = needle.data();
  const std::size_t last_start = hay.size() - m;  // the last position a match can start at
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(nd[0]);
  const __m128i last = _mm_set1_epi8(nd[m - 1]);
  for (; i + 16 <= last_start + 1; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (m == 2 || std::memcmp(h + at + 1, nd + 1, m - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (h[i] == nd[0] && h[i + m - 1] == nd[m - 1] && std::memcmp(h + i, nd, m) == 0) return i;
  }
  return std::string_view::npos;
}

bool name_in(std::string_view name, const std::array<std::string_view, 4>& table) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Opens the walker's current entry through its folder's descriptor, without following a link or
// blocking, and checks the descriptor as open_regular does: a regular file, on the folder's
// device, really inside the folder and not sensitive. The folder's own identity was checked when
// the walk entered it, and every descriptor the walk holds descends from that one.
std::optional<sys::Fd> open_walked_file(const GrantedFolder& folder, const walk::Walker& w, const std::string& name,
                                        struct stat& st) {
  sys::Fd fd(::openat(w.parent_fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_dev) != folder.dev) return std::nullopt;
  // Where the descriptor really is (sys::fd_path without its second status read: the one above
  // already shows the file was not deleted).
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd.get());
  char where[4096];
  const ssize_t n = ::readlink(link, where, sizeof where);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where || where[0] != '/') return std::nullopt;
  const std::string_view real(where, static_cast<std::size_t>(n));
  // Where the walk expected it, every name on the way has passed the filter. Anywhere else (a
  // folder moved while the walk was in it) the real path is judged on its own.
  if (real != w.path() && (!confine::lies_in(real, folder.path) || confine::path_is_sensitive(real))) {
    return std::nullopt;
  }
  return fd;
}

// The whole file into buf, reading until the end as read_limited does; false when a read fails
// or the file holds more than `limit` bytes. The buffer takes limit + 1 bytes once and is reused,
// so a file costs one read and the read that finds its end.
bool read_file(int fd, std::uint64_t limit, Buffer& buf) {
  buf.clear();
  buf.reserve(static_cast<std::size_t>(limit) + 1);
  for (;;) {
    auto got = sys::read_some(fd, buf.data() + buf.size(), static_cast<std::size_t>(limit) + 1 - buf.size());
    if (!got) return false;
    if (*got == 0) return true;
    buf.resize(buf.size() + *got);
    if (buf.size() > limit) return false;
  }
}

// The per-search state of the line scan, reused from file to file.
class LineScan {
 public:
  explicit LineScan(std::string q) : q_(std::move(q)) {}

  // Adds the hits of one file's bytes (already known not to look binary); false when the hit
  // limit ended the search.
  bool scan(std::string_view bytes, const std::string& rel, SearchResult& out) {
    lower_.resize(bytes.size());
    same_offsets_ = true;
    std::string_view text = bytes;
    const std::size_t other = lower_ascii(bytes.data(), bytes.size(), lower_.data());
    if (other != std::string_view::npos && !lower_other_lines(text, other)) {
      // Not UTF-8: decode it with replacements and lower-case that text instead.
      decoded_ = text::decode_lossy(bytes);
      text = decoded_;
      lower_.resize(text.size());
      same_offsets_ = true;
      lower_other_lines(text, lower_ascii(text.data(), text.size(), lower_.data()));
    }
    return find_hits(text, lower_.view(), rel, out);
  }

 private:
  static std::size_t skip_lines(std::string_view text, std::size_t from, std::size_t count) {
    for (; count > 0; --count) from = text.find('\n', from) + 1;
    return from;
  }

  // lower_ holds the text with its ASCII letters lower-cased. Each line that holds another
  // character (the first of them at i) is lower-cased again whole by the full Unicode rules: its
  // ASCII letters come out the same, the others may depend on their neighbours. Lines whose
  // length changes are put in place by rebuilding the copy, so both keep the same lines. Answers
  // false, with lower_ unfinished, when such a line is not UTF-8: only those lines can fail to be.
  bool lower_other_lines(std::string_view text, std::size_t i) {
    struct Change {
      std::size_t from, to;
      std::string lower;
    };
    std::vector<Change> changes;
    for (; i != std::string_view::npos; i = find_non_ascii(text, i)) {
      const std::size_t from = i == 0 ? 0 : text.rfind('\n', i - 1) + 1;  // npos + 1 == 0
      std::size_t to = text.find('\n', i);
      if (to == std::string_view::npos) to = text.size();
      const std::string_view line = text.substr(from, to - from);
      if (!text::valid_utf8(line)) return false;
      std::string l = text::to_lower(line);
      if (l.size() == line.size()) {
        std::memcpy(lower_.data() + from, l.data(), l.size());
      } else {
        changes.push_back({from, to, std::move(l)});
      }
      i = to;
    }
    if (changes.empty()) return true;
    same_offsets_ = false;
    std::size_t grown = lower_.size();
    for (const auto& c : changes) grown = grown - (c.to - c.from) + c.lower.size();
    spliced_.resize(grown);
    char* d = spliced_.data();
    std::size_t at = 0;
    for (const auto& c : changes) {
      std::memcpy(d, lower_.data() + at, c.from - at);
      d += c.from - at;
      std::memcpy(d, c.lower.data(), c.lower.size());
      d += c.lower.size();
      at = c.to;
    }
    std::memcpy(d, lower_.data() + at, lower_.size() - at);
    std::swap(lower_, spliced_);
    return true;
  }

  bool find_hits(std::string_view text, std::string_view low, const std::string& rel, SearchResult& out) {
    std::size_t pos = 0;        // where the next search starts (a line start in low)
    std::size_t line_low = 0;   // start of line `line_no` in low
    std::size_t line_text = 0;  // start of the same line in text
    std::uint64_t line_no = 1;
    for (;;) {
      const std::size_t found = find_bytes(low.substr(pos), q_);
      if (found == std::string_view::npos) break;
      const std::size_t p = pos + found;
      // Move the line cursor to the line that holds p.
      const auto skipped = static_cast<std::size_t>(std::count(low.begin() + static_cast<std::ptrdiff_t>(line_low),
                                                               low.begin() + static_cast<std::ptrdiff_t>(p), '\n'));
      if (skipped > 0) {
        line_no += skipped;
        const std::size_t new_low = low.rfind('\n', p - 1) + 1;
        line_text = same_offsets_ ? new_low : skip_lines(text, line_text, skipped);
        line_low = new_low;
      }
      std::size_t end_low = low.find('\n', p);
      if (end_low == std::string_view::npos) end_low = low.size();
      std::size_t content_low = end_low;
      if (content_low > line_low && low[content_low - 1] == '\r') --content_low;
      // A match that runs into the removed "\r" (or past the line) is no match of this line,
      // and no later one in the line can end sooner.
      if (p + q_.size() <= content_low) {
        if (out.hits.size() == kMaxHits) {
          out.more = true;
          return false;
        }
        std::size_t end_text = same_offsets_ ? end_low : text.find('\n', line_text);
        if (end_text == std::string_view::npos) end_text = text.size();
        std::string_view line = text.substr(line_text, end_text - line_text);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string_view shown = text::prefix_chars(text::trim(line), kMaxHitChars);
        std::string hit;
        hit.reserve(rel.size() + shown.size() + 24);
        hit += rel;
        hit += ':';
        hit += std::to_string(line_no);
        hit += ": ";
        hit += shown;
        out.hits.push_back(std::move(hit));
      }
      if (end_low >= low.size()) break;
      pos = end_low + 1;
      line_text = same_offsets_ ? pos : skip_lines(text, line_text, 1);
      line_low = pos;
      ++line_no;
    }
    return true;
  }

  std::string q_;
  Buffer lower_, spliced_;
  std::string decoded_;
  bool same_offsets_ = true;  // every line kept its byte length when lower-cased
};

}  // namespace

Result<SearchResult> search(const Bridge& bridge, std::string_view grant_id, std::string_view query,
                            const std::optional<std::string>& glob) {
  if (text::count_chars(query) > kMaxQueryChars) return fail("refused", "The query is too long.");
  auto folder = confine::resolve_grant(bridge, grant_id);
  if (!folder) return fail(std::move(folder.error()));
  return search_folder(*folder, query, glob);
}

Result<SearchResult> search_folder(const GrantedFolder& folder, std::string_view query,
                                   const std::optional<std::string>& glob, const SearchBounds& bounds) {
  std::string q = text::to_lower(query);
  if (text::is_blank(q)) return fail("refused", "The search needs a query.");

  std::optional<glob::Matcher> matcher;
  bool match_rel = false;
  if (glob && !text::is_blank(*glob)) {
    const std::string_view g = text::trim(*glob);
    if (g.starts_with('/') || g.find("..") != std::string_view::npos || g.find('\\') != std::string_view::npos) {
      return fail("refused", "The glob must be relative to the chosen folder and use /.");
    }
    auto m = glob::Matcher::compile(g);
    if (!m) return fail("refused", "The glob is not valid.");
    matcher = std::move(*m);
    match_rel = g.find('/') != std::string_view::npos;
  }

  auto now = [&bounds] { return bounds.now ? bounds.now() : Clock::now(); };
  const Clock::time_point started = now();
  auto out_of_time = [&] { return now() - started > bounds.max_time; };

  SearchResult out;
  LineScan scan(std::move(q));
  Buffer content;
  std::uint64_t examined = 0;
  std::string name, raw_name, rel;

  walk::Walker w(folder.path, static_cast<dev_t>(folder.dev), static_cast<ino_t>(folder.ino));
  while (w.next()) {
    if (w.kind() == walk::Kind::Error) {
      if (out_of_time()) break;
      continue;
    }
    name = text::decode_lossy(w.name());
    // The granted folder's whole path is tested; below it only the new name can make a path
    // sensitive, since every folder above was tested before it was entered.
    const bool sensitive = w.depth() == 0 ? confine::path_is_sensitive(w.path())
                                          : confine::components_are_sensitive(std::span<const std::string>(&name, 1));
    if (sensitive) {
      ++out.skipped_sensitive;
      w.skip();
      continue;
    }
    const std::string lower_name = text::to_lower(name);
    if (is_ignored_name(lower_name) || (w.kind() == walk::Kind::Dir && name_in(lower_name, SKIPPED_FOLDERS))) {
      w.skip();
      continue;
    }
    if (out_of_time()) break;
    if (w.kind() != walk::Kind::File) continue;

    if (examined >= bounds.max_files) break;
    if (out_of_time()) break;
    rel = text::decode_lossy(w.rel());
    if (matcher && !matcher->matches(match_rel ? std::string_view(rel) : std::string_view(name))) continue;

    const FileKind kind = file_kind(rel);
    if (kind == FileKind::Data || kind == FileKind::Image || kind == FileKind::LegacyOffice) continue;
    raw_name.assign(w.name());
    if (kind == FileKind::Document) {
      ++out.skipped_docs;
      struct stat st {};
      if (out.doc_paths.size() < kMaxDocPaths &&
          ::fstatat(w.parent_fd(), raw_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out.doc_paths.push_back(rel);
      }
      continue;
    }

    ++examined;
    // The size is judged on the open descriptor: a file too large is left unread either way.
    struct stat st {};
    auto fd = open_walked_file(folder, w, raw_name, st);
    if (!fd || static_cast<std::uint64_t>(st.st_size) > kMaxSearchFileBytes) continue;
    const bool read = read_file(fd->get(), kMaxSearchFileBytes, content);
    fd->reset();
    if (!read || looks_binary(content.view())) continue;
    if (!scan.scan(content.view(), rel, out)) break;
  }
  return out;
}

}  // namespace fsops
