// curve_message_box_test.cpp: CurveMessageBox gives exactly the bytes of
// libsodium's crypto_box_detached_afternm, opens them, and opens nothing
// that was changed, by every path that makes its stream (the portable one
// and each SIMD width this CPU runs) and whether the nonces come as made
// ahead or not; its parts, the lane blocks and Poly1305, give libsodium's
// bytes too.
#include "zmtp/curve_message_box.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zmtp/poly1305.h"
#include "zmtp/salsa20_blocks.h"

namespace quillo::zmtp {
namespace {

constexpr std::string_view kPrefix = "CurveZMQMESSAGES";

std::vector<unsigned char> RandomBytes(size_t size) {
  std::vector<unsigned char> bytes(size);
  if (size > 0) randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

std::vector<unsigned char> BigEndian(uint64_t value) {
  std::vector<unsigned char> bytes(8);
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
  return bytes;
}

// The paths this CPU runs, the portable one first.
std::vector<Salsa20Path> RunnablePaths() {
  std::vector<Salsa20Path> paths;
  for (Salsa20Path path : {Salsa20Path::kPortable, Salsa20Path::kAvx2, Salsa20Path::kAvx512}) {
    if (Salsa20PathRuns(path)) paths.push_back(path);
  }
  return paths;
}

// Every size from 0 to 300 and 64 KiB.
std::vector<size_t> Sizes() {
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 300; ++size) sizes.push_back(size);
  sizes.push_back(65536);
  return sizes;
}

// How the nonces of one direction come: each follows the last, some are
// skipped, none follows the last, or they count through 2^64 back to 0.
struct NonceOrder {
  const char *name;
  std::function<uint64_t(uint64_t last, size_t i)> next;
};

const NonceOrder kOrders[] = {
    {"each follows the last", [](uint64_t last, size_t) { return last + 1; }},
    {"some skipped", [](uint64_t last, size_t i) { return last + 1 + (i % 3 == 0 ? 5 : 0); }},
    {"none follows", [](uint64_t, size_t) { return randombytes_random() * uint64_t{0x10001}; }},
    {"through 2^64", [](uint64_t last, size_t i) { return i == 0 ? ~uint64_t{0} - 40 : last + 1; }},
};

TEST(CurveMessageBoxTest, SealsAsCryptoBoxAndOpensWhatItSealedByEveryPath) {
  ASSERT_GE(sodium_init(), 0);
  for (Salsa20Path path : RunnablePaths()) {
    for (const NonceOrder &order : kOrders) {
      SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", " << order.name);
      const std::vector<unsigned char> shared = RandomBytes(32);
      CurveMessageBox sealing, opening;  // the two ends of one direction
      sealing.Init(shared.data(), kPrefix, path);
      opening.Init(shared.data(), kPrefix, path);
      uint64_t nonce_value = 0;
      size_t i = 0;
      for (size_t size : Sizes()) {
        nonce_value = order.next(nonce_value, i++);
        const std::vector<unsigned char> short_nonce = BigEndian(nonce_value);
        const std::vector<unsigned char> text = RandomBytes(size);
        unsigned char nonce[crypto_box_NONCEBYTES];
        memcpy(nonce, kPrefix.data(), kPrefix.size());
        memcpy(nonce + kPrefix.size(), short_nonce.data(), short_nonce.size());
        std::vector<unsigned char> expected(size + 1), expected_mac(16);
        ASSERT_EQ(crypto_box_detached_afternm(expected.data(), expected_mac.data(), text.data(),
                                              size, nonce, shared.data()),
                  0);
        expected.resize(size);

        std::vector<unsigned char> sealed = text, mac(16);
        sealing.Seal(short_nonce.data(), sealed.data(), size, mac.data());
        ASSERT_EQ(sealed, expected) << size;
        ASSERT_EQ(mac, expected_mac) << size;

        // One bit changed in the box, in the MAC or in the nonce: nothing
        // opens, nothing is written; then the true box still opens.
        const std::vector<unsigned char> untouched(size + 1, 0xee);
        std::vector<unsigned char> changed = sealed, changed_mac = mac, changed_nonce = short_nonce;
        if (size > 0) changed[size / 2] ^= 0x01;
        changed_mac[size % 16] ^= 0x80;
        changed_nonce[size % 8] ^= 0x04;
        std::vector<unsigned char> out = untouched;
        if (size % 3 == 0) {
          if (size > 0) {
            EXPECT_FALSE(
                opening.Open(short_nonce.data(), changed.data(), size, mac.data(), out.data()));
          }
          EXPECT_FALSE(opening.Open(short_nonce.data(), sealed.data(), size, changed_mac.data(),
                                    out.data()));
          EXPECT_FALSE(
              opening.Open(changed_nonce.data(), sealed.data(), size, mac.data(), out.data()));
          EXPECT_EQ(out, untouched) << size;
        }
        std::vector<unsigned char> opened = untouched;
        ASSERT_TRUE(
            opening.Open(short_nonce.data(), sealed.data(), size, mac.data(), opened.data()))
            << size;
        opened.resize(size);
        EXPECT_EQ(opened, text) << size;
      }
    }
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

// Every lane of every group, whole or not, is libsodium's block.
TEST(Salsa20BlocksTest, LanesGiveTheBlocksOfTheBlockFunction) {
  ASSERT_GE(sodium_init(), 0);
  const std::vector<unsigned char> key = RandomBytes(32);
  const struct {
    size_t nonces, blocks_per_nonce;
  } kShapes[] = {{8, 2}, {16, 1}, {1, 1}, {3, 2}, {5, 3}, {4, 4}};
  for (Salsa20Path path : RunnablePaths()) {
    for (const auto &shape : kShapes) {
      SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", " << shape.nonces
                                      << " x " << shape.blocks_per_nonce);
      std::vector<uint64_t> nonces(shape.nonces);
      for (uint64_t &nonce : nonces) randombytes_buf(&nonce, sizeof nonce);
      const size_t count = shape.nonces * shape.blocks_per_nonce;
      std::vector<unsigned char> made(count * kSalsa20BlockBytes + 1, 0xee);
      MakeSalsa20Blocks(path, key.data(), nonces.data(), shape.nonces, shape.blocks_per_nonce,
                        made.data());
      EXPECT_EQ(made.back(), 0xee) << "wrote past the blocks";
      for (size_t block = 0; block < count; ++block) {
        unsigned char input[16] = {};
        const std::vector<unsigned char> nonce = BigEndian(nonces[block / shape.blocks_per_nonce]);
        memcpy(input, nonce.data(), 8);
        input[8] = static_cast<unsigned char>(block % shape.blocks_per_nonce);
        unsigned char expected[kSalsa20BlockBytes];
        crypto_core_salsa20(expected, input, key.data(), nullptr);
        EXPECT_EQ(memcmp(made.data() + kSalsa20BlockBytes * block, expected, sizeof expected), 0)
            << "block " << block;
      }
    }
  }
}

// Our tag is libsodium's for every short size and past it: with random
// keys and texts, with the keys and texts of all ones that carry the most,
// and with r = 1, where two blocks of all ones sum to 2^130 - 2, past the
// modulus (only the last reduction brings it back).
TEST(Poly1305Test, TagsAreLibsodiumsAndOnlyThoseVerify) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<unsigned char> r_of_one(32, 0);
  r_of_one[0] = 1;
  const std::vector<unsigned char> ones(kPoly1305LongBytes + 40, 0xff);
  for (size_t size = 0; size < ones.size(); ++size) {
    const std::vector<unsigned char> ones_text(ones.begin(), ones.begin() + size);
    const struct {
      std::vector<unsigned char> key, text;
    } kCases[] = {{RandomBytes(32), RandomBytes(size)},
                  {std::vector<unsigned char>(32, 0xff), RandomBytes(size)},
                  {std::vector<unsigned char>(32, 0xff), ones_text},
                  {r_of_one, ones_text}};
    for (const auto &c : kCases) {
      unsigned char expected[16], tag[16];
      crypto_onetimeauth_poly1305(expected, c.text.data(), size, c.key.data());
      Poly1305(c.key.data(), c.text.data(), size, tag);
      ASSERT_EQ(memcmp(tag, expected, sizeof tag), 0) << size << " case " << (&c - kCases);
      EXPECT_TRUE(Poly1305Verify(c.key.data(), c.text.data(), size, tag));
      tag[size % 16] ^= 1;
      EXPECT_FALSE(Poly1305Verify(c.key.data(), c.text.data(), size, tag));
    }
  }
}

}  // namespace
}  // namespace quillo::zmtp
