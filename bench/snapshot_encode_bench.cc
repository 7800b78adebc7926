// Encode time of the live feed's snapshot for 100,000 entities: the
// dashboard's encoder (util::JsonWriter) against a plain serializer that
// writes the same fields with the same number and escape rules straight into
// a string. The goal is at most twice the plain serializer's time.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "store/eco_entity.h"
#include "web/sse_broadcaster.h"

namespace {

using fernmarch::store::EcoEntity;

// Every value derives from the index, so both benchmarks encode equal input. Indexes divisible by
// 3 become the predator with the fox code, the rest prey with the hare code.
std::vector<EcoEntity> MakeEntities(int n) {
  std::vector<EcoEntity> entities;
  entities.reserve(n);
  for (int i = 0; i < n; ++i) {
    EcoEntity e;
    // Starting at 100000 keeps this part six digits wide up to index 899,999, so the ids are
    // equally long.
    e.UUID = "3f2b8c1e-" + std::to_string(100000 + i) + "-4a5b-9c8d-0123456789ab";
    e.SpeciesID = i % 3 ? "fernmarch:test-prey" : "fernmarch:test-predator";
    e.X = 1234.5678 + i * 0.37;
    e.Y = 110.0 + (i % 7);
    e.Z = -987.125 - i * 0.19;
    e.VsCode = i % 3 ? "game:hare-male" : "game:fox-female";
    e.SimState = "idle";
    entities.push_back(std::move(e));
  }
  return entities;
}

// Plain: no writer object, no checks beyond what the format needs.
void PlainString(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the control character
    // test below; the cast lets UTF-8 text through unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      static constexpr char kHex[] = "0123456789abcdef";
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    } else {
      out += c;
    }
  }
  out += '"';
}

// Without a precision, to_chars writes the fewest digits that read back as the same double, so
// 110.0 becomes 110. The longest results, about 25 characters, fit the buffer, which is why the
// error code is not read.
void PlainDouble(std::string& out, double v) {
  char buffer[32];
  const double m = std::fabs(v);
  // Zero is tested apart because it is below 1e-6 and would otherwise come out as 0e+00.
  const auto format = (m != 0 && (m < 1e-6 || m >= 1e21)) ? std::chars_format::scientific
                                                          : std::chars_format::fixed;
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, format);
  out.append(buffer, result.ptr);
}

// Key order and spacing must stay equal to EncodeSnapshot's, since the outputs are compared byte
// for byte. An empty list gives [].
std::string PlainSnapshot(const std::vector<EcoEntity>& entities) {
  std::string out;
  out.reserve(entities.size() * 160);
  out += '[';
  bool first = true;
  for (const EcoEntity& e : entities) {
    if (!first) out += ',';
    first = false;
    out += "{\"uuid\":";
    PlainString(out, e.UUID);
    out += ",\"species_id\":";
    PlainString(out, e.SpeciesID);
    out += ",\"x\":";
    PlainDouble(out, e.X);
    out += ",\"y\":";
    PlainDouble(out, e.Y);
    out += ",\"z\":";
    PlainDouble(out, e.Z);
    out += ",\"vs_code\":";
    PlainString(out, e.VsCode);
    out += ",\"sim_state\":";
    PlainString(out, e.SimState);
    out += '}';
  }
  out += ']';
  return out;
}

void BM_SnapshotDashboardEncoder(benchmark::State& state) {
  // Built before the loop, so making the entities is not timed.
  const auto entities = MakeEntities(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = fernmarch::web::SSEBroadcaster::EncodeSnapshot(entities);
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotDashboardEncoder)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SnapshotPlainSerializer(benchmark::State& state) {
  const auto entities = MakeEntities(static_cast<int>(state.range(0)));
  // Same output, or the comparison means nothing.
  if (PlainSnapshot(entities) != *fernmarch::web::SSEBroadcaster::EncodeSnapshot(entities)) {
    // SkipWithError only marks the run as failed; the return is what keeps the loop from starting.
    state.SkipWithError("the plain serializer's output differs");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each pass puts its allocation and release into the measured time.
    std::string encoded = PlainSnapshot(entities);
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// The count must match the other benchmark's for the two times to be comparable.
BENCHMARK(BM_SnapshotPlainSerializer)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
