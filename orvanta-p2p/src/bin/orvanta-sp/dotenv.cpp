#include <unistd.h>

#include <fmt/format.h>

#include "common/dotenv.hpp"
#include "process.hpp"

namespace orvanta_sp {

void load_dotenv() {
  auto stop = common::dotenv::load();
  if (!stop) return;
  // The log output does not exist yet; the note goes to standard error, and start-up goes on
  // with what was loaded before the line.
  std::string note = fmt::format("warning: {}:{}: not a KEY=VALUE line; the rest of the file is not applied\n",
                                 stop->path.string(), stop->line);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, note.data(), note.size());
}

}  // namespace orvanta_sp
