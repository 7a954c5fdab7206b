/*
 * Keeps the rare paths out of line: the process-fatal range and bounds failures, and the rest of
 * `Reader::var_u64`, which decodes again from an unmoved cursor.
 */
#include "wire/codec.hpp"

#include "common/fatal.hpp"

namespace wire {

void VarInt::out_of_range() { common::fatal("variable-length integer of 2^62 or more"); }

DecodeResult<uint64_t> Reader::var_u64_long() {
  auto v = var();
  if (!v) return std::unexpected(v.error());
  return v->into_inner();
}

void varint_unreachable() { common::fatal("malformed VarInt"); }

void SliceWriter::overflow() { common::fatal("write past the end of a limited buffer"); }

}  // namespace wire
