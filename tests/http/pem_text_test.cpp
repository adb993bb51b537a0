// The PEM line reader: the exact bytes of the blocks it reads, and every
// text it leaves to OpenSSL's reader by reading none of it.
#include "http/pem_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kBegin = "-----BEGIN CERTIFICATE-----\n";
const std::string kEnd = "-----END CERTIFICATE-----\n";

Bytes Counting(int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

TEST(PemTextTest, ReadsThePlainFormToTheExactBytes) {
  const struct {
    const char* what;
    std::string text;
    std::vector<Bytes> blocks;
  } cases[] = {
      {"one block, one padding digit", kBegin + "MAMCAQU=\n" + kEnd, {{0x30, 0x03, 0x02, 0x01, 0x05}}},
      {"two padding digits, + and /", kBegin + "3q2+7w==\n" + kEnd, {{0xde, 0xad, 0xbe, 0xef}}},
      {"no padding, whole quanta over two lines",
       kBegin + "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX\nGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n" + kEnd,
       {Counting(48)}},
      {"a quantum split across lines", kBegin + "MAM\nCAQU=\n" + kEnd, {{0x30, 0x03, 0x02, 0x01, 0x05}}},
      {"CRLF line ends, no final line end",
       "-----BEGIN CERTIFICATE-----\r\nMAMCAQU=\r\n-----END CERTIFICATE-----",
       {{0x30, 0x03, 0x02, 0x01, 0x05}}},
      {"printable text before, between and after blocks",
       "# Quillon Test CA\n" + kBegin + "MAMCAQU=\n" + kEnd + "\nissuer= /CN=x\n" + kBegin + "3q2+7w==\n" +
           kEnd + "trailing words\n",
       {{0x30, 0x03, 0x02, 0x01, 0x05}, {0xde, 0xad, 0xbe, 0xef}}},
      {"a line of 200 bytes outside a block",
       std::string(200, 'x') + "\n" + kBegin + "MAMCAQU=\n" + kEnd,
       {{0x30, 0x03, 0x02, 0x01, 0x05}}},
      {"no block at all", "just some text\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = ReadPlainPem(c.text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.blocks);
  }
}

TEST(PemTextTest, LeavesEveryOtherFormToOpenSsl) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"another kind of block", "-----BEGIN PRIVATE KEY-----\nMAMCAQU=\n-----END PRIVATE KEY-----\n"},
      {"an end line outside a block", kEnd},
      {"a header in the block", kBegin + "Proc-Type: 4,ENCRYPTED\nMAMCAQU=\n" + kEnd},
      {"a blank line in the block", kBegin + "MAMC\n\nAQU=\n" + kEnd},
      {"white space after the start line", "-----BEGIN CERTIFICATE----- \nMAMCAQU=\n" + kEnd},
      {"white space in a line of the block", kBegin + "MAMC AQU=\n" + kEnd},
      {"a line of 201 bytes outside a block", std::string(201, 'x') + "\n" + kBegin + "MAMCAQU=\n" + kEnd},
      {"a line of 204 bytes in the block", kBegin + std::string(204, 'A') + "\n" + kEnd},
      {"a control byte outside a block", "\x01 note\n" + kBegin + "MAMCAQU=\n" + kEnd},
      {"a tab outside a block", "\tnote\n" + kBegin + "MAMCAQU=\n" + kEnd},
      {"a byte beyond ASCII outside a block", "caf\xc3\xa9\n" + kBegin + "MAMCAQU=\n" + kEnd},
      {"a block that does not end", kBegin + "MAMCAQU=\n"},
      {"an empty block", kBegin + kEnd},
      {"digits after the padding", kBegin + "MAMCAQU=AAAA\n" + kEnd},
      {"a padding digit too few", kBegin + "3q2+7w=\n" + kEnd},
      {"three padding digits", kBegin + "3q2+7w===\n" + kEnd},
      {"a quantum left open", kBegin + "MAMCAQ\n" + kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadPlainPem(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace quillon
