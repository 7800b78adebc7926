// dashboard_feeder: plays the bridge for the dashboard's browser tests. It
// connects to a running server's gRPC port and reads one command per line
// from standard input; each command makes one bridge call and answers one
// line on standard output: "ok" or "error <code> <message>". The world it
// builds is whatever the commands say, so a test controls what the
// dashboard shows.
//
// Commands (fields separated by blanks):
//   handshake SERVER_ID SPAWN_X SPAWN_Z
//       species "fern:deer" (owner fernmod), "fern:wolf" preying on deer
//       (owner fernmod) and "fern:hare" (owner of the addon, hareworks)
//   heartbeat WORLD_TIME YEAR MONTH DAY HOUR
//   chunk CX CZ                     a chunk load with terrain
//   region RX RZ TEMP RAIN FOREST SHRUB
//   creature UUID SPECIES CODE X Y Z  a test spawn (a second one moves it)
//   herd PREFIX SPECIES CODE COUNT X Z RADIUS
//                                   COUNT test spawns PREFIX-0, PREFIX-1, ...
//                                   spread over a square of half-side RADIUS
//                                   around (X, Z), the same for a given COUNT
//   trader UUID CODE X Y Z          an observed trader
//   event UUID TYPE [CAUSE]         an entity event
//   players [UID NAME X Y Z MODE]...  the full list of connected players
//   village ID NAME X Y Z RADIUS    one settlement sync
//   quit

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fernmarch.grpc.pb.h"
#include "testing/test_bridge.h"

namespace {

namespace v1 = ::fernmarch::v1;
using fernmarch::testing::TestBridge;

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string RegistrationJson(const std::string& uuid, const std::string& species,
                             const std::string& code, double x, double y, double z) {
  std::ostringstream out;
  out << "{\"uuid\":" << Quote(uuid) << ",\"species_id\":" << Quote(species)
      << ",\"vs_entity_code\":" << Quote(code) << ",\"x\":" << x << ",\"y\":" << y << ",\"z\":" << z
      << "}";
  return out.str();
}

class Feeder {
 public:
  explicit Feeder(const std::string& target)
      : stub_(v1::FernmarchService::NewStub(
            grpc::CreateChannel(target, grpc::InsecureChannelCredentials()))) {}

  // Runs one command line; returns the answer line.
  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "handshake") return handshake(in);
    if (command == "heartbeat") return heartbeat(in);
    if (command == "chunk") return chunk(in);
    if (command == "region") return region(in);
    if (command == "creature") return creature(in);
    if (command == "herd") return herd(in);
    if (command == "trader") return trader(in);
    if (command == "event") return event(in);
    if (command == "players") return players(in);
    if (command == "village") return village(in);
    return "error usage unknown command " + command;
  }

 private:
  static std::unique_ptr<grpc::ClientContext> context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  static std::string answer(const grpc::Status& status) {
    if (status.ok()) return "ok";
    return "error " + std::to_string(status.error_code()) + " " + status.error_message();
  }

  static std::string bad(const char* usage) { return std::string("error usage ") + usage; }

  std::string handshake(std::istringstream& in) {
    std::string serverId;
    double spawnX = 0, spawnZ = 0;
    if (!(in >> serverId >> spawnX >> spawnZ)) return bad("handshake SERVER_ID SPAWN_X SPAWN_Z");
    v1::SpeciesConfig deer = TestBridge::MakeSpecies("fern:deer", "game:deer-male");
    deer.set_owner_mod_id("fernmod");
    deer.mutable_vs_entity_codes()->Add()->set_code("game:deer-female");
    v1::SpeciesConfig wolf = TestBridge::MakeSpecies("fern:wolf", "game:wolf-male");
    wolf.set_owner_mod_id("fernmod");
    v1::PredationConfig* prey = wolf.add_predation();
    prey->set_prey_species_id("fern:deer");
    prey->set_attack_rate(0.1f);
    prey->set_handling_time(0.1f);
    prey->set_conversion_efficiency(0.1f);
    v1::SpeciesConfig hare = TestBridge::MakeSpecies("fern:hare", "game:hare");
    v1::HandshakeRequest request = TestBridge::MakeHandshake(serverId, {deer, wolf, hare});
    request.mutable_addons(0)->set_mod_id("hareworks");
    request.set_default_spawn_x(spawnX);
    request.set_default_spawn_z(spawnZ);
    v1::HandshakeResponse response;
    return answer(stub_->Handshake(context().get(), request, &response));
  }

  std::string heartbeat(std::istringstream& in) {
    double worldTime = 0;
    int year = 0, month = 0, day = 0;
    float hour = 0;
    if (!(in >> worldTime >> year >> month >> day >> hour)) {
      return bad("heartbeat WORLD_TIME YEAR MONTH DAY HOUR");
    }
    v1::HeartbeatRequest request = TestBridge::MakeHeartbeat(worldTime);
    request.set_year(year);
    request.set_month(month);
    request.set_day_of_month(day);
    request.set_hour_of_day(hour);
    v1::HeartbeatResponse response;
    return answer(stub_->Heartbeat(context().get(), request, &response));
  }

  std::string chunk(std::istringstream& in) {
    int32_t x = 0, z = 0;
    if (!(in >> x >> z)) return bad("chunk CX CZ");
    v1::ChunkLoadedResponse response;
    return answer(
        stub_->ChunkLoaded(context().get(), TestBridge::MakeChunkLoad(x, z, true), &response));
  }

  std::string region(std::istringstream& in) {
    int32_t x = 0, z = 0;
    int temperature = 0, rainfall = 0, forest = 0, shrub = 0;
    if (!(in >> x >> z >> temperature >> rainfall >> forest >> shrub)) {
      return bad("region RX RZ TEMP RAIN FOREST SHRUB");
    }
    v1::ExportRegionDataResponse response;
    auto request = TestBridge::MakeRegionExport(x, z, temperature, rainfall, forest, shrub);
    return answer(stub_->ExportRegionData(context().get(), request, &response));
  }

  std::string registration(const std::string& type, const std::string& uuid,
                           const std::string& json) {
    v1::EntityEventRequest request;
    request.set_uuid(uuid);
    request.set_event_type(type);
    request.set_world_time(100);
    request.set_addon_data_json(json);
    v1::EntityEventResponse response;
    return answer(stub_->EntityEvent(context().get(), request, &response));
  }

  std::string creature(std::istringstream& in) {
    std::string uuid, species, code;
    double x = 0, y = 0, z = 0;
    if (!(in >> uuid >> species >> code >> x >> y >> z)) {
      return bad("creature UUID SPECIES CODE X Y Z");
    }
    return registration("spawn-test", uuid, RegistrationJson(uuid, species, code, x, y, z));
  }

  std::string herd(std::istringstream& in) {
    std::string prefix, species, code;
    int count = 0;
    double x = 0, z = 0, radius = 0;
    if (!(in >> prefix >> species >> code >> count >> x >> z >> radius) || count < 0) {
      return bad("herd PREFIX SPECIES CODE COUNT X Z RADIUS");
    }
    uint32_t state = 12345;
    auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return static_cast<double>(state) / 4294967296.0;
    };
    for (int i = 0; i < count; ++i) {
      const std::string uuid = prefix + "-" + std::to_string(i);
      const double px = x + (next() * 2 - 1) * radius;
      const double pz = z + (next() * 2 - 1) * radius;
      std::string result =
          registration("spawn-test", uuid, RegistrationJson(uuid, species, code, px, 110, pz));
      if (result != "ok") return result;
    }
    return "ok";
  }

  std::string trader(std::istringstream& in) {
    std::string uuid, code;
    double x = 0, y = 0, z = 0;
    if (!(in >> uuid >> code >> x >> y >> z)) return bad("trader UUID CODE X Y Z");
    return registration("trader-observed", uuid,
                        RegistrationJson(uuid, "fernmarch:trader", code, x, y, z));
  }

  std::string event(std::istringstream& in) {
    std::string uuid, type, cause;
    if (!(in >> uuid >> type)) return bad("event UUID TYPE [CAUSE]");
    std::getline(in >> std::ws, cause);
    v1::EntityEventRequest request = TestBridge::MakeEntityEvent(uuid, type, cause);
    v1::EntityEventResponse response;
    return answer(stub_->EntityEvent(context().get(), request, &response));
  }

  std::string players(std::istringstream& in) {
    v1::UpdatePlayersRequest request;
    std::string uid, name, mode;
    double x = 0, y = 0, z = 0;
    while (in >> uid >> name >> x >> y >> z >> mode) {
      v1::PlayerPosition* player = request.add_players();
      player->set_player_uid(uid);
      player->set_player_name(name);
      player->set_x(x);
      player->set_y(y);
      player->set_z(z);
      player->set_game_mode(mode);
    }
    v1::UpdatePlayersResponse response;
    return answer(stub_->UpdatePlayers(context().get(), request, &response));
  }

  std::string village(std::istringstream& in) {
    std::string id, name;
    int32_t x = 0, y = 0, z = 0, radius = 0;
    if (!(in >> id >> name >> x >> y >> z >> radius)) {
      return bad("village ID NAME X Y Z RADIUS");
    }
    v1::SyncSettlementsRequest request;
    v1::SettlementInfo* settlement = request.add_settlements();
    settlement->set_village_id(id);
    settlement->set_village_name(name);
    settlement->set_village_type("farming");
    settlement->set_biome("temperate");
    settlement->set_center_x(x);
    settlement->set_center_y(y);
    settlement->set_center_z(z);
    settlement->set_village_radius(radius);
    settlement->set_created_game_time(100);
    v1::SyncSettlementsResponse response;
    return answer(stub_->SyncSettlements(context().get(), request, &response));
  }

  std::unique_ptr<v1::FernmarchService::Stub> stub_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dashboard_feeder HOST:PORT (commands on standard input)\n";
    return 2;
  }
  Feeder feeder(argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (line == "quit") break;
    std::cout << feeder.Run(line) << std::endl;
  }
  return 0;
}
