#include "store/string_pool.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "util/random.h"

namespace {

using fernmarch::store::StringPool;

TEST(StringPoolTest, OneIdPerTextCountedByUse) {
  StringPool pool;
  const StringPool::Id a = pool.Acquire("fernmarch-sim:deer");
  EXPECT_NE(a, StringPool::kEmpty);
  EXPECT_EQ(pool.Acquire("fernmarch-sim:deer"), a);
  const StringPool::Id b = pool.Acquire("fernmarch-sim:Deer");
  EXPECT_NE(b, a);
  EXPECT_EQ(pool.Text(a), "fernmarch-sim:deer");
  EXPECT_EQ(pool.Text(b), "fernmarch-sim:Deer");
  EXPECT_EQ(pool.Size(), 2u);

  // Two uses of a: the first release keeps it.
  pool.Release(a);
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.Text(a), "fernmarch-sim:deer");
  pool.Release(a);
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.Text(b), "fernmarch-sim:Deer");
  pool.Release(b);
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(StringPoolTest, EmptyTextIsNeverCounted) {
  StringPool pool;
  EXPECT_EQ(pool.Acquire(""), StringPool::kEmpty);
  EXPECT_EQ(pool.Text(StringPool::kEmpty), "");
  pool.Release(StringPool::kEmpty);
  pool.Release(StringPool::kEmpty);
  EXPECT_EQ(pool.Size(), 0u);
  // Texts that only look empty are texts.
  const std::string nul(1, '\0');
  const StringPool::Id id = pool.Acquire(nul);
  EXPECT_NE(id, StringPool::kEmpty);
  EXPECT_EQ(pool.Text(id), nul);
}

TEST(StringPoolTest, AssignMovesOneUseFromTextToText) {
  StringPool pool;
  StringPool::Id held = StringPool::kEmpty;
  pool.Assign(&held, "adult");
  const StringPool::Id adult = held;
  EXPECT_EQ(pool.Text(held), "adult");
  const uint64_t generation = pool.Generation();
  pool.Assign(&held, "adult");  // Same text: nothing changes.
  EXPECT_EQ(held, adult);
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.Generation(), generation);

  pool.Assign(&held, "juvenile");  // Its last use gone, "adult" is dropped.
  EXPECT_EQ(pool.Text(held), "juvenile");
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_NE(pool.Generation(), generation);
  pool.Assign(&held, "");
  EXPECT_EQ(held, StringPool::kEmpty);
  EXPECT_EQ(pool.Size(), 0u);
}

// Random acquires and releases of many distinct texts against a model of the
// uses; the pool holds exactly the texts in use, each under one id.
TEST(StringPoolTest, HoldsExactlyTheTextsInUseThroughRandomOperations) {
  fernmarch::util::Random rng(20261231);
  StringPool pool;
  std::map<std::string, std::vector<StringPool::Id>> uses;  // Text -> ids handed out.
  auto text = [&]() {
    // Mostly a few hundred texts, some unique and long, so that the index
    // grows and shrinks.
    if (rng.Intn(10) == 0)
      return std::string(40 + rng.Intn(200), 'x') + std::to_string(rng.Intn(1 << 30));
    return "species-" + std::to_string(rng.Intn(300));
  };
  for (int step = 0; step < 40000; ++step) {
    if (rng.Intn(2) == 0 || uses.empty()) {
      const std::string t = text();
      const StringPool::Id id = pool.Acquire(t);
      std::vector<StringPool::Id>& ids = uses[t];
      if (!ids.empty()) {
        ASSERT_EQ(id, ids.front()) << t;
      }
      ids.push_back(id);
    } else {
      auto it = uses.begin();
      std::advance(it, rng.Intn(static_cast<int64_t>(uses.size())));
      pool.Release(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) uses.erase(it);
    }
    if (step % 1000 == 0 || uses.empty()) {
      ASSERT_EQ(pool.Size(), uses.size()) << "step " << step;
      for (const auto& [t, ids] : uses) {
        ASSERT_EQ(pool.Text(ids.front()), t);
        ASSERT_EQ(pool.Acquire(t), ids.front());
        pool.Release(ids.front());
      }
    }
  }
  // Everything released: nothing is held.
  for (auto& [t, ids] : uses) {
    for (const StringPool::Id id : ids) pool.Release(id);
  }
  EXPECT_EQ(pool.Size(), 0u);
  const StringPool::Id again = pool.Acquire("species-1");
  EXPECT_EQ(pool.Text(again), "species-1");
}

}  // namespace
