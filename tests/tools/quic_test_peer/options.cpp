/*
 * Turns the command line into one Options value and holds the help text that goes with it. The
 * parser walks argv once from left to right, storing values as it meets them, and then tests the
 * combinations that a single option cannot judge, so options may come in any order. The first
 * problem ends the parse: the caller gets no Options and finds the reason in the error string.
 * Limits have to be enforced here, because run_quic_modes and run_masque_mode use the numbers as
 * they find them.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

namespace quic_test_peer {

// The text is kept by hand; nothing ties it to parse_options or to the initializers in Options. A
// new option needs a field there, a branch in the parser and a line here. A changed default or
// limit has to follow too: the 65000 of --offer-bytes, for instance, stands in this text, in the
// comparison and in the error message.
std::string usage() {
  return "usage: quic-test-peer --connect HOST:PORT [options]\n"
         "  --connect HOST:PORT          server address (a.b.c.d:port or [v6]:port)\n"
         "  --alpn NAME                  application protocol (default h3)\n"
         "  --key FILE                   present the PEM private key's public key as a raw public key\n"
         "  --no-key                     present no client key\n"
         "  --ecdsa-key                  present a fresh ECDSA P-256 raw public key\n"
         "                               (default: a fresh Ed25519 raw public key)\n"
         "  --idle-timeout MS            max_idle_timeout to announce (default 30000)\n"
         "  --no-datagrams               do not announce datagram support\n"
         "  --migrate                    after the handshake, move to a new local port\n"
         "  --datagram TEXT              send a datagram, print each one received (repeatable)\n"
         "  --echo TEXT                  send TEXT on a stream, print the answer\n"
         "  --send-bytes N               send N bytes on a stream, check the echo\n"
         "  --fetch N                    ask for N bytes on a stream (ALPN bulk) and time them\n"
         "  --stream-stop-sending CODE   open a stream and send STOP_SENDING with CODE\n"
         "  --stream-reset CODE          open a stream and reset it with CODE\n"
         "  --pieces N                   on each of --piece-streams S (1) new streams, N one-byte pieces with a\n"
         "                               gap before each (offsets 1, 3, ...), then --copies K (0) copies of them\n"
         "                               all, round after round; prints 'connection open' or how it was closed\n"
         "  --hold N                     keep the connection N seconds (ends early when the server closes)\n"
         "  --close CODE                 close with application code CODE at the end (default 0)\n"
         "  --reason TEXT                the close reason\n"
         "  --timeout N                  seconds each step may take (default 10)\n"
         "HTTP/3 (ALPN h3 unless --alpn says otherwise):\n"
         "  --request METHOD PATH        send one request through nghttp3's client, print the response\n"
         "  --protocol P                 extended CONNECT: the :protocol of the request\n"
         "  --header NAME:VALUE          a request header (repeatable)\n"
         "  --authority A                the :authority (default localhost)\n"
         "  --h3-datagram TEXT           after a 2xx response, send TEXT as an HTTP datagram of the request\n"
         "                               stream and print each one received (repeatable; uses --own-h3)\n"
         "  --own-h3                     use the peer's own HTTP/3 client (announces H3_DATAGRAM) instead\n"
         "Signalling (own HTTP/3 client):\n"
         "  --signal                     CONNECT /signal with capsule-protocol ?1, print the status; --header adds\n"
         "                               headers (user-agent:...), --hold N keeps the channel open N seconds\n"
         "  --no-capsule-protocol        leave the capsule-protocol header out\n"
         "  --print-capsules             print every capsule that arrives on /signal\n"
         "  --send-offer HEX             send an Offer from our key to the key HEX (64 hex digits)\n"
         "  --send-answer HEX            send an Answer from our key to the key HEX\n"
         "  --session N                  the session id of what we send (default 1)\n"
         "  --until-capsules N           leave the --hold early once N capsules have arrived\n"
         "  --offer-bytes B              make what we send about B bytes long (18-byte candidates; at most 65000)\n"
         "  --udp-echo-target HOST:PORT  with --signal: first open a bind tunnel on the same connection, run a UDP\n"
         "                               echo at HOST:PORT, and check a payload comes back through the tunnel\n"
         "                               before /signal and after the --hold ('tunnel ok' or 'tunnel lost'),\n"
         "                               the connection's state printed before it ('connection open' or its close)\n"
         "MASQUE (own HTTP/3 client, HTTP datagrams):\n"
         "  --masque                     open a CONNECT-UDP bind tunnel, print its status and headers, assign\n"
         "                               context 2 (--context N) and print the answer\n"
         "  --template PATH              the bind request's path (default /.well-known/masque/udp/*/*/)\n"
         "  --udp-echo-target HOST:PORT  run a UDP echo at HOST:PORT and send the payloads to it\n"
         "  --target HOST:PORT           send the payloads to a UDP socket someone else runs\n"
         "  --send TEXT                  one payload (repeatable); waits for one datagram back per payload\n"
         "  --count N --size B           N payloads of B bytes (at most 64 in flight), all expected back\n"
         "  --burst                      with --count: send the N payloads at once and close the connection right\n"
         "                               behind them, expecting nothing back\n"
         "  --end-stream fin|reset       with --burst: end only the tunnel's stream behind the payloads (its FIN, or a\n"
         "                               reset with H3_REQUEST_CANCELLED) and keep the connection until the server\n"
         "                               ends the tunnel (or --timeout)\n"
         "  --ua TEXT                    the user-agent of the bind request\n"
         "  --print-pk                   print the Ed25519 public key of --key FILE in hex and exit\n"
         "output: 'handshake ok' | 'handshake failed: <code>', 'datagram: <text>', 'echo: <text>',\n"
         "  'echo ok <n>', 'reset_stream code=<n>', 'migrated', 'close app=<code> reason=<text>',\n"
         "  'status=<code>', 'header: <name>: <value>', 'body: <line>', 'h3-datagram: <text>',\n"
         "  'capsule type=0x22529 observed=<addr>', 'capsule type=0x22527 session=<n> src=<hex> dst=<hex> candidates=<n>',\n"
         "  'sent offer session=<n> dst=<hex>', 'ack context=<n>', 'datagram from <addr>: <text>',\n"
         "  'received=<n> of <m>', 'sent=<n>', 'tunnel ended' | 'tunnel still open'\n";
}

namespace {
// Accepts decimal digits and nothing else: from_chars skips no blanks and takes no plus sign, and
// an unsigned target rules out a minus. The end pointer must reach the end of the text, so "12x"
// fails although 12 was already stored in `out`; callers must not use `out` after false. An empty
// text and 18446744073709551616 (one above the 64-bit maximum) fail through `ec`.
bool parse_u64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

// On failure `error` holds the reason and the partly filled Options is dropped. A single-valued
// option given twice keeps its last value, while the repeatable ones append in command-line order.
std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
  Options o;
  bool have_connect = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Consumes the next argument by advancing the loop's own `i`, which is why it captures by
    // reference and must be called once per expected value. The argument is taken as it stands,
    // even when it starts with dashes: "--reason --hold" sets the reason to "--hold". The view
    // points into argv, so branches that keep the text copy it into a string.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) {
        error = std::string(a) + " needs a value";
        return std::nullopt;
      }
      return std::string_view(argv[++i]);
    };
    // Sets `error` on both ways to fail, a missing value and a malformed one, so branches just
    // return. It writes directly into the field it is given, which means a range check that
    // follows looks at a value already stored; that is harmless because a failed check discards
    // the whole Options.
    auto number = [&](uint64_t& out) -> bool {
      auto v = value();
      if (!v) return false;
      if (!parse_u64(*v, out)) {
        error = std::string(a) + ": not a number: " + std::string(*v);
        return false;
      }
      return true;
    };
    // Scratch for numbers whose field is an optional, since number() needs a plain uint64_t, and
    // for the --pieces group, which picks its field after the range check.
    uint64_t n = 0;
    if (a == "--connect") {
      auto v = value();
      if (!v) return std::nullopt;
      // Parsed at once, so a bad address is reported before anything connects. `have_connect`
      // records that the option was seen, because the server field alone does not tell.
      auto addr = Address::parse(*v);
      if (!addr) {
        error = "bad address: " + std::string(*v);
        return std::nullopt;
      }
      o.client.server = *addr;
      have_connect = true;
    } else if (a == "--alpn") {
      auto v = value();
      if (!v) return std::nullopt;
      o.client.alpn = std::string(*v);
    } else if (a == "--key") {
      auto v = value();
      if (!v) return std::nullopt;
      // --key, --no-key and --ecdsa-key write the same field, so the last one on the command line
      // wins. The file is not opened here; its path is stored and a missing file shows up later.
      o.client.key = KeyChoice{KeyChoice::Kind::File, std::string(*v)};
    } else if (a == "--no-key") {
      o.client.key = KeyChoice{KeyChoice::Kind::None, {}};
    } else if (a == "--ecdsa-key") {
      o.client.key = KeyChoice{KeyChoice::Kind::GeneratedEcdsa, {}};
    } else if (a == "--idle-timeout") {
      if (!number(o.client.idle_timeout_ms)) return std::nullopt;
    } else if (a == "--no-datagrams") {
      o.client.datagrams = false;
    } else if (a == "--migrate") {
      o.migrate = true;
    } else if (a == "--datagram") {
      auto v = value();
      if (!v) return std::nullopt;
      o.datagrams.emplace_back(*v);
    } else if (a == "--echo") {
      auto v = value();
      if (!v) return std::nullopt;
      o.echo = std::string(*v);
    } else if (a == "--send-bytes") {
      if (!number(n)) return std::nullopt;
      o.send_bytes = n;
    } else if (a == "--fetch") {
      if (!number(n)) return std::nullopt;
      o.fetch = n;
    } else if (a == "--stream-stop-sending") {
      if (!number(n)) return std::nullopt;
      o.stop_sending = n;
    } else if (a == "--stream-reset") {
      if (!number(n)) return std::nullopt;
      o.reset = n;
    } else if (a == "--pieces" || a == "--piece-streams" || a == "--copies") {
      // Three counts share one limit, and the conditional below selects the field to assign. The
      // limit matters because the counts multiply: 1000 pieces on 1000 streams already make
      // 2,000,000 one-byte writes in run_quic_modes, before the first copy.
      if (!number(n)) return std::nullopt;
      if (n > 1000) {
        error = std::string(a) + ": at most 1000";
        return std::nullopt;
      }
      (a == "--pieces" ? o.pieces : a == "--copies" ? o.copies : o.piece_streams) = n;
    } else if (a == "--hold") {
      if (!number(o.hold_seconds)) return std::nullopt;
    } else if (a == "--close") {
      if (!number(n)) return std::nullopt;
      o.close_code = n;
    } else if (a == "--reason") {
      auto v = value();
      if (!v) return std::nullopt;
      o.close_reason = std::string(*v);
    } else if (a == "--request") {
      // Two values follow this option, and the order of the two calls decides which is the method
      // and which the path.
      auto method = value();
      if (!method) return std::nullopt;
      auto path = value();
      if (!path) return std::nullopt;
      // Created only when absent: emplace on an existing request would throw away headers,
      // protocol or authority given earlier on the line.
      if (!o.request) o.request.emplace();
      o.request->method = std::string(*method);
      o.request->path = std::string(*path);
    } else if (a == "--protocol" || a == "--header" || a == "--authority") {
      auto v = value();
      if (!v) return std::nullopt;
      // Any of these three creates the request by itself, with the default method and path of
      // RequestSpec. The check on --own-h3 and --h3-datagram after the loop is then satisfied
      // without --request.
      if (!o.request) o.request.emplace();
      if (a == "--protocol") {
        o.request->protocol = std::string(*v);
      } else if (a == "--authority") {
        o.request->authority = std::string(*v);
      } else {
        // The search starts at index 1 so that a pseudo-header keeps its leading colon: ":path:/x"
        // splits into ":path" and "/x". The first colon after that ends the name, so "a:b:c" gives
        // "a" and "b:c". "a:" is accepted with an empty value, while ":x" and an empty text are
        // refused.
        auto colon = v->find(':', 1);
        if (colon == std::string_view::npos) {
          error = "--header needs NAME:VALUE";
          return std::nullopt;
        }
        o.request->headers.push_back({std::string(v->substr(0, colon)), std::string(v->substr(colon + 1))});
      }
    } else if (a == "--h3-datagram") {
      auto v = value();
      if (!v) return std::nullopt;
      o.h3_datagrams.emplace_back(*v);
    } else if (a == "--own-h3") {
      o.own_h3 = true;
    } else if (a == "--signal") {
      o.signal.enabled = true;
    } else if (a == "--print-capsules") {
      o.signal.print_capsules = true;
    } else if (a == "--no-capsule-protocol") {
      o.signal.no_capsule_protocol = true;
    } else if (a == "--send-offer" || a == "--send-answer") {
      auto v = value();
      if (!v) return std::nullopt;
      // The key is validated before either field is touched. Offer and answer have separate
      // fields, so one run can name a different key for each.
      auto key = parse_hex_key(*v);
      if (!key) {
        error = std::string(a) + ": not a key of 64 hex digits: " + std::string(*v);
        return std::nullopt;
      }
      (a == "--send-offer" ? o.signal.offer_to : o.signal.answer_to) = *key;
    } else if (a == "--offer-bytes") {
      if (!number(o.signal.offer_bytes)) return std::nullopt;
      if (o.signal.offer_bytes > 65000) {
        error = "--offer-bytes: at most 65000";
        return std::nullopt;
      }
    } else if (a == "--session") {
      if (!number(o.signal.session)) return std::nullopt;
    } else if (a == "--until-capsules") {
      if (!number(n)) return std::nullopt;
      o.signal.until_capsules = n;
    } else if (a == "--print-pk") {
      o.print_pk = true;
    } else if (a == "--masque") {
      o.masque.enabled = true;
    } else if (a == "--burst") {
      o.masque.burst = true;
    } else if (a == "--end-stream") {
      auto v = value();
      if (!v) return std::nullopt;
      // Exact, case-sensitive words. Leaving the option out is a third state, the empty optional,
      // in which the burst ends with the connection's close.
      if (*v == "fin") {
        o.masque.end_stream = masque::StreamEnd::Fin;
      } else if (*v == "reset") {
        o.masque.end_stream = masque::StreamEnd::Reset;
      } else {
        error = "--end-stream takes fin or reset";
        return std::nullopt;
      }
    } else if (a == "--template" || a == "--send" || a == "--ua") {
      // Three free-text options with one way to fail. Path and user agent are replaced when
      // repeated, but each --send adds a payload, and run_masque_mode expects one datagram back
      // for each.
      auto v = value();
      if (!v) return std::nullopt;
      if (a == "--template") o.masque.path = std::string(*v);
      else if (a == "--send") o.masque.sends.emplace_back(*v);
      else o.masque.user_agent = std::string(*v);
    } else if (a == "--udp-echo-target" || a == "--target") {
      auto v = value();
      if (!v) return std::nullopt;
      // The two addresses go into separate fields, so that the check after the loop can see when
      // both were given.
      auto addr = Address::parse(*v);
      if (!addr) {
        error = std::string(a) + ": bad address: " + std::string(*v);
        return std::nullopt;
      }
      (a == "--target" ? o.masque.target : o.masque.echo_target) = *addr;
    } else if (a == "--count") {
      if (!number(o.masque.count)) return std::nullopt;
      if (o.masque.count > 1000000) {
        error = "--count: at most 1000000";
        return std::nullopt;
      }
    } else if (a == "--size") {
      if (!number(o.masque.size)) return std::nullopt;
      // Each payload travels as one HTTP datagram and is not split, so its size has to stay within
      // what a packet can carry.
      if (o.masque.size > 1400) {
        error = "--size: at most 1400";
        return std::nullopt;
      }
    } else if (a == "--context") {
      if (!number(o.masque.context)) return std::nullopt;
      // A QUIC variable-length integer spends its top two bits on the length and leaves 62 for the
      // value. The largest accepted context is therefore 4611686018427387903, and 2 to the power
      // of 62 is the first one refused.
      if (o.masque.context >= (uint64_t{1} << 62)) {
        error = "--context: not a variable-length integer";
        return std::nullopt;
      }
    } else if (a == "--timeout") {
      if (!number(o.timeout_seconds)) return std::nullopt;
    } else {
      error = "unknown option: " + std::string(a);
      return std::nullopt;
    }
  }
  // Printing a key needs no server, so this case returns before --connect is demanded and before
  // the other combinations are tested. The kind is checked after the loop, when a later --no-key
  // or --ecdsa-key has already replaced the file.
  if (o.print_pk) {
    if (o.client.key.kind != KeyChoice::Kind::File) {
      error = "--print-pk needs --key FILE";
      return std::nullopt;
    }
    return o;
  }
  if (!have_connect) {
    error = "--connect is required";
    return std::nullopt;
  }
  // Tested just for --masque, because --udp-echo-target also serves --signal. With both addresses
  // set, run_masque_mode would take the echo's and silently ignore the other.
  if (o.masque.enabled && o.masque.echo_target && o.masque.target) {
    error = "--udp-echo-target and --target exclude each other";
    return std::nullopt;
  }
  // Without this check run_masque_mode would fall back on an empty Address as the target. A bare
  // --masque stays valid: it opens the tunnel and assigns the context without sending payloads.
  if (o.masque.enabled && !o.masque.echo_target && !o.masque.target && (!o.masque.sends.empty() || o.masque.count > 0)) {
    error = "--send and --count need --udp-echo-target or --target";
    return std::nullopt;
  }
  // The burst branch of run_masque_mode is entered for a count above zero, so "--burst --count 0"
  // is refused here as well instead of doing nothing.
  if (o.masque.burst && o.masque.count == 0) {
    error = "--burst goes with --count";
    return std::nullopt;
  }
  // The field is read nowhere in run_masque_mode but in its burst branch; without --burst it would
  // have no effect.
  if (o.masque.end_stream && !o.masque.burst) {
    error = "--end-stream goes with --burst";
    return std::nullopt;
  }
  // HTTP datagrams belong to a request stream, so there has to be a request to carry them.
  if ((!o.h3_datagrams.empty() || o.own_h3) && !o.request) {
    error = "--h3-datagram and --own-h3 go with --request";
    return std::nullopt;
  }
  return o;
}

}  // namespace quic_test_peer
