// Kept apart from the packing code: the build-time packer has no store to link against.
#include <optional>

#include "store_tables.h"

namespace assets::pack {

std::shared_ptr<const AssetStore> to_store(Packed packed) {
  struct Holder {
    Packed packed;
    std::vector<Entry> entries;
    std::vector<std::string_view> script_hashes;
    std::vector<std::vector<std::string_view>> page_lists;
    std::vector<PageHashes> pages;
    std::optional<AssetStore> store;
  };
  auto h = std::make_shared<Holder>();
  h->packed = std::move(packed);
  const Packed& p = h->packed;
  for (const PackedEntry& e : p.entries) h->entries.push_back(Entry{e.path, e.offset, e.compressed, e.size});
  for (const std::string& s : p.script_hashes) h->script_hashes.push_back(s);
  h->page_lists.resize(p.pages.size());
  for (std::size_t k = 0; k < p.pages.size(); ++k) {
    for (const std::string& s : p.pages[k].second) h->page_lists[k].push_back(s);
  }
  for (std::size_t k = 0; k < p.pages.size(); ++k) h->pages.push_back(PageHashes{p.pages[k].first, h->page_lists[k]});
  h->store.emplace(
      Tables{std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(p.blob.data()), p.blob.size()),
             h->entries, p.buckets, p.slots, p.seed, h->script_hashes, h->pages});
  return std::shared_ptr<const AssetStore>(h, &*h->store);
}

}  // namespace assets::pack
