#include "dfu/dfu_manager.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace orvia::dfu {
namespace {

std::string digest_hex(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // One-shot digest; fails only when OpenSSL cannot allocate, which we treat as fatal.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1) {
        throw std::runtime_error("digest computation failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(2 * length, '\0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace

std::string md5_hex_of(std::span<const std::uint8_t> bytes) {
    return digest_hex(EVP_md5(), bytes);
}

std::string sha256_hex_of(std::span<const std::uint8_t> bytes) {
    return digest_hex(EVP_sha256(), bytes);
}

void DfuManager::set_image_digests(std::span<const std::uint8_t> image) {
    md5_hex = md5_hex_of(image);
    sha256_hex = sha256_hex_of(image);
}

}  // namespace orvia::dfu
