// What the kernel tells of a process's memory, for tests of page advice and of memory
// given back: whether a page is resident, and the account of the mapping holding it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace pagelinks::testing {

// Whether the page holding p is resident.
inline bool resident(const void* p) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  unsigned char in = 0;
  return mincore(start, page, &in) == 0 && (in & 1) != 0;
}

// The rest of the line that starts with field ("VmFlags:", "AnonHugePages:") in the entry
// of the mapping that holds p, or "" when no mapping holds p.
inline std::string smapsFieldAt(const void* p, std::string_view field) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.rfind(field, 0) == 0) {
      return line.substr(field.size());
    }
  }
  return "";
}

}  // namespace pagelinks::testing
