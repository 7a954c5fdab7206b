#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace common {

void fatal(std::string_view message) {
  // Plain write(2): no allocation, no locks that the broken state might hold.
  static constexpr char prefix[] = "fatal: ";
  (void)!::write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

}  // namespace common
