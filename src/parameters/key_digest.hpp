#ifndef MURVEX_PARAMETERS_KEY_DIGEST_HPP
#define MURVEX_PARAMETERS_KEY_DIGEST_HPP

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

// SHA-256 of kKeySalt followed by a key name, parameter-set name or enumeration value.
// The readers hold names only in this form. The salt is not a secret: it only keeps the
// names out of the binary. The parameter code generator reads the salt from this line.
constexpr const char *kKeySalt = "mRvX7qLp2ZtK9wNcB";

using KeyDigest = std::array<std::uint8_t, 32>;

// The digest bytes are already uniform: the first eight, little endian, are the hash.
struct KeyDigestHash {
    std::size_t operator()(const KeyDigest &digest) const {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
        return static_cast<std::size_t>(value);
    }
};

KeyDigest computeKeyDigest(const std::string &text);

#endif
