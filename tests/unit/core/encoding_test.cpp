/*
 * Checks ids by pattern and uniqueness, digests by known vectors, and Base64 and gzip by round
 * trips plus input they must refuse. Base64 decoding shows a refusal in its return value, while
 * gzip decompression throws GzipError.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/encoding.h"

namespace orvalis {
namespace {

TEST(Uuid4, HasVersionAndVariantAndIsUnique) {
  // The fixed 4 is the version digit; 8, 9, a and b are the hex digits whose top two bits are 10,
  // which is the variant.
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = uuid4();
    EXPECT_TRUE(std::regex_match(u, shape)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Digests, KnownVectors) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1_hex_upper("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(Base64, RoundTripsAndRejectsMalformed) {
  struct Case { std::string plain, coded; };
  // The last plain text needs its explicit length, since a bare literal would end at the NUL. Its
  // bytes 00 ff 10 split into the 6-bit values 0, 15, 60 and 16, hence AP8Q.
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                         {std::string("\0\xff\x10", 3), "AP8Q"}}) {
    EXPECT_EQ(base64_encode(c.plain), c.coded);
    EXPECT_EQ(base64_decode(c.coded), c.plain);
  }
  for (const char* bad : {"Zg=", "Z$==", "Zg=a", "Z===", "Zm9v\n"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Gzip, RoundTripAndHeader) {
  std::string data(100000, 'x');
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
  auto z = gzip_compress(data);
  // A gzip member has at least a 10-byte header and an 8-byte trailer; the assertion also guards
  // the two reads below.
  ASSERT_GE(z.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
  EXPECT_EQ(gzip_decompress(z), data);
  EXPECT_EQ(gzip_decompress(gzip_compress("")), "");
}

TEST(Gzip, FailsCleanlyOnBadTruncatedOrOversizedInput) {
  auto z = gzip_compress(std::string(1 << 20, 'a'));
  EXPECT_THROW(gzip_decompress("not gzip at all"), GzipError);
  EXPECT_THROW(gzip_decompress(z.substr(0, z.size() / 2)), GzipError);
  // The limit applies to the unpacked size and is inclusive: 1000 is refused, exactly 1 << 20
  // passes.
  EXPECT_THROW(gzip_decompress(z, 1000), GzipError);
  EXPECT_EQ(gzip_decompress(z, 1 << 20).size(), size_t(1) << 20);
}

}  // namespace
}  // namespace orvalis
