#pragma once
// The wire codec's names inside the QUIC core, which uses them on nearly every line.
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto {

using wire::BufWriter;
using wire::DecodeResult;
using wire::encode_varint;
using wire::Reader;
using wire::SliceWriter;
using wire::UnexpectedEnd;
using wire::VarInt;
using wire::VarIntBoundsExceeded;

}  // namespace velk_proto
