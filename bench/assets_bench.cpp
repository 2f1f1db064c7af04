// Reading a built-in file: the lookup, and the lookup with the decompression of the largest
// file. The lookup is also measured over stores of growing size: it must stay flat.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tools/store_tables.h"
#include "shell/assets.h"

namespace {

const assets::Entry& largest(const assets::AssetStore& store) {
  const assets::Entry* best = &store.entries().front();
  for (const assets::Entry& e : store.entries()) {
    if (e.size > best->size) best = &e;
  }
  return *best;
}

void BM_BuiltinReadLargest(benchmark::State& state) {
  auto store = assets::builtin();
  const std::string path(largest(*store).path);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = store->read(path);
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(path);
}
BENCHMARK(BM_BuiltinReadLargest);

void BM_BuiltinLookup(benchmark::State& state) {
  auto store = assets::builtin();
  const std::string path(largest(*store).path);
  for (auto _ : state) benchmark::DoNotOptimize(store->find(path));
}
BENCHMARK(BM_BuiltinLookup);

// A store of n empty files named like a bundler's chunks.
std::shared_ptr<const assets::AssetStore> synthetic(std::size_t n) {
  static std::map<std::size_t, std::shared_ptr<const assets::AssetStore>> made;
  auto& slot = made[n];
  if (!slot) {
    std::vector<assets::pack::File> files;
    for (std::size_t i = 0; i < n; ++i) {
      files.push_back({"/assets/index-" + std::to_string(i * 2654435761u % 1000003) + "-chunk.js", ""});
    }
    slot = assets::pack::to_store(std::move(*assets::pack::pack(std::move(files), {}, 0)));
  }
  return slot;
}

void BM_LookupByStoreSize(benchmark::State& state) {
  auto store = synthetic(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> paths;
  for (const assets::Entry& e : store->entries()) paths.emplace_back(e.path);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->find(paths[i]));
    i = (i + 1) % paths.size();
  }
}
BENCHMARK(BM_LookupByStoreSize)->RangeMultiplier(8)->Range(8, 32768);

}  // namespace
