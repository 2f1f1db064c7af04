// The tar guard: the release archive's tar stream read block by block, as the archive library
// will read it, before the library parses any of it.
#include "updater/tar_guard.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace updater {
namespace {

constexpr std::size_t kBlock = 512;
// The longest line of a sparse map the library reads, its line feed included.
constexpr std::size_t kMapLine = 100;

// Larger than any size an archive may declare.
constexpr std::uint64_t kLargest = 1ull << 62;

// A number in `base` (8 or 10) as the archive library reads one: leading blanks, a sign, digits
// up to the first other byte. None when negative or too large to be a size.
std::optional<std::uint64_t> leading_number(std::string_view text, unsigned base) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '-') return std::nullopt;
  std::uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && static_cast<unsigned>(text[i] - '0') < base; ++i) {
    v = v * base + static_cast<std::uint64_t>(text[i] - '0');
    if (v >= kLargest) return std::nullopt;
  }
  return v;
}

// A number field of a tar header as the archive library reads it: octal (leading blanks, a sign,
// digits up to the first other byte) or, with the top bit of its first byte set, base-256. None
// when negative or too large to be a size.
std::optional<std::uint64_t> tar_number(const char* p, std::size_t len) {
  std::uint64_t v = 0;
  if (static_cast<unsigned char>(p[0]) & 0x80) {
    if (static_cast<unsigned char>(p[0]) & 0x40) return std::nullopt;
    v = static_cast<unsigned char>(p[0]) & 0x3f;
    for (std::size_t i = 1; i < len; ++i) {
      if (v >= kLargest >> 8) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  return leading_number(std::string_view(p, len), 8);
}

// A decimal value of an extended header record, read as the archive library reads it.
std::optional<std::uint64_t> pax_number(std::string_view text) { return leading_number(text, 10); }

bool checksum_holds(const std::string& h) {
  for (std::size_t i = 148; i < 156; ++i) {
    const char c = h[i];
    if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return false;
  }
  const auto stated = tar_number(h.data() + 148, 8);
  if (!stated) return false;
  std::uint64_t plain = 0;
  std::int64_t as_signed = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = i >= 148 && i < 156 ? ' ' : h[i];
    plain += static_cast<unsigned char>(c);
    as_signed += static_cast<signed char>(c);
  }
  return *stated == plain || static_cast<std::int64_t>(*stated) == as_signed;
}

std::uint64_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// The records the install reads, and those that say where a sparse file's data lies.
bool kept(std::string_view key) {
  static constexpr std::string_view kKept[] = {"path", "linkpath", "size",     "mtime", "uid",
                                               "gid",  "uname",    "gname",    "hdrcharset",
                                               "SUN.holesdata", "SCHILY.realsize"};
  return key.starts_with("GNU.sparse.") || std::find(std::begin(kKept), std::end(kKept), key) != std::end(kKept);
}

}  // namespace

bool TarGuard::entry_ends_at(std::uint64_t offset) {
  while (!starts_.empty() && starts_.front() < offset) starts_.pop_front();
  if (!starts_.empty()) return starts_.front() == offset;
  // The library may have taken all that was handed on, and the next header not have come whole.
  return state_ == State::Header && !in_group_ && offset == emitted_ + out_.size();
}

la_ssize_t TarGuard::next(const void** out) {
  emitted_ += out_.size();
  out_.clear();
  while (out_.empty() && refusal_ == Refusal::None && !ended_) {
    const la_ssize_t n = archive_read_data(raw_, in_.data(), in_.size());
    if (n < 0) return refuse(Refusal::Damaged);
    if (n == 0) {
      ended_ = true;
      // An archive may end without its end blocks, where the library's reading ends too.
      if (state_ == State::Header && block_.empty() && !in_group_) starts_.push_back(emitted_ + out_.size());
      break;
    }
    feed(in_.data(), static_cast<std::size_t>(n));
  }
  // What came before a refused part is read first: the library fails where it meets it.
  if (out_.empty() && refusal_ != Refusal::None) return ARCHIVE_FATAL;
  *out = out_.data();
  return static_cast<la_ssize_t>(out_.size());
}

la_ssize_t TarGuard::refuse(Refusal why) {
  if (refusal_ == Refusal::None) refusal_ = why;
  return ARCHIVE_FATAL;
}

bool TarGuard::count(std::uint64_t n) {
  entry_header_ += n;
  total_header_ += n;
  if (entry_header_ > limits_.max_entry_header_bytes || total_header_ > limits_.max_header_bytes) {
    refuse(Refusal::TooLarge);
    return false;
  }
  return true;
}

void TarGuard::feed(const char* p, std::size_t n) {
  while (n > 0 && refusal_ == Refusal::None) {
    switch (state_) {
      case State::End:
        out_.append(p, n);
        return;
      case State::Header:
      case State::Extension: {
        const std::size_t take = std::min(n, kBlock - block_.size());
        block_.append(p, take);
        p += take;
        n -= take;
        if (block_.size() < kBlock) break;
        if (state_ == State::Header) {
          on_header();
        } else if (count(kBlock) && block_[504] == 0) {
          state_ = left_ == 0 ? State::Header : State::Data;
        }
        if (refusal_ == Refusal::None) out_ += block_;
        block_.clear();
        break;
      }
      case State::Body: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        body_.append(p, take);
        p += take;
        n -= take;
        left_ -= take;
        if (left_ == 0) on_body();
        break;
      }
      case State::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        if (map_pending_) read_map_count(p, take);
        if (refusal_ != Refusal::None) return;
        out_.append(p, take);
        p += take;
        n -= take;
        left_ -= take;
        if (left_ == 0) state_ = State::Header;
        break;
      }
    }
  }
}

void TarGuard::on_header() {
  const std::uint64_t at = emitted_ + out_.size();
  if (block_.find_first_not_of('\0') == std::string::npos) {
    // The archive's end: the library reads no further.
    (void)count(kBlock);
    starts_.push_back(at);
    state_ = State::End;
    return;
  }
  if (!in_group_) {
    entry_header_ = 0;
    in_group_ = true;
    starts_.push_back(at);
  }
  if (!count(kBlock)) return;
  if (!checksum_holds(block_)) {
    refuse(Refusal::Damaged);
    return;
  }
  const auto size = tar_number(block_.data() + 124, 12);
  if (!size) {
    refuse(Refusal::Damaged);
    return;
  }
  const char type = block_[156];
  switch (type) {
    case 'x':
    case 'X':
    case 'g':
    case 'L':
    case 'K':
      if (type == 'x' || type == 'X') {
        if (seen_extended_) {
          refuse(Refusal::Damaged);
          return;
        }
        seen_extended_ = true;
      }
      if (*size > limits_.max_entry_header_bytes) {
        refuse(Refusal::TooLarge);
        return;
      }
      if (!count(padded(*size))) return;
      body_type_ = type;
      body_.clear();
      left_ = padded(*size);
      body_size_ = *size;
      state_ = left_ == 0 ? State::Header : State::Body;
      if (left_ == 0) on_body();
      return;
    case 'V':
      // A volume label: no data of its own.
      if (*size != 0) refuse(Refusal::Damaged);
      return;
    case 'A':
      // An access list in a header of its own, which only Solaris writes.
      refuse(Refusal::Unsupported);
      return;
    default:
      break;
  }
  const std::uint64_t data = pax_size_.value_or(*size);
  if (type >= '1' && type <= '6' && data != 0) {
    refuse(Refusal::Damaged);
    return;
  }
  const bool gnu = block_.compare(257, 8, std::string_view("ustar  \0", 8)) == 0;
  const bool extended_sparse = gnu && block_[482] != 0;
  if (extended_sparse && (type != 'S' || block_[386] == 0)) {
    refuse(Refusal::Damaged);
    return;
  }
  map_pending_ = sparse_map_next_;
  map_line_.clear();
  pax_size_.reset();
  sparse_map_next_ = false;
  seen_extended_ = false;
  in_group_ = false;
  left_ = padded(data);
  if (extended_sparse) {
    state_ = State::Extension;
  } else {
    state_ = left_ == 0 ? State::Header : State::Data;
    if (map_pending_ && left_ == 0) map_pending_ = false;
  }
}

void TarGuard::on_body() {
  state_ = State::Header;
  std::string_view rest(body_.data(), static_cast<std::size_t>(body_size_));
  const bool extended = body_type_ == 'x' || body_type_ == 'X';
  const bool records = extended || body_type_ == 'g';
  std::size_t at = 0;
  while (records && at < rest.size()) {
    std::size_t i = at, length = 0;
    bool spaced = false;
    for (; i < rest.size(); ++i) {
      if (rest[i] == ' ') {
        ++i;
        spaced = true;
        break;
      }
      if (rest[i] < '0' || rest[i] > '9') break;
      length = length * 10 + static_cast<std::size_t>(rest[i] - '0');
      if (length > 999999) break;
    }
    if (!spaced || length < 1 || length > rest.size() - at || rest[at + length - 1] != '\n') break;
    const std::string_view line = rest.substr(i, at + length - 1 - i);
    const std::size_t equals = line.find_first_of(std::string_view("=\0", 2));
    if (equals == 0 || equals == std::string_view::npos || line[equals] != '=') break;
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    if (extended && key == "size") {
      pax_size_ = pax_number(value);
      if (!pax_size_) {
        refuse(Refusal::Damaged);
        return;
      }
    }
    // The library reads a map whenever these two, as it keeps them (a minor it never saw is 0, a
    // value is cut to 32 bits, a negative one wraps, and both outlive the entry that set them),
    // come to 1.0; and it keeps them only as this entry's header sets them. Counting the map of
    // every entry that names either one needs none of those rules.
    if (extended && (key == "GNU.sparse.major" || key == "GNU.sparse.minor")) sparse_map_next_ = true;
    if (!kept(key)) body_[i] = 'Z';
    at += length;
  }
  out_ += body_;
  body_.clear();
}

void TarGuard::read_map_count(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n && map_pending_; ++i) {
    map_line_ += p[i];
    if (p[i] != '\n') {
      // The library refuses a longer line of the map; whatever follows is never read as one.
      if (map_line_.size() >= kMapLine) map_pending_ = false;
      continue;
    }
    // Lines that start with '#' come before the count and are passed over by the library.
    if (!count(map_line_.size())) return;
    if (map_line_.front() == '#') {
      map_line_.clear();
      continue;
    }
    map_pending_ = false;
    // Only digits up to the line feed make a count; a larger count than any map could hold is
    // read whole as long as lines come.
    std::uint64_t blocks = 0;
    for (std::size_t k = 0; k + 1 < map_line_.size(); ++k) {
      const char c = map_line_[k];
      if (c < '0' || c > '9') return;
      blocks = std::min(blocks * 10 + static_cast<std::uint64_t>(c - '0'), kLargest);
    }
    if (blocks > (limits_.max_entry_header_bytes - std::min(entry_header_, limits_.max_entry_header_bytes)) / 4) {
      refuse(Refusal::TooLarge);
      return;
    }
    (void)count(blocks * 4);
  }
}

}  // namespace updater
