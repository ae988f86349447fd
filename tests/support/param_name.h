#pragma once
// Names TEST_P instances after their table row's `name` field, so that ctest lists
// them as readable sentences ("Negate/TopWordA0000000").
#include <gtest/gtest.h>

#include <string>

namespace test_support {

struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return std::string(row.param.name);
  }
};

}  // namespace test_support
