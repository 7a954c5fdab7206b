#pragma once
// Figures the load tools print.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace tool_figures {

// The value at fraction `p` (0 to 1) of `v` sorted, the nearest rank; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace tool_figures
