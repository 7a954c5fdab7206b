#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log.hpp"
#include "common/text.hpp"
#include "log_targets.hpp"
#include "process.hpp"

namespace orvanta_sp {

namespace {

void warn(const std::string& text) {
  std::string line = "warning: ORVANTA_SP_LOG " + text + ", so the log filter is info\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// "a", "a" and "b", "a", "b" and "c"
std::string quoted_list(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
    out += '"' + words[i] + '"';
  }
  return out;
}

}  // namespace

std::string init_logging() {
  std::optional<common::log::Filter> filter;
  std::string text = "info";
  // Blank counts as unset, as for every other setting. A filter is applied whole or not at all:
  // one that does not parse, or that names a word which is neither a level nor a target of this
  // program (a misspelt level would otherwise silence every line, ERROR included), gives "info".
  const char* raw = std::getenv("ORVANTA_SP_LOG");
  const bool text_value = raw && common::is_valid_utf8(raw);
  const std::string_view value = text_value ? common::trim_unicode(raw) : std::string_view(raw ? raw : "");
  if (!value.empty()) {
    if (text_value) filter = common::log::Filter::parse(value);
    if (!filter) {
      warn("is not a log filter (comma-separated level, target or target=level)");
    } else if (auto unknown = common::log::unknown_filter_targets(value, kLogTargets); !unknown.empty()) {
      filter.reset();
      warn("names " + quoted_list(unknown) +
           (unknown.size() == 1 ? ", which is neither a log level nor a target this program logs under"
                                : ", which are neither log levels nor targets this program logs under"));
    } else {
      text = value;
    }
  }
  const char* no_color = std::getenv("NO_COLOR");
  bool color = !(no_color && *no_color);
  common::log::init(filter.value_or(common::log::Filter::info()), color);
  return text;
}

}  // namespace orvanta_sp
