#include "server/storage/history/historical_database_impl.h"

#include <gtest/gtest.h>

TEST(HistoricalDatabaseImplTest, DepthSaturates) {
  EXPECT_TRUE(HistoricalDatabaseImpl::GetDepth(2147483647).is_max());
}
