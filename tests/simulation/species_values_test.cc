/*
 * Holds SpeciesValues to the behaviour of a std::map from id to number while its layout changes
 * underneath. The layout is a key set held by shared pointer: an id's place in it is its slot, and
 * a slot may lack a value. Contents turns an object into a plain map for comparing, and Keys
 * builds the layouts to align to. The last test mixes map-style calls, slot calls and layout
 * changes at random, where the earlier ones take them in small fixed steps.
 */
#include "simulation/species_values.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fernmarch::simulation {
namespace {

using Reference = std::map<std::string, double>;

// Reads through iteration alone. A std::map would swallow a repeated id, so the result of emplace
// is checked, and the count of visited ids must equal size(), which catches empty slots that are
// counted or visited.
Reference Contents(const SpeciesValues& values) {
  Reference out;
  for (const auto& [id, value] : values) {
    EXPECT_TRUE(out.emplace(id, value).second) << "id visited twice: " << id;
  }
  EXPECT_EQ(out.size(), values.size());
  EXPECT_EQ(out.empty(), values.empty());
  return out;
}

// Callers pass ids in ascending order. The result is a shared pointer, so tests can tell a shared
// layout from an equal one by comparing pointers.
SpeciesValues::KeySetPtr Keys(std::vector<std::string> ids) {
  return std::make_shared<const SpeciesValues::KeySet>(std::move(ids));
}

TEST(SpeciesValuesTest, BehavesAsAnOrderedMap) {
  SpeciesValues values = {{"m:wolf", 3}, {"m:deer", 12.5}};
  EXPECT_EQ(Contents(values), (Reference{{"m:deer", 12.5}, {"m:wolf", 3}}));
  // Contents sorts whatever it copies, so the order of iteration has to be checked on the object
  // itself.
  EXPECT_EQ(values.begin()->first, "m:deer");

  values["m:hare"] += 2;  // A new id starts at 0.
  EXPECT_DOUBLE_EQ(values.at("m:hare"), 2);
  EXPECT_TRUE(values.contains("m:hare"));
  EXPECT_EQ(values.count("m:fox"), 0u);
  EXPECT_EQ(values.find("m:fox"), values.end());
  EXPECT_THROW((void)values.at("m:fox"), std::out_of_range);

  EXPECT_EQ(values.erase("m:deer"), 1u);
  EXPECT_EQ(values.erase("m:deer"), 0u);
  EXPECT_EQ(Contents(values), (Reference{{"m:hare", 2}, {"m:wolf", 3}}));

  for (auto it = values.begin(); it != values.end();) {
    // erase returns the entry after the erased one, so the loop must not step again. Wolf at 3
    // goes and hare at 2 stays.
    it = it->second > 2.5 ? values.erase(it) : std::next(it);
  }
  EXPECT_EQ(Contents(values), (Reference{{"m:hare", 2}}));
  values.clear();
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(values.begin(), values.end());
}

TEST(SpeciesValuesTest, MovedFromIsEmptyAndUsable) {
  SpeciesValues a = {{"m:deer", 1}, {"m:wolf", 2}};
  SpeciesValues b = std::move(a);
  EXPECT_EQ(Contents(b), (Reference{{"m:deer", 1}, {"m:wolf", 2}}));
  EXPECT_EQ(Contents(a), Reference{});  // NOLINT(bugprone-use-after-move)
  a["m:hare"] = 3;
  EXPECT_EQ(Contents(a), (Reference{{"m:hare", 3}}));

  SpeciesValues c;
  c = std::move(b);
  EXPECT_EQ(Contents(c), (Reference{{"m:deer", 1}, {"m:wolf", 2}}));
  EXPECT_EQ(b, SpeciesValues());  // NOLINT(bugprone-use-after-move)
}

TEST(SpeciesValuesTest, EqualityIgnoresLayout) {
  const SpeciesValues a = {{"m:deer", 1}, {"m:wolf", 2}};
  SpeciesValues b = {{"m:wolf", 2}, {"m:deer", 1}};
  // b now has four slots but still two values, while a keeps its own layout.
  b.AlignTo(Keys({"m:aardvark", "m:deer", "m:fox", "m:wolf"}));
  EXPECT_EQ(a, b);
  // A stored 0 counts as a value, so it makes b differ from a, where "m:fox" is absent.
  b["m:fox"] = 0;
  EXPECT_NE(a, b);
  b.erase("m:fox");
  EXPECT_EQ(a, b);
  b["m:wolf"] = 2.5;
  EXPECT_NE(a, b);
  EXPECT_EQ(SpeciesValues(), SpeciesValues(Reference{}));
}

TEST(SpeciesValuesTest, AlignToSharesTheKeysWhenTheyCoverEveryValue) {
  const auto keys = Keys({"m:deer", "m:hare", "m:wolf"});
  SpeciesValues covered = {{"m:wolf", 4}};
  EXPECT_TRUE(covered.AlignTo(keys));
  EXPECT_EQ(covered.Keys(), keys);
  // Slots follow the order of the keys: deer is 0, hare 1 and wolf 2, and of these just wolf has a
  // value.
  EXPECT_EQ(covered.ValueAt(0), nullptr);
  ASSERT_NE(covered.ValueAt(2), nullptr);
  EXPECT_DOUBLE_EQ(*covered.ValueAt(2), 4);

  // An id the keys lack keeps its value in a layout of its own that still
  // gives every id of the keys a slot.
  SpeciesValues extra = {{"m:bear", 7}, {"m:hare", 1}};
  EXPECT_FALSE(extra.AlignTo(keys));
  EXPECT_NE(extra.Keys(), keys);
  for (const std::string& id : *keys) EXPECT_TRUE(extra.SlotOf(id).has_value()) << id;
  EXPECT_EQ(Contents(extra), (Reference{{"m:bear", 7}, {"m:hare", 1}}));
  // Aligning again keeps that layout rather than building a new one.
  const SpeciesValues::KeySetPtr own = extra.Keys();
  EXPECT_FALSE(extra.AlignTo(keys));
  EXPECT_EQ(extra.Keys(), own);
}

TEST(SpeciesValuesTest, SlotWritesKeepTheEntriesSortedAndCounted) {
  const auto keys = Keys({"m:deer", "m:fox", "m:hare"});
  SpeciesValues values;
  values.AlignTo(keys);
  values.SetAt(2, 1);
  double& deer = values.SetAt(0, 5);
  deer += 1;  // Good until the next id is given a value or erased.
  values.EraseAt(2);
  values.EraseAt(2);  // Emptying an empty slot changes nothing.
  // Slot 1 never had a value, so this must leave the count alone too.
  values.EraseAt(1);
  values.SetAt(2, 2);
  EXPECT_EQ(values.ValueAt(1), nullptr);
  ASSERT_NE(values.ValueAt(0), nullptr);
  // 5 from SetAt plus the 1 added through the reference.
  EXPECT_EQ(*values.ValueAt(0), 6);
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(Contents(values), (Reference{{"m:deer", 6}, {"m:hare", 2}}));
  // Only the ids with a value take an entry.
  ASSERT_EQ(values.Entries().size(), 2u);
  EXPECT_EQ(values.Entries()[0].slot, 0u);
  EXPECT_EQ(values.Entries()[1].slot, 2u);
}

TEST(SpeciesValuesTest, CoverKeysOfGivesSlotsWithoutValues) {
  const SpeciesValues caps = {{"m:deer", 40}, {"m:wolf", 6}};
  SpeciesValues populations = {{"m:hare", 3}};
  populations.CoverKeysOf(caps);
  EXPECT_TRUE(populations.SlotOf("m:deer").has_value());
  EXPECT_TRUE(populations.SlotOf("m:wolf").has_value());
  EXPECT_EQ(Contents(populations), (Reference{{"m:hare", 3}}));
  const SpeciesValues::KeySetPtr before = populations.Keys();
  populations.CoverKeysOf(caps);  // Already covered: the layout stays.
  EXPECT_EQ(populations.Keys(), before);
}

// Random operations on a SpeciesValues and on a std::map side by side,
// re-laying the values out now and then; the contents must always agree.
TEST(SpeciesValuesTest, RandomOperationsMatchAStdMap) {
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g"};
  std::mt19937 random(7);
  auto pick = [&] { return ids[random() % ids.size()]; };
  auto someKeys = [&] {
    std::vector<std::string> subset;
    for (const std::string& id : ids) {
      if (random() % 2) subset.push_back(id);
    }
    // Picking in the order of ids keeps the subset ascending; it may also come out empty.
    return Keys(std::move(subset));
  };

  for (int round = 0; round < 50; ++round) {
    SpeciesValues values;
    Reference reference;
    SpeciesValues other = {{pick(), 1}};
    for (int step = 0; step < 60; ++step) {
      const std::string id = pick();
      switch (random() % 6) {
        case 0:
          values[id] += 1.5;
          reference[id] += 1.5;
          break;
        case 1:
          EXPECT_EQ(values.erase(id), reference.erase(id));
          break;
        case 2:
          values.AlignTo(someKeys());
          break;
        case 3:
          values.CoverKeysOf(other);
          break;
        case 4:
          // An id without a slot can't be written this way, so both sides are left as they are. An
          // id with an empty slot gains a value here, which the reference gains as well.
          if (std::optional<size_t> slot = values.SlotOf(id)) {
            values.SetAt(*slot, step);
            reference[id] = step;
          }
          break;
        case 5:
          EXPECT_EQ(values.contains(id), reference.contains(id));
          break;
      }
      ASSERT_EQ(Contents(values), reference) << "round " << round << " step " << step;
    }
    // The right side is built afresh, so its layout need not match the one that the random steps
    // left behind.
    EXPECT_EQ(values, SpeciesValues(reference));
  }
}

}  // namespace
}  // namespace fernmarch::simulation
