// curve_message_box_test.cpp: CurveMessageBox gives exactly the bytes of
// libsodium's crypto_box_detached_afternm, opens them, and opens nothing
// that was changed.
#include "zmtp/curve_message_box.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

namespace quillo::zmtp {
namespace {

constexpr std::string_view kPrefix = "CurveZMQMESSAGES";

std::vector<unsigned char> RandomBytes(size_t size) {
  std::vector<unsigned char> bytes(size);
  if (size > 0) randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

TEST(CurveMessageBoxTest, SealsAsCryptoBoxAndOpensWhatItSealed) {
  ASSERT_GE(sodium_init(), 0);
  const std::vector<unsigned char> shared = RandomBytes(32);
  CurveMessageBox box;
  box.Init(shared.data(), kPrefix);
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 300; ++size) sizes.push_back(size);
  sizes.push_back(65536);
  for (size_t size : sizes) {
    const std::vector<unsigned char> text = RandomBytes(size);
    const std::vector<unsigned char> short_nonce = RandomBytes(8);
    unsigned char nonce[crypto_box_NONCEBYTES];
    memcpy(nonce, kPrefix.data(), kPrefix.size());
    memcpy(nonce + kPrefix.size(), short_nonce.data(), short_nonce.size());
    std::vector<unsigned char> expected(size + 1), expected_mac(16);
    ASSERT_EQ(crypto_box_detached_afternm(expected.data(), expected_mac.data(), text.data(), size,
                                          nonce, shared.data()),
              0);
    expected.resize(size);

    std::vector<unsigned char> sealed = text, mac(16);
    box.Seal(short_nonce.data(), sealed.data(), size, mac.data());
    ASSERT_EQ(sealed, expected) << size;
    ASSERT_EQ(mac, expected_mac) << size;

    std::vector<unsigned char> opened(size + 1, 0xee);
    ASSERT_TRUE(box.Open(short_nonce.data(), sealed.data(), size, mac.data(), opened.data()))
        << size;
    opened.resize(size);
    EXPECT_EQ(opened, text) << size;

    // One bit changed in the box, in the MAC or in the nonce: nothing opens, nothing is written.
    const std::vector<unsigned char> untouched(size + 1, 0xee);
    std::vector<unsigned char> changed = sealed, changed_mac = mac, changed_nonce = short_nonce;
    if (size > 0) changed[size / 2] ^= 0x01;
    changed_mac[size % 16] ^= 0x80;
    changed_nonce[size % 8] ^= 0x04;
    std::vector<unsigned char> out = untouched;
    if (size > 0) {
      EXPECT_FALSE(box.Open(short_nonce.data(), changed.data(), size, mac.data(), out.data()));
    }
    EXPECT_FALSE(box.Open(short_nonce.data(), sealed.data(), size, changed_mac.data(), out.data()));
    EXPECT_FALSE(box.Open(changed_nonce.data(), sealed.data(), size, mac.data(), out.data()));
    EXPECT_EQ(out, untouched) << size;
  }
}

TEST(CurveMessageBoxTest, EachDirectionHasItsOwnKey) {
  ASSERT_GE(sodium_init(), 0);
  const std::vector<unsigned char> shared = RandomBytes(32);
  CurveMessageBox to_client, from_client;
  to_client.Init(shared.data(), "CurveZMQMESSAGES");
  from_client.Init(shared.data(), "CurveZMQMESSAGEC");
  std::vector<unsigned char> text = RandomBytes(40), mac(16), out(40);
  const std::vector<unsigned char> short_nonce = RandomBytes(8);
  to_client.Seal(short_nonce.data(), text.data(), text.size(), mac.data());
  EXPECT_FALSE(
      from_client.Open(short_nonce.data(), text.data(), text.size(), mac.data(), out.data()));
  EXPECT_TRUE(to_client.Open(short_nonce.data(), text.data(), text.size(), mac.data(), out.data()));
}

}  // namespace
}  // namespace quillo::zmtp
