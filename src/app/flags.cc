/*
 * Turns the command line into a Flags value, driven by one table that both the parser and the
 * usage text read. ParseFlags splits an argument into name and value, finds the table entry, and
 * lets Assign convert the text by the entry's kind and store it in the matching field. The first
 * bad argument ends the parse with an error. Adding a flag means touching the table, the Flags
 * struct and the name chain in Assign together.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace fernmarch::app {
namespace {

// Decides how the value text is converted, and also whether a flag may take the next argument as
// its value: kBool does not.
enum class Kind { kInt, kBool, kString };

// The default text is for display only. The default in force is the field's initialiser in Flags,
// so the two have to be changed together.
struct FlagDef {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;  // shown as "(default ...)" when non-empty
};

// Sorted by name, as the usage list shows them.
constexpr FlagDef kFlags[] = {
    {"auth", Kind::kString, "Password for web UI auth (empty = no auth)", ""},
    {"db", Kind::kString, "PostgreSQL connection string (empty = in-memory only)", ""},
    {"max-creatures", Kind::kInt, "Most creatures held before births and spawns stop", "250000"},
    {"max-event-streams", Kind::kInt, "Most event streams open at once", "256"},
    {"metrics-open", Kind::kBool, "Serve /metrics without the web UI login", ""},
    {"no-web", Kind::kBool, "Disable web UI server", ""},
    {"port", Kind::kInt, "gRPC listen port", "50051"},
    {"summary-interval", Kind::kInt,
     "Seconds between status summary lines while the bridge is active (0 = none)", "60"},
    {"test-species", Kind::kBool, "Register built-in test prey/predator species", ""},
    {"web-port", Kind::kInt, "Web UI listen port", "8080"},
};

const FlagDef* Find(std::string_view name) {
  for (const auto& def : kFlags) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

// Accepts just these spellings; "yes", "tRUE" and the empty string give nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// A decimal integer, or one with a 0x, 0o, 0b or leading-0 (octal) prefix,
// optionally signed, within the range of int.
std::optional<int> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length check keeps a plain "0" decimal. With more characters the prefix picks the base:
  // "0x1F" is 31, "010" is 8, and "08" fails because 8 is not an octal digit.
  if (s.size() > 1 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Nothing is left after a lone sign or a bare prefix such as "0x".
  if (s.empty()) return std::nullopt;
  // Wider than int so that "-2147483648" works: its magnitude, 2147483648, does not fit in an int
  // until it is negated.
  int64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Checking the end pointer rejects trailing characters: "80a" would otherwise pass as 80.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

// Stores `value` into the field `def` names; returns false if it does not parse.
bool Assign(Flags& flags, const FlagDef& def, std::string_view value) {
  // A string_view makes the comparisons below compare text; on the raw const char* they would
  // compare addresses.
  const std::string_view name = def.name;
  switch (def.kind) {
    case Kind::kInt: {
      auto parsed = ParseInt(value);
      // The last arm of the chain below takes whatever name is left, so a new int flag without its
      // own arm would overwrite summaryInterval. The bool and string chains work the same way.
      if (!parsed) return false;
      (name == "port"                ? flags.port
       : name == "web-port"          ? flags.webPort
       : name == "max-creatures"     ? flags.maxCreatures
       : name == "max-event-streams" ? flags.maxEventStreams
                                     : flags.summaryInterval) = *parsed;
      return true;
    }
    case Kind::kBool: {
      auto parsed = ParseBool(value);
      if (!parsed) return false;
      (name == "no-web"         ? flags.noWeb
       : name == "test-species" ? flags.testSpecies
                                : flags.metricsOpen) = *parsed;
      return true;
    }
    case Kind::kString:
      (name == "db" ? flags.db : flags.auth) = std::string(value);
      return true;
  }
  return false;
}

// Starts from a fresh result, so values parsed before the error are not handed back.
FlagParse Error(std::string message) {
  FlagParse result;
  result.outcome = FlagParse::Outcome::kError;
  result.error = std::move(message);
  return result;
}

}  // namespace

// Arguments are applied from left to right, so a repeated flag keeps its last value: "-port=1
// -port=2" leaves 2.
FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends parsing
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends parsing
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Error(fmt::format("bad flag syntax: {}", arg));
    }
    std::string_view name = body;
    // Unset means that no "=" was given, which differs from an empty value: "-db=" sets an empty
    // string, while "-db" takes the next argument.
    std::optional<std::string_view> value;
    // Splits at the first "=" only, so a value may contain more of them: "-db=host=x" gives the
    // value "host=x".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    // Handled before the lookup because the table has no help entry; arguments after it are not
    // examined.
    if (name == "h" || name == "help") {
      result.outcome = FlagParse::Outcome::kHelp;
      return result;
    }
    const FlagDef* def = Find(name);
    if (def == nullptr) return Error(fmt::format("flag provided but not defined: -{}", name));
    // A boolean does not consume the next argument: "-no-web false" sets it to true, and "false"
    // then ends parsing as a non-flag.
    if (def->kind == Kind::kBool) {
      if (value && !Assign(result.flags, *def, *value)) {
        return Error(
            fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      }
      if (!value) Assign(result.flags, *def, "true");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even if it starts with a dash, which is what lets
      // "-summary-interval -1" work. Advancing i keeps it from being parsed as a flag itself.
      value = args[++i];
    }
    if (!Assign(result.flags, *def, *value)) {
      return Error(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
    }
  }
  return result;
}

std::string Usage() {
  std::string out = "Usage of fernmarch:\n";
  for (const auto& def : kFlags) {
    out += fmt::format("  -{}", def.name);
    if (def.kind == Kind::kInt) out += " int";
    if (def.kind == Kind::kString) out += " string";
    out += fmt::format("\n    \t{}", def.help);
    if (def.defaultText[0] != '\0') out += fmt::format(" (default {})", def.defaultText);
    out += "\n";
  }
  return out;
}

}  // namespace fernmarch::app
