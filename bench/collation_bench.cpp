// The locale string order and the OEM conversion on typical key and field
// sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/code_pages.h"
#include "platform/collation.h"

// Keys that differ early at the primary level (the common case in a B-tree
// descent).
static void BM_CompareStringAPrimary(benchmark::State& state) {
  const std::string a = "M\xFCller, Hans-J\xF6rg";
  const std::string b = "Muller, Hanna";
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::CompareStringA(
        0, a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())));
  }
}
BENCHMARK(BM_CompareStringAPrimary);

// Identical keys: every level runs to the end.
static void BM_CompareStringAAllLevels(benchmark::State& state) {
  const std::string a = "M\xFCller, Hans-J\xF6rg Stra\xDF" "e 12";
  const std::string b = a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::CompareStringA(
        0, a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())));
  }
}
BENCHMARK(BM_CompareStringAAllLevels);

static void BM_OemToAnsiBuff(benchmark::State& state) {
  std::string text(static_cast<size_t>(state.range(0)), '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    platform::OemToAnsiBuff(text.data(), out.data(), text.size(), platform::OemCodePage::k437);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_OemToAnsiBuff)->Arg(64)->Arg(4096);
