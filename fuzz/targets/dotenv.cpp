// `.env` files: entries come only from lines that parse, with keys of the allowed form.
#include <cctype>

#include "common/dotenv.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::Input in(data, size);
  std::string_view text = in.rest_text();
  auto entries = common::dotenv::parse(text);
  for (const auto& [key, value] : entries) {
    FUZZ_CHECK(!key.empty());
    FUZZ_CHECK(std::isalpha(uint8_t(key[0])) || key[0] == '_');
    for (char c : key) FUZZ_CHECK(std::isalnum(uint8_t(c)) || c == '_' || c == '.');
    FUZZ_CHECK(value.size() <= text.size());
  }
  FUZZ_CHECK(entries.size() <= text.size());
  return 0;
}
