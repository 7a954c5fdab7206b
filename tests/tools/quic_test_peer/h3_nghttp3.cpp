/*
 * Joins nghttp3, which does no I/O itself, to a QuicClient. Received stream bytes go through
 * on_data into nghttp3, whose callbacks fill responses_; in the other direction the QUIC client
 * calls pump before each round of writes, and pump moves nghttp3's output into its stream queues.
 * An nghttp3 error on either path is recorded by fail, which stops further input, and the next
 * pump closes the connection with it. Call start first, then request, and keep the QUIC client
 * alive longer than this object.
 */
#include "h3_nghttp3.hpp"

#include <nghttp3/nghttp3.h>

namespace quic_test_peer::h3 {

// Static functions with the signatures nghttp3's C interface wants; `user` is the client pointer
// given to nghttp3_conn_client_new. Returning 0 reports success, anything else would make the
// running nghttp3 call fail.
struct Nghttp3Callbacks {
  static Nghttp3Client& self(void* user) { return *static_cast<Nghttp3Client*>(user); }

  static int recv_header(nghttp3_conn*, int64_t stream, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* user,
                         void*) {
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    // Copied, because nghttp3 may release its buffers after the callback unless a reference is
    // taken.
    std::string ns(reinterpret_cast<const char*>(n.base), n.len), vs(reinterpret_cast<const char*>(v.base), v.len);
    Response& r = self(user).responses_[stream];
    if (ns == ":status") r.status = std::atoi(vs.c_str());
    else r.headers.push_back({std::move(ns), std::move(vs)});
    return 0;
  }
  static int recv_data(nghttp3_conn*, int64_t stream, const uint8_t* data, size_t len, void* user, void*) {
    self(user).responses_[stream].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int end_stream(nghttp3_conn*, int64_t stream, void* user, void*) {
    self(user).responses_[stream].complete = true;
    return 0;
  }
  static int stop_sending(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
    self(user).quic_.stop_sending(stream, code);
    return 0;
  }
  static int reset_stream(nghttp3_conn*, int64_t stream, uint64_t code, void* user, void*) {
    self(user).quic_.reset_stream(stream, code);
    return 0;
  }
};

std::expected<std::unique_ptr<Nghttp3Client>, std::string> Nghttp3Client::start(QuicClient& quic) {
  // Owned from the start, so each early return below frees the nghttp3 connection through the
  // destructor.
  std::unique_ptr<Nghttp3Client> c(new Nghttp3Client(quic));
  nghttp3_callbacks cb{};
  cb.recv_header = Nghttp3Callbacks::recv_header;
  cb.recv_data = Nghttp3Callbacks::recv_data;
  cb.end_stream = Nghttp3Callbacks::end_stream;
  cb.stop_sending = Nghttp3Callbacks::stop_sending;
  cb.reset_stream = Nghttp3Callbacks::reset_stream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (int rv = nghttp3_conn_client_new(&c->conn_, &cb, &settings, nghttp3_mem_default(), c.get()); rv != 0)
    return std::unexpected(std::string("nghttp3_conn_client_new: ") + nghttp3_strerror(rv));
  const int64_t control = quic.open_uni(), enc = quic.open_uni(), dec = quic.open_uni();
  if (control < 0 || enc < 0 || dec < 0) return std::unexpected("the server allows too few unidirectional streams");
  if (int rv = nghttp3_conn_bind_control_stream(c->conn_, control); rv != 0)
    return std::unexpected(std::string("nghttp3_conn_bind_control_stream: ") + nghttp3_strerror(rv));
  if (int rv = nghttp3_conn_bind_qpack_streams(c->conn_, enc, dec); rv != 0)
    return std::unexpected(std::string("nghttp3_conn_bind_qpack_streams: ") + nghttp3_strerror(rv));
  Nghttp3Client* self = c.get();
  // The server opens its streams as soon as the handshake completes: what arrived before we took
  // over is in the QUIC client's record.
  for (auto& [id, s] : quic.streams())
    if (!s.data.empty() || s.fin) self->on_data(id, s.data, s.fin);
  // Capturing the bare pointer works because the object stays at its heap address when the
  // unique_ptr is handed to the caller.
  quic.on_stream_data = [self](int64_t stream, uint64_t, std::span<const uint8_t> data, bool fin) { self->on_data(stream, data, fin); };
  quic.before_flush = [self] { self->pump(); };
  return c;
}

Nghttp3Client::~Nghttp3Client() {
  // Both hooks use conn_, so they go before it is deleted. conn_ is still null when its creation
  // failed.
  quic_.on_stream_data = nullptr;
  quic_.before_flush = nullptr;
  if (conn_) nghttp3_conn_del(conn_);
}

const Response& Nghttp3Client::response(int64_t stream) {
  Response& r = responses_[stream];
  r.reset_code = quic_.streams()[stream].reset_code;
  return r;
}

std::expected<int64_t, std::string> Nghttp3Client::request(const RequestSpec& spec) {
  const int64_t id = quic_.open_bidi();
  if (id < 0) return std::unexpected("no bidirectional stream credit");
  const auto fields = spec.fields();
  std::vector<nghttp3_nv> nva;
  // The entries point into `fields`, which must live until the submit call; without the no-copy
  // flags nghttp3 makes its own copies there. The const_casts only satisfy the C struct.
  for (const auto& f : fields)
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                             NGHTTP3_NV_FLAG_NONE});
  // The null data reader means a request without a body, so nghttp3 ends the stream after the
  // head.
  if (int rv = nghttp3_conn_submit_request(conn_, id, nva.data(), nva.size(), nullptr, nullptr); rv != 0)
    return std::unexpected(std::string("nghttp3_conn_submit_request: ") + nghttp3_strerror(rv));
  responses_[id];
  return id;
}

// Hands everything nghttp3 has to send to the QUIC client, which keeps its own copy until the
// bytes are acknowledged; so nghttp3 may drop them at once.
void Nghttp3Client::pump() {
  if (!error_.empty()) {
    // Closing from inside a receive callback is not allowed: it happens here, before writing.
    if (!closed_) quic_.close(error_code_, error_);
    closed_ = true;
    return;
  }
  // Bounds the work of one call; what is left waits in nghttp3 for the next flush.
  for (int i = 0; i < 1024; ++i) {
    int64_t stream = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize n = nghttp3_conn_writev_stream(conn_, &stream, &fin, vec, 16);
    if (n < 0) return fail(int(n), "nghttp3_conn_writev_stream");
    if (stream < 0) return;
    std::size_t total = 0;
    for (nghttp3_ssize k = 0; k < n; ++k) {
      quic_.send(stream, {vec[k].base, vec[k].len}, false);
      total += vec[k].len;
    }
    // FIN goes as an empty write of its own, which also covers a round that brings no bytes. Two
    // pieces of 3 and 40 bytes with `fin` set make three sends and a total of 43.
    if (fin) quic_.send(stream, {}, true);
    // Needed even when total is 0: that is how nghttp3 learns that a lone FIN was taken. Without
    // it the same stream would be offered again.
    if (int rv = nghttp3_conn_add_write_offset(conn_, stream, total); rv != 0) return fail(rv, "nghttp3_conn_add_write_offset");
    if (total) {
      if (int rv = nghttp3_conn_add_ack_offset(conn_, stream, total); rv != 0) return fail(rv, "nghttp3_conn_add_ack_offset");
    }
    // Neither bytes nor FIN means no progress, and another round could bring the same answer.
    if (total == 0 && !fin) return;
  }
}

void Nghttp3Client::on_data(int64_t stream, std::span<const uint8_t> data, bool fin) {
  if (!error_.empty()) return;
  // Only the sign of the result matters here. The count is meant for flow control, which the QUIC
  // client handles by itself.
  nghttp3_ssize n = nghttp3_conn_read_stream(conn_, stream, data.data(), data.size(), fin ? 1 : 0);
  if (n < 0) fail(int(n), "nghttp3_conn_read_stream");
}

void Nghttp3Client::fail(int rv, const char* where) {
  // The first error stays, so the text and the code sent in the close belong together.
  if (!error_.empty()) return;
  error_ = std::string(where) + ": " + nghttp3_strerror(rv);
  error_code_ = nghttp3_err_infer_quic_app_error_code(rv);
}

}  // namespace quic_test_peer::h3
