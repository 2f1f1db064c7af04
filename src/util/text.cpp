#include "util/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <unicode/normalizer2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/ucasemap.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "util/handle.h"

namespace text {
namespace {

inline bool cont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// The end of the run of ASCII bytes that starts at i, looked at eight bytes at a time: most text
// is long runs of ASCII.
std::size_t ascii_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  for (; i + 32 <= s.size(); i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
  }
#endif
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool is_ascii(std::string_view s) { return ascii_end(s, 0) == s.size(); }

// One case map per thread: a UCaseMap may not be shared between threads while in use.
UCaseMap* case_map() {
  thread_local util::handle<UCaseMap*, ucasemap_close> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    // "" is the root locale: no Turkic or Lithuanian special cases.
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);
    if (U_FAILURE(err) || !m) throw std::runtime_error("ICU case map unavailable");
    return util::handle<UCaseMap*, ucasemap_close>(m);
  }();
  return map.get();
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view s, CaseFn fn) {
  std::string src = valid_utf8(s) ? std::string(s) : decode_lossy(s);
  if (src.size() > static_cast<std::size_t>(INT32_MAX / 4)) throw std::length_error("text too long to change case");
  std::string out(src.size() + src.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(case_map(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                   static_cast<int32_t>(src.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) throw std::runtime_error("ICU case mapping failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw std::runtime_error("ICU case mapping failed");
}

int32_t fold_fn(const UCaseMap* m, char* d, int32_t cap, const char* s, int32_t n, UErrorCode* e) {
  return ucasemap_utf8FoldCase(m, d, cap, s, n, e);
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i = ascii_end(s, i);
      continue;
    }
    const std::size_t before = i;
    if (next_char(s, i) == kReplacement) {
      // A real U+FFFD (EF BF BD) is valid; a replacement for a bad sequence is not.
      if (i - before != 3 || static_cast<unsigned char>(s[before]) != 0xEF ||
          static_cast<unsigned char>(s[before + 1]) != 0xBF || static_cast<unsigned char>(s[before + 2]) != 0xBD) {
        return false;
      }
    }
  }
  return true;
}

char32_t next_char(std::string_view s, std::size_t& i) {
  const std::size_t n = s.size();
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= n) break;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? cont(b, lo, hi) : cont(b);
    if (!ok) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k < len) {
    // The maximal subpart: the lead byte and the continuation bytes that were still possible.
    i += k;
    return kReplacement;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy runs of ASCII at once.
    const std::size_t j = ascii_end(s, i);
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i >= s.size()) break;
    }
    const std::size_t before = i;
    char32_t c = next_char(s, i);
    if (c == kReplacement) {
      append_utf8(out, c);
    } else {
      out.append(s.data() + before, i - before);
    }
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      const std::size_t end = ascii_end(s, i);
      count += end - i;
      i = end;
    } else {
      next_char(s, i);
      ++count;
    }
  }
  return count;
}

std::size_t count_chars_valid(std::string_view s) {
  // Every scalar value has one byte that is not a continuation byte (10xxxxxx).
  std::size_t continuation = 0, i = 0;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(static_cast<char>(0xC0));  // signed: continuation bytes are less
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= s.size()) {
    // Per-byte counters (a match compares to -1), summed before they can overflow.
    __m128i counts = zero;
    for (int k = 0; k < 255 && i + 16 <= s.size(); ++k, i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(x, below));
    }
    const __m128i sums = _mm_sad_epu8(counts, zero);
    continuation += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                    static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < s.size(); ++i) continuation += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  return s.size() - continuation;
}

std::size_t byte_offset(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      const std::size_t stop = n < s.size() - i ? i + n : s.size();  // no further than needed
      const std::size_t run = ascii_end(s.substr(0, stop), i) - i;
      i += run;
      n -= run;
    } else {
      next_char(s, i);
      --n;
    }
  }
  return i;
}

std::string_view slice_chars(std::string_view s, std::size_t start, std::size_t end) {
  if (end < start) end = start;
  const std::size_t a = byte_offset(s, start);
  const std::size_t b = a + byte_offset(s.substr(a), end - start);
  return s.substr(a, b - a);
}

std::string_view prefix_chars(std::string_view s, std::size_t n) { return s.substr(0, byte_offset(s, n)); }

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  return map_case(s, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  return map_case(s, ucasemap_utf8ToUpper);
}

std::string fold_case(std::string_view s) {
  if (is_ascii(s)) return to_lower(s);
  return map_case(s, fold_fn);
}

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c < 0x85) return c == 0x20;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last character that is not white space ended.
  std::size_t i = 0, keep = 0;
  while (i < s.size()) {
    char32_t c = next_char(s, i);
    if (!is_white_space(c)) keep = i;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string nfkc(std::string_view s) {
  // ASCII is its own normal form, and most texts tested are ASCII.
  if (is_ascii(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err) || norm == nullptr) throw std::runtime_error("NFKC normaliser unavailable");
  const auto src = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = norm->normalize(src, err);
  if (U_FAILURE(err)) throw std::runtime_error("NFKC normalisation failed");
  std::string result;
  out.toUTF8String(result);
  return result;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string cut_for_message(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t end = max_bytes;
  // Back to the lead byte of the character the cut falls in (a sequence is at most 4 bytes).
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back) --end;
  return std::string(s.substr(0, end)) + "\u2026";
}

}  // namespace text
