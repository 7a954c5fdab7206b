#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"
#include "process.hpp"

namespace orvanta_sp {

void init_logging() {
  std::optional<common::log::Filter> filter;
  // A filter that does not parse as a whole is ignored rather than applied in part.
  if (const char* v = std::getenv("ORVANTA_SP_LOG"); v && common::is_valid_utf8(v)) filter = common::log::Filter::parse(v);
  const char* no_color = std::getenv("NO_COLOR");
  bool color = !(no_color && *no_color);
  common::log::init(filter.value_or(common::log::Filter::info()), color);
}

}  // namespace orvanta_sp
