// Logins to the web interface.
#include "web/session.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "runtime/assert.h"

namespace {

// Turns each byte into two lowercase digits, high nibble first, so the output is 2n long; the byte
// 0x3f becomes "3f".
std::string hex(const unsigned char* bytes, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

/// SHA-256 of the credentials, so the table never holds a password.
std::string owner_digest(std::string_view user, std::string_view password) {
    std::string text(user);
    // The NUL between the two parts keeps "ab"+"c" and "a"+"bc" from hashing to the same text.
    text += '\0';
    text += password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Failure aborts through the assertion. A SHA-256 digest is 32 bytes, so the result is always
    // 64 hex digits.
    FRELLA_ASSERT(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) ==
                  1);
    return hex(digest, length);
}

/// Compares without an early exit, so the time taken tells nothing of where texts differ.
bool same(std::string_view a, std::string_view b) {
    // Only a difference in length returns early. The digests compared here always have equal
    // lengths.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // OR-ing the XOR of every byte pair stays zero only when all the bytes match.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

std::string SessionTable::create(std::string_view user, std::string_view password, time_t now) {
    unsigned char random[32];
    // 32 random bytes become a 64-digit token. Without the system's random source the assertion
    // stops the process.
    FRELLA_ASSERT(RAND_bytes(random, sizeof random) == 1);
    std::string token = hex(random, sizeof random);
    std::string owner = owner_digest(user, password);
    // The hashing and the random bytes are done before the lock is taken, so the lock covers only
    // the map.
    std::lock_guard guard(lock_);
    // Dead logins are dropped first, so the cap below counts only live ones.
    expire_locked(now);
    // At most one entry has to go, because each call adds one: the table never holds more than
    // kMaxSessions.
    if (sessions_.size() >= kMaxSessions) {
        auto soonest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
            return a.second.expires < b.second.expires;
        });
        sessions_.erase(soonest);
    }
    sessions_[token] = Session{std::move(owner), now + kLifetime};
    return token;
}

bool SessionTable::renew(std::string_view token, std::string_view user, std::string_view password,
                         time_t now) {
    std::string owner = owner_digest(user, password);
    std::lock_guard guard(lock_);
    auto it = sessions_.find(std::string(token));
    if (it == sessions_.end()) return false;
    // Expired entries are removed here too, since expire_locked runs only from create.
    if (it->second.expires <= now) {
        sessions_.erase(it);
        return false;
    }
    if (!same(it->second.owner, owner)) return false;
    // Each accepted page pushes the end a full hour past now, not past the old end.
    it->second.expires = now + kLifetime;
    return true;
}

void SessionTable::end(std::string_view token) {
    std::lock_guard guard(lock_);
    // Erasing a token that is not in the table does nothing.
    sessions_.erase(std::string(token));
}

size_t SessionTable::size() const {
    std::lock_guard guard(lock_);
    return sessions_.size();
}

void SessionTable::expire_locked(time_t now) {
    // An entry whose expiry equals now counts as dead, matching the <= check in renew.
    std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expires <= now; });
}

bool credentials_equal(std::string_view user, std::string_view password,
                       std::string_view expected_user, std::string_view expected_password) {
    // Digests have one length whatever was typed, so not even the length is compared early.
    return same(owner_digest(user, password), owner_digest(expected_user, expected_password));
}

// A function-local static is built once, on the first call; since C++11 that first construction is
// thread-safe.
SessionTable& interface_sessions() {
    static SessionTable table;
    return table;
}
