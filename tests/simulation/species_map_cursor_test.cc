/*
 * Walks a cursor over a std::map in ascending key order and checks that its reads, writes, inserts
 * and erases land in that map. Each test works through the cursor first and then compares the
 * whole map.
 */
#include "simulation/species_map_cursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace fernmarch::simulation {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(SpeciesMapCursorTest, AscendingWalkFindsSetsInsertsAndErases) {
  std::map<std::string, double> map = {{"b", 1}, {"d", 2}, {"f", 3}, {"h", 4}};
  SpeciesMapCursor cursor(map);
  const double* d = &map.at("d");

  EXPECT_EQ(cursor.Seek("a"), nullptr);
  cursor.Insert("a", 10);
  EXPECT_EQ(cursor.Seek("d"), d);  // Skips "b"; entries keep their address.
  cursor.Erase();
  EXPECT_EQ(cursor.Seek("e"), nullptr);
  cursor.Erase();  // Nothing found: nothing erased.
  cursor.Set("f", 30);
  // "g" is absent, so this adds it between "f" and "h", while the Set before it overwrote an entry
  // that was there.
  cursor.Set("g", 40);
  EXPECT_EQ(cursor.Seek("z"), nullptr);

  EXPECT_THAT(map,
              ElementsAre(Pair("a", 10), Pair("b", 1), Pair("f", 30), Pair("g", 40), Pair("h", 4)));
}

TEST(SpeciesMapCursorTest, InsertOfAnEntryThatExistsKeepsIt) {
  std::map<std::string, double> map = {{"b", 1}, {"c", 2}};
  SpeciesMapCursor cursor(map);
  ASSERT_NE(cursor.Seek("c"), nullptr);
  // "b" lies behind the cursor: reported absent, and an insert finds it.
  EXPECT_EQ(cursor.Seek("b"), nullptr);
  // Comparing addresses shows that the map's own entry comes back; 99 is dropped and "b" stays 1.
  EXPECT_EQ(&cursor.Insert("b", 99), &map.at("b"));
  EXPECT_THAT(map, ElementsAre(Pair("b", 1), Pair("c", 2)));
}

TEST(SpeciesMapCursorTest, EmptyMap) {
  std::map<std::string, double> map;
  SpeciesMapCursor cursor(map);
  EXPECT_EQ(cursor.Seek("a"), nullptr);
  cursor.Erase();
  cursor.Set("a", 1);
  EXPECT_THAT(map, ElementsAre(Pair("a", 1)));
}

}  // namespace
}  // namespace fernmarch::simulation
