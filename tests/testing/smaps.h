// What the kernel tells of the mapping that holds an address (/proc/self/smaps), for tests
// of page advice and of memory given back.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace pagelinks::testing {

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
