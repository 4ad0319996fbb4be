// What the purchase-rule suites share before their first test: the tests' time zone and the
// sample parameter and fishing catalogues of yamls/ loaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "configs/fish.h"
#include "configs/params.h"

namespace options::testing {

// For a suite's SetUpTestSuite.
inline void LoadSampleCatalogues() {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  ASSERT_TRUE(configs::InitParams());
  ASSERT_TRUE(configs::InitFishConfig());
}

}  // namespace options::testing
