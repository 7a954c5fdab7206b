#include "qpack.hpp"

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include <nghttp3/nghttp3.h>

#include "common/fatal.hpp"
#include "http3/field_section.hpp"

namespace http3::detail {

namespace {

const nghttp3_mem* mem() { return nghttp3_mem_default(); }

// nghttp3's output buffers, freed with the allocator they were grown with.
struct OwnedBuf {
  nghttp3_buf b;
  OwnedBuf() { nghttp3_buf_init(&b); }
  ~OwnedBuf() { nghttp3_buf_free(&b, mem()); }
  std::span<const uint8_t> bytes() const { return {b.pos, std::size_t(b.last - b.pos)}; }
};

nghttp3_nv nv(std::string_view name, std::string_view value) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP3_NV_FLAG_NO_COPY_NAME | NGHTTP3_NV_FLAG_NO_COPY_VALUE};
}

nghttp3_qpack_encoder* new_encoder() {
  nghttp3_qpack_encoder* e = nullptr;
  if (nghttp3_qpack_encoder_new(&e, 0, mem()) != 0) common::fatal("out of memory");
  return e;
}

struct EncoderDeleter {
  void operator()(nghttp3_qpack_encoder* e) const { nghttp3_qpack_encoder_del(e); }
};

}  // namespace

QpackEncoder::QpackEncoder() = default;
QpackEncoder::~QpackEncoder() {
  if (enc_) nghttp3_qpack_encoder_del(enc_);
}

std::expected<common::Bytes, std::string> QpackEncoder::encode(int64_t stream_id,
                                                              std::span<const std::pair<std::string_view, std::string_view>> fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) nva.push_back(nv(n, v));
  // Without a dynamic table a fresh encoder writes what a kept one would.
  std::unique_ptr<nghttp3_qpack_encoder, EncoderDeleter> fresh;
  nghttp3_qpack_encoder* e = enc_;
  if (!e) fresh.reset(e = new_encoder());
  OwnedBuf prefix, lines, enc_stream;
  int rv = nghttp3_qpack_encoder_encode(e, &prefix.b, &lines.b, &enc_stream.b, stream_id, nva.data(), nva.size());
  if (rv != 0) return std::unexpected(std::string(nghttp3_strerror(rv)));
  // Without a dynamic table nothing goes to the encoder stream.
  if (!enc_stream.bytes().empty()) common::fatal("QPACK encoder wrote to its stream without a dynamic table");
  auto out = common::BytesMut::with_capacity(prefix.bytes().size() + lines.bytes().size());
  out.extend(prefix.bytes());
  out.extend(lines.bytes());
  return std::move(out).freeze();
}

std::expected<common::Bytes, std::string> QpackEncoder::encode_response(int64_t stream_id, const ResponseHead& head) {
  std::string status = std::to_string(head.status);
  // Field names go out in lower case whatever the caller wrote.
  std::vector<std::string> names;
  names.reserve(head.headers.size());
  for (const auto& [n, v] : head.headers) {
    std::string lower(n);
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(std::move(lower));
  }
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  fields.reserve(head.headers.size() + 1);
  fields.emplace_back(":status", status);
  std::size_t i = 0;
  for (const auto& [n, v] : head.headers) fields.emplace_back(names[i++], v);
  return encode(stream_id, fields);
}

std::expected<void, std::string> QpackEncoder::read_decoder_stream(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  if (!enc_) enc_ = new_encoder();
  auto n = nghttp3_qpack_encoder_read_decoder(enc_, data.data(), data.size());
  if (n < 0) return std::unexpected(std::string(nghttp3_strerror(int(n))));
  return {};
}

// The decoder's allocator counts what nghttp3 holds through it, so that the bytes a peer's field
// sections cost can be told apart and bounded. malloc_usable_size gives a block's size back at
// free, which nghttp3's allocator interface does not pass.
struct QpackDecoder::Held {
  nghttp3_mem mem;
  std::size_t live = 0;
  nghttp3_qpack_decoder* dec = nullptr;
  uint32_t sections = 0;  // field section decoders alive
  bool stateful = false;  // the peer's encoder stream was read

  Held() : mem{this, &Held::do_malloc, &Held::do_free, &Held::do_calloc, &Held::do_realloc} {}
  ~Held() {
    if (dec) nghttp3_qpack_decoder_del(dec);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  static Held& of(void* user) { return *static_cast<Held*>(user); }
  void* counted(void* p) {
    if (p) live += malloc_usable_size(p);
    return p;
  }
  static void* do_malloc(std::size_t n, void* user) { return of(user).counted(std::malloc(n)); }
  static void* do_calloc(std::size_t n, std::size_t size, void* user) { return of(user).counted(std::calloc(n, size)); }
  static void do_free(void* p, void* user) {
    if (!p) return;
    of(user).live -= malloc_usable_size(p);
    std::free(p);
  }
  static void* do_realloc(void* p, std::size_t n, void* user) {
    Held& h = of(user);
    const std::size_t before = p ? malloc_usable_size(p) : 0;
    void* q = std::realloc(p, n);
    // A failed realloc leaves the block as it was.
    if (!q) return nullptr;
    h.live = h.live - before + malloc_usable_size(q);
    return q;
  }
};

QpackDecoder::QpackDecoder() = default;
QpackDecoder::~QpackDecoder() = default;

QpackDecoder::Held& QpackDecoder::made() {
  if (!held_) held_ = std::make_unique<Held>();
  return *held_;
}

nghttp3_qpack_decoder* QpackDecoder::raw() {
  Held& h = made();
  // Dynamic table capacity 0 and no blocked streams: what our (absent) QPACK settings say.
  if (!h.dec && nghttp3_qpack_decoder_new(&h.dec, 0, 0, &h.mem) != 0) common::fatal("out of memory");
  return h.dec;
}

std::size_t QpackDecoder::live() const { return held_ ? held_->live : 0; }

bool QpackDecoder::held() const { return held_ && held_->dec; }

void QpackDecoder::release_if_stateless() {
  // The sections being decoded allocate through the box's allocator: it stays while one is.
  if (held_ && !held_->stateful && held_->sections == 0) held_.reset();
}

std::expected<void, std::string> QpackDecoder::read_encoder_stream(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  made().stateful = true;
  auto n = nghttp3_qpack_decoder_read_encoder(raw(), data.data(), data.size());
  if (n < 0) return std::unexpected(std::string(nghttp3_strerror(int(n))));
  return {};
}

FieldSectionDecoder::FieldSectionDecoder(QpackDecoder& decoder, int64_t stream_id) : decoder_(decoder) {
  // The decoder first: it belongs to no section, and this one counts only its own bytes.
  (void)decoder_.raw();
  QpackDecoder::Held& h = *decoder_.held_;
  const std::size_t before = h.live;
  if (nghttp3_qpack_stream_context_new(&ctx_, stream_id, &h.mem) != 0) common::fatal("out of memory");
  ++h.sections;
  held_ = h.live - before;
}

FieldSectionDecoder::~FieldSectionDecoder() {
  nghttp3_qpack_stream_context_del(ctx_);
  --decoder_.held_->sections;
  // A section that ended either way leaves nothing in the decoder.
  decoder_.release_if_stateless();
}

std::expected<FieldSectionDecoder::Progress, FieldSectionDecoder::Failure> FieldSectionDecoder::feed(std::span<const uint8_t> data,
                                                                                                    bool fin, const FieldSink& sink) {
  // Only this section's strings come and go during its own decoding.
  const std::size_t before = decoder_.live();
  auto r = feed_some(data, fin, sink);
  const std::size_t after = decoder_.live();
  held_ = after >= before ? held_ + (after - before) : held_ - std::min(held_, before - after);
  return r;
}

std::expected<FieldSectionDecoder::Progress, FieldSectionDecoder::Failure> FieldSectionDecoder::feed_some(std::span<const uint8_t> data,
                                                                                                         bool fin, const FieldSink& sink) {
  const uint8_t* p = data.data();
  std::size_t left = data.size();
  if (left == 0 && !fin) return Progress::NeedMore;
  for (;;) {
    nghttp3_qpack_nv field;
    uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
    auto n = nghttp3_qpack_decoder_read_request(decoder_.raw(), ctx_, &field, &flags, p, left, fin ? 1 : 0);
    if (n < 0) return std::unexpected(n == NGHTTP3_ERR_QPACK_HEADER_TOO_LARGE ? Failure::TooLarge : Failure::Decompression);
    p += n;
    left -= std::size_t(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto name = nghttp3_rcbuf_get_buf(field.name);
      auto value = nghttp3_rcbuf_get_buf(field.value);
      bool go_on = sink(std::string_view(reinterpret_cast<const char*>(name.base), name.len),
                        std::string_view(reinterpret_cast<const char*>(value.base), value.len));
      nghttp3_rcbuf_decref(field.name);
      nghttp3_rcbuf_decref(field.value);
      if (!go_on) return std::unexpected(Failure::Stopped);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
      // Bytes after the end of the section belong to no field.
      if (left != 0) return std::unexpected(Failure::Decompression);
      return Progress::Done;
    }
    // Without a dynamic table nothing can block; a section that claims otherwise is invalid.
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) return std::unexpected(Failure::Decompression);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) continue;
    if (left == 0) {
      if (fin) return std::unexpected(Failure::Decompression);  // ended inside a field line
      return Progress::NeedMore;
    }
    if (n == 0) return std::unexpected(Failure::Decompression);  // no progress on non-empty input
  }
}

}  // namespace http3::detail

namespace http3 {

std::expected<common::Bytes, std::string> encode_field_section(std::span<const FieldLine> fields) {
  detail::QpackEncoder enc;
  return enc.encode(0, fields);
}

std::expected<std::vector<OwnedFieldLine>, std::string> decode_field_section(std::span<const uint8_t> section) {
  detail::QpackDecoder dec;
  detail::FieldSectionDecoder fields(dec, 0);
  std::vector<OwnedFieldLine> out;
  auto r = fields.feed(section, true, [&](std::string_view n, std::string_view v) {
    out.emplace_back(n, v);
    return true;
  });
  if (!r) return std::unexpected(std::string(r.error() == detail::FieldSectionDecoder::Failure::TooLarge ? "field line too large" : "invalid field section"));
  return out;
}

}  // namespace http3
