#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"

namespace {

TEST(Crypto, Sha256AndHmacMatchPublishedVectors) {
  EXPECT_EQ(base::hex_encode(base::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(base::hex_encode(base::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64RoundTripsEveryLengthInBothAlphabets) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    bytes.push_back(static_cast<char>(i * 37 + 250));
    std::string out;
    ASSERT_TRUE(base::base64_decode(base::base64_encode(bytes), out));
    EXPECT_EQ(out, bytes);
    std::string url = base::base64url_encode(bytes);
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    ASSERT_TRUE(base::base64_decode(url, out));
    EXPECT_EQ(out, bytes);
  }
}

TEST(Crypto, Base64DecodeRejectsGarbage) {
  std::string out;
  for (const char* bad : {"a", "ab!c", "ab=c", "abcde"}) EXPECT_FALSE(base::base64_decode(bad, out)) << bad;
  EXPECT_TRUE(base::base64_decode("aGk=", out));
  EXPECT_EQ(out, "hi");
}

TEST(Crypto, RandomTokensDifferAndConstantTimeCompareIsExact) {
  EXPECT_NE(base::random_token(), base::random_token());
  EXPECT_EQ(base::random_bytes(16).size(), 16u);
  EXPECT_TRUE(base::constant_time_equal("secret", "secret"));
  EXPECT_FALSE(base::constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(base::constant_time_equal("secret", "secret1"));
}

TEST(Text, LowerAndNfcHandleNonAscii) {
  EXPECT_EQ(base::lower("ÄBC Straße ÉCOLE"), "äbc straße école");
  EXPECT_EQ(base::nfc("e\xCC\x81"), "\xC3\xA9");  // e + combining acute -> é
  EXPECT_TRUE(base::contains_ci("Réunion ÉQUIPE", "e\xCC\x81quipe"));
  EXPECT_EQ(base::lower("\xFF\xFE ABC"), "\xFF\xFE abc");  // invalid UTF-8 survives
}

TEST(Text, SplitTrimAndLists) {
  EXPECT_EQ(base::split_list(" exec, , Board "), (std::vector<std::string>{"exec", "Board"}));
  EXPECT_EQ(base::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(base::trim("\t x y \r\n"), "x y");
  EXPECT_TRUE(base::split_list("").empty());
}

TEST(Text, PercentEncodingRoundTrips) {
  struct Case {
    std::string raw, encoded;
  } cases[] = {{"a b&c=d/é", "a%20b%26c%3Dd%2F%C3%A9"}, {"-._~", "-._~"}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::percent_encode(c.raw), c.encoded);
    EXPECT_EQ(base::percent_decode(c.encoded), c.raw);
  }
  EXPECT_EQ(base::percent_decode("100%", false), "100%");
  EXPECT_EQ(base::percent_decode("%zz%4", false), "%zz%4");
  EXPECT_EQ(base::percent_decode("a+b", true), "a b");
  auto fields = base::form_decode("x=1+2&y=%26&z");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].second, "1 2");
  EXPECT_EQ(fields[1].second, "&");
  EXPECT_EQ(base::form_encode({{"q", "a b"}, {"n", "é"}}), "q=a%20b&n=%C3%A9");
}

TEST(Text, Utf8PrefixNeverCutsASequence) {
  std::string s = "ab\xC3\xA9";  // "abé": é is two bytes
  EXPECT_EQ(base::utf8_prefix_len(s, 3), 2u);
  EXPECT_EQ(base::utf8_prefix_len(s, 4), 4u);
  EXPECT_EQ(base::utf8_prefix_len(s, 10), 4u);
}

}  // namespace
