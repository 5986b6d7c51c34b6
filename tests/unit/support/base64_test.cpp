#include "support/base64.h"

#include <gtest/gtest.h>

namespace {

using support::base64::decode;
using support::base64::decode_url;
using support::base64::encode;
using support::base64::encode_url;

TEST(Base64, KnownVectorsInBothForms) {
  struct Case {
    std::string_view bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xff\xfe\xfd", "//79", "__79"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encode(c.bytes), c.standard);
    EXPECT_EQ(encode_url(c.bytes), c.url);
    EXPECT_EQ(decode(c.standard).value(), c.bytes);
    EXPECT_EQ(decode_url(c.url).value(), c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 250; n <= 256; ++n) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(decode(encode(bytes)).value(), bytes);
    EXPECT_EQ(decode_url(encode_url(bytes)).value(), bytes);
  }
}

TEST(Base64, StandardDecoderRefusesNonCanonicalText) {
  const std::string_view bad[] = {
      "Zg",        // padding missing
      "Zg=",       // length not a multiple of four
      "Z===",      // three pads
      "====",      // nothing but padding
      "Zm=v",      // padding inside
      "Zm9v=Zg=",  // padding inside a longer text
      "Zh==",      // unused bits not zero
      "Zm9=",      // unused bits not zero
      "-_8=",      // URL-safe characters
      "Zm9v\n",    // white space
      "Zm 9v",
  };
  for (auto text : bad) EXPECT_FALSE(decode(text).has_value()) << text;
}

TEST(Base64, UrlDecoderRefusesPaddingAndStrayCharacters) {
  const std::string_view bad[] = {"Zg==", "Zm8=", "Z", "Zm9vY", "Zh", "+/8", "Zm9v.", "Zm 9"};
  for (auto text : bad) EXPECT_FALSE(decode_url(text).has_value()) << text;
}

TEST(Base64, ErrorsNameTheOffendingPlace) {
  // A padded 32-byte key value, as a misbehaving key set might publish it.
  const std::string padded = encode(std::string(32, 'k'));
  ASSERT_EQ(padded.size(), 44u);
  EXPECT_EQ(decode_url(padded).error().message, "invalid base64: invalid byte 0x3d at offset 43");
  EXPECT_EQ(decode("Zg").error().message, "invalid base64: invalid length 2");
  EXPECT_EQ(decode("Zh==").error().message, "invalid base64: invalid last symbol at offset 1");
}

}  // namespace
