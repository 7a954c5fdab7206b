#include "wire/codec.hpp"

#include "common/fatal.hpp"

namespace wire {

void VarInt::out_of_range() { common::fatal(common::kUnwrapErr); }

DecodeResult<uint64_t> Reader::var_u64_long() {
  auto v = var();
  if (!v) return std::unexpected(v.error());
  return v->into_inner();
}

void varint_unreachable() { common::fatal("internal error: entered unreachable code: malformed VarInt"); }

void SliceWriter::overflow() { common::fatal("write past the end of a limited buffer"); }

}  // namespace wire
