/*
 * Hashes the salt followed by the text with OpenSSL SHA-256, and throws when the digest call fails
 * or yields other than 32 bytes.
 */
#include "parameters/key_digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

KeyDigest computeKeyDigest(const std::string &text) {
    const std::string message = std::string(kKeySalt) + text;
    KeyDigest digest{};
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 computation failed");
    }
    return digest;
}
