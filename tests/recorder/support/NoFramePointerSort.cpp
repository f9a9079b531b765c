// Sorts chunks of numbers with the C library's qsort for the seconds given,
// built without frame pointers like Debian's C library itself, so that its
// stacks cross code that keeps none: a frame-pointer chain breaks inside
// qsort, a DWARF unwind reaches sort_chunk and main below it.
#include <cstdlib>
#include <ctime>

extern "C" int compare(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

extern "C" __attribute__((noinline)) void sort_chunk(int* values, size_t count) {
  qsort(values, count, sizeof *values, compare);
  // Not a tail call: this frame stays on the stack under qsort.
  __asm__ volatile("" ::: "memory");
}

static double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
  const double until = now() + (argc > 1 ? std::atof(argv[1]) : 1.0);
  enum { kCount = 20000 };
  static int values[kCount];
  unsigned seed = 1;
  while (now() < until) {
    for (int i = 0; i < kCount; ++i)
      values[i] = static_cast<int>(seed = seed * 1103515245u + 12345u);
    sort_chunk(values, kCount);
  }
  return 0;
}
