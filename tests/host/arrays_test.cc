// The host's C array interface and the object API over it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmar/module/array.h"
#include "velmar/host/host_arrays.h"
#include "velmar/module/module_location.h"

using velmar::host::ArrayPtr;
using velmar::host::dimensions;

// Each class ID with the name qaGetClassName must return and its element size in bytes; char
// elements take 2 bytes.
TEST(HostArrays, ClassNamesAndElementSizes) {
  struct Case {
    qaClassID id;
    const char* name;
    size_t size;
  };
  const Case cases[] = {
      {qaDOUBLE_CLASS, "double", 8}, {qaSINGLE_CLASS, "single", 4}, {qaINT8_CLASS, "int8", 1},
      {qaUINT8_CLASS, "uint8", 1},   {qaINT16_CLASS, "int16", 2},   {qaUINT16_CLASS, "uint16", 2},
      {qaINT32_CLASS, "int32", 4},   {qaUINT32_CLASS, "uint32", 4}, {qaINT64_CLASS, "int64", 8},
      {qaUINT64_CLASS, "uint64", 8}, {qaLOGICAL_CLASS, "logical", 1}, {qaCHAR_CLASS, "char", 2},
  };
  // Small data lives in the array itself, larger data apart: both zeroed.
  for (const size_t columns : {3, 300}) {
    for (const Case& c : cases) {
      // 2x3 holds 6 elements, e.g. 48 bytes of doubles, and 2x300 holds 600, e.g. 4800 bytes,
      // covering both storage cases the comment above names.
      const size_t dims[] = {2, columns};
      ArrayPtr array(qaCreateNumericArray(2, dims, c.id, qaREAL));
      ASSERT_TRUE(array) << c.name;
      EXPECT_STREQ(qaGetClassName(array.get()), c.name);
      EXPECT_EQ(qaGetElementSize(array.get()), c.size) << c.name;
      const auto* bytes = static_cast<const unsigned char*>(qaGetData(array.get()));
      // Checks every byte of the data block, for example 2 x 300 x 8 = 4800 bytes for a 2x300
      // double array.
      for (size_t i = 0; i < 2 * columns * c.size; ++i) ASSERT_EQ(bytes[i], 0) << c.name;
    }
  }
}

// An unknown class and complex data are refused; 2^40 x 2^40 = 2^80 elements do not fit in size_t,
// so even the uninitialised create returns null.
TEST(HostArrays, RefusesUnknownClassComplexAndOverflow) {
  const size_t dims[] = {2, 2};
  EXPECT_EQ(qaCreateNumericArray(2, dims, qaUNKNOWN_CLASS, qaREAL), nullptr);
  EXPECT_EQ(qaCreateNumericArray(2, dims, qaDOUBLE_CLASS, qaCOMPLEX), nullptr);
  const size_t huge[] = {size_t{1} << 40, size_t{1} << 40};
  EXPECT_EQ(qaCreateUninitNumericArray(2, huge, qaDOUBLE_CLASS, qaREAL), nullptr);
}

// No extents give 1x1 and one extent gets a 1 appended; only trailing 1s are dropped, so inner 1s
// and zero extents stay, and a copy keeps the same shape.
TEST(HostArrays, DimensionsArePaddedAndTrailingSingletonsDropped) {
  struct Case {
    std::vector<size_t> given;
    std::vector<size_t> kept;
  };
  const Case cases[] = {
      {{}, {1, 1}},          {{5}, {5, 1}},         {{4, 5, 1}, {4, 5}},
      {{4, 1, 3}, {4, 1, 3}}, {{2, 3, 4, 1, 1}, {2, 3, 4}}, {{0, 3}, {0, 3}},
      {{2, 1, 2, 1, 2, 1}, {2, 1, 2, 1, 2}}, {{1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    ArrayPtr array(qaCreateNumericArray(c.given.size(), c.given.data(), qaDOUBLE_CLASS, qaREAL));
    EXPECT_EQ(dimensions(array.get()), c.kept);
    ArrayPtr copy(qaDuplicateArray(array.get()));
    EXPECT_EQ(dimensions(copy.get()), c.kept);
  }
  const size_t cube[] = {4, 5, 3};
  ArrayPtr array(qaCreateNumericArray(3, cube, qaSINGLE_CLASS, qaREAL));
  // M is the first extent and N the product of the rest: 5 x 3 = 15, with 4 x 15 = 60 elements.
  EXPECT_EQ(qaGetM(array.get()), 4u);
  EXPECT_EQ(qaGetN(array.get()), 15u);
  EXPECT_EQ(qaGetNumberOfElements(array.get()), 60u);
}

// qaGetScalar converts the first element to double: int16 -7 gives -7.0, true gives 1.0, char 'A'
// gives its code 65, and an empty array gives NaN.
TEST(HostArrays, ScalarReadsTheFirstElementOfEveryClass) {
  EXPECT_EQ(qaGetScalar(velmar::host::makeArray<int16_t>({1, 2}, {-7, 9}).get()), -7.0);
  EXPECT_EQ(qaGetScalar(velmar::host::makeArray<uint64_t>({1, 1}, {12345}).get()), 12345.0);
  EXPECT_EQ(qaGetScalar(velmar::host::makeArray<float>({1, 1}, {2.5f}).get()), 2.5);
  EXPECT_EQ(qaGetScalar(velmar::host::makeArray<bool>({1, 1}, {true}).get()), 1.0);
  EXPECT_EQ(qaGetScalar(velmar::host::makeChars("A").get()), 65.0);
  EXPECT_TRUE(std::isnan(qaGetScalar(velmar::host::makeArray<double>({0, 0}).get())));
}

TEST(HostArrays, DuplicateIsDeep) {
  // count 4 makes a 2x2 array and count 1000 a 2x500 array.
  for (const size_t count : {4, 1000}) {  // data in the array, and apart
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<double>(i) + 1;
    ArrayPtr original = velmar::host::makeArray<double>({2, count / 2}, values);
    ArrayPtr copy(qaDuplicateArray(original.get()));
    // The original is changed after the copy is made, so the copy must still hold 1 to count.
    static_cast<double*>(qaGetData(original.get()))[0] = 99;
    EXPECT_EQ(velmar::host::elements<double>(copy.get()), values);
    EXPECT_EQ(dimensions(copy.get()), dimensions(original.get()));
  }
}

// Lookups take the component and catalogue joined by a colon plus a separate key; the same
// identifier split another way, or an unknown key, gives null.
TEST(HostArrays, CatalogueKnowsTheImporterIdentifiers) {
  for (const char* key : {"SavedModelInvalid", "UnsupportedVariableDataType"}) {
    const char* text = qaCatalogueMessage("vorn_cnn_kerasimporter:keras_importer", key);
    ASSERT_NE(text, nullptr) << key;
    EXPECT_GT(std::string(text).size(), 10u);
  }
  EXPECT_EQ(qaCatalogueMessage("vorn_cnn_kerasimporter", "keras_importer:SavedModelInvalid"),
            nullptr);
  EXPECT_EQ(qaCatalogueMessage("vorn_cnn_kerasimporter:keras_importer", "Other"), nullptr);
}

TEST(ObjectApi, TypedArrayConversionChecksTheClass) {
  ArrayPtr singles = velmar::host::makeArray<float>({1, 1}, {1.0f});
  const auto array = velmar::data::Array::borrow(singles.get());
  try {
    // A single array wrapped as TypedArray<double> must throw TypeMismatchException with the
    // message shown.
    velmar::data::TypedArray<double> doubles(array);
    FAIL() << "converted single to double";
  } catch (const velmar::data::TypeMismatchException& e) {
    EXPECT_STREQ(e.what(), "Can't convert the Array to this TypedArray");
  }
  // The matching element type is accepted and reads the value in place.
  velmar::data::TypedArray<float> same(array);
  EXPECT_EQ(same[0], 1.0f);
}

TEST(ObjectApi, CharArraysAreAsciiBothWays) {
  velmar::data::ArrayFactory factory;
  // "saved_model" has 11 characters, so the char array is a 1x11 row.
  velmar::data::CharArray text = factory.createCharArray("saved_model");
  EXPECT_EQ(text.toAscii(), "saved_model");
  EXPECT_EQ(text.getDimensions(), (velmar::data::ArrayDimensions{1, 11}));
  // Byte 0x80 is outside ASCII, so creation from narrow text throws at once; the UTF-16 route
  // below accepts the accented letter and only toAscii throws.
  EXPECT_THROW(factory.createCharArray("\x80"), velmar::data::NonAsciiCharInInputDataException);
  const char16_t wide[] = {u'a', u'\u00e9'};
  ArrayPtr nonAscii(qaCreateCharArrayFromUtf16(wide, 2));
  EXPECT_THROW(velmar::data::CharArray(velmar::data::Array::borrow(nonAscii.get())).toAscii(),
               velmar::data::NonAsciiCharInInputDataException);
}

TEST(ObjectApi, ReleaseToHostHandsOverTheOnlyCopyAndDuplicatesShared) {
  velmar::data::ArrayFactory factory;
  // A TypedArray that is the only holder of its data hands the same qaArray to the host, which
  // then owns it through ArrayPtr.
  velmar::data::TypedArray<double> only = factory.createScalar(3.0);
  const qaArray* before = only.get();
  ArrayPtr released(only.releaseToHost());
  EXPECT_EQ(released.get(), before);

  velmar::data::TypedArray<double> shared = factory.createScalar(4.0);
  // With a second Array sharing the data, releaseToHost returns a different qaArray with the same
  // value, and other keeps its own.
  velmar::data::Array other = shared;
  ArrayPtr copy(shared.releaseToHost());
  EXPECT_NE(copy.get(), other.get());
  EXPECT_EQ(qaGetScalar(copy.get()), 4.0);
}

TEST(ModuleLocation, PathHelpers) {
  // Backslashes become slashes and doubled slashes collapse into one.
  EXPECT_EQ(velmar::toNativePath(u"a\\b//c"), u"a/b/c");
  EXPECT_EQ(velmar::removeLastPathComponent(u"/a/b/m.so"), u"/a/b");
  // The root stays "/" and a bare file name gives an empty folder.
  EXPECT_EQ(velmar::removeLastPathComponent(u"/m.so"), u"/");
  EXPECT_EQ(velmar::removeLastPathComponent(u"m.so"), u"");
  // Given the address of a function in the host library, moduleFilePath returns the absolute path
  // of the library file that contains it.
  const std::u16string self = velmar::moduleFilePath(reinterpret_cast<const void*>(&qaGetScalar));
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), u'/');
  EXPECT_NE(self.find(u"libvelmar_host.so"), std::u16string::npos);
}
