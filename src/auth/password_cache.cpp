// Password cache and Basic verification: the process-wide cache of verdicts on user and password
// pairs, and the order in which a Basic login is verified.
#include "auth/password_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "auth/password_cache_texts.h"
#include "http/connection.h"
#include "logging/log.h"
#include "runtime/assert.h"
#include "runtime/options.h"

using namespace password_cache_texts;

namespace {

using Digest = std::array<unsigned char, 32>;

// Hashes the pair with HMAC-SHA256 under the table's own key, so a digest only matches inside the
// table that made it. Each lookup, purge and insert recomputes it from the clear text.
Digest pair_digest(const PasswordCache& table, std::string_view user, std::string_view password) {
    // The user name is part of the hashed text, so equal passwords of two users differ.
    std::string text;
    text.reserve(user.size() + 1 + password.size());
    // The zero byte between the parts keeps pairs such as "ab"/"c" and "a"/"bc" from hashing the
    // same text.
    text.append(user).push_back('\0');
    text.append(password);
    Digest out{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), table.key.data(), static_cast<int>(table.key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &length);
    // The copy of the password in the local buffer is wiped before the buffer is freed.
    OPENSSL_cleanse(text.data(), text.size());
    return out;
}

bool same_pair(const PasswordCacheEntry& entry, std::string_view user, const Digest& digest) {
    // The user is compared as text first. The digest comparison takes the same time wherever the
    // bytes first differ.
    return entry.user == user && CRYPTO_memcmp(entry.digest.data(), digest.data(), 32) == 0;
}

std::vector<PasswordCacheEntry>& chain_of(PasswordCache& table, std::string_view user) {
    return table.buckets[password_cache_key(table.buckets.size(), user)];
}

/// Keeps the user's negative entries below the bound by dropping the oldest ones.
void negative_bound(std::vector<PasswordCacheEntry>& chain, std::string_view user) {
    auto negative = [&](const PasswordCacheEntry& e) {
        return e.status == PasswordStatus::Rejected && e.user == user;
    };
    // Entries are appended, so the first match found from the front is the user's oldest negative
    // entry. With the bound at 8 and 8 present, one is erased, leaving 7, and the new entry makes
    // 8 again.
    auto count = static_cast<size_t>(std::count_if(chain.begin(), chain.end(), negative));
    while (count >= PASSWORD_CACHE_NEGATIVE_MAX) {
        chain.erase(std::find_if(chain.begin(), chain.end(), negative));
        --count;
    }
}

/// Keeps the chain below its bound, dropping negative verdicts before positive ones.
void chain_bound(std::vector<PasswordCacheEntry>& chain) {
    // At 32 entries one goes, so the push that follows leaves the chain at 32. With no negative
    // entry, the front one, which is the oldest, is dropped.
    while (chain.size() >= PASSWORD_CACHE_CHAIN_MAX) {
        auto victim = std::find_if(chain.begin(), chain.end(), [](const PasswordCacheEntry& e) {
            return e.status == PasswordStatus::Rejected;
        });
        chain.erase(victim != chain.end() ? victim : chain.begin());
    }
}

/// The process-wide table and its lock.
struct CacheState {
    // Readers take it shared and every writer takes it exclusively. The table pointer is read only
    // under it.
    std::shared_mutex lock;
    std::unique_ptr<PasswordCache> table;
};

CacheState& cache_state() {
    static CacheState state;
    return state;
}

DirectoryVerify directory_verify = nullptr;

}  // namespace

std::unique_ptr<PasswordCache> password_cache_create(int64_t buckets) {
    auto table = std::make_unique<PasswordCache>();
    // A table of no chains could hold nothing and every lookup would divide by zero.
    table->buckets.resize(static_cast<size_t>(std::max<int64_t>(buckets, 1)));
    // A key that could not be drawn is logged and reported through assert_fail before the table is
    // returned.
    if (RAND_bytes(table->key.data(), static_cast<int>(table->key.size())) != 1) {
        putlog(LOG_ERRORS, "%s", kNoRandom);
        assert_fail(__FILE__, __LINE__, __func__);
    }
    return table;
}

size_t password_cache_key(size_t buckets, std::string_view name) {
    if (buckets == 0) return 0;
    uint32_t sum = 0;
    for (char c : name) {
        // Bytes are widened as signed, so a byte above 0x7f counts as negative and its shifts are
        // arithmetic. Example with 10 buckets and the name "a" (x = 97): 10 + 1940 + 24 + 6 =
        // 1980, and 1980 % 10 gives chain 0.
        int32_t x = static_cast<signed char>(c);
        sum += static_cast<uint32_t>(buckets) + static_cast<uint32_t>(20 * x) +
               static_cast<uint32_t>(x >> 2) + static_cast<uint32_t>(x >> 4);
    }
    // The unsigned sum wraps at 32 bits, so long names cannot overflow it. An empty name sums to 0
    // and lands in chain 0.
    return sum % buckets;
}

PasswordStatus password_cache_search(const PasswordCache& table, std::string_view user,
                                     std::string_view password) {
    // The search stops at the first entry of the pair. update_password_cache keeps one entry per
    // pair, so no older verdict hides behind it.
    if (table.buckets.empty()) return PasswordStatus::None;
    Digest digest = pair_digest(table, user, password);
    const auto& chain = table.buckets[password_cache_key(table.buckets.size(), user)];
    for (const auto& entry : chain)
        if (same_pair(entry, user, digest)) return entry.status;
    return PasswordStatus::None;
}

int password_cache_purge(PasswordCache& table, std::string_view user, std::string_view password) {
    if (table.buckets.empty()) return 0;
    Digest digest = pair_digest(table, user, password);
    auto& chain = chain_of(table, user);
    auto it = std::find_if(chain.begin(), chain.end(),
                           [&](const PasswordCacheEntry& e) { return same_pair(e, user, digest); });
    if (it == chain.end()) return 0;
    chain.erase(it);
    return 1;
}

void password_cache_insert(PasswordCache& table, std::string_view user, std::string_view password,
                           PasswordStatus status, time_t now) {
    if (table.buckets.empty()) return;
    auto& chain = chain_of(table, user);
    // The per-user bound runs first and the chain bound after it, so one insert may drop an entry
    // to each.
    if (status == PasswordStatus::Rejected) negative_bound(chain, user);
    chain_bound(chain);
    PasswordCacheEntry entry;
    entry.inserted = now;
    entry.user = std::string(user);
    entry.digest = pair_digest(table, user, password);
    entry.status = status;
    chain.push_back(std::move(entry));
}

int password_cache_user_remove(PasswordCache& table, std::string_view user) {
    if (table.buckets.empty()) return 0;
    auto& chain = chain_of(table, user);
    return static_cast<int>(
        std::erase_if(chain, [&](const PasswordCacheEntry& e) { return e.user == user; }));
}

int64_t password_cache_expire(PasswordCache& table, int64_t age, time_t now) {
    int64_t removed = 0;
    // Example: now 1000 and age 300 give a limit of 700. An entry stamped 700 goes and one stamped
    // 701 stays. An age of 0 removes everything stamped at or before now.
    const int64_t limit = static_cast<int64_t>(now) - age;
    for (auto& chain : table.buckets)
        removed += static_cast<int64_t>(std::erase_if(chain, [&](const PasswordCacheEntry& e) {
            return static_cast<int64_t>(e.inserted) <= limit;
        }));
    return removed;
}

// ---- the process-wide table ----

void password_cache_init() {
    CacheState& state = cache_state();
    std::unique_lock guard(state.lock);
    // A second call finds the table present and keeps it, with its entries and key.
    if (!state.table) state.table = password_cache_create(options().password_cachesize);
}

PasswordStatus check_password_cache(std::string_view user, std::string_view password) {
    CacheState& state = cache_state();
    // Searching only reads, so any number of checks run together under the shared lock.
    std::shared_lock guard(state.lock);
    return state.table ? password_cache_search(*state.table, user, password) : PasswordStatus::None;
}

void update_password_cache(std::string_view user, std::string_view password,
                           PasswordStatus status) {
    CacheState& state = cache_state();
    std::unique_lock guard(state.lock);
    if (!state.table) return;
    // The old verdict is purged first because a search returns the first match from the front,
    // while the new entry is appended at the back. Both steps hold the exclusive lock, so no
    // reader runs between them.
    password_cache_purge(*state.table, user, password);
    password_cache_insert(*state.table, user, password, status, time(nullptr));
}

int password_cache_flush_user(std::string_view user) {
    CacheState& state = cache_state();
    std::unique_lock guard(state.lock);
    return state.table ? password_cache_user_remove(*state.table, user) : 0;
}

void password_cache_clean() {
    CacheState& state = cache_state();
    std::unique_lock guard(state.lock);
    if (state.table)
        password_cache_expire(*state.table, options().password_cachexpire, time(nullptr));
}

// ---- verifying a Basic login ----

void password_set_directory_verify(DirectoryVerify verify) {
    // Stored without the cache lock. verify_by_directory reads it on each call.
    directory_verify = verify;
}

namespace {

/// PAM codes that say the pair itself is wrong, so repeating it is answered from the cache.
bool pam_code_is_verdict(int code) {
    // Only these codes produce a negative entry. Any other failing code is logged but leaves the
    // cache as it was, so the next attempt goes to PAM again.
    return code == 6 || code == 7 || code == 10 || code == 11 || code == 12;
}

bool verify_by_pam(ClientConnection& connection, const std::string& user,
                   const std::string& password) {
    int code = auth_pam(user, password);
    if (code == 0) {
        putlog(LOG_SECURITY, kPamSucceeded, connection.ip.c_str(), user.c_str());
        update_password_cache(user, password, PasswordStatus::Accepted);
        return true;
    }
    // Codes without a line of their own log an empty line.
    if (code > 0 && static_cast<size_t>(code) < kPamMessages.size())
        putlog(LOG_SECURITY | LOG_ERRORS, kPamFailure, code,
               kPamMessages[static_cast<size_t>(code)]);
    else
        putlog(LOG_SECURITY | LOG_ERRORS, "%s", "");
    if (pam_code_is_verdict(code)) update_password_cache(user, password, PasswordStatus::Rejected);
    return false;
}

bool verify_by_directory(ClientConnection& connection, const std::string& user,
                         const std::string& password) {
    // Without an installed verifier the result is NoVerdict, so the login fails and nothing is
    // cached.
    DirectoryVerdict result = directory_verify ? directory_verify(connection, user, password)
                                               : DirectoryVerdict::NoVerdict;
    if (result == DirectoryVerdict::Accepted) {
        putlog(LOG_SECURITY, kLdapResult, connection.ip.c_str(), kLdapSuccessful, user.c_str());
        update_password_cache(user, password, PasswordStatus::Accepted);
        return true;
    }
    // A directory that could not be asked is not remembered: the next attempt asks again.
    if (result == DirectoryVerdict::Rejected)
        update_password_cache(user, password, PasswordStatus::Rejected);
    return false;
}

}  // namespace

bool basic_credentials_verify(ClientConnection& connection, const std::string& user,
                              const std::string& password) {
    // An empty name or password fails here too, under the same log line as an overlong one, before
    // the cache or any backend is asked.
    if (user.empty() || password.empty() || user.size() > PASSWORD_CREDENTIAL_MAX ||
        password.size() > PASSWORD_CREDENTIAL_MAX) {
        putlog(LOG_SECURITY | LOG_WARNINGS, kTooLong, connection.ip.c_str());
        return false;
    }
    // A connection that NTLM or Negotiate logged in vouches only for its own user.
    if (connection.sso_state == SsoState::LoggedIn) {
        if (user == connection.sso_user) return true;
        putlog(LOG_SECURITY | LOG_WARNINGS, kSsoOtherUser, connection.ip.c_str(), user.c_str(),
               connection.sso_user.c_str());
        return false;
    }
    // A nonzero authflag skips reading the cache, so each attempt goes to PAM or the directory.
    // Their verdicts are still written to the cache.
    if (options().authflag == 0) {
        const PasswordStatus status = check_password_cache(user, password);
        if (status == PasswordStatus::Accepted) return true;
        if (status == PasswordStatus::Rejected) {
            putlog(LOG_SECURITY | LOG_WARNINGS, kCacheFailed, connection.ip.c_str(), user.c_str());
            return false;
        }
    }
    // Users known to the directory carry at least two directory profiles (their DN's parts).
    if (connection.ldap_profiles.size() < 2) return verify_by_pam(connection, user, password);
    // Reached for users with two or more directory profiles. The password is not tried against PAM
    // here.
    return verify_by_directory(connection, user, password);
}
