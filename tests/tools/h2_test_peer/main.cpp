// h2-test-peer: an HTTP/2 peer to try the super peer by hand.
//
//   h2-test-peer --connect 127.0.0.1:8443 --key a.key --pub a.pub signal [--offer-to HEX]
//                [--answer-to HEX] [--session N] [--forge-src HEX] [--unfinished BYTES] [--recv N]
//                [--timeout S] [--hold S] [--close-after S]
//   h2-test-peer --connect ... req --method CONNECT --path /signal [--protocol P]
//                [--header 'name: value']... [--repeat N]
//   h2-test-peer --connect ... [--ua TEXT] masque --target HOST:PORT [--send TEXT]... [--count N --size B [--rate PPS]]
//                [--recv N] [--timeout S] [--hold S] [--context N] [--no-assign] [--no-wait]
//   h2-test-peer --key a.key key
//
// A bad argument prints the usage on standard error and exits with status 2.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "h2_test_peer/keys.hpp"
#include "h2_test_peer/masque_client.hpp"
#include "h2_test_peer/test_peer.hpp"
#include "orvanta-p2p-proto/capsule.hpp"

using namespace h2_test_peer;

namespace {

// A command-line peer that connects to one server, runs one command and ends the connection in an
// orderly way. main reads the arguments, answers the key command without a connection, and
// otherwise connects and waits for SETTINGS before running masque, req or signal. Those three
// leave through the finish lambda, which closes gracefully if the connection is still up. Results
// go to standard output, mostly as name=value lines, and flushes after the main ones let a script
// follow along; the exit status tells whether the command got what it needed.
void usage(std::FILE* to = stdout) {
  std::fputs(
      "usage: h2-test-peer --connect HOST:PORT --key FILE --pub FILE COMMAND [options]\n"
      "       h2-test-peer --key FILE key\n"
      "commands:\n"
      "  signal  open /signal, print the observed address, optionally send an Offer or Answer,\n"
      "          print what arrives: --offer-to HEX | --answer-to HEX, --session N, --forge-src HEX,\n"
      "          --recv N (capsules to wait for), --timeout S, --hold S (stay connected),\n"
      "          --close-after S (read S seconds after sending, then close; a quarter of --timeout);\n"
      "          --unfinished BYTES sends an Offer announced at BYTES value bytes but for its last byte;\n"
      "          --offer-bytes B makes the Offer or Answer about B bytes long (candidates of 18 bytes,\n"
      "          at most 65000) and prints 'sent bytes=N' instead of its hex\n"
      "  req     one request per repeat, print its status: --method M --path P [--protocol P]\n"
      "          [--header 'name: value']... [--repeat N]\n"
      "  masque  open a CONNECT-UDP bind tunnel, print its status and headers, assign context 2\n"
      "          (--context N), send UDP payloads to --target HOST:PORT as DATAGRAM capsules\n"
      "          (--send TEXT, repeatable; --count N --size B for N payloads of B bytes, all at once\n"
      "          or --rate PPS per second), print what comes back (--recv N, --timeout S); --hold S\n"
      "          keeps the tunnel open, then ends it;\n"
      "          --no-assign sends no compression assignment; --no-wait sends the payloads right\n"
      "          behind it, without waiting for its answer.\n"
      "          Exits 1 when fewer than --recv datagrams arrived.\n"
      "  key     print the peer's public key (of --key) in hex, as other peers address it\n"
      "--pub defaults to the key file's name with .pub for .key; --ua sets the user-agent;\n"
      "--from ADDR connects from that local address.\n"
      "The peer ends with close_notify and its FIN, and reads until the server's end (2 s at most):\n"
      "closing with bytes unread would reset the connection, and the kernel drop what it had not sent.\n"
      "A bad argument prints this and exits with status 2.\n",
      to);
}

// Declared noreturn so that number and seconds may end in a call to it without returning a value.
[[noreturn]] void bad_argument(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  usage(stderr);
  std::exit(2);
}

// A whole decimal number in [lo, hi], or the usage and status 2.
template <typename T>
T number(const std::string& option, const std::string& text, T lo, T hi) {
  // T follows from the bounds unless it is named: 1 and 65536 give int, while 1.0 makes --rate a
  // double that accepts fractions.
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // All of the text must be used, so "5x" fails, as does a value too large for T.
  if (ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi)
    bad_argument(option + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not '" +
                 text + "'");
  return v;
}

// Seconds, as a decimal fraction.
double seconds(const std::string& option, const std::string& text) {
  // stod throws on text that is no number or is out of range; both cases fall through to the usage
  // below.
  try {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    // The limit of one day also keeps the later conversion to milliseconds small: 86400 s is
    // 86400000 ms, which fits a 32-bit long.
    if (used == text.size() && v >= 0 && v <= 86400) return v;
  } catch (const std::exception&) {
  }
  bad_argument(option + " wants seconds, not '" + text + "'");
}

// Takes exactly 64 hex digits, two per byte and in either case; anything else gives nothing, and
// the caller reports it.
std::optional<orvanta_p2p_proto::PubKey> parse_key(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  orvanta_p2p_proto::PubKey k;
  for (std::size_t i = 0; i < 32; ++i) {
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, k.bytes[i], 16);
    // Both digits must be used: "5g" stops after the 5, one character short, and is refused.
    if (ec != std::errc{} || end != hex.data() + 2 * i + 2) return std::nullopt;
  }
  return k;
}

// An ObservedAddress gets one line of its own and no hex. An Offer or Answer prints its fields and
// then the hex of the whole capsule; anything else, including what does not decode, prints the hex
// alone.
void print_capsule(const std::vector<uint8_t>& wire) {
  // Decoding works on a copy, so wire stays whole for the type and the hex dump.
  auto buf = common::BytesMut::copy_from(wire);
  auto decoded = orvanta_p2p_proto::decode_peer_capsule(buf);
  std::size_t pos = 0;
  // Read from the raw bytes, since the payload shared by Offer and Answer does not say which of
  // the two it came in.
  auto type = read_varint(wire, pos).value_or(0);
  if (decoded) {
    if (auto* o = std::get_if<orvanta_p2p_proto::ObservedAddressCapsule>(&decoded->capsule)) {
      std::printf("observed=%s\n", fmt::format("{}", o->observed_addr).c_str());
      std::fflush(stdout);
      return;
    }
    // Points into decoded, so it is good only inside this block; null means neither an Offer nor
    // an Answer.
    const orvanta_p2p_proto::SignalingCapsulePayload* p = nullptr;
    if (auto* o = std::get_if<orvanta_p2p_proto::OfferCapsule>(&decoded->capsule)) p = &o->payload;
    if (auto* a = std::get_if<orvanta_p2p_proto::AnswerCapsule>(&decoded->capsule)) p = &a->payload;
    if (p) {
      std::printf("recv type=0x%llx session=%llu src=%s dst=%s\n", static_cast<unsigned long long>(type),
                  static_cast<unsigned long long>(p->session_id), p->src_pk.to_string().c_str(),
                  p->dst_pk.to_string().c_str());
    }
  }
  std::printf("recv-hex=%s\n", hex(wire.data(), wire.size()).c_str());
  std::fflush(stdout);
}

// Decides whether a payload is shown as text or as a length. More than 64 bytes, or any byte
// outside 0x20 to 0x7e, means the length; an empty payload passes and prints as empty data.
bool printable(const std::vector<uint8_t>& b) {
  if (b.size() > 64) return false;
  for (uint8_t c : b) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The options of the masque command. main fills in recv from the --recv it shares with signal,
// just before the call.
struct MasqueArgs {
  std::string target;
  std::vector<std::string> sends;
  int count = 0;
  int size = 1200;
  double rate = 0;  // payloads per second; 0: all at once
  int recv = 0;
  uint64_t context = 2;
  bool assign = true;
  bool wait_ack = true;  // the payloads wait for the assignment's answer
  std::optional<std::string> user_agent;
};

// Opens the tunnel, sends the payloads, reads until enough datagrams are back, and returns the
// exit status. It leaves closing the connection to main's finish.
int run_masque(TestPeer& p, const MasqueArgs& m, Millis ms, double hold) {
  auto target = parse_udp_addr(m.target);
  if (!target) bad_argument("--target wants a numeric HOST:PORT");
  BindOptions bo;
  bo.user_agent = m.user_agent;
  auto bind = open_bind(p, bo, ms);
  std::printf("status=%d\n", bind.status);
  for (const auto& [n, v] : bind.headers) {
    // Names starting with ':' are HTTP/2 pseudo-headers; the status among them is already printed
    // above.
    if (!n.empty() && n[0] != ':') std::printf("hdr %s: %s\n", n.c_str(), v.c_str());
  }
  std::fflush(stdout);
  if (bind.status != 200) return 1;
  int received = 0;
  // Prints one capsule and is the only place that raises received. Well-formed datagrams count,
  // while acks, closes, malformed datagrams and other types are printed without counting, and a
  // capsule that does not parse is passed over.
  auto show = [&](const std::vector<uint8_t>& wire) {
    auto c = parse_capsule(wire);
    if (!c) return;
    if (c->type == kCompressionAck || c->type == kCompressionClose) {
      auto ctx = parse_context(c->value);
      std::printf("%s context=%llu\n", c->type == kCompressionAck ? "ack" : "close",
                  static_cast<unsigned long long>(ctx.value_or(0)));
    } else if (c->type == kDatagramCapsule) {
      auto d = parse_bound(c->value);
      if (!d) {
        std::printf("recv malformed\n");
      } else if (printable(d->payload)) {
        std::printf("recv from=%s data=%s\n", d->addr.to_string().c_str(),
                    std::string(d->payload.begin(), d->payload.end()).c_str());
        ++received;
      } else {
        std::printf("recv from=%s len=%zu\n", d->addr.to_string().c_str(), d->payload.size());
        ++received;
      }
    } else {
      std::printf("capsule type=0x%llx len=%zu\n", static_cast<unsigned long long>(c->type), c->value.size());
    }
    std::fflush(stdout);
  };
  if (m.assign) {
    p.send(bind.stream, assign_capsule(m.context));
    // The answer to the assignment comes first on the stream.
    if (m.wait_ack) {
      // Whatever comes first is shown, so a datagram arriving here still counts towards --recv. If
      // nothing arrives within ms, sending goes ahead.
      if (auto first = p.next_capsule(bind.stream, ms)) show(*first);
    }
  }
  for (const auto& text : m.sends) {
    std::vector<uint8_t> payload(text.begin(), text.end());
    p.send(bind.stream, datagram_capsule(m.context, *target, payload));
  }
  // Paced: every millisecond or so what the rate says is due goes out in one write, and what came
  // back meanwhile is read (and kept for below) so the server's answers never wait on us.
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> batch;
  // i advances in the inner loop, as payloads go into the batch, so one pass here may cover many
  // payloads or none.
  for (int i = 0; i < m.count;) {
    int due = m.count;
    if (m.rate > 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Worked out from the start time, not the last write, so a delay is caught up in the next
      // batch. The 1 makes the first payload due at once: at 1000 per second, 2.5 ms in, 2 + 1 = 3
      // payloads are due.
      due = std::min(m.count, static_cast<int>(elapsed * m.rate) + 1);
    }
    batch.clear();
    for (; i < due; ++i) {
      // The fill letter cycles through a to z, so payload 0 is all 'a', payload 25 all 'z' and
      // payload 26 all 'a' again.
      std::vector<uint8_t> payload(static_cast<std::size_t>(m.size), static_cast<uint8_t>('a' + i % 26));
      auto c = datagram_capsule(m.context, *target, payload);
      batch.insert(batch.end(), c.begin(), c.end());
    }
    // An empty batch means that nothing new is due yet; a failed send ends the sending but not the
    // reading below.
    if (!batch.empty() && !p.send(bind.stream, batch)) break;
    // Without a rate everything is due in the first pass, so the loop ends without pumping.
    if (i < m.count) p.pump(Millis(1));
  }
  // One deadline for all the datagrams together, counted from the end of the sending.
  auto end = std::chrono::steady_clock::now() + ms;
  while (received < m.recv && std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
    auto c = p.next_capsule(bind.stream, left);
    if (!c) break;
    show(*c);
  }
  // With --recv 0 the loop above never ran, so this gives the connection time to work: 1250 ms at
  // the default timeout of 5 s.
  if (m.recv == 0) p.pump(ms / 4);  // let the last datagrams leave
  if (hold > 0) {
    auto hold_end = std::chrono::steady_clock::now() + Millis(static_cast<long>(hold * 1000));
    while (!p.closed() && std::chrono::steady_clock::now() < hold_end) {
      // Short waits of 100 ms let the loop notice the end of the stream, of the connection or of
      // the hold time soon after it happens.
      auto c = p.next_capsule(bind.stream, Millis(100));
      if (c) show(*c);
      const auto* st = p.stream(bind.stream);
      // Looked at only when no capsule came, so those already received are shown before the end is
      // reported.
      if (!c && st && (st->ended || st->closed)) {
        std::puts("stream ended");
        break;
      }
    }
    // Ends the tunnel's stream first, then pumps briefly so that the end goes out while the
    // connection is still up.
    p.end_stream(bind.stream);
    p.pump(Millis(200));
  }
  std::printf("received=%d\n", received);
  if (p.closed()) std::puts("closed");
  std::fflush(stdout);
  return received < m.recv ? 1 : 0;
}

}  // namespace

// Parses everything before connecting, so most bad arguments are caught without the server seeing
// a connection.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string connect, key, pub, command, method = "CONNECT", path = "/signal";
  std::optional<std::string> protocol, offer_to, answer_to, forge_src, from;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t session = 1;
  int recv = 0, repeat = 1, unfinished = 0, offer_bytes = 0;
  MasqueArgs masque;
  double timeout = 5, hold = 0;
  std::optional<double> close_after;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the option's value and moves i past it. a stays bound to the option's own element, so
    // the error messages still name the option.
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) bad_argument(a + " wants a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a == "--connect") connect = next();
    else if (a == "--key") key = next();
    else if (a == "--pub") pub = next();
    else if (a == "--offer-to") offer_to = next();
    else if (a == "--answer-to") answer_to = next();
    else if (a == "--forge-src") forge_src = next();
    else if (a == "--from") from = next();
    else if (a == "--unfinished") unfinished = number(a, next(), 1, 65536);
    else if (a == "--offer-bytes") offer_bytes = number(a, next(), 1, 65000);
    else if (a == "--session") session = number<uint64_t>(a, next(), 0, UINT64_MAX);
    else if (a == "--recv") recv = number(a, next(), 0, 1000000);
    else if (a == "--timeout") timeout = seconds(a, next());
    else if (a == "--hold") hold = seconds(a, next());
    else if (a == "--close-after") close_after = seconds(a, next());
    else if (a == "--method") method = next();
    else if (a == "--path") path = next();
    else if (a == "--protocol") protocol = next();
    else if (a == "--repeat") repeat = number(a, next(), 0, 1000000);
    else if (a == "--ua") masque.user_agent = next();
    else if (a == "--target") masque.target = next();
    else if (a == "--send") masque.sends.push_back(next());
    else if (a == "--count") masque.count = number(a, next(), 0, 1000000);
    else if (a == "--size") masque.size = number(a, next(), 0, 65527);
    else if (a == "--rate") masque.rate = number(a, next(), 1.0, 10000000.0);
    else if (a == "--context") masque.context = number<uint64_t>(a, next(), 0, (uint64_t{1} << 62) - 1);
    else if (a == "--no-assign") masque.assign = false;
    else if (a == "--no-wait") masque.wait_ack = false;
    else if (a == "--header") {
      auto h = next();
      // Splits at the first colon, so the value may hold more of them: 'x: a:b' gives "x" and
      // "a:b".
      auto c = h.find(':');
      if (c == std::string::npos) bad_argument("--header wants 'name: value'");
      std::string v = h.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      headers.emplace_back(h.substr(0, c), v);
    } else if (a == "signal" || a == "req" || a == "masque" || a == "key") command = a;
    else bad_argument("unknown argument '" + a + "'");
  }
  // Handled before the checks below because it needs neither --connect nor a public key file.
  if (command == "key") {
    if (key.empty()) bad_argument("key wants --key FILE");
    auto pk = ed25519_pub_of_key(key);
    if (!pk) {
      std::fprintf(stderr, "error: %s holds no Ed25519 private key\n", key.c_str());
      return 1;
    }
    std::printf("%s\n", hex(pk->data(), pk->size()).c_str());
    return 0;
  }
  // Turns a.key into a.pub when --pub is not given; the length test keeps a bare ".key" from
  // giving a name that is only an extension.
  if (pub.empty() && key.size() > 4 && key.ends_with(".key")) pub = key.substr(0, key.size() - 4) + ".pub";
  auto colon = connect.rfind(':');
  if (command.empty()) bad_argument("no command given");
  if (command == "masque" && !parse_udp_addr(masque.target)) bad_argument("--target wants a numeric HOST:PORT");
  if (colon == std::string::npos) bad_argument("--connect wants HOST:PORT");
  if (key.empty() || pub.empty()) bad_argument("--key (and --pub, unless the key file ends in .key) are required");
  std::string host = connect.substr(0, colon);
  // Strips the brackets of an IPv6 address, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto port = number<uint16_t>("--connect", connect.substr(colon + 1), 1, 65535);
  // The limit for a single wait, not for the whole run: commands that wait several times may take
  // several times as long.
  auto ms = Millis(static_cast<long>(timeout * 1000));

  PeerOptions options{key, pub};
  options.local_address = from;
  auto peer = TestPeer::connect(host, port, options);
  if (!peer) {
    std::fprintf(stderr, "error: %s\n", peer.error().c_str());
    return 1;
  }
  auto& p = **peer;
  // An orderly end, whatever the command: what we sent last reaches the server.
  auto finish = [&](int status) {
    // A connection that has already ended is left alone; status passes through unchanged, so
    // callers can return the result directly.
    if (!p.closed()) p.close_gracefully(Millis(2000));
    return status;
  };
  // Extended CONNECT, which carries a :protocol, may be used only after the server's SETTINGS have
  // allowed it, so they are awaited before any command.
  p.wait_settings(ms);
  if (command == "masque") {
    masque.recv = recv;
    return finish(run_masque(p, masque, ms, hold));
  }
  if (command == "req") {
    for (int i = 0; i < repeat; ++i) {
      // Requests go one after another, each waiting for its response before the next is submitted.
      // One without an answer in time prints status=0, and the exit status is 0 whatever the
      // answers were.
      int32_t id = p.submit(method, path, protocol, headers, method != "CONNECT");
      auto status = p.wait_response(id, ms);
      std::printf("status=%d\n", status.value_or(0));
    }
    return finish(0);
  }
  int32_t sid = p.open_signal(ms);
  if (sid < 0) {
    std::fprintf(stderr, "error: /signal was not accepted\n");
    return finish(1);
  }
  // This first capsule is printed but does not count towards --recv.
  if (auto first = p.next_capsule(sid, ms)) print_capsule(*first);
  if (offer_to || answer_to) {
    // If both options are given the Offer wins, here and in the choice of the capsule type below.
    auto dst = parse_key(offer_to ? *offer_to : *answer_to);
    if (!dst) bad_argument("a key is 64 hex digits");
    orvanta_p2p_proto::SignalingCapsulePayload payload;
    payload.session_id = session;
    // The source is the key this peer connected with, unless --forge-src replaces it with another.
    payload.src_pk.bytes = p.key();
    if (forge_src) {
      auto src = parse_key(*forge_src);
      if (!src) bad_argument("a key is 64 hex digits");
      payload.src_pk = *src;
    }
    payload.dst_pk = *dst;
    // A large Offer carries many candidates (18 bytes each; the head takes about 80).
    for (int i = 0; i < (offer_bytes - 80) / 18; ++i)
      payload.candidates.push_back({common::SocketAddr(common::IpAddr::v4_from_u32(0xc0000200u + uint32_t(i % 256)),
                                                       uint16_t(1024 + i))});
    auto wire = orvanta_p2p_proto::encode_signaling_capsule(
        offer_to ? orvanta_p2p_proto::OFFER_CAPSULE_TYPE : orvanta_p2p_proto::ANSWER_CAPSULE_TYPE, payload);
    p.send(sid, wire.span());
    if (offer_bytes > 0) std::printf("sent bytes=%zu\n", wire.size());
    else std::printf("sent-hex=%s\n", hex(wire.data(), wire.size()).c_str());
    std::fflush(stdout);
  }
  if (unfinished > 0) {
    // An Offer's type and length, then its value but for the last byte: a capsule that never ends.
    std::vector<uint8_t> wire;
    masque_proto::write_varint(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, wire);
    masque_proto::write_varint(uint64_t(unfinished), wire);
    // Adds one byte less than announced: --unfinished 100 declares 100 value bytes and sends 99,
    // and 1 sends the head alone. The size printed below includes the type and length in front.
    wire.resize(wire.size() + std::size_t(unfinished) - 1, 0x5a);
    p.send(sid, wire);
    std::printf("sent-unfinished=%zu\n", wire.size());
    std::fflush(stdout);
  }
  // Each capsule gets a fresh wait of ms, unlike the single deadline in run_masque; the first wait
  // that brings nothing ends the loop.
  for (int i = 0; i < recv; ++i) {
    auto c = p.next_capsule(sid, ms);
    if (!c) break;
    print_capsule(*c);
  }
  // Let the last capsule leave (and read what comes meanwhile).
  if (close_after) {
    const auto end = std::chrono::steady_clock::now() + Millis(static_cast<long>(*close_after * 1000));
    // The time left is worked out anew on each turn, so pump returning early does not shorten the
    // total; the loop stops sooner if the connection closes.
    for (auto now = std::chrono::steady_clock::now(); now < end && !p.closed(); now = std::chrono::steady_clock::now())
      p.pump(std::max(Millis(1), std::chrono::duration_cast<Millis>(end - now)));
  } else if (!recv) {
    // Skipped when --recv was given, since those waits have already kept the connection running.
    p.pump(ms / 4);
  }
  if (hold > 0) p.wait_closed(Millis(static_cast<long>(hold * 1000)));
  // Printed before finish runs, so it reports a connection that ended before our own orderly
  // close.
  if (p.closed()) std::puts("closed");
  return finish(0);
}
