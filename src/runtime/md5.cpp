// MD5 text digests (RFC 1321).
#include "runtime/md5.h"

#include <openssl/evp.h>

#include "runtime/assert.h"

std::string md5_string(std::string_view s) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    int ok = EVP_Digest(s.data(), s.size(), digest, &length, EVP_md5(), nullptr);
    // EVP_Digest returns 1 on success, and an MD5 digest is always 16 bytes, so the result is
    // always 32 characters.
    FRELLA_ASSERT(ok == 1 && length == 16);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, so a byte 0xa5 gives "a5".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}
