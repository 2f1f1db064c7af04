// Search: lines of the granted folder's text files that contain a query.
//
// The cost of a search is the files it reads, so the work per file is kept small: one open
// through a folder descriptor the walk has checked, one status read, a read into a reused buffer,
// and a scan of the bytes as they are. The scan looks for the query with ASCII letters in either
// case, testing sixteen or thirty-two positions at once against the query's two rarest bytes;
// only lines whose lower-casing could differ from the ASCII one are lower-cased in full.
//
// Files are read and scanned ahead of the walk by worker threads, while the walk itself, its
// clock, its limits and the merging of results stay on the calling thread in walk order: the
// answer is the one a single thread gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TALVENMIR_X86 1
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <thread>

#include "confine.h"
#include "fsops.h"
#include "util/glob.h"
#include "util/sys_calls.h"
#include "util/text.h"
#include "util/walk.h"

using confine::Bridge;
using confine::GrantedFolder;

namespace fsops {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t npos = std::string_view::npos;

// A growable byte buffer that is never cleared to zero: every byte is written before it is read.
class Buffer {
 public:
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  // Allocates even for 0 bytes: the data pointer may reach C functions that refuse null.
  void reserve(std::size_t n) {
    if (n <= cap_ && data_) return;
    const std::size_t cap = std::max({n, cap_ * 2, std::size_t{4096}});
    std::unique_ptr<char[]> next(new char[cap]);
    if (size_ > 0) std::memcpy(next.get(), data_.get(), size_);
    data_ = std::move(next);
    cap_ = cap;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, cap_ = 0;
};

#if TALVENMIR_X86
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// The position of the first byte from i on that is not ASCII, or npos.
std::size_t find_non_ascii(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if TALVENMIR_X86
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
    if (high) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return i;
  }
  return npos;
}

// The number of line feeds in s.
std::size_t count_lines(std::string_view s) {
  std::size_t count = 0, i = 0;
  const std::size_t n = s.size();
#if TALVENMIR_X86
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    // Per-byte counters (a match compares to -1), summed before they can overflow.
    __m128i counts = zero;
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(x, nl));
    }
    const __m128i sums = _mm_sad_epu8(counts, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += s[i] == '\n';
  return count;
}

// How common a byte is in text and source, higher for more common; the query is looked for by
// its two rarest bytes so that few positions need a closer look.
int commonness(unsigned char c) {
  static constexpr std::string_view kLetters = "zqjxkvbywgpfmucdlhrsnioate";  // rarest first
  if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
  if (const std::size_t k = kLetters.find(static_cast<char>(c)); k != npos) return 10 + static_cast<int>(k);
  if (c == ' ' || c == '\t') return 60;
  if (c == '\n' || c == '\r') return 50;
  if (std::string_view(".,;:()_-=/\"'*").find(static_cast<char>(c)) != npos) return 30;
  if (c >= '0' && c <= '9') return 20;
  return c < 0x80 ? 5 : 1;
}

// The lower-cased query, and how to find it in a file's bytes without lower-casing them.
//
// Language-neutral lower-casing maps ASCII letters to ASCII letters and every other character to
// characters outside ASCII, except two: KELVIN SIGN (to "k") and LATIN CAPITAL LETTER I WITH DOT
// ABOVE (to "i" and a combining dot). So for a query of ASCII only, a line holds it once
// lower-cased exactly when its bytes hold it with letters in either case, unless the line holds
// one of those two; only such lines are lower-cased in full. A query with other characters can
// only be in lines with other characters, and those are lower-cased in full.
class QueryScan {
 public:
  explicit QueryScan(std::string q) : q_(std::move(q)) {
    ascii_ = find_non_ascii(q_, 0) == npos;
    never_ = q_.find('\n') != npos;  // hits are lines: one that holds a line feed never matches
    const std::size_t m = q_.size();
    fold_.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
      const auto c = static_cast<unsigned char>(q_[k]);
      fold_[k] = (c >= 'a' && c <= 'z') ? 0x20 : 0;
    }
    if (m > 0) {
      for (std::size_t k = 1; k < m; ++k) {
        if (commonness(static_cast<unsigned char>(q_[k])) < commonness(static_cast<unsigned char>(q_[p1_]))) p1_ = k;
      }
      p2_ = p1_ == 0 && m > 1 ? 1 : 0;
      for (std::size_t k = 0; k < m; ++k) {
        if (k != p1_ && commonness(static_cast<unsigned char>(q_[k])) < commonness(static_cast<unsigned char>(q_[p2_])))
          p2_ = k;
      }
    }
  }

  const std::string& query() const { return q_; }
  bool never() const { return never_; }
  bool ascii() const { return ascii_; }

  // The first position from `from` on where the query stands with ASCII letters in either case,
  // or npos. Only for a query of ASCII only.
  std::size_t find_folded(std::string_view hay, std::size_t from) const {
    const std::size_t m = q_.size();
    if (hay.size() < m || from > hay.size() - m) return npos;
#if TALVENMIR_X86
    if (have_avx2()) from = scan_avx2(hay, from);
    from = scan_sse2(hay, from);
    if (from != npos && from >= kFound) return from - kFound;
#endif
    const std::size_t last_start = hay.size() - m;
    for (std::size_t i = from; i <= last_start; ++i) {
      if (equal_folded(hay.data() + i)) return i;
    }
    return npos;
  }

  // The first position from `from` on of a byte that starts a character whose lower-casing the
  // ASCII scan does not cover, or npos.
  std::size_t find_other(std::string_view s, std::size_t from) const {
    if (!ascii_) return find_non_ascii(s, from);
    // KELVIN SIGN is E2 84 AA, CAPITAL I WITH DOT ABOVE is C4 B0; lead bytes are never
    // continuation bytes, so these bytes are those characters wherever they stand.
    const char* d = s.data();
    const std::size_t n = s.size();
    std::size_t i = from;
    auto is_special = [&](std::size_t at) {
      const auto c = static_cast<unsigned char>(d[at]);
      if (c == 0xC4) return at + 1 < n && static_cast<unsigned char>(d[at + 1]) == 0xB0;
      return c == 0xE2 && at + 2 < n && static_cast<unsigned char>(d[at + 1]) == 0x84 &&
             static_cast<unsigned char>(d[at + 2]) == 0xAA;
    };
#if TALVENMIR_X86
    const __m128i c4 = _mm_set1_epi8(static_cast<char>(0xC4));
    const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, c4), _mm_cmpeq_epi8(x, e2))));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (is_special(at)) return at;
        mask &= mask - 1;
      }
    }
#endif
    for (; i < n; ++i) {
      if (is_special(i)) return i;
    }
    return npos;
  }

 private:
  // Added to a position the vector scans found, to tell it from a position to go on from.
  static constexpr std::size_t kFound = std::size_t{1} << 62;

  bool equal_folded(const char* p) const {
    for (std::size_t k = 0; k < q_.size(); ++k) {
      if ((p[k] | fold_[k]) != q_[k]) return false;
    }
    return true;
  }

#if TALVENMIR_X86
  // Tests sixteen start positions at a time; answers a match + kFound, or where to go on from.
  std::size_t scan_sse2(std::string_view hay, std::size_t i) const {
    const std::size_t m = q_.size();
    const std::size_t last_start = hay.size() - m;
    const char* h = hay.data();
    const __m128i f1 = _mm_set1_epi8(fold_[p1_]), v1 = _mm_set1_epi8(q_[p1_]);
    const __m128i f2 = _mm_set1_epi8(fold_[p2_]), v2 = _mm_set1_epi8(q_[p2_]);
    for (; i + 16 <= last_start + 1; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + p1_));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + p2_));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, f1), v1), _mm_cmpeq_epi8(_mm_or_si128(b, f2), v2))));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (equal_folded(h + at)) return at + kFound;
        mask &= mask - 1;
      }
    }
    return i;
  }

  __attribute__((target("avx2"))) std::size_t scan_avx2(std::string_view hay, std::size_t i) const {
    const std::size_t m = q_.size();
    const std::size_t last_start = hay.size() - m;
    const char* h = hay.data();
    const __m256i f1 = _mm256_set1_epi8(fold_[p1_]), v1 = _mm256_set1_epi8(q_[p1_]);
    const __m256i f2 = _mm256_set1_epi8(fold_[p2_]), v2 = _mm256_set1_epi8(q_[p2_]);
    for (; i + 32 <= last_start + 1; i += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + p1_));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + p2_));
      auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
          _mm256_cmpeq_epi8(_mm256_or_si256(a, f1), v1), _mm256_cmpeq_epi8(_mm256_or_si256(b, f2), v2))));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (equal_folded(h + at)) return at + kFound;
        mask &= mask - 1;
      }
    }
    return i;
  }
#endif

  std::string q_;
  std::string fold_;  // 0x20 where the query holds a letter, so that OR-ing it in folds the case
  std::size_t p1_ = 0, p2_ = 0;
  bool ascii_ = true, never_ = false;
};

// Adds the hits of one file's bytes (already known not to look binary) to `hits`, at most `cap`.
//
// A line is a hit when the query stands in its lower-cased text, the "\r" of a Windows line end
// left out. Shown is the line's text (invalid UTF-8 replaced), trimmed and cut.
void scan_bytes(const QueryScan& f, std::string_view bytes, const std::string& rel, std::vector<std::string>& hits,
                std::size_t cap) {
  if (f.never()) return;
  const std::size_t n = bytes.size();
  const std::string& q = f.query();
  std::size_t pos = 0;              // where the next line to look at starts
  std::size_t fast = 0, other = 0;  // the next finds from pos on (refreshed when pos passes them)
  bool fast_known = false, other_known = false;
  std::size_t counted = 0;  // line feeds before `counted` are in line_no
  std::uint64_t line_no = 1;
  while (pos <= n && hits.size() < cap) {
    if (!fast_known || fast < pos) {
      fast = f.ascii() ? f.find_folded(bytes, pos) : npos;
      fast_known = true;
    }
    if (!other_known || other < pos) {
      other = f.find_other(bytes, pos);
      other_known = true;
    }
    const std::size_t at = std::min(fast, other);
    if (at == npos) break;
    const void* before = at > pos ? ::memrchr(bytes.data() + pos, '\n', at - pos) : nullptr;
    const std::size_t start =
        before ? static_cast<std::size_t>(static_cast<const char*>(before) - bytes.data()) + 1 : pos;
    const void* after = std::memchr(bytes.data() + at, '\n', n - at);
    const std::size_t end = after ? static_cast<std::size_t>(static_cast<const char*>(after) - bytes.data()) : n;
    std::string_view line = bytes.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool hit;
    if (other < end) {
      hit = text::to_lower(line).find(q) != npos;
    } else {
      // The line's first match: when it runs into the "\r", no later one can end sooner.
      hit = fast + q.size() <= start + line.size();
    }
    if (hit) {
      line_no += count_lines(bytes.substr(counted, start - counted));
      counted = start;
      std::string decoded;
      if (find_non_ascii(line, 0) != npos && !text::valid_utf8(line)) {
        decoded = text::decode_lossy(line);
        line = decoded;
      }
      const std::string_view shown = text::prefix_chars(text::trim(line), kMaxHitChars);
      std::string h;
      h.reserve(rel.size() + shown.size() + 24);
      h += rel;
      h += ':';
      h += std::to_string(line_no);
      h += ": ";
      h += shown;
      hits.push_back(std::move(h));
    }
    pos = end + 1;
  }
}

bool name_in(std::string_view name, const std::array<std::string_view, 4>& table) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// A folder of the walk whose files are searched, its descriptor shared by the jobs that read them.
//
// A file opened through this descriptor by a name the walk read from it (one name, no slash,
// O_NOFOLLOW) is in this folder. That the folder is inside the granted one is proved once, when
// its files are first searched: where the walk expected it, every name on the way has passed the
// filter; anywhere else (a folder moved while the walk was in it) its real path is judged on its
// own, and a folder that fails is not read from.
struct SearchedFolder {
  std::string path;  // where the walk found it
  sys::Fd fd;
  bool usable = false;
};

std::shared_ptr<const SearchedFolder> check_searched_folder(const GrantedFolder& folder, int walk_fd,
                                                            std::string_view path) {
  auto dir = std::make_shared<SearchedFolder>();
  dir->path.assign(path);
  dir->fd = sys::Fd(::fcntl(walk_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir->fd) return dir;
  auto real = sys::fd_path(dir->fd.get());
  if (!real) return dir;
  dir->usable = *real == path || (confine::lies_in(*real, folder.path) && !confine::path_is_sensitive(*real));
  return dir;
}

// One file to search, in walk order.
struct Job {
  std::shared_ptr<const SearchedFolder> dir;
  std::string name;  // as the system gives it
  std::string rel;   // as shown in hits
  // What the walk had counted when it came to this file, for a search that ends with it.
  std::uint64_t skipped_docs = 0, skipped_sensitive = 0;
  std::size_t doc_paths = 0;
  // Filled in by whichever thread searches it.
  std::vector<std::string> hits;
  std::exception_ptr failed;
  bool taken = false, done = false;
};

struct Scratch {
  Buffer content;
};

// The whole file into buf, reading until the end as read_limited does; false when a read fails
// or the file holds more than `limit` bytes. The buffer is sized by the file's status and
// reused, so a file costs one read and the read that finds its end.
bool read_file(int fd, std::uint64_t size, std::uint64_t limit, Buffer& buf) {
  buf.clear();
  buf.reserve(static_cast<std::size_t>(std::min(size, limit)) + 1);
  for (;;) {
    if (buf.size() == buf.capacity()) buf.reserve(std::min(buf.capacity() * 2, static_cast<std::size_t>(limit) + 1));
    auto got = sys::read_some(fd, buf.data() + buf.size(), buf.capacity() - buf.size());
    if (!got) return false;
    if (*got == 0) return true;
    buf.resize(buf.size() + *got);
    if (buf.size() > limit) return false;
  }
}

// Opens, checks and scans one file: a regular file on the granted folder's device, not larger
// than the limit, not binary.
void search_file(const QueryScan& scan, std::uint64_t dev, Job& job, Scratch& scratch) {
  if (!job.dir->usable) return;
  auto opened = sys::openat(job.dir->fd.get(), job.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened) return;
  sys::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) return;
  if (static_cast<std::uint64_t>(st.st_dev) != dev) return;
  // The size is judged on the open descriptor: a file too large is left unread either way.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSearchFileBytes) return;
  const bool read = read_file(fd.get(), static_cast<std::uint64_t>(st.st_size), kMaxSearchFileBytes, scratch.content);
  fd.reset();
  if (!read || looks_binary(scratch.content.view())) return;
  // One hit past the limit tells the merge that the limit was passed.
  scan_bytes(scan, scratch.content.view(), job.rel, job.hits, kMaxHits + 1);
}

// Waits a little for `ready` by spinning before the caller sleeps: a file takes microseconds, far
// less than putting a thread to sleep and waking it. Between looks the processor is offered to
// other threads, so that on a busy machine the spinning does not delay the threads that work.
template <typename Ready>
bool spin_until(Ready ready) {
  const auto until = Clock::now() + std::chrono::microseconds(20);
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return true;
#if TALVENMIR_X86
      _mm_pause();
#endif
    }
    if (Clock::now() > until) return ready();
    std::this_thread::yield();
  }
}

// Files waiting to be searched, in walk order, in a ring of slots. Worker threads take them in
// that order; the calling thread takes finished ones from the front, and searches the front one
// itself when no worker has taken it yet, so that with no workers it is the one-thread search.
// Only the calling thread pushes and pops.
class Pipeline {
 public:
  static constexpr std::uint32_t kSlots = 256;  // files in flight at most

  Pipeline(const QueryScan& scan, std::uint64_t dev, unsigned workers) : scan_(scan), dev_(dev), workers_(workers) {}
  ~Pipeline() { stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  std::uint32_t pending() const { return tail_ - head_; }
  bool full() const { return pending() == kSlots; }

  void push(std::unique_ptr<Job> job) {
    Slot& slot = slots_[tail_ % kSlots];
    slot.job = std::move(job);
    ++tail_;
    shared_tail_.store(tail_, std::memory_order_release);
    // Threads only once there is more than one file to search.
    if (threads_.empty() && workers_ > 0 && pending() > 1) {
      threads_.reserve(workers_);
      for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    }
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
  }

  // The front job, searched; rethrows what its search threw.
  std::unique_ptr<Job> pop() {
    Slot& slot = slots_[head_ % kSlots];
    const std::uint32_t done = head_ + 1;
    // Until the front is searched, this thread searches the next file nobody has taken (the
    // front itself when no worker took it).
    while (slot.done.load(std::memory_order_acquire) != done && take_one(scratch_)) {
    }
    if (!spin_until([&] { return slot.done.load(std::memory_order_acquire) == done; })) {
      for (std::uint32_t seen; (seen = slot.done.load(std::memory_order_acquire)) != done;) {
        slot.done.wait(seen, std::memory_order_acquire);
      }
    }
    std::unique_ptr<Job> job = std::move(slot.job);
    ++head_;
    if (job->failed) std::rethrow_exception(job->failed);
    return job;
  }

  // Ends the workers; files they have begun are finished first.
  void stop() {
    stopping_.store(true, std::memory_order_release);
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct alignas(64) Slot {
    std::unique_ptr<Job> job;
    std::atomic<std::uint32_t> done{0};  // the index of its job + 1 once searched
  };

  void run(Job& job, Scratch& scratch) const {
    try {
      search_file(scan_, dev_, job, scratch);
    } catch (...) {
      job.failed = std::current_exception();
    }
  }

  // Searches the next file nobody has taken; false when every pushed file is taken.
  bool take_one(Scratch& scratch) {
    std::uint32_t c = claim_.load(std::memory_order_acquire);
    while (c != shared_tail_.load(std::memory_order_acquire)) {
      if (claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
        Slot& slot = slots_[c % kSlots];
        run(*slot.job, scratch);
        slot.done.store(c + 1, std::memory_order_release);
        slot.done.notify_one();
        return true;
      }
    }
    return false;
  }

  void work() {
    Scratch scratch;
    for (;;) {
      const std::uint32_t seen = signal_.load(std::memory_order_acquire);
      if (stopping_.load(std::memory_order_acquire)) return;
      if (take_one(scratch)) continue;
      // Nothing to take: wait for the next push (or the end).
      if (!spin_until([&] { return signal_.load(std::memory_order_acquire) != seen; })) {
        signal_.wait(seen, std::memory_order_acquire);
      }
    }
  }

  const QueryScan& scan_;
  const std::uint64_t dev_;
  const unsigned workers_;
  Slot slots_[kSlots];
  std::uint32_t head_ = 0, tail_ = 0;  // the calling thread's own
  alignas(64) std::atomic<std::uint32_t> shared_tail_{0};
  alignas(64) std::atomic<std::uint32_t> claim_{0};   // the index of the next job to take
  alignas(64) std::atomic<std::uint32_t> signal_{0};  // moves on with every push and at the end
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  Scratch scratch_;
};

unsigned search_threads(const SearchBounds& bounds) {
  if (bounds.threads > 0) return bounds.threads;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

}  // namespace

Result<SearchResult> search(const Bridge& bridge, std::string_view grant_id, std::string_view query,
                            const std::optional<std::string>& glob) {
  if (text::count_chars(query) > kMaxQueryChars) return fail("refused", kQueryTooLong);
  TV_TRY(folder, confine::resolve_grant(bridge, grant_id));
  return search_folder(folder, query, glob);
}

Result<SearchResult> search_folder(const GrantedFolder& folder, std::string_view query,
                                   const std::optional<std::string>& glob, const SearchBounds& bounds) {
  std::string q = text::to_lower(query);
  if (text::is_blank(q)) return fail("refused", kNoQuery);

  std::optional<glob::Matcher> matcher;
  bool match_rel = false;
  if (glob && !text::is_blank(*glob)) {
    const std::string_view g = text::trim(*glob);
    if (g.starts_with('/') || g.find("..") != std::string_view::npos || g.find('\\') != std::string_view::npos) {
      return fail("refused", kGlobNotRelative);
    }
    auto m = glob::Matcher::compile(g);
    if (!m) return fail("refused", kBadGlob);
    matcher = std::move(*m);
    match_rel = g.find('/') != std::string_view::npos;
  }

  auto now = [&bounds] { return bounds.now ? bounds.now() : Clock::now(); };
  const Clock::time_point started = now();
  auto out_of_time = [&] { return now() - started > bounds.max_time; };

  SearchResult out;
  const QueryScan scan(std::move(q));
  const unsigned threads = search_threads(bounds);
  Pipeline pipe(scan, folder.dev, threads - 1);
  std::vector<std::shared_ptr<const SearchedFolder>> folders;  // by depth, the folders last searched
  std::uint64_t examined = 0;
  std::string name;

  // Merges the oldest pending file into the answer; false when the hit limit ends the search
  // there, with the walk's counts put back to what they were at that file.
  auto merge_front = [&] {
    const std::unique_ptr<Job> job = pipe.pop();
    for (std::string& h : job->hits) {
      if (out.hits.size() == kMaxHits) {
        out.more = true;
        out.skipped_docs = job->skipped_docs;
        out.skipped_sensitive = job->skipped_sensitive;
        out.doc_paths.resize(job->doc_paths);
        return false;
      }
      out.hits.push_back(std::move(h));
    }
    return true;
  };

  walk::Walker w(folder.path, static_cast<dev_t>(folder.dev), static_cast<ino_t>(folder.ino));
  bool stopped = false;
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
    std::string rel = text::decode_lossy(w.rel());
    if (matcher && !matcher->matches(match_rel ? std::string_view(rel) : std::string_view(name))) continue;

    const FileKind kind = file_kind(rel);
    if (kind == FileKind::Data || kind == FileKind::Image || kind == FileKind::LegacyOffice) continue;
    if (kind == FileKind::Document) {
      ++out.skipped_docs;
      if (out.doc_paths.size() < kMaxDocPaths && sys::fstatat(w.parent_fd(), w.name(), AT_SYMLINK_NOFOLLOW)) {
        out.doc_paths.push_back(rel);
      }
      continue;
    }

    ++examined;
    const std::size_t level = w.depth() - 1;
    std::string_view parent = w.path().substr(0, w.path().size() - w.name().size());
    if (parent.size() > 1) parent.remove_suffix(1);  // the "/" before the name
    if (folders.size() <= level) folders.resize(level + 1);
    if (!folders[level] || folders[level]->path != parent) {
      folders[level] = check_searched_folder(folder, w.parent_fd(), parent);
    }
    auto job = std::make_unique<Job>();
    job->dir = folders[level];
    job->name.assign(w.name());
    job->rel = std::move(rel);
    job->skipped_docs = out.skipped_docs;
    job->skipped_sensitive = out.skipped_sensitive;
    job->doc_paths = out.doc_paths.size();
    while (pipe.full()) {
      if (!merge_front()) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    pipe.push(std::move(job));
  }
  while (!stopped && pipe.pending() > 0) stopped = !merge_front();
  return out;
}

}  // namespace fsops
