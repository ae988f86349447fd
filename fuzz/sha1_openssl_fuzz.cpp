// SHA-1 and HMAC-SHA1 against OpenSSL. The message is fed in pieces of fuzzed lengths, and a
// copy of the context taken midway must finish to the digest of what it had seen (a copy is a
// snapshot). The HMAC key is any length, longer than a block included.
//
// Input: key length (16 bits, up to 300), split seed byte, then the key, then the message.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "device-access/primitives/sha1.h"
#include "fuzz/fuzz_input.h"

namespace {

using fuzz::Check;

std::vector<std::uint8_t> Digest(const Sha1Context& ctx) {
  std::vector<std::uint8_t> out(SHA1_DIGEST_SIZE);
  sha1_get_digest(&ctx, out.data());
  return out;
}

std::vector<std::uint8_t> OpenSslSha1(const std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> out(SHA_DIGEST_LENGTH);
  SHA1(data, length, out.data());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::size_t keyLength = in.Le16() % 301;
  std::uint8_t split = in.Byte();
  const std::vector<std::uint8_t> key = in.Bytes(std::min(keyLength, in.Remaining()));
  const std::vector<std::uint8_t> message = in.Rest();

  // The whole message in pieces; the snapshot is taken after the first piece.
  Sha1Context ctx;
  sha1_init(&ctx);
  std::size_t at = 0;
  std::size_t snapshotAt = 0;
  Sha1Context snapshot;
  bool haveSnapshot = false;
  while (at < message.size()) {
    split = std::uint8_t(split * 37 + 11);
    const std::size_t piece = std::min<std::size_t>(message.size() - at, split % 131);
    sha1_update(&ctx, message.data() + at, std::uint32_t(piece));
    at += piece;
    if (!haveSnapshot) {
      snapshot = ctx;
      snapshotAt = at;
      haveSnapshot = true;
    }
  }
  sha1_update(&ctx, message.data(), 0);  // an empty piece changes nothing
  sha1_final(&ctx);
  Check(Digest(ctx) == OpenSslSha1(message.data(), message.size()), "SHA-1 equals OpenSSL");
  if (haveSnapshot) {
    sha1_final(&snapshot);
    Check(Digest(snapshot) == OpenSslSha1(message.data(), snapshotAt),
          "a copied context finishes to the digest of its own prefix");
  }

  std::uint8_t mac[SHA1_DIGEST_SIZE];
  std::uint8_t expected[EVP_MAX_MD_SIZE];
  unsigned expectedLength = 0;
  const std::uint8_t none = 0;
  const std::uint8_t* keyData = key.empty() ? &none : key.data();
  const std::uint8_t* messageData = message.empty() ? &none : message.data();
  HMAC(EVP_sha1(), keyData, int(key.size()), messageData, message.size(), expected, &expectedLength);
  hmac_sha1(&ctx, keyData, std::uint32_t(key.size()), messageData, std::uint32_t(message.size()), mac);
  Check(expectedLength == SHA1_DIGEST_SIZE && std::memcmp(mac, expected, SHA1_DIGEST_SIZE) == 0,
        "HMAC-SHA1 equals OpenSSL");

  // Null arguments compute nothing and leave the output as it was.
  std::uint8_t untouched[SHA1_DIGEST_SIZE];
  std::memset(untouched, 0x5A, sizeof untouched);
  hmac_sha1(&ctx, nullptr, 1, messageData, 1, untouched);
  hmac_sha1(nullptr, keyData, 1, messageData, 1, untouched);
  for (std::uint8_t b : untouched) Check(b == 0x5A, "hmac_sha1 with a null argument writes nothing");
  return 0;
}
