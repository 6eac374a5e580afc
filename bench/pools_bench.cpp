// Pooled allocation against the plain heap for the engine's typical small
// blocks.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "foundation/memory_pools.h"

// Times an allocation immediately followed by its release, at the same three sizes for both
// allocators, so one block at most is live.
static void BM_PoolAllocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = qbPoolAlloc(size);
    benchmark::DoNotOptimize(p);
    // The release takes the size again, and it must match the one allocated.
    qbPoolFree(p, size);
  }
}
BENCHMARK(BM_PoolAllocFree)->Arg(32)->Arg(1024)->Arg(4096);

static void BM_HeapAllocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    // Without this use of the pointer, the compiler may drop the malloc and free pair.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_HeapAllocFree)->Arg(32)->Arg(1024)->Arg(4096);
