#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log.hpp"
#include "common/text.hpp"
#include "log_targets.hpp"
#include "process.hpp"

namespace orvanta_sp {

void init_logging() {
  std::optional<common::log::Filter> filter;
  // A filter that does not parse as a whole is ignored rather than applied in part.
  if (const char* v = std::getenv("ORVANTA_SP_LOG"); v && common::is_valid_utf8(v)) {
    filter = common::log::Filter::parse(v);
    // It stays as it reads; a word that would hold back every line for nothing is named.
    if (filter) {
      for (const auto& word : common::log::unknown_filter_targets(v, kLogTargets)) {
        std::string line = "warning: ORVANTA_SP_LOG names \"" + word +
                           "\", which is neither a log level nor a target this program logs under\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
      }
    }
  }
  const char* no_color = std::getenv("NO_COLOR");
  bool color = !(no_color && *no_color);
  common::log::init(filter.value_or(common::log::Filter::info()), color);
}

}  // namespace orvanta_sp
