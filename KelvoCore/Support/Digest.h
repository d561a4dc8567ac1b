#pragma once
// Digests, encodings and random identifiers (OpenSSL libcrypto behind this module).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::digest {

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::array<std::uint8_t, 20> sha1(std::string_view data);

std::string hex(const std::uint8_t* bytes, std::size_t count);
std::string base64Encode(std::string_view data);

// Cryptographically random bytes; throws std::runtime_error if the system has none to give.
std::vector<std::uint8_t> randomBytes(std::size_t count);

// A fresh random (version 4) UUID in canonical upper-case text.
std::string makeUUID();

// Whether `text` is a UUID in its string form: exactly 36 characters, hexadecimal digits of
// either case in groups of 8, 4, 4, 4 and 12 separated by hyphens.
bool isUUID(std::string_view text);

// A streaming SHA-256 for large inputs. Finishing starts a new digest, so one object can hash
// many inputs in turn.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 32> finish();
  std::string finishHex();

 private:
  void* context_;
};

}  // namespace kelvo::digest
