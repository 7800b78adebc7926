/*
 * Turns the command line into a SimOptions, or into the status of the first argument that fails.
 * Parse builds two tables, one of flags that need a value and one of switches, and walks the
 * arguments once, looking each name up in the switches first. Each entry writes straight into the
 * options being built, after its value has been parsed and range-checked. A flag given twice keeps
 * its last value.
 */
#include "sim_options.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>

namespace fernmarch::bridge_sim {
namespace {

util::Status Invalid(const std::string& name, const std::string& value, const char* what) {
  return util::InvalidArgumentError(
      fmt::format("invalid value \"{}\" for flag --{}: {}", value, name, what));
}

// Accepts a whole decimal integer within min and max, both inclusive. Text left after the digits,
// as in "12x", is an error rather than being ignored.
util::StatusOr<int64_t> ParseInt(const std::string& name, const std::string& value, int64_t min,
                                 int64_t max) {
  // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // reject a good value.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value.c_str(), &end, 10);
  // The empty string needs its own test: parsing stops at its terminator, so the check for
  // leftover text would pass and the value would read as 0.
  if (value.empty() || *end != '\0' || errno == ERANGE) {
    return Invalid(name, value, "not an integer");
  }
  if (parsed < min || parsed > max) {
    return Invalid(name, value, fmt::format("must lie between {} and {}", min, max).c_str());
  }
  return static_cast<int64_t>(parsed);
}

util::StatusOr<double> ParseNumber(const std::string& name, const std::string& value, double min,
                                   double max) {
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(value.c_str(), &end);
  // strtod also reads "inf" and "nan". The finite check has to come before the range check,
  // because a NaN compares false with both limits and would pass it.
  if (value.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed)) {
    return Invalid(name, value, "not a number");
  }
  if (parsed < min || parsed > max) {
    return Invalid(name, value, fmt::format("must lie between {} and {}", min, max).c_str());
  }
  return parsed;
}

util::StatusOr<bool> ParseBool(const std::string& name, const std::string& value) {
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return Invalid(name, value, "not true or false");
}

}  // namespace

util::StatusOr<SimOptions> SimOptions::Parse(const std::vector<std::string>& args) {
  // The setters and switch pointers below refer to the fields of this local object, so they are
  // usable only while Parse runs.
  SimOptions options;
  using Setter = std::function<util::Status(const std::string& name, const std::string& value)>;
  // The limits must fit the field's own type as well as int64_t, because the cast to that type
  // happens without a further check.
  auto integer = [](auto& field, int64_t min, int64_t max) -> Setter {
    return [&field, min, max](const std::string& name, const std::string& value) {
      auto parsed = ParseInt(name, value, min, max);
      if (!parsed.ok()) return parsed.status();
      field = static_cast<std::remove_reference_t<decltype(field)>>(*parsed);
      return util::Status::Ok();
    };
  };
  auto number = [](double& field, double min, double max) -> Setter {
    return [&field, min, max](const std::string& name, const std::string& value) {
      auto parsed = ParseNumber(name, value, min, max);
      if (!parsed.ok()) return parsed.status();
      field = *parsed;
      return util::Status::Ok();
    };
  };
  // The upper limit is fixed at 3,600,000 ms, one hour; only the lower one varies by flag.
  auto milliseconds = [](std::chrono::milliseconds& field, int64_t min) -> Setter {
    return [&field, min](const std::string& name, const std::string& value) {
      auto parsed = ParseInt(name, value, min, 3'600'000);
      if (!parsed.ok()) return parsed.status();
      field = std::chrono::milliseconds(*parsed);
      return util::Status::Ok();
    };
  };
  auto text = [](std::string& field) -> Setter {
    return [&field](const std::string& name, const std::string& value) {
      if (value.empty()) return Invalid(name, value, "must not be empty");
      field = value;
      return util::Status::Ok();
    };
  };
  // The ranges are inclusive, and a minimum of 0 admits the special meanings Usage gives it: no
  // limit for duration and ticks, back-to-back ticks for tick-ms.
  const std::map<std::string, Setter> valued = {
      {"addr", text(options.address)},
      {"clients", integer(options.clients, 1, 1000)},
      {"duration", number(options.durationSeconds, 0, 1e7)},
      {"ticks", integer(options.ticks, 0, INT64_MAX)},
      {"seed", integer(options.seed, 0, INT64_MAX)},
      {"speed", number(options.speed, 0, 1e6)},
      {"tick-ms", milliseconds(options.tickInterval, 0)},
      {"players", integer(options.players, 1, 64)},
      {"villages", integer(options.villages, 0, 64)},
      {"regions", integer(options.regions, 1, 64)},
      {"world-id", text(options.worldId)},
      {"start-time", number(options.startTime, 0, 1e12)},
      {"progress-ms", milliseconds(options.progressInterval, 50)},
  };
  const std::map<std::string, bool*> flags = {
      {"world-per-client", &options.worldPerClient},
      {"quiet", &options.quiet},
      {"help", &options.help},
      {"h", &options.help},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // The two-dash test comes first because such an argument also starts with a single dash.
    // Either form works for every name, so "-seed=5" and "--seed=5" are the same.
    if (arg.rfind("--", 0) == 0) {
      arg.erase(0, 2);
    } else if (arg.rfind('-', 0) == 0) {
      arg.erase(0, 1);
    } else {
      return util::InvalidArgumentError(fmt::format("unexpected argument \"{}\"", args[i]));
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Only the first equals sign splits, so "--world-id=a=b" gives the value "a=b". With "--seed="
    // the value is present but empty, which differs from no value at all: it goes to the setter
    // and is refused there.
    if (const size_t equals = arg.find('='); equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    // A switch takes a value only after an equals sign and never consumes the next argument.
    // "--quiet=false" turns it off, while "--quiet false" turns it on and then fails on "false" as
    // an unexpected argument.
    if (const auto flag = flags.find(name); flag != flags.end()) {
      if (!value) {
        *flag->second = true;
        continue;
      }
      auto parsed = ParseBool(name, *value);
      if (!parsed.ok()) return parsed.status();
      *flag->second = *parsed;
      continue;
    }
    const auto setter = valued.find(name);
    if (setter == valued.end()) {
      return util::InvalidArgumentError(fmt::format("flag provided but not defined: --{}", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return util::InvalidArgumentError(fmt::format("flag needs an argument: --{}", name));
      }
      // The next argument is taken as it stands, even if it starts with a dash: "--seed --quiet"
      // fails because "--quiet" is not an integer. Advancing i keeps the loop from reading the
      // value again as a flag.
      value = args[++i];
    }
    if (util::Status status = setter->second(name, *value); !status.ok()) return status;
  }
  // Asking for help does not end the loop early, so a bad argument after --help still yields an
  // error instead of the options.
  return options;
}

// The defaults and special values in this text are written out by hand, so a change to a field's
// default or to the tables in Parse has to be repeated here.
std::string SimOptions::Usage() {
  return R"(Usage: fernmarch-bridge-sim [flags]

Plays the game's side of the Fernmarch bridge protocol against a server:
generates a world from a seed (climate regions, terrain, villages, players who
walk about), then handshakes with its own species (a deer prey and a wolf
predator), exports the climate of every region, loads and unloads chunks as
the players move, sends heartbeats with a game calendar, syncs its creatures
(spawning and confirming what the server asks, moving them, reporting deaths
and player kills, following home updates), reports players, syncs villages,
runs construction work orders and keeps an event stream open.

Flags:
  --addr HOST:PORT      server address (default 127.0.0.1:50051)
  --clients N           independent bridges against the one server, each with
                        its own world area (default 1); each syncs only its
                        own villages, and the server keeps the last sync's
  --world-per-client    give each client its own world id (world-id-0, -1, ...);
                        beware: a handshake with another id purges the server
  --world-id ID         world identity sent in the handshake (default fernmarch-sim)
  --duration SECONDS    stop after this much wall-clock time (default 0: no limit)
  --ticks N             stop after N game ticks (default 0: no limit)
  --seed N              world seed; equal seeds make equal worlds (default 1)
  --speed HOURS         game hours that pass per tick (default 0.5)
  --tick-ms MS          real time per tick; 0 runs ticks back to back (default 500)
  --players N           players per client (default 2)
  --villages N          villages per client (default 3)
  --regions N           world size in climate regions per side (default 3)
  --start-time HOURS    world time at the start (default 2598: year 1, month 1, day 1, 06:00)
  --progress-ms MS      progress line interval (default 1000)
  --quiet               no progress line
  -h, --help            this text

Without --duration or --ticks the run lasts until SIGINT or SIGTERM; either way
it ends with a summary on standard output: calls per second and p50/p99
latency by method, entity counts, errors by status, and (with one client) a
comparison of the server's entities, patches and villages with the game's.
The progress line goes to standard error.

Exit status: 0 when no call failed and no answer contradicted the game's world,
1 otherwise, 2 for a bad command line.
)";
}

}  // namespace fernmarch::bridge_sim
