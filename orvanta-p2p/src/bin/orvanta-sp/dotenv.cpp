#include "common/dotenv.hpp"
#include "process.hpp"

namespace orvanta_sp {

void load_dotenv() { common::dotenv::load(); }

}  // namespace orvanta_sp
