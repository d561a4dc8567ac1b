/*
 * Wraps libcrypto for one-shot and streamed hashing, and adds text encodings, random bytes and
 * UUIDs. Raw digests become text through the shared hex function. The streaming class owns one
 * OpenSSL context, which is started on construction and again after each finish, so it is ready
 * for input between calls.
 */
#include "KelvoCore/Support/Digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace kelvo::digest {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string sha256Hex(std::string_view data) {
  const auto bytes = sha256(data);
  return hex(bytes.data(), bytes.size());
}

std::array<std::uint8_t, 20> sha1(std::string_view data) {
  std::array<std::uint8_t, 20> out{};
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // High half first: 0xAF gives "af".
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  // Each started group of three bytes takes four characters, so 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // RAND_bytes reports success only with 1; a count of zero skips it and returns an empty vector.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("The system's random source is unavailable.");
  }
  return out;
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphen positions that makeUUID produces. Version and variant digits are not checked.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string makeUUID() {
  auto b = randomBytes(16);
  // The high half becomes the version, 4: 0xAB turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF, so this digit is 8, 9, A
  // or B.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Counted in bytes: two digits each plus earlier hyphens puts them at characters 8, 13, 18 and
    // 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0F]);
  }
  return out;
}

namespace {
// Fetched once: an explicit fetch keeps OpenSSL from looking the algorithm up on every start.
const EVP_MD* sha256Algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

// Resets a used context as well as starting a new one. The null check also covers a failed
// EVP_MD_CTX_new in the constructor.
void startSha256(void* context) {
  const EVP_MD* algorithm = sha256Algorithm();
  if (!context || !algorithm || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(context), algorithm, nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable.");
  }
}
}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  try {
    startSha256(context_);
  } catch (...) {
    // The destructor doesn't run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length);
  // A finalized context takes no more data until it is initialized again. If this throws, the
  // computed digest is lost with it.
  startSha256(context_);
  return out;
}

std::string Sha256::finishHex() {
  const auto bytes = finish();
  return hex(bytes.data(), bytes.size());
}

}  // namespace kelvo::digest
