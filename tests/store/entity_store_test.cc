/*
 * Puts EntityStore through its writes and checks that reads by UUID, chunk and tag stay in step
 * with one another. Small fixed cases pin down single rules first; seeded random runs then compare
 * the store with a scan of All() or with a std::map model, and threaded runs look for answers that
 * mix two states. Lookup results are mostly compared sorted, so that the order in which records
 * lie in the store doesn't matter. EntityStoreInternals reads the size of the pool of shared
 * texts, by which tests see that texts no entity holds are gone.
 */
#include "store/entity_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "util/random.h"

namespace fernmarch::store {

// What the tests may see of the store's insides.
struct EntityStoreInternals {
  // Reads the pool under a shared lock on the store's own mutex. Don't call it from a callback
  // that the store runs while it holds that mutex, since a std::shared_mutex must not be locked
  // again by a thread that already has it.
  static size_t SharedTexts(const EntityStore& store) {
    std::shared_lock lock(store.mu_);
    return store.pool_.Size();
  }
};

}  // namespace fernmarch::store

namespace {

using fernmarch::store::EcoEntity;
using fernmarch::store::EntityStore;
using fernmarch::store::EntityStoreInternals;
using fernmarch::store::HerdMembership;
using fernmarch::store::HomeData;
using ChunkPos = EntityStore::ChunkPos;
using Tags = std::optional<std::vector<std::string>>;

// Fields not named here keep their defaults. Leaving out the tags stores no list, which differs
// from storing an empty one.
EcoEntity MakeEntity(const std::string& uuid, double x, double z, Tags tags = std::nullopt) {
  EcoEntity e;
  e.UUID = uuid;
  e.X = x;
  e.Z = z;
  e.Tags = std::move(tags);
  return e;
}

// An entity with every field set, home and herd present.
EcoEntity FullEntity(const std::string& uuid) {
  // 100.5 / 32 is about 3.14 and -40.25 / 32 about -1.26, so this entity lies in chunk (3, -2),
  // the one that several tests below look up.
  EcoEntity e = MakeEntity(uuid, 100.5, -40.25, std::vector<std::string>{"settlement", "v-1"});
  e.SpeciesID = "wolf";
  e.OwnerModID = "fauna";
  e.Y = 72;
  e.SimState = "idle";
  e.Health = 12.5f;
  e.Saturation = 3.25f;
  e.AddonData = R"({"role":"guard"})";
  e.VsCode = "wolf-male";
  e.BirthTime = 48;
  e.AgeStage = "adult";
  e.ParentUUID = "parent-1";
  e.LastBreedTime = 24;
  e.Home = HomeData{1, 2, 3, "den", 10, "mate-1", "active", "small"};
  e.Herd = HerdMembership{"herd-1", "leader", 5.5, -6.5, 4};
  return e;
}

// Duplicates are kept, so an entity that a lookup lists twice makes the comparison fail.
std::vector<std::string> SortedUuids(const std::vector<EcoEntity>& entities) {
  std::vector<std::string> out;
  for (const EcoEntity& e : entities) out.push_back(e.UUID);
  std::sort(out.begin(), out.end());
  return out;
}

// GoogleTest builds a new fixture for each test, so store_ starts out empty every time.
class EntityStoreTest : public ::testing::Test {
 protected:
  EntityStore store_;
};

TEST_F(EntityStoreTest, AddReplacesRecordUnderSameUuid) {
  store_.Add(FullEntity("a"));
  // This entity has no tags, home or herd, so the comparison below also fails if fields of the old
  // record are merged into the new one.
  store_.Add(MakeEntity("a", -500, 500));
  EXPECT_EQ(store_.Count(), 1u);
  std::optional<EcoEntity> got = store_.Get("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, MakeEntity("a", -500, 500));
  // The replaced record leaves neither its chunk nor its tags behind.
  EXPECT_TRUE(store_.GetInChunk(3, -2).empty());
  EXPECT_TRUE(store_.GetByTag("settlement").empty());
  // -500 / 32 is about -15.6 and 500 / 32 about 15.6; floored, they give -16 and 15.
  EXPECT_EQ(SortedUuids(store_.GetInChunk(-16, 15)), std::vector<std::string>{"a"});
}

TEST_F(EntityStoreTest, UnknownUuidsAreSilent) {
  store_.Add(FullEntity("a"));
  EXPECT_FALSE(store_.Get("b").has_value());
  bool called = false;
  // An unknown UUID must both return false and leave the function uncalled, as there is no entity
  // to hand it.
  EXPECT_FALSE(store_.Update("b", [&](EcoEntity&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(store_.UpdateFromVsState("b", 1, 2, 3, 4, 5, "{}"));
  store_.Remove("b");
  EXPECT_EQ(store_.Count(), 1u);
  EXPECT_EQ(store_.Get("a"), FullEntity("a"));
}

TEST_F(EntityStoreTest, EmptyUuidIsAValidKey) {
  store_.Add(MakeEntity("", 1, 1));
  EXPECT_TRUE(store_.Get("").has_value());
  store_.Remove("");
  EXPECT_EQ(store_.Count(), 0u);
}

// UUIDs are arbitrary text: each distinct byte string is its own key and
// comes back exactly as stored.
TEST_F(EntityStoreTest, AnyUuidTextIsItsOwnKey) {
  // Neighbours differ by as little as case, one space, one byte or the length. The texts with a
  // zero byte need their length given, because the constructor from a plain literal would stop
  // there and make both of them "a".
  const std::string kIds[] = {
      "a",
      "A",
      std::string("a\0b", 3),
      std::string("a\0c", 3),
      " a",
      std::string(300, 'x'),
      std::string(301, 'x'),
      "00000000-0000-4000-8000-000000000001",
      "00000000-0000-4000-8000-000000000001 ",
      "00000000000040008000000000000001",
      "\xff\xfe",
  };
  for (size_t i = 0; i < std::size(kIds); ++i) {
    store_.Add(MakeEntity(kIds[i], static_cast<double>(i), 0));
  }
  ASSERT_EQ(store_.Count(), std::size(kIds));
  // Its prefix "a" and its neighbour "a\0c" must survive this, which they would not if keys were
  // compared as C strings.
  ASSERT_TRUE(store_.Remove(std::string("a\0b", 3)));
  for (size_t i = 0; i < std::size(kIds); ++i) {
    std::optional<EcoEntity> got = store_.Get(kIds[i]);
    // Index 2 is the UUID removed above; the others must still carry the X they were stored with,
    // which is their index.
    if (i == 2) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->UUID, kIds[i]);
    EXPECT_EQ(got->X, static_cast<double>(i));
  }
}

// Thousands of keys over several blocks of records: every removal moves the
// last record into the gap and closes a gap in the UUID index, and every
// other key must still be found, in its chunk too.
TEST_F(EntityStoreTest, LookupsStayExactThroughRemovalsAndReinserts) {
  constexpr int kCount = 5000;
  auto id = [](int i) { return "creature-" + std::to_string(i); };
  // The diagonal spreads the entities over many small chunks: i = 1 to 31 fall in (0, -1), and i =
  // 32 falls in (1, -1).
  for (int i = 0; i < kCount; ++i) store_.Add(MakeEntity(id(i), i, -i));
  fernmarch::util::Random rng(7);
  // Mirrors what the store should hold, with one flag for each id.
  std::vector<bool> stored(kCount, true);
  for (int round = 0; round < 4; ++round) {
    // The last round removes everything, then stores a few again.
    const int64_t removeOneIn = round == 3 ? 1 : 2;
    for (int i = 0; i < kCount; ++i) {
      if (rng.Intn(removeOneIn) != 0) continue;
      // Absent ids are removed as well, so the return value is checked both ways against the flag.
      ASSERT_EQ(store_.Remove(id(i)), stored[i]) << id(i);
      stored[i] = false;
    }
    if (round == 3) {
      ASSERT_EQ(store_.Count(), 0u);
    }
    for (int i = 0; i < kCount; ++i) {
      // Puts back about a third of the absent ids, so that later rounds work on a store whose
      // records no longer lie in the order of their ids.
      if (stored[i] || rng.Intn(3) != 0) continue;
      store_.Add(MakeEntity(id(i), i, -i));
      stored[i] = true;
    }
    size_t count = 0;
    for (int i = 0; i < kCount; ++i) {
      std::optional<EcoEntity> got = store_.Get(id(i));
      ASSERT_EQ(got.has_value(), stored[i]) << id(i) << " round " << round;
      if (!got.has_value()) continue;
      ++count;
      EXPECT_EQ(got->X, i);
      const ChunkPos chunk = got->ChunkKey();
      const std::vector<std::string> inChunk =
          SortedUuids(store_.GetInChunk(chunk.first, chunk.second));
      // binary_search needs sorted input, which SortedUuids gives.
      EXPECT_TRUE(std::binary_search(inChunk.begin(), inChunk.end(), id(i))) << id(i);
    }
    EXPECT_EQ(store_.Count(), count);
    EXPECT_EQ(store_.All().size(), count);
  }
}

// A home or herd that is present with default values differs from none, and
// clearing either leaves the entity as it was before.
TEST_F(EntityStoreTest, HomeAndHerdSetThenCleared) {
  store_.Add(MakeEntity("a", 0, 0));
  // Home is set by assignment and Herd by emplace, two ways to make a value that is present but
  // default.
  ASSERT_TRUE(store_.Update("a", [](EcoEntity& e) {
    e.Home = HomeData{};
    e.Herd.emplace();
  }));
  std::optional<EcoEntity> got = store_.Get("a");
  ASSERT_TRUE(got->Home.has_value());
  ASSERT_TRUE(got->Herd.has_value());
  EXPECT_EQ(*got->Home, HomeData{});
  EXPECT_EQ(*got->Herd, HerdMembership{});
  EXPECT_NE(*got, MakeEntity("a", 0, 0));

  // Changes one field inside the Home that is there, but replaces the Herd whole.
  ASSERT_TRUE(store_.Update("a", [](EcoEntity& e) {
    e.Home->State = "active";
    e.Herd = HerdMembership{"herd-1", "leader", 1, 2, 3};
  }));
  EXPECT_EQ(store_.Get("a")->Home->State, "active");
  EXPECT_EQ(store_.Get("a")->Herd->HerdID, "herd-1");

  ASSERT_TRUE(store_.Update("a", [](EcoEntity& e) {
    e.Home.reset();
    e.Herd = std::nullopt;
  }));
  // Compares an optional with an entity, so a record that went missing fails here too.
  EXPECT_EQ(store_.Get("a"), MakeEntity("a", 0, 0));
}

TEST_F(EntityStoreTest, UpdateFromVsStateChangesOnlyItsFields) {
  struct Case {
    const char* name;
    std::string addon;
    std::string expectedAddon;
  };
  const Case kCases[] = {
      {"empty addon keeps old", "", R"({"role":"guard"})"},
      {"non-empty addon replaces", R"({"role":"farmer"})", R"({"role":"farmer"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EntityStore store;
    store.Add(FullEntity("a"));
    // The arguments after the UUID are X, Y, Z, health, saturation and addon data. Fields outside
    // these, such as tags, home and herd, must come through untouched, which the comparison with a
    // changed FullEntity shows.
    ASSERT_TRUE(store.UpdateFromVsState("a", -0.5, 64, 10, 7.5f, 1.5f, c.addon));
    EcoEntity expected = FullEntity("a");
    expected.X = -0.5;
    expected.Y = 64;
    expected.Z = 10;
    expected.Health = 7.5f;
    expected.Saturation = 1.5f;
    expected.AddonData = c.expectedAddon;
    EXPECT_EQ(store.Get("a"), expected);
    // The move is visible through the chunk index.
    EXPECT_TRUE(store.GetInChunk(3, -2).empty());
    EXPECT_EQ(SortedUuids(store.GetInChunk(-1, 0)), std::vector<std::string>{"a"});
  }
}

TEST_F(EntityStoreTest, GetInChunkUsesFlooredChunk) {
  // The four cover the ways a chunk is found: -0.5 floors to -1, an exact multiple such as 32
  // starts the next chunk, 1e300 clamps to the int32_t limit and NaN counts as chunk 0.
  store_.Add(MakeEntity("neg", -0.5, 10));
  store_.Add(MakeEntity("edge", 32, -32));
  store_.Add(MakeEntity("far", 1e300, -1e300));
  store_.Add(MakeEntity("nan", std::nan(""), 5));
  EXPECT_EQ(SortedUuids(store_.GetInChunk(-1, 0)), std::vector<std::string>{"neg"});
  EXPECT_EQ(SortedUuids(store_.GetInChunk(0, 0)), std::vector<std::string>{"nan"});
  EXPECT_EQ(SortedUuids(store_.GetInChunk(1, -1)), std::vector<std::string>{"edge"});
  EXPECT_EQ(SortedUuids(store_.GetInChunk(std::numeric_limits<int32_t>::max(),
                                          std::numeric_limits<int32_t>::min())),
            std::vector<std::string>{"far"});
}

TEST_F(EntityStoreTest, UpdateThatMovesOrRetagsKeepsLookupsExact) {
  store_.Add(MakeEntity("a", 5, 5, std::vector<std::string>{"settlement", "v-1"}));
  // One call changes the chunk and a tag together: -40 / 32 is -1.25, which floors to -2. The tag
  // "v-1" stays and must still lead to the entity.
  ASSERT_TRUE(store_.Update("a", [](EcoEntity& e) {
    e.X = -40;
    e.Tags->at(0) = "trader";
  }));
  EXPECT_TRUE(store_.GetInChunk(0, 0).empty());
  EXPECT_EQ(SortedUuids(store_.GetInChunk(-2, 0)), std::vector<std::string>{"a"});
  EXPECT_TRUE(store_.GetByTag("settlement").empty());
  EXPECT_EQ(SortedUuids(store_.GetByTag("trader")), std::vector<std::string>{"a"});
  EXPECT_EQ(SortedUuids(store_.GetByTag("v-1")), std::vector<std::string>{"a"});

  // Dropping the whole list has to take the entity out of the lookup of each tag it had.
  ASSERT_TRUE(store_.Update("a", [](EcoEntity& e) { e.Tags.reset(); }));
  EXPECT_TRUE(store_.GetByTag("trader").empty());
  EXPECT_TRUE(store_.GetByTag("v-1").empty());
}

TEST_F(EntityStoreTest, UpdateCannotChangeTheKey) {
  store_.Add(MakeEntity("a", 0, 0));
  store_.Add(MakeEntity("b", 0, 0));
  // "b" is the UUID of another stored entity, so honouring this change would leave two records
  // under one key. The update succeeds, yet the UUID stays "a".
  ASSERT_TRUE(store_.Update("a", [](EcoEntity& e) { e.UUID = "b"; }));
  EXPECT_EQ(store_.Get("a")->UUID, "a");
  EXPECT_EQ(SortedUuids(store_.All()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(EntityStoreTest, GetByTagIsExactAndListsEachEntityOnce) {
  store_.Add(MakeEntity("settler", 0, 0, std::vector<std::string>{"settlement", "village-7"}));
  store_.Add(MakeEntity("plural", 0, 0, std::vector<std::string>{"settlements"}));
  store_.Add(MakeEntity("upper", 0, 0, std::vector<std::string>{"Settlement"}));
  // The same tag twice in one entity must still list that entity once.
  store_.Add(MakeEntity("twice", 0, 0, std::vector<std::string>{"settlement", "settlement"}));
  store_.Add(MakeEntity("none", 0, 0));
  store_.Add(MakeEntity("empty", 0, 0, std::vector<std::string>{}));
  EXPECT_EQ(SortedUuids(store_.GetByTag("settlement")),
            (std::vector<std::string>{"settler", "twice"}));
  // A prefix of a stored tag is no match.
  EXPECT_TRUE(store_.GetByTag("settle").empty());

  // Removing the entity that carried the tag twice leaves no trace of it.
  store_.Remove("twice");
  EXPECT_EQ(SortedUuids(store_.GetByTag("settlement")), std::vector<std::string>{"settler"});
}

TEST_F(EntityStoreTest, SelectCopiesMatchesInTheOrderOfAllUpToTheLimit) {
  for (int i = 0; i < 20; ++i) store_.Add(MakeEntity("e" + std::to_string(i), i, 0));
  std::vector<std::string> wanted;
  // Takes the expected order from All() itself. Of X = 0 to 19, the seven values 0, 3, 6, 9, 12,
  // 15 and 18 pass.
  for (const EcoEntity& e : store_.All()) {
    if (static_cast<int>(e.X) % 3 == 0) wanted.push_back(e.UUID);
  }
  const auto everyThird = [](const EcoEntity& e) { return static_cast<int>(e.X) % 3 == 0; };

  // A limit of 0 stands for no limit and gives all seven matches; 50 is more than there are and
  // gives seven as well.
  const struct {
    size_t limit;
    size_t want;
  } kCases[] = {{0, 7}, {3, 3}, {7, 7}, {50, 7}};
  for (const auto& c : kCases) {
    std::vector<std::string> got;
    for (const EcoEntity& e : store_.Select(everyThird, c.limit)) got.push_back(e.UUID);
    EXPECT_EQ(got, std::vector<std::string>(wanted.begin(), wanted.begin() + c.want))
        << "limit " << c.limit;
  }
  EXPECT_TRUE(store_.Select([](const EcoEntity&) { return false; }).empty());

  // Copies: changing one leaves the store alone.
  std::vector<EcoEntity> copies = store_.Select(everyThird, 1);
  ASSERT_EQ(copies.size(), 1u);
  copies[0].X = -1;
  EXPECT_NE(store_.Get(copies[0].UUID)->X, -1);
}

TEST_F(EntityStoreTest, GetInChunksListsEachEntityOnce) {
  store_.Add(MakeEntity("a", 1, 1));
  store_.Add(MakeEntity("b", 40, 1));
  store_.Add(MakeEntity("c", -1, -1));
  // (0, 0) is asked for twice and must not double "a"; (9, 9) holds nothing. "c" lies in (-1, -1),
  // which isn't asked for.
  const std::vector<ChunkPos> chunks = {{0, 0}, {1, 0}, {0, 0}, {9, 9}};
  EXPECT_EQ(SortedUuids(store_.GetInChunks(chunks)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(store_.GetInChunks({}).empty());
}

TEST_F(EntityStoreTest, AbsentAndEmptyTagsStayDistinct) {
  store_.Add(MakeEntity("absent", 0, 0));
  store_.Add(MakeEntity("empty", 0, 0, std::vector<std::string>{}));
  EXPECT_FALSE(store_.Get("absent")->Tags.has_value());
  ASSERT_TRUE(store_.Get("empty")->Tags.has_value());
  EXPECT_TRUE(store_.Get("empty")->Tags->empty());
  for (const EcoEntity& e : store_.All()) {
    EXPECT_EQ(e.Tags.has_value(), e.UUID == "empty") << e.UUID;
  }
}

// Every read hands out copies: changing a field, a tag, the home or the herd of
// what came back leaves the stored entity as it was.
TEST_F(EntityStoreTest, ReadsHandOutCopies) {
  struct Case {
    const char* name;
    std::function<std::vector<EcoEntity>(const EntityStore&)> read;
  };
  // Each read is wrapped to return a vector, so that one loop can run the same changes on what it
  // gives. FullEntity lies in chunk (3, -2) and has the tag "settlement", so each of them finds
  // it.
  const Case kCases[] = {
      {"Get", [](const EntityStore& s) { return std::vector<EcoEntity>{*s.Get("a")}; }},
      {"GetInChunk", [](const EntityStore& s) { return s.GetInChunk(3, -2); }},
      {"GetInChunks",
       [](const EntityStore& s) {
         return s.GetInChunks({{3, -2}});
       }},
      {"GetByTag", [](const EntityStore& s) { return s.GetByTag("settlement"); }},
      {"All", [](const EntityStore& s) { return s.All(); }},
      {"Snapshot", [](const EntityStore& s) { return s.Snapshot(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EntityStore store;
    store.Add(FullEntity("a"));
    std::vector<EcoEntity> got = c.read(store);
    ASSERT_EQ(got.size(), 1u);
    EcoEntity& copy = got[0];
    copy.SpeciesID = "bear";
    copy.X = -9999;
    copy.Tags->at(0) = "changed";
    copy.Tags->push_back("extra");
    copy.Home->State = "abandoned";
    copy.Home->X = 42;
    copy.Herd->HerdSize = 99;
    copy.Herd->Role = "follower";
    EXPECT_EQ(store.Get("a"), FullEntity("a"));
    EXPECT_EQ(SortedUuids(store.GetByTag("settlement")), std::vector<std::string>{"a"});
    // The tag index must not pick up the changed copy either.
    EXPECT_TRUE(store.GetByTag("changed").empty());
  }
}

TEST_F(EntityStoreTest, AddStoresItsOwnCopy) {
  EcoEntity e = FullEntity("a");
  store_.Add(e);
  // Changes the caller's entity after the call, including what its tag list and home hold, to show
  // that the store shares neither with it.
  e.Tags->clear();
  e.Home.reset();
  EXPECT_EQ(store_.Get("a"), FullEntity("a"));
}

TEST_F(EntityStoreTest, LoadFromReplacesEverythingAndLaterDuplicateWins) {
  // Has a tag and a chunk of its own, so leftovers in either index would show after the load.
  store_.Add(MakeEntity("old", 0, 0, std::vector<std::string>{"t"}));
  std::vector<EcoEntity> loaded = {
      MakeEntity("x", 0, 0, std::vector<std::string>{"first"}),
      MakeEntity("y", 64, 0),
      MakeEntity("x", -64, 0, std::vector<std::string>{"second"}),
  };
  // Three records with two distinct UUIDs leave two entities, and of the two named "x" the later
  // one counts.
  store_.LoadFrom(std::move(loaded));
  EXPECT_EQ(store_.Count(), 2u);
  EXPECT_FALSE(store_.Get("old").has_value());
  EXPECT_EQ(store_.Get("x")->X, -64);
  EXPECT_TRUE(store_.GetInChunk(0, 0).empty());
  EXPECT_TRUE(store_.GetByTag("t").empty());
  EXPECT_TRUE(store_.GetByTag("first").empty());
  EXPECT_EQ(SortedUuids(store_.GetByTag("second")), std::vector<std::string>{"x"});
  // -64 / 32 is exactly -2. The chunk and tag of the earlier "x" were checked to be empty above.
  EXPECT_EQ(SortedUuids(store_.GetInChunk(-2, 0)), std::vector<std::string>{"x"});
}

TEST_F(EntityStoreTest, LoadFromEmptyListAndClearEmptyTheStore) {
  // Both ways of emptying the store go through the same checks, including that its indexes work
  // again afterwards.
  const std::function<void(EntityStore&)> kEmptiers[] = {
      [](EntityStore& s) { s.LoadFrom({}); },
      [](EntityStore& s) { s.Clear(); },
  };
  for (const auto& empty : kEmptiers) {
    EntityStore store;
    store.Add(MakeEntity("a", 0, 0, std::vector<std::string>{"t"}));
    empty(store);
    EXPECT_EQ(store.Count(), 0u);
    EXPECT_TRUE(store.All().empty());
    EXPECT_TRUE(store.GetInChunk(0, 0).empty());
    EXPECT_TRUE(store.GetByTag("t").empty());
    // The store is usable afterwards.
    store.Add(MakeEntity("b", 0, 0, std::vector<std::string>{"t"}));
    EXPECT_EQ(SortedUuids(store.GetByTag("t")), std::vector<std::string>{"b"});
  }
}

// An entity whose every text is longer than a short string's inline buffer,
// `n` making its texts its own.
EcoEntity LongEntity(int n) {
  // Calls with the same n give equal entities, and different n give different texts. Five of these
  // texts, namely species, owner mod, state, code and age stage, count in the pool of shared
  // texts; the tags, parent, addon data and the texts of home and herd don't. Tests below
  // therefore expect five for each distinct n.
  EcoEntity e = FullEntity("fernmarch-sim:deer-juv-" + std::to_string(4611686018427387904LL + n));
  const std::string own = std::to_string(n);
  e.SpeciesID = "fernmarch-sim:species-with-a-long-name-" + own;
  e.OwnerModID = "fernmarch-sim-owner-mod-" + own;
  e.SimState = "simulation-state-" + own;
  e.VsCode = "game:deer-roe-fawn-" + own;
  e.AgeStage = "age-stage-juvenile-" + own;
  e.ParentUUID = "fernmarch-sim:deer-" + std::to_string(4611686018427387904LL - n);
  e.AddonData = R"({"note":"longer than the inline buffer of a string"})";
  return e;
}

TEST_F(EntityStoreTest, EveryFieldComesBackFromEachRead) {
  std::vector<EcoEntity> stored;
  for (int n = 0; n < 3; ++n) stored.push_back(LongEntity(n));
  stored.push_back(FullEntity("short"));
  // 500 / 32 is about 15.6, so this one lies in chunk 15, while the three long entities share the
  // chunk of X = 100.5.
  stored.back().X = 500;  // Another chunk.
  for (const EcoEntity& e : stored) store_.Add(e);
  const ChunkPos chunk = stored[0].ChunkKey();

  for (const EcoEntity& e : stored) {
    EXPECT_EQ(store_.Get(e.UUID), e) << e.UUID;
    // fn sees the entity whole; leaving it as it is keeps it.
    EXPECT_TRUE(store_.Update(e.UUID, [&e](EcoEntity& seen) { EXPECT_EQ(seen, e); }));
    EXPECT_EQ(store_.Get(e.UUID), e) << e.UUID;
  }
  // Sorts whole entities by UUID, so the lists compare field by field whatever order a read gives
  // them in.
  auto byUuid = [](std::vector<EcoEntity> list) {
    std::sort(list.begin(), list.end(),
              [](const EcoEntity& a, const EcoEntity& b) { return a.UUID < b.UUID; });
    return list;
  };
  const std::vector<EcoEntity> all = byUuid(stored);
  // UUIDs that start with "fernmarch" sort before "short", so the first three are the long
  // entities.
  const std::vector<EcoEntity> inChunk(all.begin(), all.begin() + 3);
  EXPECT_EQ(byUuid(store_.All()), all);
  EXPECT_EQ(byUuid(store_.Snapshot()), all);
  EXPECT_EQ(byUuid(store_.GetByTag("settlement")), all);
  EXPECT_EQ(byUuid(store_.GetInChunk(chunk.first, chunk.second)), inChunk);
  EXPECT_EQ(byUuid(store_.GetInChunks({chunk})), inChunk);
  std::vector<EcoEntity> kept;
  // The filter accepts everything and keeps what it was shown, so one call checks both the
  // entities seen and the copies returned.
  EXPECT_EQ(byUuid(store_.Select([&](const EcoEntity& e) {
              kept.push_back(e);
              return true;
            })),
            all);
  EXPECT_EQ(byUuid(kept), all);
  std::map<std::string, std::string> species;
  // This visit hands over just the UUID and species of each entity, so those two are what is
  // compared.
  store_.VisitSpeciesInChunks(
      {chunk}, [&](const std::string& uuid, const std::string& id) { species[uuid] = id; });
  EXPECT_EQ(species, (std::map<std::string, std::string>{{inChunk[0].UUID, inChunk[0].SpeciesID},
                                                         {inChunk[1].UUID, inChunk[1].SpeciesID},
                                                         {inChunk[2].UUID, inChunk[2].SpeciesID}}));
}

TEST_F(EntityStoreTest, UpdateMayChangeEveryFieldButTheKey) {
  const EcoEntity before = LongEntity(1);
  store_.Add(before);
  EcoEntity after = LongEntity(2);
  // The function below overwrites the UUID along with the rest, and the store must put the old key
  // back.
  after.UUID = before.UUID;
  after.Tags = std::nullopt;
  after.Home.reset();
  EXPECT_TRUE(store_.Update(before.UUID, [&](EcoEntity& e) {
    e = LongEntity(2);
    e.Tags = std::nullopt;
    e.Home.reset();
  }));
  EXPECT_EQ(store_.Get(before.UUID), after);
  // Five texts belong to LongEntity(2); had those of LongEntity(1) stayed, there would be ten.
  EXPECT_EQ(EntityStoreInternals::SharedTexts(store_), 5u);
  EXPECT_TRUE(store_.GetByTag("settlement").empty());
}

// Each shared text lives as long as some entity holds it, whichever way the
// entity stops holding it.
TEST_F(EntityStoreTest, SharedTextGoesWithItsLastHolder) {
  struct Case {
    const char* name;
    // One way to make the entity with the given UUID stop holding its species. It runs for "a" and
    // then for "b".
    std::function<void(EntityStore&, const std::string& uuid)> letGo;
  };
  const Case kCases[] = {
      {"removed", [](EntityStore& s, const std::string& uuid) { s.Remove(uuid); }},
      {"updated to another species",
       [](EntityStore& s, const std::string& uuid) {
         s.Update(uuid, [](EcoEntity& e) { e.SpeciesID = "game:other"; });
       }},
      {"updated to no species",
       [](EntityStore& s, const std::string& uuid) {
         s.Update(uuid, [](EcoEntity& e) { e.SpeciesID.clear(); });
       }},
      {"replaced by Add",
       [](EntityStore& s, const std::string& uuid) {
         EcoEntity e = MakeEntity(uuid, 0, 0);
         e.SpeciesID = "game:other";
         s.Add(e);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EntityStore store;
    for (const char* uuid : {"a", "b"}) {
      EcoEntity e = MakeEntity(uuid, 0, 0);
      // Both entities use the same species, so the pool holds one text for the two of them.
      e.SpeciesID = "fernmarch-sim:rare-species";
      store.Add(e);
    }
    c.letGo(store, "a");
    // b still holds it.
    EXPECT_EQ(store.Get("b")->SpeciesID, "fernmarch-sim:rare-species");
    // Taken between the two calls, so the second call must lower it by exactly one. With "updated
    // to another species" the pool then holds the rare and the other text, 2, and afterwards just
    // the other, 1. With "removed" it goes from 1 to 0.
    const size_t whileHeld = EntityStoreInternals::SharedTexts(store);
    c.letGo(store, "b");
    EXPECT_EQ(EntityStoreInternals::SharedTexts(store), whileHeld - 1);
    for (const EcoEntity& e : store.All()) EXPECT_NE(e.SpeciesID, "fernmarch-sim:rare-species");
  }
}

TEST_F(EntityStoreTest, ManyDistinctSharedTextsTakeNoRoomOnceGone) {
  constexpr int kMany = 5000;
  for (int n = 0; n < kMany; ++n) store_.Add(LongEntity(n));
  // Five texts for each of 5000 entities, none of them in common: 25000.
  EXPECT_EQ(EntityStoreInternals::SharedTexts(store_), 5u * kMany);
  // Every species changes to another unique one: the first ones all go.
  for (int n = 0; n < kMany; ++n) {
    // Builds the entity again just for its UUID, which depends on n alone.
    const std::string uuid = LongEntity(n).UUID;
    ASSERT_TRUE(
        store_.Update(uuid, [n](EcoEntity& e) { e.SpeciesID = "renamed-" + std::to_string(n); }));
  }
  // Each update drops one text and adds one, so the total must not move; 30000 would mean that the
  // old species had stayed.
  EXPECT_EQ(EntityStoreInternals::SharedTexts(store_), 5u * kMany);
  // Samples 11 entities, n = 0, 499 and so on up to 4990, to see that the remaining fields
  // survived the renaming.
  for (int n = 0; n < kMany; n += 499) {
    EcoEntity expected = LongEntity(n);
    expected.SpeciesID = "renamed-" + std::to_string(n);
    ASSERT_EQ(store_.Get(expected.UUID), expected);
  }
  // Takes away the last holder of each text, so the pool must come down to nothing.
  for (int n = 0; n < kMany; ++n) ASSERT_TRUE(store_.Remove(LongEntity(n).UUID));
  EXPECT_EQ(EntityStoreInternals::SharedTexts(store_), 0u);
  // Shared texts of Clear and LoadFrom go as well.
  for (int n = 0; n < 10; ++n) store_.Add(LongEntity(n));
  store_.Clear();
  EXPECT_EQ(EntityStoreInternals::SharedTexts(store_), 0u);
  // The same entity twice is one record in the end, so its texts count once. The replaced first
  // copy must give up its hold on them.
  store_.LoadFrom({LongEntity(1), LongEntity(1)});
  EXPECT_EQ(EntityStoreInternals::SharedTexts(store_), 5u);
}

// A text dropped and another taking its place in the pool: a later Update
// shows the new one, not what an earlier Update saw.
TEST_F(EntityStoreTest, UpdateSeesTheCurrentTextAfterTextsComeAndGo) {
  EcoEntity first = MakeEntity("first", 0, 0);
  first.SpeciesID = "game:alpha-species-name";
  store_.Add(first);
  EXPECT_TRUE(store_.Update("first", [](EcoEntity& e) {
    EXPECT_EQ(e.SpeciesID, "game:alpha-species-name");
    // Makes this a real write that leaves the species alone.
    e.Health = 1;
  }));
  // "first" was the one holder of its species, so the text leaves the pool before "second" brings
  // in two new ones.
  store_.Remove("first");
  EcoEntity second = MakeEntity("second", 0, 0);
  second.SpeciesID = "game:beta-species-name";
  second.AgeStage = "elder";
  store_.Add(second);
  EXPECT_TRUE(store_.Update("second", [](EcoEntity& e) {
    EXPECT_EQ(e.SpeciesID, "game:beta-species-name");
    EXPECT_EQ(e.AgeStage, "elder");
  }));
  // A text far longer than usual, then a short one, through the same path.
  EXPECT_TRUE(store_.Update("second", [](EcoEntity& e) { e.SpeciesID = std::string(5000, 's'); }));
  EXPECT_EQ(store_.Get("second")->SpeciesID, std::string(5000, 's'));
  EXPECT_TRUE(store_.Update("second", [](EcoEntity& e) {
    EXPECT_EQ(e.SpeciesID, std::string(5000, 's'));
    e.SpeciesID = "s";
  }));
  EXPECT_EQ(store_.Get("second")->SpeciesID, "s");
}

// Select's filter sees each entity exactly as Get gives it, through a walk
// over entities that differ in every field from one to the next.
TEST_F(EntityStoreTest, SelectFilterSeesEachEntityWhole) {
  fernmarch::util::Random rng(7);
  // n % 7 makes the long entities repeat their texts, so some records share texts while their
  // neighbours in the walk have none.
  for (int n = 0; n < 200; ++n) {
    EcoEntity e = rng.Intn(2) == 0 ? LongEntity(n % 7) : MakeEntity("", n, n);
    // Replaces the UUID in both branches; otherwise the repeated ones would overwrite each other
    // and fewer than 200 would be stored.
    e.UUID = "e" + std::to_string(n);
    // Parts are dropped independently of each other, so a value carried over from the entity shown
    // before would turn up where this one has none.
    if (rng.Intn(2) == 0) e.Tags = std::nullopt;
    if (rng.Intn(2) == 0) e.Home.reset();
    if (rng.Intn(2) == 0) e.Herd.reset();
    if (rng.Intn(3) == 0) e.SpeciesID.clear();
    store_.Add(e);
  }
  std::map<std::string, EcoEntity> expected;
  for (const EcoEntity& e : store_.All()) expected.emplace(e.UUID, e);
  int seen = 0;
  store_.Select([&](const EcoEntity& e) {
    ++seen;
    EXPECT_EQ(e, expected.at(e.UUID)) << e.UUID;
    // Rejecting everything means that no match can end the walk early, so the filter must run for
    // all 200.
    return false;
  });
  EXPECT_EQ(seen, 200);
}

// Compares every chunk and tag lookup with a plain scan of All().
void ExpectIndexesMatchScan(const EntityStore& store, const std::vector<ChunkPos>& chunks,
                            const std::vector<std::string>& tags) {
  // Counts, lists and lookups are read in separate calls, so no other thread may write to the
  // store meanwhile. A failed ASSERT returns from this function alone; a caller that has to stop
  // as well must check for it.
  const std::vector<EcoEntity> all = store.All();
  ASSERT_EQ(all.size(), store.Count());
  // Every stored entity is found under its UUID (coordinates may be NaN, so
  // the record is compared by what the indexes use).
  for (const EcoEntity& e : all) {
    const std::optional<EcoEntity> got = store.Get(e.UUID);
    ASSERT_TRUE(got.has_value()) << "uuid " << e.UUID;
    ASSERT_EQ(got->ChunkKey(), e.ChunkKey()) << "uuid " << e.UUID;
    ASSERT_EQ(got->Tags, e.Tags) << "uuid " << e.UUID;
  }
  for (const ChunkPos& chunk : chunks) {
    std::vector<EcoEntity> scanned;
    for (const EcoEntity& e : all) {
      // Goes by the entity's own position, without the chunk index, which makes it an independent
      // answer to compare with.
      if (e.ChunkKey() == chunk) scanned.push_back(e);
    }
    ASSERT_EQ(SortedUuids(store.GetInChunk(chunk.first, chunk.second)), SortedUuids(scanned))
        << "chunk " << chunk.first << "," << chunk.second;
  }
  for (const std::string& tag : tags) {
    std::vector<EcoEntity> scanned;
    for (const EcoEntity& e : all) {
      if (e.HasTag(tag)) scanned.push_back(e);
    }
    ASSERT_EQ(SortedUuids(store.GetByTag(tag)), SortedUuids(scanned)) << "tag " << tag;
  }
  // Every stored entity is found in its own chunk, and the union over all
  // occupied chunks is the whole store.
  std::set<ChunkPos> occupied;
  // The set names each chunk once. An entity missing from its chunk then makes the list below too
  // short, and one filed in two chunks makes it too long.
  for (const EcoEntity& e : all) occupied.insert(e.ChunkKey());
  ASSERT_EQ(SortedUuids(store.GetInChunks({occupied.begin(), occupied.end()})), SortedUuids(all));
}

TEST(EntityStorePropertyTest, IndexesAgreeWithScanAfterRandomOperations) {
  // A fixed seed repeats the same sequence of steps, so a failure can be reproduced from the step
  // it reports.
  fernmarch::util::Random rng(20240611);
  const std::vector<std::string> kTagPool = {"settlement", "v-1", "v-2", "trader", ""};
  // Huge values clamp to the int32_t limits and NaN falls in chunk 0, so these reach branches of
  // ChunkKey that ordinary coordinates don't.
  const double kExtreme[] = {1e300, -1e300, std::nan(""), -0.0, -1e-310};
  auto coordinate = [&]() {
    if (rng.Intn(20) == 0) return kExtreme[rng.Intn(5)];
    return rng.Float64() * 200 - 100;  // Chunks -4 .. 3.
  };
  auto randomTags = [&]() -> Tags {
    if (rng.Intn(4) == 0) return std::nullopt;
    std::vector<std::string> tags;
    // Drawn with repeats, so one entity may carry a tag twice.
    for (int64_t i = rng.Intn(4); i > 0; --i) tags.push_back(kTagPool[rng.Intn(5)]);
    return tags;
  };
  // With 60 possible UUIDs, most steps soon meet a stored entity: Add often replaces, and updates
  // and removals often hit.
  auto uuid = [&]() { return "e" + std::to_string(rng.Intn(60)); };

  std::vector<ChunkPos> chunks;
  // One chunk wider on each side than the -4 to 3 that ordinary coordinates reach, so lookups of
  // chunks with nothing in them are checked too.
  for (int32_t x = -5; x <= 4; ++x) {
    for (int32_t z = -5; z <= 4; ++z) chunks.emplace_back(x, z);
  }
  chunks.emplace_back(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min());
  chunks.emplace_back(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  std::vector<std::string> tags = kTagPool;
  // No entity gets this tag, so its lookup must stay empty although it differs from "settlement"
  // by one letter.
  tags.push_back("settlements");

  EntityStore store;
  for (int step = 0; step < 3000; ++step) {
    switch (rng.Intn(10)) {
      case 0:
      case 1:
        store.Add(MakeEntity(uuid(), coordinate(), coordinate(), randomTags()));
        break;
      case 2:
        store.Update(uuid(), [&](EcoEntity& e) {
          e.X = coordinate();
          e.Z = coordinate();
        });
        break;
      case 3:
        store.Update(uuid(), [&](EcoEntity& e) { e.Tags = randomTags(); });
        break;
      case 4:
        store.Update(uuid(), [&](EcoEntity& e) {
          // back() on an empty vector is undefined, hence both checks. Changing an element in
          // place leaves the length of the list as it was, so the index can't go by that.
          if (e.Tags.has_value() && !e.Tags->empty()) e.Tags->back() = kTagPool[rng.Intn(5)];
          e.Z = coordinate();
        });
        break;
      case 5:
      case 6:
        store.UpdateFromVsState(uuid(), coordinate(), 0, coordinate(), 1, 1, "");
        break;
      case 7:
        store.Remove(uuid());
        break;
      case 8:
        // Replacing everything is kept rare, about 15 times in 3000 steps, so that the store has
        // time to fill and change in between.
        if (rng.Intn(20) == 0) {
          std::vector<EcoEntity> loaded;
          for (int64_t i = rng.Intn(40); i > 0; --i) {
            loaded.push_back(MakeEntity(uuid(), coordinate(), coordinate(), randomTags()));
          }
          store.LoadFrom(std::move(loaded));
        }
        break;
      case 9:
        // About 6 times in the whole run.
        if (rng.Intn(50) == 0) store.Clear();
        break;
    }
    // The comparison scans the store for each chunk and tag, too slow to do at every step.
    if (step % 10 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectIndexesMatchScan(store, chunks, tags)) << "step " << step;
    }
  }
  // The last step is 2999, which the check in the loop skips.
  ExpectIndexesMatchScan(store, chunks, tags);
}

// Random writes of every kind against a plain map: each read gives what the
// map holds, and the store holds exactly the shared texts the map's entities
// use.
TEST(EntityStorePropertyTest, EntitiesAndSharedTextsMatchAModelAfterRandomOperations) {
  fernmarch::util::Random rng(20261231);
  // One draw in six is empty, one in six is long and practically unique, and the rest pick among
  // four texts for the stem. The pool thus sees texts with many holders as well as texts with a
  // single one.
  auto text = [&](const char* stem) -> std::string {
    switch (rng.Intn(6)) {
      case 0:
        return "";
      case 1:  // Unique and long.
        return std::string(stem) + std::string(20 + rng.Intn(40), '-') +
               std::to_string(rng.Intn(1 << 30));
      default:
        return std::string(stem) + std::to_string(rng.Intn(4));
    }
  };
  // Positions here are finite on purpose: the checks compare whole entities, and a NaN would not
  // equal itself.
  auto entity = [&](const std::string& uuid) {
    EcoEntity e = MakeEntity(uuid, rng.Float64() * 200 - 100, rng.Float64() * 200 - 100);
    e.SpeciesID = text("fernmarch-sim:species-");
    e.OwnerModID = text("mod-");
    e.SimState = text("s");
    e.VsCode = text("game:code-");
    e.AgeStage = text("stage-");
    e.ParentUUID = text("parent-");
    if (rng.Intn(3) == 0) e.Home = HomeData{1, 2, 3, text("den"), 4, "", "active", ""};
    return e;
  };
  auto uuid = [&]() { return "e" + std::to_string(rng.Intn(80)); };

  std::map<std::string, EcoEntity> model;
  EntityStore store;
  auto check = [&]() {
    ASSERT_EQ(store.Count(), model.size());
    std::set<std::string> texts;
    for (const auto& [key, e] : model) {
      ASSERT_EQ(store.Get(key), e) << key;
      // The five fields whose texts are pooled. The set takes a text once however many entities or
      // fields use it, and empty texts are left out, as they take no place in the pool.
      for (const std::string* t :
           {&e.SpeciesID, &e.OwnerModID, &e.SimState, &e.VsCode, &e.AgeStage}) {
        if (!t->empty()) texts.insert(*t);
      }
    }
    ASSERT_EQ(EntityStoreInternals::SharedTexts(store), texts.size());
    size_t shown = 0;
    // Select shows the filter the entities without copying them out, since it returns false. at()
    // throws for a UUID that the model lacks, and the count catches entities that were not shown.
    store.Select([&](const EcoEntity& e) {
      ++shown;
      EXPECT_EQ(e, model.at(e.UUID));
      return false;
    });
    ASSERT_EQ(shown, model.size());
  };

  for (int step = 0; step < 4000; ++step) {
    const std::string id = uuid();
    // Looked up before the write, so it tells whether the entity was there. The branch that clears
    // the model makes it invalid and must not use it.
    const auto it = model.find(id);
    switch (rng.Intn(7)) {
      case 0:
      case 1: {
        EcoEntity e = entity(id);
        // The model takes its copy first, because the next line moves from e.
        model[id] = e;
        store.Add(std::move(e));
        break;
      }
      case 2:
      case 3: {
        // One or more shared texts change, or none.
        const std::string species = text("fernmarch-sim:species-");
        const std::string code = text("game:code-");
        // Drawn here and not inside the function, because change runs twice, on the store and on
        // the model, and has to do the same both times.
        const int64_t what = rng.Intn(4);
        auto change = [&](EcoEntity& e) {
          if (what == 0 || what == 3) e.SpeciesID = species;
          if (what == 1 || what == 3) e.VsCode = code;
          if (what == 2) e.AgeStage.clear();
          // Changes a field outside the pool in each update, including those with what == 2 on an
          // entity that has no age stage.
          e.LastBreedTime += 1;
        };
        const bool found = store.Update(id, change);
        ASSERT_EQ(found, it != model.end());
        if (found) change(it->second);
        break;
      }
      case 4:
        ASSERT_EQ(store.Remove(id), it != model.end());
        if (it != model.end()) model.erase(it);
        break;
      case 5:
        ASSERT_EQ(store.UpdateFromVsState(id, 1, 2, 3, 4, 5, "{}"), it != model.end());
        if (it != model.end()) {
          EcoEntity& e = it->second;
          // Writes the six fields that UpdateFromVsState sets. The addon text isn't empty, so it
          // replaces the old one.
          std::tie(e.X, e.Y, e.Z, e.Health, e.Saturation, e.AddonData) =
              std::make_tuple(1.0, 2.0, 3.0, 4.0f, 5.0f, std::string("{}"));
        }
        break;
      case 6:
        if (rng.Intn(30) == 0) {
          std::vector<EcoEntity> loaded;
          model.clear();
          for (int64_t i = rng.Intn(30); i > 0; --i) {
            EcoEntity e = entity(uuid());
            // A later entity with the same UUID overwrites the earlier one, the same rule that
            // LoadFrom follows.
            model[e.UUID] = e;
            loaded.push_back(std::move(e));
          }
          store.LoadFrom(std::move(loaded));
        }
        break;
    }
    // Each check goes over the whole model and store, so it runs at every fiftieth step and once
    // more at the end.
    if (step % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(check()) << "step " << step;
    }
  }
  // The ASSERTs inside check leave just the lambda, so the macro is needed to end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(check());
  // Walks the model's keys, which the check above has just matched with the store, so nothing is
  // left to hold a text.
  for (const auto& [key, e] : model) store.Remove(key);
  EXPECT_EQ(EntityStoreInternals::SharedTexts(store), 0u);
}

// Writers add, move, retag and remove their own entities while readers query;
// every answer must match its own query and the indexes must end up exact.
TEST(EntityStoreConcurrencyTest, WritersAndReadersKeepIndexesExact) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  constexpr int kRounds = 400;
  constexpr int kPerWriter = 20;
  EntityStore store;
  // Readers go on until this reaches 0, so they overlap with the writers however long those take.
  std::atomic<int> writersLeft{kWriters};
  // Threads count wrong answers here, and the main thread judges the total once they have all
  // ended.
  std::atomic<int> badAnswers{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      fernmarch::util::Random rng(1000 + w);
      for (int round = 0; round < kRounds; ++round) {
        // The writer's number is part of the id, so no two writers touch the same entity, while
        // they still compete for the same chunks and the same tag.
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(rng.Intn(kPerWriter));
        const double x = rng.Float64() * 256 - 128;
        const double z = rng.Float64() * 256 - 128;
        switch (rng.Intn(4)) {
          case 0:
            store.Add(MakeEntity(id, x, z, std::vector<std::string>{"settlement"}));
            break;
          case 1:
            store.Update(id, [&](EcoEntity& e) {
              e.X = x;
              e.Z = z;
              // Switches the tag on and off in the same call as the move, so both indexes change
              // under one update.
              if (e.Tags.has_value()) {
                e.Tags.reset();
              } else {
                e.Tags = std::vector<std::string>{"settlement"};
              }
            });
            break;
          case 2:
            store.UpdateFromVsState(id, x, 1, z, 2, 3, "{}");
            break;
          case 3:
            if (rng.Intn(3) == 0) store.Remove(id);
            break;
        }
      }
      // Comes after the writer's last round; a writer that left without it would keep the readers
      // looping for ever.
      writersLeft.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      fernmarch::util::Random rng(2000 + r);
      while (writersLeft.load() > 0) {
        const ChunkPos chunk{static_cast<int32_t>(rng.Intn(8) - 4),
                             static_cast<int32_t>(rng.Intn(8) - 4)};
        for (const EcoEntity& e : store.GetInChunk(chunk.first, chunk.second)) {
          // What came back is a copy, so its position can't change any more. A mismatch means that
          // the index and the record were read in different states.
          if (e.ChunkKey() != chunk) badAnswers.fetch_add(1);
        }
        for (const EcoEntity& e : store.GetInChunks({chunk, {chunk.first + 1, chunk.second}})) {
          if (e.ChunkKey() != chunk && e.ChunkKey() != ChunkPos{chunk.first + 1, chunk.second}) {
            badAnswers.fetch_add(1);
          }
        }
        for (const EcoEntity& e : store.GetByTag("settlement")) {
          if (!e.HasTag("settlement")) badAnswers.fetch_add(1);
        }
        // 4 writers with 20 ids each make 80 entities at most, so a longer list must hold one
        // twice.
        if (rng.Intn(10) == 0 && store.All().size() > kWriters * kPerWriter) {
          badAnswers.fetch_add(1);
        }
        std::optional<EcoEntity> one = store.Get("w0-0");
        // "w0-0" comes and goes during the run, so its absence is fine and just a wrong entity
        // counts.
        if (one.has_value() && one->UUID != "w0-0") badAnswers.fetch_add(1);
      }
    });
  }
  // The comparison below reads the store in several calls and needs it to stand still, so it has
  // to wait for the writers.
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(badAnswers.load(), 0);
  std::vector<ChunkPos> chunks;
  // Positions run from -128 up to 128, which is chunks -4 to 3; the range adds an empty one on
  // each side.
  for (int32_t x = -5; x <= 4; ++x) {
    for (int32_t z = -5; z <= 4; ++z) chunks.emplace_back(x, z);
  }
  ExpectIndexesMatchScan(store, chunks, {"settlement"});
}

// Writers change species and code together (the code is always the species
// with "-code" after it), add and remove, while readers filter and copy:
// every entity seen is whole, never one text old and the other new.
TEST(EntityStoreConcurrencyTest, ReadersSeeSharedTextsChangeTogether) {
  constexpr int kWriters = 3;
  constexpr int kRounds = 1500;
  EntityStore store;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> badAnswers{0};
  // The rule that the writers keep: whoever sets one of the two texts sets the other in the same
  // call. It holds for each write, so an entity that breaks it mixes two of them.
  auto whole = [](const EcoEntity& e) { return e.VsCode == e.SpeciesID + "-code"; };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      fernmarch::util::Random rng(3000 + w);
      for (int round = 0; round < kRounds; ++round) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(rng.Intn(10));
        // Mostly a few shared species, sometimes one of its own that goes
        // with the next change.
        const std::string species = rng.Intn(4) == 0
                                        ? "fernmarch-sim:own-" + std::to_string(round) + "-" + id
                                        : "fernmarch-sim:species-" + std::to_string(rng.Intn(3));
        switch (rng.Intn(3)) {
          case 0: {
            // X below 64 and Z at 0 keep the entities in chunks (0, 0) and (1, 0), the two that
            // the readers ask for.
            EcoEntity e = MakeEntity(id, rng.Float64() * 64, 0);
            e.SpeciesID = species;
            e.VsCode = species + "-code";
            store.Add(std::move(e));
            break;
          }
          case 1:
            store.Update(id, [&](EcoEntity& e) {
              // Checked before the change, so it judges the entity as the store put it together
              // from an earlier write.
              if (!whole(e)) badAnswers.fetch_add(1);
              e.SpeciesID = species;
              e.VsCode = species + "-code";
            });
            break;
          case 2:
            if (rng.Intn(2) == 0) store.Remove(id);
            break;
        }
      }
      writersLeft.fetch_sub(1);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writersLeft.load() > 0) {
        // The filter lets through about half of the entities. Both what it is shown and what is
        // copied out are checked, since either could pick up texts of two writes.
        for (const EcoEntity& e : store.Select([&](const EcoEntity& e) {
               if (!whole(e)) badAnswers.fetch_add(1);
               return e.X < 32;
             })) {
          if (!whole(e)) badAnswers.fetch_add(1);
        }
        for (const EcoEntity& e : store.GetInChunks({{0, 0}, {1, 0}})) {
          if (!whole(e)) badAnswers.fetch_add(1);
        }
        // The code isn't passed here, so the pair can't be compared. Both kinds of species start
        // with the same prefix, and a text without it would be one that was never written as a
        // species.
        store.VisitSpeciesInChunks({{0, 0}, {1, 0}}, [&](const std::string&, const std::string& s) {
          if (s.rfind("fernmarch-sim:", 0) != 0) badAnswers.fetch_add(1);
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(badAnswers.load(), 0);
  // Runs after the join, to see that the records left behind are whole and not just those caught
  // in passing.
  for (const EcoEntity& e : store.All()) EXPECT_TRUE(whole(e)) << e.UUID;
}

}  // namespace
