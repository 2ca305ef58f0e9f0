// Writes the size policies that the end-to-end tests need, as JSON, from the headers that
// hold them: the build runs it into sizes.json beside the program, so that no test copies
// a value.
#include <cstdio>

#include "base/sizes.h"
#include "driver/pagesizes.h"

int main() {
  using namespace pagelinks;
  std::printf(
      "{\n"
      "  \"kMaxBodyReserve\": %zu,\n"
      "  \"kPrefaultFrom\": %zu,\n"
      "  \"kReadAheadFrom\": %zu,\n"
      "  \"kBodyResidentAhead\": %zu,\n"
      "  \"kLargePage\": %zu,\n"
      "  \"kPrintInParallelFrom\": %zu,\n"
      "  \"kMostPrintingThreads\": %u\n"
      "}\n",
      kMaxBodyReserve, kPrefaultFrom, kReadAheadFrom, kBodyResidentAhead, kLargePage,
      kPrintInParallelFrom, kMostPrintingThreads);
  return 0;
}
