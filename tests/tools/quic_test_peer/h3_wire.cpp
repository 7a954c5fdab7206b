/*
 * Turns integers, frames and header lists into HTTP/3 bytes and back, and prints a received
 * response. put_frame relies on put_varint for both of its header numbers, and FrameReader::next
 * undoes them with take_varint on whatever feed has buffered. The two QPACK functions create and
 * destroy their own nghttp3 coder per call with a table capacity of zero, so one section never
 * depends on another. State between calls exists only in FrameReader: its buffer and the offset of
 * the first byte not yet handed out.
 */
#include "h3_wire.hpp"

#include <nghttp3/nghttp3.h>

#include <cstdio>

namespace quic_test_peer::h3 {

// The top two bits of the first byte say how many bytes the number takes: 1, 2, 4 or 8. For
// example 300 (0x12c) is written as 0x41 0x2c. A value must stay below 2^62, or its upper bits
// would run into the length bits.
void put_varint(Buf& out, uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(uint8_t(v));
  } else if (v < (1u << 14)) {
    out.push_back(uint8_t(0x40 | (v >> 8)));
    out.push_back(uint8_t(v));
  } else if (v < (uint64_t{1} << 30)) {
    out.push_back(uint8_t(0x80 | (v >> 24)));
    for (int s = 16; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  } else {
    out.push_back(uint8_t(0xc0 | (v >> 56)));
    for (int s = 48; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  }
}

std::optional<uint64_t> take_varint(std::span<const uint8_t>& in) {
  if (in.empty()) return std::nullopt;
  // Reading 0x41 0x2c: 0x41 >> 6 is 1, so the length is 2; the mask leaves 1, and 1 << 8 | 0x2c
  // gives 300 again.
  const std::size_t len = std::size_t{1} << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  in = in.subspan(len);
  return v;
}

void put_frame(Buf& out, uint64_t type, std::span<const uint8_t> payload) {
  put_varint(out, type);
  put_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

namespace {
const nghttp3_mem* mem() { return nghttp3_mem_default(); }
}  // namespace

std::expected<Buf, std::string> qpack_encode(const std::vector<Field>& fields) {
  nghttp3_qpack_encoder* enc = nullptr;
  if (nghttp3_qpack_encoder_new(&enc, 0, mem()) != 0) return std::unexpected("nghttp3_qpack_encoder_new failed");
  std::vector<nghttp3_nv> nva;
  // The entries point into the strings of `fields` without copying them, so `fields` must stay
  // unchanged until the encode call returns. The casts only satisfy the C struct's non-const
  // pointers.
  for (const auto& f : fields)
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                             NGHTTP3_NV_FLAG_NONE});
  nghttp3_buf prefix, lines, stream;
  nghttp3_buf_init(&prefix);
  nghttp3_buf_init(&lines);
  nghttp3_buf_init(&stream);
  // With no dynamic table there is nothing to send on the encoder stream, so `stream` is passed
  // because the call wants it and is then just freed.
  int rv = nghttp3_qpack_encoder_encode(enc, &prefix, &lines, &stream, 0, nva.data(), nva.size());
  Buf out;
  if (rv == 0) {
    // The section prefix has to come before the field lines, though nghttp3 writes it to a
    // separate buffer.
    out.insert(out.end(), prefix.pos, prefix.last);
    out.insert(out.end(), lines.pos, lines.last);
  }
  nghttp3_buf_free(&prefix, mem());
  nghttp3_buf_free(&lines, mem());
  nghttp3_buf_free(&stream, mem());
  nghttp3_qpack_encoder_del(enc);
  if (rv != 0) return std::unexpected(std::string("QPACK encode: ") + nghttp3_strerror(rv));
  return out;
}

std::expected<std::vector<Field>, std::string> qpack_decode(std::span<const uint8_t> section) {
  nghttp3_qpack_decoder* dec = nullptr;
  nghttp3_qpack_stream_context* ctx = nullptr;
  if (nghttp3_qpack_decoder_new(&dec, 0, 0, mem()) != 0) return std::unexpected("nghttp3_qpack_decoder_new failed");
  if (nghttp3_qpack_stream_context_new(&ctx, 0, mem()) != 0) {
    nghttp3_qpack_decoder_del(dec);
    return std::unexpected("nghttp3_qpack_stream_context_new failed");
  }
  std::vector<Field> out;
  std::string error;
  const uint8_t* p = section.data();
  std::size_t left = section.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
    // The last argument says that no more bytes will follow: the section is handed over whole. A
    // call stops after each field it emits, so `p` and `left` move on by what it consumed.
    nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec, ctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      error = std::string("QPACK decode: ") + nghttp3_strerror(int(n));
      break;
    }
    p += n;
    left -= std::size_t(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto name = nghttp3_rcbuf_get_buf(nv.name);
      auto value = nghttp3_rcbuf_get_buf(nv.value);
      out.push_back(Field{std::string(reinterpret_cast<const char*>(name.base), name.len),
                          std::string(reinterpret_cast<const char*>(value.base), value.len)});
      // The decoder hands over a reference to each string with the field; it is dropped once the
      // copy is made, or the buffers would leak.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      // Go round again even when no bytes are left, because the decoder reports the end of the
      // section in a call of its own.
      continue;
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    error = "QPACK decode: incomplete or blocked field section";
    break;
  }
  nghttp3_qpack_stream_context_del(ctx);
  nghttp3_qpack_decoder_del(dec);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

// Parsing works on a local span and moves pos_ only for a complete frame, so an incomplete one is
// read again from its type on the next call.
std::expected<std::optional<FrameReader::Frame>, std::string> FrameReader::next() {
  std::span<const uint8_t> in(buf_.data() + pos_, buf_.size() - pos_);
  auto type = take_varint(in);
  if (!type) return std::nullopt;
  auto len = take_varint(in);
  if (!len) return std::nullopt;
  // Checked before completeness, so an oversized frame is refused as soon as its header is in,
  // without waiting for the payload.
  if (*len > kMaxPayload) return std::unexpected("frame of " + std::to_string(*len) + " bytes");
  if (in.size() < *len) return std::nullopt;
  Frame f{*type, Buf(in.begin(), in.begin() + std::ptrdiff_t(*len))};
  // `in` starts at the payload here. With 10 bytes buffered, pos_ 0, a 2-byte header and length 3,
  // this is 10 - 8 + 3 = 5, the start of the next frame.
  pos_ = buf_.size() - in.size() + std::size_t(*len);
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (64u << 10)) {
    // Consumed bytes are cut off only past 64 KiB, so that a run of small frames does not shift
    // the rest of the buffer each time.
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(pos_));
    pos_ = 0;
  }
  return f;
}

std::vector<Field> RequestSpec::fields() const {
  std::vector<Field> f{{":method", method}};
  if (protocol) f.push_back({":protocol", *protocol});
  f.push_back({":scheme", scheme});
  f.push_back({":authority", authority});
  f.push_back({":path", path});
  f.insert(f.end(), headers.begin(), headers.end());
  return f;
}

void print_head(const Response& r) {
  if (r.status) std::printf("status=%d\n", *r.status);
  for (const auto& h : r.headers) std::printf("header: %s: %s\n", h.name.c_str(), h.value.c_str());
}

void print_body(const Response& r) {
  std::size_t start = 0;
  while (start < r.body.size()) {
    std::size_t nl = r.body.find('\n', start);
    std::size_t end = nl == std::string::npos ? r.body.size() : nl;
    std::printf("body: %s\n", r.body.substr(start, end - start).c_str());
    // Without a final newline this steps past the size and ends the loop. "a\nb\n" prints two
    // lines, and an empty line in the middle still prints as an empty "body: ".
    start = end + 1;
  }
  if (r.reset_code) std::printf("reset_stream code=%llu\n", (unsigned long long)*r.reset_code);
}

}  // namespace quic_test_peer::h3
