// Random requests against every unary method of the bridge service, in
// random order, over a small world so that the calls meet each other's
// state. The field values lean towards those that break code: NaN,
// infinities, extremes of every integer width, empty and invalid text, and
// byte maps just below and at their minimum lengths. Nothing may crash, and
// the stores must stay consistent with their indexes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/components.h"
#include "bridge/fernmarch_service.h"
#include "fernmarch.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "google/protobuf/reflection.h"
#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "simulation/test_species.h"
#include "store/entity_store.h"
#include "util/logger.h"

namespace fernmarch::bridge {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Fills messages field by field through reflection with values drawn from
// small pools, so that ids, species and chunks repeat across calls.
class RandomFiller {
 public:
  explicit RandomFiller(uint64_t seed) : rng_(seed) {}

  void Fill(Message& message, int depth = 0) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->is_repeated()) {
        const int n = depth > 2 ? 0 : static_cast<int>(rng_() % 4);
        for (int k = 0; k < n; ++k) put(message, *reflection, field, depth);
      } else if (field->name() == "server_id" || rng_() % 5 != 0) {
        put(message, *reflection, field, depth);
      }
    }
  }

  uint64_t Next() { return rng_(); }

 private:
  template <typename T>
  T pick(std::initializer_list<T> values) {
    return *(values.begin() + rng_() % values.size());
  }

  int64_t integer() {
    switch (rng_() % 4) {
      case 0:
        return pick<int64_t>({0, 1, -1, 2, 3, 255, 256, 1000});
      case 1:
        return pick<int64_t>({std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max(),
                              std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(), -2147483647, 1 << 28});
      default:
        return static_cast<int64_t>(rng_() % 9) - 4;  // Chunk and region coordinates.
    }
  }

  double real() {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    switch (rng_() % 5) {
      case 0:
        return pick<double>({std::nan(""), kInf, -kInf, 1e300, -1e300, -0.0, 5e-324,
                             std::numeric_limits<double>::max(), 3e9, -3e9});
      default:
        return std::uniform_real_distribution<double>(-150, 150)(rng_);
    }
  }

  std::string text(const FieldDescriptor* field) {
    const std::string_view name = field->name();
    // Mostly the same world (always named): a changed one empties every
    // store.
    if (name == "server_id") return rng_() % 300 == 0 ? "world-b" : "world-a";
    if (name.find("json") != std::string_view::npos || name == "addon_data") {
      return pick<std::string>({"", "{}", "{\"cause\":\"old_age\"}", "[1,2", "null",
                                "{\"attacker\":{\"uuid\":\"u1\"}}", "\"text\"", "\xff{"});
    }
    return pick<std::string>({"",
                              "u1",
                              "u2",
                              "u3",
                              "world-a",
                              "world-a",
                              "world-b",
                              "testmod:hare",
                              "testmod:fox",
                              "fernmarch:test-prey",
                              "game:hare-european-adult-male",
                              "patch-0001",
                              "adult",
                              "juvenile",
                              "establishing",
                              "active",
                              "death",
                              "player_kill",
                              "spawn-failed",
                              "damage",
                              "\xff\xfe\x80",
                              "a\"b\\c\n\t",
                              std::string(300, 'x'),
                              "den",
                              "burrow"});
  }

  std::string bytes() {
    const size_t length = pick<size_t>({0, 1, 255, 256, 767, 768, 1024, rng_() % 2000});
    std::string out(length, '\0');
    for (char& c : out) c = static_cast<char>(rng_());
    return out;
  }

  int enumValue(const FieldDescriptor* field) {
    const auto* type = field->enum_type();
    if (rng_() % 5 == 0) return static_cast<int>(integer());  // Unknown values too.
    return type->value(static_cast<int>(rng_() % type->value_count()))->number();
  }

  // Sets the singular field `f`, or adds one element to the repeated one.
  void put(Message& m, const google::protobuf::Reflection& r, const FieldDescriptor* f, int depth) {
    const bool repeated = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        const auto v = static_cast<int32_t>(integer());
        return repeated ? r.AddInt32(&m, f, v) : r.SetInt32(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const int64_t v = integer();
        return repeated ? r.AddInt64(&m, f, v) : r.SetInt64(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const auto v = static_cast<uint32_t>(integer());
        return repeated ? r.AddUInt32(&m, f, v) : r.SetUInt32(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        const auto v = static_cast<uint64_t>(integer());
        return repeated ? r.AddUInt64(&m, f, v) : r.SetUInt64(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = real();
        return repeated ? r.AddDouble(&m, f, v) : r.SetDouble(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const auto v = static_cast<float>(real());
        return repeated ? r.AddFloat(&m, f, v) : r.SetFloat(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = rng_() % 2 == 0;
        return repeated ? r.AddBool(&m, f, v) : r.SetBool(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int v = enumValue(f);
        return repeated ? r.AddEnumValue(&m, f, v) : r.SetEnumValue(&m, f, v);
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string v = f->type() == FieldDescriptor::TYPE_BYTES ? bytes() : text(f);
        return repeated ? r.AddString(&m, f, std::move(v)) : r.SetString(&m, f, std::move(v));
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Map entries are repeated messages too.
        if (repeated) return Fill(*r.AddMessage(&m, f), depth + 1);
        if (depth < 4) Fill(*r.MutableMessage(&m, f), depth + 1);
        return;
    }
  }

  std::mt19937_64 rng_;
};

// The stores agree with their own indexes, and no stored number the
// simulation keeps is a NaN or negative population.
void ExpectConsistent(app::Components& components) {
  store::EntityStore& entities = components.entityStore();
  const std::vector<store::EcoEntity> all = entities.All();
  EXPECT_EQ(all.size(), entities.Count());
  // Each chunk's index entry lists exactly the entities that lie in it.
  std::map<std::pair<int32_t, int32_t>, std::set<std::string>> byChunk;
  for (const store::EcoEntity& entity : all) byChunk[entity.ChunkKey()].insert(entity.UUID);
  for (const auto& [chunk, uuids] : byChunk) {
    std::set<std::string> indexed;
    for (const store::EcoEntity& e : entities.GetInChunk(chunk.first, chunk.second)) {
      indexed.insert(e.UUID);
    }
    ASSERT_EQ(indexed, uuids) << "chunk " << chunk.first << "," << chunk.second;
  }

  simulation::PatchStore& patches = components.patchStore();
  std::map<simulation::ChunkPos, std::string> owner;
  for (const simulation::HabitatPatchPtr& patch : patches.All()) {
    for (const simulation::ChunkPos& chunk : patch->Chunks) {
      ASSERT_TRUE(owner.emplace(chunk, patch->ID).second)
          << "chunk " << chunk.first << "," << chunk.second << " in two patches";
      const simulation::HabitatPatchPtr indexed = patches.GetByChunk(chunk.first, chunk.second);
      ASSERT_NE(indexed, nullptr);
      ASSERT_EQ(indexed->ID, patch->ID);
    }
  }
  components.engine().VisitPatches([](const simulation::HabitatPatch& patch) {
    for (const auto& [species, n] : patch.Populations) {
      EXPECT_FALSE(std::isnan(n) || n < 0) << patch.ID << " " << species << " " << n;
    }
  });
}

class RandomInputTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomInputTest, EveryUnaryMethodSurvivesRandomRequests) {
  util::Logger logger([](std::string_view) {});
  app::Flags flags;
  flags.noWeb = true;
  app::Components components(flags, logger,
                             simulation::EngineOptions{.spawnSeed = 3, .breedingSeed = 4});
  FernmarchService& service = components.CreateService();
  RandomFiller filler(GetParam());

  // A living world to start from: the test species, two climate regions of
  // mild grassland, loaded chunks in them and a first tick and sync.
  simulation::RegisterTestSpecies(components.engine());
  v1::HandshakeRequest hello;
  hello.set_server_id("world-a");
  hello.set_world_time(100);
  v1::HandshakeResponse welcome;
  ASSERT_TRUE(service.Handshake(nullptr, &hello, &welcome).ok());
  for (int32_t regionX : {-1, 0}) {
    v1::ExportRegionDataRequest region;
    region.set_region_x(regionX);
    region.set_region_z(0);
    std::string climate;
    for (int i = 0; i < 256; ++i) climate += std::string{'\x70', '\x80', '\x00'};
    region.set_climate_map(climate);
    region.set_forest_map(std::string(256, '\x20'));
    region.set_shrub_map(std::string(256, '\x40'));
    v1::ExportRegionDataResponse exported;
    ASSERT_TRUE(service.ExportRegionData(nullptr, &region, &exported).ok());
  }
  for (int32_t x = -4; x <= 4; ++x) {
    for (int32_t z = 0; z <= 4; ++z) {
      v1::ChunkLoadedRequest load;
      load.set_chunk_x(x);
      load.set_chunk_z(z);
      v1::ChunkLoadedResponse loaded;
      ASSERT_TRUE(service.ChunkLoaded(nullptr, &load, &loaded).ok());
    }
  }
  // Small patches, wholly loaded, with creatures to hand out.
  for (int32_t x = -3; x <= 3; ++x) {
    simulation::HabitatPatch patch;
    patch.Chunks = {{x, 20}, {x, 21}};
    patch.Populations = {{simulation::kTestPreyID, 12}, {simulation::kTestPredatorID, 3}};
    ASSERT_TRUE(components.patchStore().Add(std::move(patch)).ok());
    for (int32_t z : {20, 21}) {
      v1::ChunkLoadedRequest load;
      load.set_chunk_x(x);
      load.set_chunk_z(z);
      v1::ChunkLoadedResponse loaded;
      ASSERT_TRUE(service.ChunkLoaded(nullptr, &load, &loaded).ok());
    }
  }
  for (double t : {101.0, 102.0}) {
    v1::HeartbeatRequest beat;
    beat.set_world_time(t);
    v1::HeartbeatResponse answer;
    ASSERT_TRUE(service.Heartbeat(nullptr, &beat, &answer).ok());
  }
  v1::SyncEntitiesRequest sync;
  sync.set_world_time(102);
  v1::SyncEntitiesResponse synced;
  ASSERT_TRUE(service.SyncEntities(nullptr, &sync, &synced).ok());
  ASSERT_GT(components.patchStore().Count(), 0);

  // A call of `method` with a random request.
  const auto caller =
      [&]<typename Request, typename Response>(grpc::Status (FernmarchService::*method)(
          grpc::ServerContext*, const Request*, Response*)) {
        return std::function<void()>([&, method] {
          Request request;
          filler.Fill(request);
          Response response;
          (void)(service.*method)(nullptr, &request, &response);
        });
      };
  const std::vector<std::function<void()>> methods = {
      caller(&FernmarchService::Handshake),
      caller(&FernmarchService::Heartbeat),
      caller(&FernmarchService::ChunkLoaded),
      caller(&FernmarchService::ChunkUnloaded),
      caller(&FernmarchService::ExportTerrain),
      caller(&FernmarchService::QueryTerrain),
      caller(&FernmarchService::SyncEntities),
      caller(&FernmarchService::EntityEvent),
      caller(&FernmarchService::ExportRegionData),
      caller(&FernmarchService::QueryEntities),
      caller(&FernmarchService::QueryPopulation),
      caller(&FernmarchService::QueryPatches),
      caller(&FernmarchService::UpdatePlayers),
      caller(&FernmarchService::SyncSettlements),
      caller(&FernmarchService::CreateWorkOrder),
      caller(&FernmarchService::ReportConstructionProgress),
  };

  constexpr int kCalls = 1500;
  double worldTime = 100;
  for (int i = 0; i < kCalls; ++i) {
    methods[filler.Next() % methods.size()]();
    // A species registered without a capacity breeds without a crowding
    // stop, as it should; a random one can multiply its creatures every
    // tick. Start the creatures over rather than let them fill the memory.
    if (components.entityStore().Count() > 5000) components.entityStore().Clear();
    if (i % 25 == 0) {
      // A well-formed heartbeat now and then, so the tick runs over whatever
      // the random calls left behind.
      worldTime += static_cast<double>(filler.Next() % 8);
      v1::HeartbeatRequest beat;
      beat.set_world_time(worldTime);
      v1::HeartbeatResponse answer;
      ASSERT_TRUE(service.Heartbeat(nullptr, &beat, &answer).ok());
    }
    if (i % 100 == 99) {
      ExpectConsistent(components);
      if (HasFailure()) return;
    }
  }
  ExpectConsistent(components);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomInputTest, ::testing::Values(1, 2, 3, 4, 5, 6));

}  // namespace
}  // namespace fernmarch::bridge
