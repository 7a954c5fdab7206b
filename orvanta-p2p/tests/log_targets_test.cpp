// The program's list of log targets against the sources of the libraries it is built from: every
// target an event is logged under is on the list, and the list names no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../src/bin/orvanta-sp/log_targets.hpp"
#include "source_scan.hpp"
#include "common/log.hpp"

namespace log_targets_test_file {

namespace {

namespace fs = std::filesystem;
using orv_test::Source;

// Names that stand for a target passed in from elsewhere (a parameter), not one of their own.
const std::set<std::string> kForwarded = {"log_target", "malformed_target", "target"};

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// The argument of a call starting at `at` (just after the opening parenthesis or a comma), up to
// the next comma or closing parenthesis at its own depth.
std::string_view argument(std::string_view code, std::size_t& at) {
  const std::size_t start = at;
  int depth = 0;
  for (; at < code.size(); ++at) {
    const char c = code[at];
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  std::string_view arg = trim(code.substr(start, at - start));
  ++at;
  return arg;
}

// What an ORV_ argument names: a literal's text, or the last identifier of a name (`a::b`, `x.y`).
struct Named {
  std::optional<std::string> literal;
  std::string name;
};
Named named(const Source& s, std::string_view arg) {
  if (arg.starts_with("@")) return {s.literals.at(std::stoul(std::string(arg.substr(1)))), {}};
  std::size_t end = arg.size();
  std::size_t begin = end;
  while (begin > 0 && ident_char(arg[begin - 1])) --begin;
  return {std::nullopt, std::string(arg.substr(begin, end - begin))};
}

bool module_path(std::string_view s) {
  // a::b or a::b::c, lower-case identifiers.
  if (s.find("::") == std::string_view::npos) return false;
  bool start = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') {
      if (start || i + 1 >= s.size() || s[i + 1] != ':') return false;
      ++i;
      start = true;
      continue;
    }
    if (start ? !std::islower(static_cast<unsigned char>(c)) : !(std::islower(static_cast<unsigned char>(c)) ||
                                                                  std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
      return false;
    start = false;
  }
  return !start;
}

struct Scan {
  std::set<std::string> targets;
  std::set<std::string> unresolved;  // names used as targets that no declaration gives a value
};

Scan scan_sources() {
  const std::vector<Source> sources = orv_test::program_sources(ORV_SOURCE_DIR);
  Scan scan;
  std::set<std::string> names;
  for (const auto& s : sources) {
    // Every module path written in the sources is a target (nothing else is spelt so).
    for (const auto& lit : s.literals)
      if (module_path(lit)) scan.targets.insert(lit);
    // The targets of the log calls: ORV_TRACE(target, ...) to ORV_ERROR, ORV_LOG(level, target, ...).
    for (std::size_t at = s.code.find("ORV_"); at != std::string::npos; at = s.code.find("ORV_", at + 1)) {
      if (at > 0 && ident_char(s.code[at - 1])) continue;
      std::size_t p = at + 4;
      while (p < s.code.size() && ident_char(s.code[p])) ++p;
      const std::string macro = s.code.substr(at, p - at);
      if (macro != "ORV_TRACE" && macro != "ORV_DEBUG" && macro != "ORV_INFO" && macro != "ORV_WARN" &&
          macro != "ORV_ERROR" && macro != "ORV_LOG")
        continue;
      while (p < s.code.size() && std::isspace(static_cast<unsigned char>(s.code[p]))) ++p;
      if (p >= s.code.size() || s.code[p] != '(') continue;
      ++p;
      if (macro == "ORV_LOG") argument(s.code, p);
      const Named n = named(s, argument(s.code, p));
      if (n.literal) scan.targets.insert(*n.literal);
      else names.insert(n.name);
    }
  }
  // The declarations of those names (`kTarget = "a::b"`, `kTarget{"a::b"}`, or one target named
  // after another: `kReceiveTarget = Connection::kTarget`), and of every name that ends in
  // "Target" or "target".
  auto targetish = [](std::string_view n) { return n.ends_with("Target") || n.ends_with("target"); };
  std::map<std::string, std::set<std::string>> values, aliases;
  for (const auto& s : sources) {
    for (std::size_t at = 0; at < s.code.size(); ++at) {
      if (!ident_char(s.code[at]) || (at > 0 && ident_char(s.code[at - 1]))) continue;
      std::size_t p = at;
      while (p < s.code.size() && ident_char(s.code[p])) ++p;
      const std::string name = s.code.substr(at, p - at);
      while (p < s.code.size() && s.code[p] == ' ') ++p;
      if (p >= s.code.size() || (s.code[p] != '=' && s.code[p] != '{') || s.code.compare(p, 2, "==") == 0) continue;
      std::size_t v = p + 1;
      const std::string_view init = argument(s.code, v);
      const auto semicolon = init.find(';');
      const Named n = named(s, trim(init.substr(0, semicolon)));
      if (n.literal) values[name].insert(*n.literal);
      else if (targetish(name) && targetish(n.name)) aliases[name].insert(n.name);
    }
  }
  for (const auto& [name, v] : values) {
    if (targetish(name)) names.insert(name);
  }
  // Names through their aliases, until nothing new comes.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& name : std::set<std::string>(names))
      for (const auto& other : aliases[name]) grew |= names.insert(other).second;
  }
  for (const auto& name : names) {
    if (values.contains(name)) scan.targets.insert(values[name].begin(), values[name].end());
    else if (!aliases.contains(name) && !kForwarded.contains(name)) scan.unresolved.insert(name);
  }
  return scan;
}

TEST(LogTargets, TheProgramsListHoldsEveryTargetOfItsSources) {
  const Scan scan = scan_sources();
  const std::set<std::string> listed(std::begin(orvanta_sp::kLogTargets), std::end(orvanta_sp::kLogTargets));
  // A sanity check of the scan itself: targets of every kind of declaration are found.
  for (const char* known : {"orvanta_sp", "velk_udp", "velk_proto::connection", "orvanta_p2p::server::runtime",
                            "masque_proto::proxy::tunnel::payload", "common::log"})
    EXPECT_TRUE(scan.targets.contains(known)) << known;
  for (const auto& t : scan.targets) EXPECT_TRUE(listed.contains(t)) << "logged under but not listed: " << t;
  for (const auto& t : listed) EXPECT_TRUE(scan.targets.contains(t)) << "listed but not logged under: " << t;
  for (const auto& n : scan.unresolved) ADD_FAILURE() << "a log target named " << n << " whose value the scan cannot find";
}

TEST(LogTargets, FilterWordsThatNameNoLevelOrTargetAreFound) {
  struct Case {
    std::string_view filter;
    std::vector<std::string> unknown;
  };
  const Case cases[] = {
      {"warn", {}},
      {"WARN,velk_proto=debug", {}},
      {"info,orvanta_p2p::server", {}},  // a prefix of targets
      {"orvanta_sp=trace", {}},
      {"warning", {}},  // the level warn
      {"verbose,info", {"verbose"}},
      {"0", {"0"}},
      {"info,orvanta_p2p::serv=debug", {"orvanta_p2p::serv"}},  // not a whole path segment
      {"velk_protoo=debug,velk=off", {"velk_protoo"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::log::unknown_filter_targets(c.filter, orvanta_sp::kLogTargets), c.unknown) << c.filter;
}

}  // namespace

}  // namespace log_targets_test_file
