#pragma once
// The driver's Blowfish, from OpenSSL. The component's key schedule sign-extends each key byte
// as it merges it into a key word, so a byte of 0x80 or above turns every byte merged before it
// in that word into 0xFF. For a key whose length is a multiple of 4 the words line up with
// groups of four key bytes, and the schedule equals the published one on a transformed key:
// byte i of a group becomes 0xFF when a later byte of the same group is 0x80 or above, and
// stays as it is otherwise.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace simulator {

inline constexpr std::size_t kDriverKeyBytes = 16;

// Writes the transformed key of length bytes (a multiple of 4) to out.
void SignExtendedKey(const std::uint8_t* key, std::size_t length, std::uint8_t* out);

// A Blowfish schedule for a 16-byte key, as the component keys it. Wiped when destroyed.
class DriverCipher {
 public:
  explicit DriverCipher(const std::uint8_t key[kDriverKeyBytes]);
  ~DriverCipher();
  DriverCipher(const DriverCipher&) = delete;
  DriverCipher& operator=(const DriverCipher&) = delete;

  // One 8-byte wire block in place: two little-endian halves, the left one first.
  void Encipher(std::uint8_t* block) const;
  void Decipher(std::uint8_t* block) const;

 private:
  struct Schedule;
  std::unique_ptr<Schedule> schedule_;
};

}  // namespace simulator
