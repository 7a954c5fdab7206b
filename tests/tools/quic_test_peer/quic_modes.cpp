// The QUIC modes of the test peer: each step runs to its end or its time limit, in the order
// handshake, migration, datagrams, streams, hold, close.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "options.hpp"

namespace quic_test_peer {

namespace {

// Copies the bytes as they are. The texts sent come from argv and hold no zero byte, so an
// unaltered echo prints whole through %s.
std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Gives application codes in decimal and transport codes in hex: application 7 becomes "app=7",
// transport 296 becomes "0x128". The longest text, "local app=" with 20 digits, fits the buffer
// easily. A new Kind needs its own case, since `buf` is not filled before the switch.
std::string describe(const CloseInfo& c) {
  char buf[64];
  switch (c.kind) {
    case CloseInfo::Kind::Application: std::snprintf(buf, sizeof buf, "app=%llu", (unsigned long long)c.code); break;
    case CloseInfo::Kind::Transport: std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)c.code); break;
    case CloseInfo::Kind::IdleTimeout: return "idle timeout";
    case CloseInfo::Kind::Local: std::snprintf(buf, sizeof buf, "local app=%llu", (unsigned long long)c.code); break;
  }
  return buf;
}

// Prints how the server ended the connection, once.
void report_close(QuicClient& c, bool& reported) {
  // A close of our own is not reported and leaves the flag false. The caller also reads the flag
  // afterwards, to tell whether the hold ended with a reported close.
  if (reported || !c.close_info() || c.close_info()->kind == CloseInfo::Kind::Local) return;
  reported = true;
  std::printf("%s\n", close_line(*c.close_info()).c_str());
}

}  // namespace

int run_quic_modes(const Options& o) {
  // Line buffering lets a script reading through a pipe see each result as it happens. It has to
  // be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto limit = std::chrono::milliseconds(o.timeout_seconds * 1000);
  ClientConfig cfg = o.client;
  // Neither step reads the stored stream data: both go by the received count, and the echo is
  // checked as it arrives.
  if (o.send_bytes || o.fetch) cfg.keep_stream_data = false;
  // --pieces: the copier rewrites this client's packets (withhold.hpp).
  auto copier = std::make_shared<PieceCopier>();
  // The lambda holds its own share of the copier, so the object outlives this function if the
  // client does. The streams are filled in later through the same object.
  if (o.pieces) cfg.rewrite_frames = [copier](uint8_t* frames, std::size_t len) { copier->rewrite(frames, len); };
  auto made = QuicClient::connect(cfg);
  if (!made) {
    std::fprintf(stderr, "quic-test-peer: %s\n", made.error().c_str());
    return 1;
  }
  QuicClient& c = **made;
  bool close_reported = false;
  bool ok = true;

  // The result is ignored because the state is asked again below, where a close, a local failure
  // and a plain timeout print different lines.
  c.run_until([&] { return c.handshake_confirmed(); }, limit);
  if (!c.handshake_confirmed()) {
    if (c.close_info()) std::printf("handshake failed: %s\n", describe(*c.close_info()).c_str());
    else if (!c.failure().empty()) std::printf("handshake failed: %s\n", c.failure().c_str());
    else std::printf("handshake failed: timeout\n");
    return 1;
  }
  std::printf("handshake ok\n");

  if (o.migrate) {
    // The wait ends on success or failure, so the last test is needed to tell them apart. A failed
    // migration marks the run as failed but does not stop the later steps.
    if (!c.migrate() || !c.run_until([&] { return c.migrated() || c.migration_failed(); }, limit) || !c.migrated()) {
      std::printf("migration failed\n");
      ok = false;
    } else {
      std::printf("migrated to port %u\n", unsigned(c.local_port()));
    }
  }

  if (!o.datagrams.empty() && !c.finished()) {
    for (const auto& d : o.datagrams) c.send_datagram({reinterpret_cast<const uint8_t*>(d.data()), d.size()});
    const std::size_t want = o.datagrams.size();
    // Counts arrivals without comparing contents. If 3 were sent and 2 came back in time, those 2
    // are still printed and the exit status is 1.
    if (!c.run_until([&] { return c.datagrams().size() >= want; }, limit)) ok = false;
    for (const auto& d : c.datagrams()) std::printf("datagram: %s\n", text_of(d).c_str());
  }

  if (o.echo && !c.finished()) {
    int64_t id = c.open_bidi();
    c.send(id, {reinterpret_cast<const uint8_t*>(o.echo->data()), o.echo->size()}, true);
    // The id is tested first, so a stream that could not be opened is never looked up or waited
    // for.
    if (id < 0 || !c.run_until([&] { return c.streams()[id].fin; }, limit)) {
      std::printf("echo failed\n");
      ok = false;
    } else {
      std::printf("echo: %s\n", text_of(c.streams()[id].data).c_str());
    }
  }

  if (o.send_bytes && !c.finished()) {
    const uint64_t n = *o.send_bytes;
    int64_t id = c.open_bidi();
    std::optional<uint64_t> mismatch;
    // Compares by stream offset while data arrives, so nothing has to be stored. The handler
    // refers to locals of this block and must be removed before the block ends.
    c.on_stream_data = [&](int64_t sid, uint64_t offset, std::span<const uint8_t> data, bool) {
      if (sid != id || mismatch) return;
      for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i] != pattern_byte(offset + i)) {
          mismatch = offset + i;
          return;
        }
    };
    std::vector<uint8_t> chunk;
    for (uint64_t off = 0; off < n;) {
      // For 150000 bytes the chunks are 65536, 65536 and 18928. `off` is advanced before the send
      // so that the last chunk carries the FIN.
      std::size_t len = std::size_t(std::min<uint64_t>(n - off, 1 << 16));
      chunk.resize(len);
      for (std::size_t i = 0; i < len; ++i) chunk[i] = pattern_byte(off + i);
      off += len;
      c.send(id, chunk, off == n);
    }
    // With zero bytes the loop never runs, so the FIN has to be sent alone or the echo would never
    // end.
    if (n == 0) c.send(id, {}, true);
    // Adds 1 ms per 100000 bytes to the limit: 1,000,000,000 bytes get 10 s more.
    const bool done = id >= 0 && c.run_until([&] { return c.streams()[id].fin; }, limit + std::chrono::milliseconds(n / 100000));
    // The count is needed beside the mismatch, since an echo cut short has no wrong byte.
    if (!done || mismatch || c.streams()[id].received != n) {
      std::printf("echo mismatch: received %llu of %llu%s\n", (unsigned long long)c.streams()[id].received,
                  (unsigned long long)n, mismatch ? " (bytes differ)" : "");
      ok = false;
    } else {
      std::printf("echo ok %llu\n", (unsigned long long)n);
    }
    c.on_stream_data = nullptr;
  }

  if (o.fetch && !c.finished()) {
    const uint64_t n = *o.fetch;
    int64_t id = c.open_bidi();
    uint8_t req[8];
    // The length goes out as 8 bytes, most significant first: 1000 ends in 03 e8 after six zero
    // bytes.
    for (int i = 0; i < 8; ++i) req[i] = uint8_t(n >> (56 - 8 * i));
    // The clock starts before the request leaves, so the rate includes the round trip:
    // 1,000,000,000 bytes in 2 s print as 4.00 Gbit/s.
    const auto start = Clock::now();
    c.send(id, req, true);
    const bool done = id >= 0 && c.run_until([&] { return c.streams()[id].fin; }, limit + std::chrono::milliseconds(n / 100000));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done || c.streams()[id].received != n) {
      std::printf("fetch failed: received %llu of %llu\n", (unsigned long long)c.streams()[id].received, (unsigned long long)n);
      ok = false;
    } else {
      std::printf("fetched %llu bytes in %.3f s (%.2f Gbit/s)\n", (unsigned long long)n, secs, double(n) * 8 / secs / 1e9);
    }
  }

  if (o.stop_sending && !c.finished()) {
    int64_t id = c.open_bidi();
    // QUIC has the receiver of STOP_SENDING reset its sending side, which is the answer awaited
    // here. The code is printed, not compared.
    c.stop_sending(id, *o.stop_sending);
    const uint8_t x = 'x';
    c.send(id, {&x, 1}, true);
    if (id < 0 || !c.run_until([&] { return c.streams()[id].reset_code.has_value(); }, limit)) {
      std::printf("no reset_stream\n");
      ok = false;
    } else {
      std::printf("reset_stream code=%llu\n", (unsigned long long)*c.streams()[id].reset_code);
    }
  }

  if (o.reset && !c.finished()) {
    int64_t id = c.open_bidi();
    const uint8_t x = 'x';
    c.send(id, {&x, 1}, false);
    // Gives the byte time to leave, because a reset drops data still unsent. The stream was left
    // without a FIN so that there is something to reset.
    c.run_for(std::chrono::milliseconds(20));
    c.reset_stream(id, *o.reset);
    // The echo answers a reset with a reset of its own half, carrying the same code.
    if (id < 0 || !c.run_until([&] { return c.streams()[id].reset_code.has_value(); }, limit)) {
      std::printf("no reset_stream\n");
      ok = false;
    } else {
      std::printf("reset_stream code=%llu\n", (unsigned long long)*c.streams()[id].reset_code);
    }
  }

  if (o.pieces && !c.finished()) {
    // The pieces, one byte per packet (each its own write), and when they are all out the copies:
    // a write on the carrier per copy, which goes out as that copy.
    std::vector<int64_t> ids;
    for (uint64_t k = 0; k < o.piece_streams; ++k) ids.push_back(c.open_bidi());
    // The copier must know the piece streams and the carrier before the first byte is sent.
    copier->piece_streams = ids;
    copier->carrier = c.open_bidi();
    // Writes twice as many bytes as pieces, to cover the gaps: 3 pieces take offsets 0 to 5, with
    // the pieces at 1, 3 and 5.
    for (int64_t id : ids)
      for (uint64_t at = 0; at < 2 * o.pieces; ++at) {
        const uint8_t b = pattern_byte(at);
        c.send(id, {&b, 1}, false);
      }
    auto all_out = [&] {
      return std::all_of(ids.begin(), ids.end(), [&](int64_t id) { return c.all_written(id); }) &&
             c.all_written(copier->carrier);
    };
    c.run_until(all_out, limit);
    c.run_for(std::chrono::milliseconds(100));
    const std::vector<uint8_t> room(4, 0);
    // The number of pieces is read after the waits above, once the packets have gone out. With 6
    // pieces and 5 copies this makes 30 writes, fewer if the connection ends.
    for (uint64_t n = 0; n < o.copies * copier->pieces.size() && !c.finished(); ++n) c.send(copier->carrier, room, false);
    c.run_until(all_out, limit);
    // Leaves the server time to react, so that "connection open" is not printed too early.
    c.run_for(std::chrono::milliseconds(300));
    std::printf("pieces sent=%zu on %llu streams, copies sent=%llu\n", copier->pieces.size(),
                (unsigned long long)o.piece_streams, (unsigned long long)copier->copies_sent);
    if (!c.finished()) std::printf("connection open\n");
  }

  report_close(c, close_reported);
  if (c.finished() && !close_reported && !c.failure().empty()) {
    std::printf("failed: %s\n", c.failure().c_str());
    ok = false;
  }

  // A close during the hold is an expected end and keeps the status of the steps; one that came
  // before it returns 1.
  if (o.hold_seconds && !c.finished()) {
    c.run_until([&] { return c.finished(); }, std::chrono::milliseconds(o.hold_seconds * 1000));
    report_close(c, close_reported);
    if (close_reported) return ok ? 0 : 1;
  } else if (c.finished()) {
    // The server ended the connection before we were done.
    return 1;
  }

  if (!c.finished()) c.close(o.close_code.value_or(0), o.close_reason);
  return ok ? 0 : 1;
}

}  // namespace quic_test_peer
