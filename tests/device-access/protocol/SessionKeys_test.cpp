// The values both sides of the session hold, and where the pre-shared key may not be.
#include "device-access/protocol/SessionKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

TEST(SessionKeys, PIsTheOakleyPrimeWithAZeroTopWord) {
  EXPECT_EQ(MiscCommon::P[0], 0xFFFFFFFFu);
  EXPECT_EQ(MiscCommon::P[29], 0xC90FDAA2u);
  EXPECT_EQ(MiscCommon::P[32], 0u);
  EXPECT_EQ(MiscCommon::kModulusWords, MiscCommon::kNumberWords);
}

TEST(SessionKeys, TheKeyLiesAtAnUnalignedOffsetOfItsTable) {
  EXPECT_NE(MiscCommon::kPskOffset % 4, 0u);
  std::uint8_t table[MiscCommon::kPskTableBytes];
  EXPECT_EQ(MiscCommon::WritePskTable(table), table + MiscCommon::kPskOffset);
  std::uint8_t again[MiscCommon::kPskTableBytes];
  MiscCommon::WritePskTable(again);
  EXPECT_TRUE(std::equal(std::begin(table), std::end(table), std::begin(again)));
}

// The component library holds the key only masked: its 16 bytes never stand together in the
// file, whatever the build did with the table.
TEST(SessionKeys, TheComponentLibraryDoesNotHoldTheKeyWhole) {
  std::ifstream file(COMPONENT_LIBRARY, std::ios::binary);
  ASSERT_TRUE(file) << COMPONENT_LIBRARY;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  ASSERT_GT(bytes.size(), 4096u);

  std::uint8_t table[MiscCommon::kPskTableBytes];
  const std::uint8_t* key = MiscCommon::WritePskTable(table);
  const std::vector<char> needle(key, key + MiscCommon::kPskLength);
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()), bytes.end());
}

}  // namespace
