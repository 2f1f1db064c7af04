// Matching an app against the blocked-apps list: every screenshot, candidate list and action
// check asks it, so it must stay cheap for apps that match nothing (the common case).
#include <benchmark/benchmark.h>

#include "computer/blocked.h"

static void BM_GroupOfUnlistedApp(benchmark::State& state) {
  computer::blocked::list();
  for (auto _ : state) benchmark::DoNotOptimize(computer::blocked::group_of("com.example.SomeEditor", "Some Editor"));
}
BENCHMARK(BM_GroupOfUnlistedApp);

static void BM_GroupOfLastGroup(benchmark::State& state) {
  computer::blocked::list();
  for (auto _ : state) benchmark::DoNotOptimize(computer::blocked::group_of("eu.talvenmir.desktop", "Talvenmir"));
}
BENCHMARK(BM_GroupOfLastGroup);

static void BM_GroupOfNonAsciiName(benchmark::State& state) {
  computer::blocked::list();
  for (auto _ : state) benchmark::DoNotOptimize(computer::blocked::group_of("com.example.notes", "Заметки Ünïcödé"));
}
BENCHMARK(BM_GroupOfNonAsciiName);

static void BM_GroupOfWindowsPackage(benchmark::State& state) {
  computer::blocked::list();
  for (auto _ : state)
    benchmark::DoNotOptimize(computer::blocked::group_of("pkg:Contoso.Notes_8wekyb3d8bbwe:notes.exe", "Notes"));
}
BENCHMARK(BM_GroupOfWindowsPackage);
