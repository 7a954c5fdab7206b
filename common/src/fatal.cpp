#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/log.hpp"

namespace common {

void fatal(std::string_view message) {
  // Plain write(2): no allocation, no locks that the broken state might hold.
  static constexpr char prefix[] = "fatal: ";
  (void)!::write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  // The lines that led here are the ones worth having; a stalled reader holds the stop only
  // for the bounded wait.
  (void)common::log::flush(common::log::kExitFlushLimit);
  std::abort();
}

}  // namespace common
