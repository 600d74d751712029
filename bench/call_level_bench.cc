// Opening and closing call levels as the operations and callables do: names of
// operations, a callable's "(b)" name with its module, nested three deep with
// a statement mark in each. Prints the time per level and the heap
// allocations made while levels were open and closed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "error/error.h"

namespace {
size_t allocations = 0;
}

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

int main(int argc, char** argv) {
  using namespace tallix::error;
  const long n = argc > 1 ? std::atol(argv[1]) : 3000000;
  const std::string callable = "(b)STOPWORD";
  int sum = 0;
  {
    CallLevel warm("WARM");  // the level stack's first storage
  }
  const size_t before = allocations;
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    CallLevel outer("TALLIX", "tallix");
    outer.line(static_cast<int>(i));
    CallLevel op("DBSELECTAREA");
    op.line(2);
    CallLevel inner(callable, "tallix");
    inner.line(3);
    sum += PROCLINE(0);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t made = allocations - before;
  std::printf("call levels: %ld x 3 opened and closed\n", n);
  std::printf("  per level             %8.1f ns\n", s * 1e9 / (3.0 * static_cast<double>(n)));
  std::printf("  heap allocations      %8zu\n", made);
  return sum == 3 * n ? 0 : 1;
}
