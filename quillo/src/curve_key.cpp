// curve_key.cpp: see curve_key.h.
#include "curve_key.h"

#include <string.h>

#include <string>

#include <zmq.h>

namespace quillo {

CurveKey &CurveKey::operator=(const CurveKey &other) {
  bytes_ = other.bytes_;
  set_ = other.set_;
  return *this;
}

CurveKey::~CurveKey() { Wipe(); }

void CurveKey::Wipe() {
  WipeMemory(bytes_.data(), bytes_.size());
  set_ = false;
}

bool CurveKey::FromText(std::string_view text) {
  Wipe();
  if (text.size() != kTextSize) return false;
  // zmq_z85_decode wants a terminated text; the copy is wiped like the key.
  CurveKeyText copy;
  text.copy(copy.buffer(), kTextSize);
  // A bad character can stop the decoding partway, so the bytes already written are wiped.
  if (zmq_z85_decode(bytes_.data(), copy.buffer()) == nullptr) {
    Wipe();
    return false;
  }
  set_ = true;
  return true;
}

bool CurveKey::FromBytes(const void *data, size_t size) {
  Wipe();
  if (size != kBytes) return false;
  memcpy(bytes_.data(), data, kBytes);
  set_ = true;
  return true;
}

// The secret must be another key: this one is wiped first, so its own secret would read as empty.
bool CurveKey::PublicOf(const CurveKey &secret) {
  Wipe();
  if (secret.empty()) return false;
  CurveKeyText secret_text;
  CurveKeyText public_text;
  // libzmq derives keys in text form: 32 secret bytes become 40 characters, then 40 public
  // characters, which FromText decodes.
  if (zmq_z85_encode(secret_text.buffer(), secret.data(), kBytes) == nullptr ||
      zmq_curve_public(public_text.buffer(), secret_text.buffer()) != 0) {
    return false;
  }
  return FromText(public_text.view());
}

// Two unset keys are equal, since an unset key's bytes are all zero.
bool CurveKey::operator==(const CurveKey &other) const {
  if (set_ != other.set_) return false;
  unsigned char difference = 0;
  // Differing bits gather without an early exit: 5 ^ 4 leaves 1, which no later byte can clear.
  for (size_t i = 0; i < kBytes; ++i) difference |= bytes_[i] ^ other.bytes_[i];
  return difference == 0;
}

CurveKeyText::~CurveKeyText() { WipeMemory(text_.data(), text_.size()); }

}  // namespace quillo
