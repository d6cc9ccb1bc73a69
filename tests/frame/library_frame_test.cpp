// The library queries and the helpers every family shares.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "frame/boundary.h"
#include "frame/finite.h"
#include "frame/last_error.h"
#include "tavrine_core.h"

namespace {

// Checks the library's version and build texts, then the small helpers for error text, finiteness
// and exceptions. The error holder keeps one bounded message; guarded fills it when a body throws
// and returns -1, so an exception does not pass the boundary. guarded_create has no holder to
// write to and reports failure as null alone.
TEST(LibraryQueries, AbiVersionIsOne) { EXPECT_EQ(tavr_abi_version(), 1); }

TEST(LibraryQueries, BuildInfoIsOneStaticTextWithItsFieldsInOrder) {
  const char* first = tavr_build_info();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, tavr_build_info());
  const std::string info = first;
  // Searching backwards from position 0 can match only at the start. The prefix is 28 characters
  // long, which is where the compiler name begins below.
  ASSERT_EQ(info.rfind("tavrine-core abi=1 compiler=", 0), 0u) << info;
  const std::string compiler = info.substr(28, info.find(' ', 28) - 28);
  EXPECT_TRUE(compiler == "gcc" || compiler == "clang") << compiler;
  const auto fft = info.find(" fft=fixed64");
  const auto speaker = info.find(" speaker=double");
  const auto binaural = info.find(" binaural=double");
  const auto crt = info.find(" crt=");
  // Only this field needs its own check. npos is the largest value, so a missing speaker or
  // binaural field fails the comparison in which it stands on the left.
  ASSERT_NE(fft, std::string::npos);
  EXPECT_LT(fft, speaker);
  EXPECT_LT(speaker, binaural);
  EXPECT_LT(binaural, crt);
  // Starts after the field's own leading space. If crt were missing, npos + 1 would wrap to 0 and
  // the search would find an earlier space, so this fails as well.
  EXPECT_EQ(info.find(' ', crt + 1), std::string::npos) << "crt is the last field";
}

TEST(LastError, EmptyTextIsANonNullEmptyString) {
  tavr::last_error error;
  EXPECT_TRUE(error.empty());
  ASSERT_NE(error.text(), nullptr);
  EXPECT_STREQ(error.text(), "");
}

TEST(LastError, KeepsAMessageUntilClearedOrOverwritten) {
  tavr::last_error error;
  error.set("first message");
  EXPECT_STREQ(error.text(), "first message");
  // The second message is shorter, so any remainder of the first would show.
  error.set("second");
  EXPECT_STREQ(error.text(), "second");
  error.clear();
  EXPECT_STREQ(error.text(), "");
}

TEST(LastError, ALongTextIsCutTo255CharactersAndTerminated) {
  tavr::last_error error;
  const std::string long_text(400, 'x');
  error.set(long_text.c_str());
  // 255 characters remain, and the terminating zero comes after them.
  EXPECT_EQ(std::string(error.text()), std::string(255, 'x'));
}

TEST(Finiteness, EachPrecisionIsTestedInItsOwnType) {
  EXPECT_TRUE(tavr::is_finite(DBL_MAX));
  EXPECT_TRUE(tavr::is_finite(-DBL_MAX));
  EXPECT_TRUE(tavr::is_finite(std::numeric_limits<double>::denorm_min()));
  EXPECT_TRUE(tavr::is_finite(0.0));
  EXPECT_FALSE(tavr::is_finite(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(tavr::is_finite(-std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(tavr::is_finite(std::numeric_limits<double>::quiet_NaN()));
  // The float limits are passed as float; FLT_MAX is finite in its own type.
  EXPECT_TRUE(tavr::is_finite(FLT_MAX));
  EXPECT_TRUE(tavr::is_finite(std::numeric_limits<float>::denorm_min()));
  EXPECT_FALSE(tavr::is_finite(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(tavr::is_finite(std::numeric_limits<float>::quiet_NaN()));
}

TEST(Boundary, AnEscapingExceptionBecomesFailureWithItsMessage) {
  tavr::last_error error;
  const int32_t result = tavr::guarded(error, "storage could not be allocated",
                                       []() -> int32_t { throw std::bad_alloc(); });
  EXPECT_EQ(result, -1);
  EXPECT_STREQ(error.text(), "storage could not be allocated");
}

TEST(Boundary, APassingBodyKeepsItsResultAndTheText) {
  tavr::last_error error;
  // 63 is neither success 0 nor failure -1, so it shows that the result passes through unchanged.
  EXPECT_EQ(tavr::guarded(error, "unused", [] { return int32_t{63}; }), 63);
  EXPECT_TRUE(error.empty());
}

TEST(Boundary, CreateFailureBecomesANullHandle) {
  int* created = tavr::guarded_create([]() -> int* { throw std::runtime_error("no"); });
  EXPECT_EQ(created, nullptr);
}

}  // namespace
