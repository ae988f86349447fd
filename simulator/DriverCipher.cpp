#include "simulator/DriverCipher.h"

// BF_* are deprecated in OpenSSL 3 but remain the library's plain Blowfish.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include "device-access/protocol/WireBlock.h"
#include "platform/core/secure_wipe.h"

namespace simulator {

void SignExtendedKey(const std::uint8_t* key, std::size_t length, std::uint8_t* out) {
  for (std::size_t group = 0; group + 4 <= length; group += 4) {
    bool later = false;  // a later byte of the group has its top bit set
    for (std::size_t i = 4; i-- > 0;) {
      const std::uint8_t b = key[group + i];
      out[group + i] = later ? 0xFF : b;
      later = later || b >= 0x80;
    }
  }
}

struct DriverCipher::Schedule {
  BF_KEY key;
};

DriverCipher::DriverCipher(const std::uint8_t key[kDriverKeyBytes])
    : schedule_(std::make_unique<Schedule>()) {
  std::uint8_t merged[kDriverKeyBytes];
  SignExtendedKey(key, kDriverKeyBytes, merged);
  BF_set_key(&schedule_->key, int(kDriverKeyBytes), merged);
  platform::SecureWipeObject(merged);
}

DriverCipher::~DriverCipher() { platform::SecureWipeObject(*schedule_); }

void DriverCipher::Encipher(std::uint8_t* block) const {
  MiscCommon::CipherBlock(block, [this](std::uint32_t* l, std::uint32_t* r) {
    BF_LONG data[2] = {*l, *r};
    BF_encrypt(data, &schedule_->key);
    *l = std::uint32_t(data[0]);
    *r = std::uint32_t(data[1]);
    return true;
  });
}

void DriverCipher::Decipher(std::uint8_t* block) const {
  MiscCommon::CipherBlock(block, [this](std::uint32_t* l, std::uint32_t* r) {
    BF_LONG data[2] = {*l, *r};
    BF_decrypt(data, &schedule_->key);
    *l = std::uint32_t(data[0]);
    *r = std::uint32_t(data[1]);
    return true;
  });
}

}  // namespace simulator
