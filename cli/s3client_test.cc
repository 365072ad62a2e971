#include "cli/s3client.h"

#include <gtest/gtest.h>

namespace quarndb::cli {
namespace {

// The signing examples of the S3 documentation (bucket "examplebucket", its example keys).
TEST(SigV4Authorization, DocumentedExamples) {
  const S3Config cfg{"", "us-east-1", "AKIAIOSFODNN7EXAMPLE",
                     "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  const std::string empty = HexSHA256("");
  struct Case {
    const char* name;
    SigV4Request req;
    const char* signedHeaders;
    const char* signature;
  };
  const Case cases[] = {
      {"GET object, ranged",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/test.txt",
        {},
        {{"range", "bytes=0-9"}},
        empty,
        "20130524T000000Z"},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"list objects, query sorted",
       {"GET",
        "examplebucket.s3.amazonaws.com",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {},
        empty,
        "20130524T000000Z"},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SigV4Authorization(cfg, c.req),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/"
                          "s3/aws4_request, SignedHeaders=") +
                  c.signedHeaders + ", Signature=" + c.signature);
  }
}

TEST(UriEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(UriEncode("a-b_c.d~e/f g+h=é", true), "a-b_c.d~e/f%20g%2Bh%3D%C3%A9");
  EXPECT_EQ(UriEncode("p/q", false), "p%2Fq");
}

TEST(XmlText, ReadsElementsInTurnAndDecodesEntities) {
  const std::string xml =
      "<R><Key>a&amp;b</Key><Key>c&lt;&#x41;&#66;&gt;</Key><Code>NoSuchBucket</Code></R>";
  size_t at = 0;
  EXPECT_EQ(XmlText(xml, "Key", &at), "a&b");
  EXPECT_EQ(XmlText(xml, "Key", &at), "c<AB>");
  EXPECT_EQ(XmlText(xml, "Key", &at), "");
  EXPECT_EQ(at, std::string::npos);
  EXPECT_EQ(S3ErrorText({404, xml, {}}), "NoSuchBucket (HTTP 404)");
  EXPECT_EQ(S3ErrorText({403, "", {}}), "AccessDenied (HTTP 403)");
}

}  // namespace
}  // namespace quarndb::cli
