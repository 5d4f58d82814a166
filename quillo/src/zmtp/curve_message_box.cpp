// curve_message_box.cpp: see curve_message_box.h. The layout is that of
// crypto_secretbox: the first 32 bytes of the Salsa20 stream key Poly1305,
// the rest of the stream, from byte 32 on, is laid over the text. The first
// blocks come from the batch made ahead when they are there, else from the
// block function; stream past them is made a block at a time for short
// runs, by libsodium's stream for long ones.
#include "zmtp/curve_message_box.h"

#include <sodium.h>
#include <string.h>

#include <algorithm>

#include "curve_key.h"
#include "zmtp/poly1305.h"

namespace quillo::zmtp {
namespace {

constexpr size_t kBlockBytes = kSalsa20BlockBytes;

static_assert(crypto_box_MACBYTES == CurveMessageBox::kMacBytes);
static_assert(crypto_stream_salsa20_NONCEBYTES == CurveMessageBox::kShortNonceBytes);
static_assert(crypto_core_hsalsa20_INPUTBYTES == CurveMessageBox::kNoncePrefixBytes);

// Below this many bytes libsodium's Salsa20 stream costs more than its
// block function called once a block (about 230 ns against 100 ns a block
// here, 0.5 ns a byte for the stream on long runs).
constexpr size_t kLongStreamBytes = 256;

// Block `counter` of the Salsa20 stream: the block function of the nonce
// and the counter (little-endian), as crypto_stream_salsa20 computes it.
void StreamBlock(const unsigned char *short_nonce, uint64_t counter, const unsigned char *subkey,
                 unsigned char *block) {
  unsigned char input[crypto_core_salsa20_INPUTBYTES];
  memcpy(input, short_nonce, CurveMessageBox::kShortNonceBytes);
  for (size_t i = 0; i < 8; ++i) input[8 + i] = static_cast<unsigned char>(counter >> (8 * i));
  crypto_core_salsa20(block, input, subkey, nullptr);
}

// Lays the stream from block `counter` on over `size` bytes of `from`.
void XorStream(const unsigned char *short_nonce, uint64_t counter, const unsigned char *subkey,
               const unsigned char *from, unsigned char *to, size_t size) {
  if (size >= kLongStreamBytes) {
    crypto_stream_salsa20_xor_ic(to, from, size, short_nonce, counter, subkey);
    return;
  }
  unsigned char block[kBlockBytes];
  for (size_t done = 0; done < size; done += kBlockBytes, ++counter) {
    StreamBlock(short_nonce, counter, subkey, block);
    const size_t count = std::min(kBlockBytes, size - done);
    for (size_t i = 0; i < count; ++i) to[done + i] = from[done + i] ^ block[i];
  }
  WipeMemory(block, sizeof block);
}

// The first blocks of one nonce's stream: those made ahead, or the first
// one made now. Wiped when it goes.
class FirstBlocks {
 public:
  FirstBlocks(const unsigned char *short_nonce, const unsigned char *subkey, unsigned char *ahead,
              size_t ahead_bytes)
      : short_nonce_(short_nonce), subkey_(subkey), bytes_(ahead), size_(ahead_bytes) {
    if (bytes_ == nullptr) {
      StreamBlock(short_nonce, 0, subkey, own_);
      bytes_ = own_;
      size_ = kBlockBytes;
    }
  }
  ~FirstBlocks() { WipeMemory(bytes_, size_); }
  FirstBlocks(const FirstBlocks &) = delete;
  FirstBlocks &operator=(const FirstBlocks &) = delete;

  const unsigned char *poly_key() const { return bytes_; }

  // Lays the stream from byte 32 on over `size` bytes of `from`.
  void Xor(const unsigned char *from, unsigned char *to, size_t size) const {
    const size_t here = std::min(size, size_ - kPoly1305KeyBytes);
    const unsigned char *stream = bytes_ + kPoly1305KeyBytes;
    size_t i = 0;
    for (; i + 8 <= here; i += 8) {  // a word at a time, then the bytes left
      uint64_t word, key;
      memcpy(&word, from + i, 8);
      memcpy(&key, stream + i, 8);
      word ^= key;
      memcpy(to + i, &word, 8);
    }
    for (; i < here; ++i) to[i] = from[i] ^ stream[i];
    XorStream(short_nonce_, size_ / kBlockBytes, subkey_, from + here, to + here, size - here);
  }

 private:
  const unsigned char *short_nonce_;
  const unsigned char *subkey_;
  unsigned char *bytes_;
  size_t size_;
  unsigned char own_[kBlockBytes];
};

}  // namespace

CurveMessageBox::~CurveMessageBox() {
  WipeMemory(subkey_.data(), subkey_.size());
  if (ahead_ != nullptr) WipeMemory(ahead_->data(), ahead_->size());
}

void CurveMessageBox::Init(const unsigned char *shared, std::string_view prefix, Salsa20Path path) {
  crypto_core_hsalsa20(subkey_.data(), reinterpret_cast<const unsigned char *>(prefix.data()),
                       shared, nullptr);
  path_ = path;
  if (Salsa20PathHasLanes(path_) && ahead_ == nullptr) ahead_ = std::make_unique<AheadBlocks>();
  if (ahead_ != nullptr) WipeMemory(ahead_->data(), ahead_->size());
  ahead_left_ = 0;
  asked_ = false;
}

void CurveMessageBox::MakeAhead(uint64_t first_nonce) {
  uint64_t nonces[kAheadNonces];
  for (size_t i = 0; i < kAheadNonces; ++i) nonces[i] = first_nonce + i;
  MakeSalsa20Blocks(path_, subkey_.data(), nonces, kAheadNonces, kAheadBlocks, ahead_->data());
  ahead_first_ = first_nonce;
  ahead_left_ = (uint32_t{1} << kAheadNonces) - 1;
}

unsigned char *CurveMessageBox::TakeAhead(uint64_t nonce) {
  if (ahead_ == nullptr || !Salsa20PathHasLanes(path_)) return nullptr;
  const bool follows = !asked_ || nonce == last_asked_ + 1;
  last_asked_ = nonce;
  asked_ = true;
  uint64_t slot = nonce - ahead_first_;
  if (slot >= kAheadNonces || (ahead_left_ & (uint32_t{1} << slot)) == 0) {
    if (!follows) return nullptr;
    MakeAhead(nonce);
    slot = 0;
  }
  ahead_left_ &= ~(uint32_t{1} << slot);
  return ahead_->data() + slot * kAheadBytes;
}

void CurveMessageBox::Seal(const unsigned char *short_nonce, unsigned char *text, size_t size,
                           unsigned char *mac) {
  const FirstBlocks stream(short_nonce, subkey_.data(), TakeAhead(ReadShortNonce(short_nonce)),
                           kAheadBytes);
  stream.Xor(text, text, size);
  Poly1305(stream.poly_key(), text, size, mac);
}

bool CurveMessageBox::Open(const unsigned char *short_nonce, const unsigned char *box, size_t size,
                           const unsigned char *mac, unsigned char *text) {
  const FirstBlocks stream(short_nonce, subkey_.data(), TakeAhead(ReadShortNonce(short_nonce)),
                           kAheadBytes);
  if (!Poly1305Verify(stream.poly_key(), box, size, mac)) return false;
  stream.Xor(box, text, size);
  return true;
}

}  // namespace quillo::zmtp
