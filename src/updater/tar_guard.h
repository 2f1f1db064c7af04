// The check of a release archive's tar stream that runs between the decompressor and the archive
// library's tar reader.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <archive.h>

#include "updater.h"

namespace updater {

// The tar stream between the decompressor and the archive library's tar reader, checked block by
// block before the library parses any of it. The library reads each header record whole, spends
// on some of them far more than on data (an access list of a megabyte naming its users costs it
// about a minute: every entry of the list is compared with all before it), and reads a sparse file's whole map before
// an entry reaches the install; so here every byte of headers counts toward the limits as it
// arrives, wherever it lies (before an entry, or after the last one), one entry's headers have a
// limit of their own, a sparse map's length counts before the library reads it, and extended
// header records that the install has no use for (access lists, extended attributes, times
// other than the modification time) are renamed to a key the library passes over. Where this
// reading of the stream and the library's could differ (two extended headers for one entry, a
// link or folder with data, sparse blocks in a header that is no sparse file), the archive is
// refused as damaged.
class TarGuard {
 public:
  enum class Refusal : std::uint8_t { None, Damaged, TooLarge, Unsupported };

  TarGuard(archive* raw, const ArchiveLimits& limits) : raw_(raw), limits_(limits), in_(1 << 16) {}

  Refusal refusal() const { return refusal_; }

  // Whether the library, having read an entry and skipped what is left of its data at `offset`
  // of the tar stream, is where this reading sees the next entry's headers (or the archive's
  // end) begin. When it is not, the two readings of the stream differ (the library takes a file
  // with data for a folder when its name ends in '/', for one), and what the library would parse
  // next as headers was never checked as such: the caller stops there.
  bool entry_ends_at(std::uint64_t offset);

  // The archive library's read callback: the next checked bytes, none at the end, -1 refused.
  static la_ssize_t read(archive*, void* self, const void** out) {
    return static_cast<TarGuard*>(self)->next(out);
  }

 private:
  enum class State : std::uint8_t { Header, Extension, Body, Data, End };

  la_ssize_t next(const void** out);
  la_ssize_t refuse(Refusal why);
  // Header bytes, of the entry to come and of the whole archive.
  bool count(std::uint64_t n);
  void feed(const char* p, std::size_t n);
  void on_header();
  // An extended header's records, walked as the archive library walks them (it stops at the
  // first malformed one): the size and sparse format of the entry to come are read, and every
  // record the install has no use for is renamed so that the library passes over it.
  void on_body();
  // A sparse file of the 1.0 form starts its data with the number of blocks in its map, and the
  // library reads the whole map when it reads the header: each block takes at least four bytes
  // of the map ("0\n0\n"), counted as header bytes of the entry before the library sees them.
  void read_map_count(const char* p, std::size_t n);

  archive* raw_;
  const ArchiveLimits& limits_;
  std::vector<char> in_;
  std::string out_;
  // Bytes of the stream handed on before out_.
  std::uint64_t emitted_ = 0;
  // Where the header groups not yet reached by the library start.
  std::deque<std::uint64_t> starts_;
  bool ended_ = false;
  Refusal refusal_ = Refusal::None;
  State state_ = State::Header;
  std::string block_;
  std::string body_;
  char body_type_ = 0;
  std::uint64_t body_size_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t entry_header_ = 0;
  std::uint64_t total_header_ = 0;
  bool in_group_ = false;
  bool seen_extended_ = false;
  std::optional<std::uint64_t> pax_size_;
  bool sparse_map_next_ = false;
  bool map_pending_ = false;
  std::string map_line_;
};

}  // namespace updater
