// Arrays over memory a host front lends: they read the caller's block in
// place, never free it, and copies of them own their data.
#include <gtest/gtest.h>

#include <vector>

#include "velmar/host_arrays.h"
#include "velmar/lent_array.h"

using velmar::host::ArrayPtr;
using velmar::host::dimensions;

TEST(LentArrays, ReadTheCallersBlockInPlace) {
  // Small and large blocks: the array never uses its in-place storage.
  for (const size_t columns : {3, 300}) {
    std::vector<double> block(2 * columns);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.5 * static_cast<double>(i);
    const size_t dims[] = {2, columns, 1};
    ArrayPtr lent(qaCreateLentArray(3, dims, qaDOUBLE_CLASS, block.data()));
    ASSERT_TRUE(lent);
    EXPECT_EQ(qaGetData(lent.get()), block.data());
    EXPECT_EQ(dimensions(lent.get()), (std::vector<size_t>{2, columns}));  // normalised
    EXPECT_EQ(qaGetScalar(lent.get()), 0.0);

    ArrayPtr copy(qaDuplicateArray(lent.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(qaGetData(copy.get()), block.data());
    EXPECT_EQ(velmar::host::elements<double>(copy.get()), block);
    lent.reset();  // leaves the block alone (the sanitizer builds would see a free)
    EXPECT_EQ(block[1], 0.5);
    EXPECT_EQ(velmar::host::elements<double>(copy.get()), block);
  }
}

TEST(LentArrays, EmptyAndRefused) {
  const size_t empty[] = {0, 4};
  ArrayPtr none(qaCreateLentArray(2, empty, qaINT16_CLASS, nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(qaGetNumberOfElements(none.get()), 0u);
  EXPECT_EQ(qaGetData(none.get()), nullptr);

  double value = 1;
  const size_t one[] = {1, 1};
  EXPECT_EQ(qaCreateLentArray(2, one, qaDOUBLE_CLASS, nullptr), nullptr);  // no block
  EXPECT_EQ(qaCreateLentArray(2, one, qaUNKNOWN_CLASS, &value), nullptr);
  EXPECT_EQ(qaCreateLentArray(2, one, static_cast<qaClassID>(99), &value), nullptr);
}
