// A program built with symbols (and a build id) for the symbol tests: it
// spends the seconds its argument names in one function, ovk_hot_loop, so
// that a recording's samples land there. OVK_HOT_VARIANT makes a second
// program with another build id.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifndef OVK_HOT_VARIANT
#define OVK_HOT_VARIANT "plain"
#endif

extern "C" {
volatile unsigned long ovk_hot_sink;

__attribute__((noinline)) void ovk_hot_loop(double seconds) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    for (unsigned long i = 0; i < 100000; ++i)
      ovk_hot_sink = ovk_hot_sink + i * i;
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (static_cast<double>(now.tv_sec - start.tv_sec) +
               static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9 <
           seconds);
}
}

int main(int argc, char** argv) {
  ovk_hot_loop(argc > 1 ? atof(argv[1]) : 1.0);
  printf("%s %lu\n", OVK_HOT_VARIANT, ovk_hot_sink);
  return 0;
}
