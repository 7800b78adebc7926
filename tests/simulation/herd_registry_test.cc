/*
 * Checks a registry that stores herds by id and also keeps an index from entity to herd. Creating,
 * splitting, merging and disbanding change both together; split and merge retire the old ids and
 * take new ones from a running counter. The index names one herd per entity, the latest to claim
 * it, even while an older herd still lists that entity. Reads return copies, and the last test
 * drives the registry from several threads at once.
 */
#include "simulation/herd_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using fernmarch::simulation::Herd;
using fernmarch::simulation::HerdRegistry;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The counter outlives Clear, so an id held from before, such as herd-1, stays unknown instead of
// naming a later herd.
TEST(HerdRegistryTest, IdsCountOnAcrossClear) {
  HerdRegistry registry;
  EXPECT_EQ(registry.CreateHerd("deer", "patch-0001", {"a"}).ID, "herd-1");
  EXPECT_EQ(registry.CreateHerd("deer", "patch-0001", {"b"}).ID, "herd-2");
  registry.Clear();
  EXPECT_EQ(registry.Count(), 0);
  EXPECT_FALSE(registry.GetHerdForEntity("a").has_value());
  EXPECT_EQ(registry.CreateHerd("deer", "patch-0001", {"c"}).ID, "herd-3");
  EXPECT_FALSE(registry.GetHerd("herd-1").has_value());
}

// The lead comes from the first entry of the list as passed, so the repeated "x" neither adds a
// member nor moves the lead.
TEST(HerdRegistryTest, RepeatedMembersCollapseAndFirstLeads) {
  HerdRegistry registry;
  const Herd herd = registry.CreateHerd("deer", "patch-0001", {"x", "y", "x"});
  EXPECT_THAT(herd.Members, ElementsAre("x", "y"));
  EXPECT_EQ(herd.LeadUUID, "x");
  EXPECT_EQ(herd.SpeciesID, "deer");
  EXPECT_EQ(herd.PatchID, "patch-0001");
  EXPECT_EQ(registry.GetHerd(herd.ID), herd);
  EXPECT_EQ(registry.GetHerdForEntity("y")->ID, herd.ID);

  // An empty list is accepted and still yields a herd, whose lead is the empty string.
  const Herd empty = registry.CreateHerd("deer", "patch-0001", {});
  EXPECT_TRUE(empty.Members.empty());
  EXPECT_EQ(empty.LeadUUID, "");
}

TEST(HerdRegistryTest, CopiesDoNotAliasStoredHerds) {
  HerdRegistry registry;
  Herd herd = registry.CreateHerd("deer", "patch-0001", {"a", "b"});
  // The results of CreateHerd, GetHerd and All are altered in turn; the final check fails if one
  // of them shares its member set with the registry.
  herd.Members.insert("intruder");
  std::optional<Herd> copy = registry.GetHerd(herd.ID);
  copy->Members.clear();
  registry.All().front().Members.clear();
  EXPECT_THAT(registry.GetHerd(herd.ID)->Members, ElementsAre("a", "b"));
}

TEST(HerdRegistryTest, SplitOfFiveGivesTwoAndThreeUnderNewIds) {
  HerdRegistry registry;
  const std::vector<std::string> members = {"m1", "m2", "m3", "m4", "m5"};
  const Herd old = registry.CreateHerd("deer", "patch-0002", members);

  // Five members are halved with integer division: 5 / 2 = 2 go to the first part and the
  // remaining 3 to the second.
  auto [a, b] = registry.SplitHerd(old.ID);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->Members.size(), 2u);
  EXPECT_EQ(b->Members.size(), 3u);
  EXPECT_EQ(a->ID, "herd-2");
  EXPECT_EQ(b->ID, "herd-3");
  for (const Herd* part : {&*a, &*b}) {
    EXPECT_EQ(part->SpeciesID, "deer");
    EXPECT_EQ(part->PatchID, "patch-0002");
    // Which members go where is left open, so the lead is checked for membership rather than by
    // name.
    EXPECT_TRUE(part->Members.contains(part->LeadUUID));
  }
  EXPECT_FALSE(registry.GetHerd(old.ID).has_value());
  EXPECT_EQ(registry.Count(), 2);

  // Sizes 2 and 3 with a union of five leave no room for a lost or doubled member.
  std::set<std::string> together(a->Members.begin(), a->Members.end());
  together.insert(b->Members.begin(), b->Members.end());
  EXPECT_EQ(together, std::set<std::string>(members.begin(), members.end()));
  for (const std::string& uuid : members) {
    const std::optional<Herd> herd = registry.GetHerdForEntity(uuid);
    ASSERT_TRUE(herd.has_value()) << uuid;
    EXPECT_TRUE(herd->Members.contains(uuid)) << uuid;
  }
}

// For one member 1 / 2 = 0, so the first part is an empty herd that is still stored, which is why
// the count ends at 2.
TEST(HerdRegistryTest, SplitOfOneLeavesAEmptyAndSplitOfUnknownIsNone) {
  HerdRegistry registry;
  const Herd old = registry.CreateHerd("deer", "patch-0001", {"solo"});
  auto [a, b] = registry.SplitHerd(old.ID);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(a->Members.empty());
  EXPECT_EQ(a->LeadUUID, "");
  EXPECT_THAT(b->Members, ElementsAre("solo"));
  EXPECT_EQ(b->LeadUUID, "solo");
  EXPECT_EQ(registry.GetHerdForEntity("solo")->ID, b->ID);

  auto [none1, none2] = registry.SplitHerd("herd-99");
  EXPECT_FALSE(none1.has_value());
  EXPECT_FALSE(none2.has_value());
  EXPECT_EQ(registry.Count(), 2);
}

// Argument order matters: species, patch and lead come from the first herd, although the second is
// an elk herd in another patch. "z-lead" sorts after "a1", so a lead picked by sort order would be
// noticed.
TEST(HerdRegistryTest, MergePutsAFirstAndKeepsItsLead) {
  HerdRegistry registry;
  const Herd a = registry.CreateHerd("deer", "patch-0001", {"z-lead", "a1"});
  const Herd b = registry.CreateHerd("elk", "patch-0009", {"b1", "b2"});

  const std::optional<Herd> merged = registry.MergeHerds(a.ID, b.ID);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->ID, "herd-3");
  EXPECT_EQ(merged->SpeciesID, "deer");
  EXPECT_EQ(merged->PatchID, "patch-0001");
  EXPECT_EQ(merged->LeadUUID, "z-lead");
  EXPECT_THAT(merged->Members, UnorderedElementsAre("z-lead", "a1", "b1", "b2"));
  EXPECT_FALSE(registry.GetHerd(a.ID).has_value());
  EXPECT_FALSE(registry.GetHerd(b.ID).has_value());
  EXPECT_EQ(registry.GetHerdForEntity("b2")->ID, merged->ID);
}

// Both ids must be known before anything is removed, so the unknown one is tried in each position.
TEST(HerdRegistryTest, MergeWithUnknownIdChangesNothing) {
  HerdRegistry registry;
  const Herd a = registry.CreateHerd("deer", "patch-0001", {"a1", "a2"});
  EXPECT_FALSE(registry.MergeHerds(a.ID, "herd-404").has_value());
  EXPECT_FALSE(registry.MergeHerds("herd-404", a.ID).has_value());
  EXPECT_EQ(registry.GetHerd(a.ID), a);
  EXPECT_EQ(registry.GetHerdForEntity("a2")->ID, a.ID);
  EXPECT_EQ(registry.Count(), 1);
  // No id was spent on the failed merges.
  EXPECT_EQ(registry.CreateHerd("deer", "patch-0001", {}).ID, "herd-2");
}

// No successor is chosen, so LeadUUID can name an entity that is no longer in Members or in the
// index.
TEST(HerdRegistryTest, RemovingTheLeadKeepsItAsLead) {
  HerdRegistry registry;
  const Herd herd = registry.CreateHerd("deer", "patch-0001", {"lead", "other"});
  registry.RemoveMember(herd.ID, "lead");
  const std::optional<Herd> after = registry.GetHerd(herd.ID);
  EXPECT_EQ(after->LeadUUID, "lead");
  EXPECT_THAT(after->Members, ElementsAre("other"));
  EXPECT_FALSE(registry.GetHerdForEntity("lead").has_value());
}

// AddMember must not index an entity under a herd that does not exist, hence the lookup of "x" at
// the end.
TEST(HerdRegistryTest, MembershipChangesOnUnknownHerdsAreSilent) {
  HerdRegistry registry;
  registry.AddMember("herd-7", "x");
  registry.RemoveMember("herd-7", "x");
  registry.DisbandHerd("herd-7");
  EXPECT_EQ(registry.Count(), 0);
  EXPECT_FALSE(registry.GetHerdForEntity("x").has_value());
  EXPECT_FALSE(registry.GetHerdForEntity("never-added").has_value());
}

// Adding leaves the lead as it was, and disbanding drops added members from the index as well as
// the original one.
TEST(HerdRegistryTest, AddMemberRepointsAndDisbandUnindexes) {
  HerdRegistry registry;
  const Herd herd = registry.CreateHerd("deer", "patch-0001", {"a"});
  registry.AddMember(herd.ID, "b");
  EXPECT_EQ(registry.GetHerd(herd.ID)->LeadUUID, "a");
  EXPECT_EQ(registry.GetHerdForEntity("b")->ID, herd.ID);
  registry.DisbandHerd(herd.ID);
  EXPECT_FALSE(registry.GetHerd(herd.ID).has_value());
  EXPECT_FALSE(registry.GetHerdForEntity("a").has_value());
  EXPECT_FALSE(registry.GetHerdForEntity("b").has_value());
}

// An entity taken over by a newer herd stays indexed there when the herd it
// came from is disbanded or lets it go.
TEST(HerdRegistryTest, OldHerdNeverUnindexesAMemberOfANewerHerd) {
  struct Case {
    const char* name;
    void (*changeOld)(HerdRegistry&, const std::string& oldID);
  };
  const Case kCases[] = {
      {"disband", [](HerdRegistry& r, const std::string& id) { r.DisbandHerd(id); }},
      {"remove member", [](HerdRegistry& r, const std::string& id) { r.RemoveMember(id, "x"); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HerdRegistry registry;
    const Herd old = registry.CreateHerd("deer", "patch-0001", {"x", "y"});
    // Listing "x" again moves its index entry from herd-1 to herd-2. Dropping the entries of
    // herd-1 afterwards must skip those that name another herd.
    const Herd newer = registry.CreateHerd("deer", "patch-0001", {"x"});
    EXPECT_TRUE(registry.GetHerd(old.ID)->Members.contains("x"));  // Kept by the old herd.
    c.changeOld(registry, old.ID);
    const std::optional<Herd> herd = registry.GetHerdForEntity("x");
    ASSERT_TRUE(herd.has_value());
    EXPECT_EQ(herd->ID, newer.ID);
  }
}

TEST(HerdRegistryTest, FindHerdsInPatchMatchesSpeciesAndPatch) {
  HerdRegistry registry;
  const Herd wanted1 = registry.CreateHerd("deer", "patch-0001", {"a"});
  const Herd wanted2 = registry.CreateHerd("deer", "patch-0001", {"b"});
  registry.CreateHerd("deer", "patch-0002", {"c"});
  registry.CreateHerd("elk", "patch-0001", {"d"});
  std::vector<std::string> ids;
  for (const Herd& herd : registry.FindHerdsInPatch("deer", "patch-0001")) ids.push_back(herd.ID);
  EXPECT_THAT(ids, UnorderedElementsAre(wanted1.ID, wanted2.ID));
  EXPECT_EQ(registry.All().size(), 4u);
}

TEST(HerdRegistryConcurrencyTest, ConcurrentCreationsGetDistinctIds) {
  HerdRegistry registry;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Sized before the threads start; each thread appends to its own inner vector, so no lock is
  // needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, &ids, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string uuid = "e" + std::to_string(t) + "-" + std::to_string(i);
        const Herd herd = registry.CreateHerd("deer", "patch-0001", {uuid, uuid + "b"});
        ids[t].push_back(herd.ID);
        // Splits happen at i = 0, 3, ..., 198, which is 67 per thread, the same as (200 + 2) / 3.
        if (i % 3 == 0) (void)registry.SplitHerd(herd.ID);
        (void)registry.GetHerdForEntity(uuid);
        if (i % 10 == 0) (void)registry.FindHerdsInPatch("deer", "patch-0001");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
  // Every split spent two more ids.
  const int splits = kThreads * ((kPerThread + 2) / 3);
  // Each split removes one herd and adds two, a net gain of one: 1600 + 8 * 67 = 2136.
  EXPECT_EQ(registry.Count(), kThreads * kPerThread + splits);
  // 1600 creations and 2 * 536 split ids are spent, so the next id is herd-2673.
  EXPECT_EQ(registry.CreateHerd("deer", "p", {}).ID,
            "herd-" + std::to_string(kThreads * kPerThread + 2 * splits + 1));
}

}  // namespace
