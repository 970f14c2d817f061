#include "line_budget.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdint>

namespace {

TEST(LineBudget, EachKeyHasItsOwnLinesAndWhatIsLeftOutIsCountedWithTheLastSource) {
  LineBudget budget(2);
  EXPECT_EQ(budget.priority(LOG_ERR, 1, "10.0.0.1:8000"), LOG_ERR);
  EXPECT_TRUE(budget.pass(1, "10.0.0.1:8001"));
  EXPECT_TRUE(budget.spent(1));
  EXPECT_FALSE(budget.spent(2));
  EXPECT_EQ(budget.priority(LOG_ERR, 1, "10.0.0.2:8000"), LOG_DEBUG);
  EXPECT_TRUE(budget.pass(2, "10.0.0.3:8000"));  // another key is not spent by the first
  EXPECT_FALSE(budget.pass(1, "10.0.0.4:8000"));
  EXPECT_EQ(budget.left_out(), 2u);
  EXPECT_EQ(budget.last_left_out(), "10.0.0.4:8000");

  budget.new_period();
  EXPECT_EQ(budget.left_out(), 0u);
  EXPECT_EQ(budget.last_left_out(), "");
  EXPECT_TRUE(budget.pass(1));
  EXPECT_TRUE(budget.pass(1));
  EXPECT_FALSE(budget.pass(1));
}

// Forged sources: beyond kMaxKeys a new key gets nothing, while a key already
// seen keeps what is left of its lines.
TEST(LineBudget, NewKeysBeyondTheLimitAreLeftOutUntilTheNextPeriod) {
  LineBudget budget(2);
  for (uint32_t key = 0; key < LineBudget::kMaxKeys; key++) ASSERT_TRUE(budget.pass(key));
  EXPECT_TRUE(budget.spent(LineBudget::kMaxKeys));
  EXPECT_FALSE(budget.pass(LineBudget::kMaxKeys, "10.4.0.0:1"));
  EXPECT_TRUE(budget.pass(7));
  EXPECT_FALSE(budget.pass(7));
  EXPECT_EQ(budget.left_out(), 2u);
  budget.new_period();
  EXPECT_TRUE(budget.pass(LineBudget::kMaxKeys));
}

TEST(LineBudget, ABudgetThatFollowsACountOfReportsStartsAfreshWhenItMoves) {
  uint64_t periods = 5;
  LineBudget budget(1, periods);
  EXPECT_TRUE(budget.pass());
  EXPECT_FALSE(budget.pass());
  EXPECT_EQ(budget.left_out(), 1u);
  periods++;
  EXPECT_FALSE(budget.spent());
  EXPECT_EQ(budget.left_out(), 0u);
  EXPECT_TRUE(budget.pass());
  EXPECT_FALSE(budget.pass());
  // Its owner may still start a period of its own (a module set up again).
  budget.new_period();
  EXPECT_TRUE(budget.pass());
  EXPECT_FALSE(budget.pass());
}

}  // namespace
