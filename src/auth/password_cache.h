// Password cache and Basic verification: the process-wide cache of verdicts on user and password
// pairs, PAM verification, and the Basic credentials the proxy itself presents upstream.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

struct ClientConnection;

/// What the cache knows of a pair.
enum class PasswordStatus {
    None,      ///< no entry for the pair
    Accepted,  ///< the backend accepted the pair
    Rejected,  ///< the backend rejected the pair (a negative entry)
};

/// Longest user name or password that is verified at all.
inline constexpr size_t PASSWORD_CREDENTIAL_MAX = 510;
/// Negative entries kept per user; an older one makes room for a newer one, so a client trying
/// password after password cannot fill the table.
inline constexpr size_t PASSWORD_CACHE_NEGATIVE_MAX = 8;
/// Entries kept per chain. Clients choose the user names, so without a bound a stream of made-up
/// names would grow the table until entries expire; past it the chain's oldest negative entry
/// (or, with none, its oldest entry) makes room. A dropped verdict only costs a new check.
inline constexpr size_t PASSWORD_CACHE_CHAIN_MAX = 32;

/// One verdict. The password is kept only as a keyed hash (HMAC-SHA256 with the table's random
/// key), so the table never holds a password a memory dump could show.
struct PasswordCacheEntry {
    time_t inserted = 0;
    std::string user;
    std::array<unsigned char, 32> digest{};
    PasswordStatus status = PasswordStatus::None;
};

/// The table: a fixed number of chains selected by the user name, so all entries of one user
/// share a chain. Not synchronised; the process-wide table is used under its lock below.
struct PasswordCache {
    std::vector<std::vector<PasswordCacheEntry>> buckets;
    std::array<unsigned char, 32> key{};  ///< random per table
};

/// A table of `buckets` chains (at least one, whatever is asked) with a fresh random key.
std::unique_ptr<PasswordCache> password_cache_create(int64_t buckets);
/// The chain of a user name: a sum over its bytes (each a signed 8-bit value x adds
/// buckets + 20x + (x >> 2) + (x >> 4), wrapping at 32 bits) modulo the bucket count.
size_t password_cache_key(size_t buckets, std::string_view name);
/// Status of the entry for exactly this pair, or None.
PasswordStatus password_cache_search(const PasswordCache& table, std::string_view user,
                                     std::string_view password);
/// Removes the entry of the pair, if any; returns 1 when one was removed.
int password_cache_purge(PasswordCache& table, std::string_view user, std::string_view password);
/// Appends a new entry stamped now; a negative entry beyond the per-user bound replaces the
/// user's oldest negative one, and a full chain gives up its oldest negative (else oldest) entry.
void password_cache_insert(PasswordCache& table, std::string_view user, std::string_view password,
                           PasswordStatus status, time_t now);
/// Removes every entry of the user; returns how many were removed.
int password_cache_user_remove(PasswordCache& table, std::string_view user);
/// Removes every entry inserted at or before now - age; returns how many were removed.
int64_t password_cache_expire(PasswordCache& table, int64_t age, time_t now);

/// Creates the process-wide table with `password_cachesize` buckets; called once at start-up.
void password_cache_init();
/// Status of the pair in the process-wide table (None when there is no table).
PasswordStatus check_password_cache(std::string_view user, std::string_view password);
/// Replaces the pair's verdict with a new one stamped now.
void update_password_cache(std::string_view user, std::string_view password, PasswordStatus status);
/// Removes every entry of the user from the process-wide table; returns how many.
int password_cache_flush_user(std::string_view user);
/// The sweeping timer's callback: removes entries older than `password_cachexpire`.
void password_cache_clean();

/// 0 when PAM (service `pamfile`) accepts the pair through authentication and account
/// management, otherwise the first failing PAM code. A fresh handle serves every call.
int auth_pam(const std::string& user, const std::string& password);

/// Verifies Basic credentials for an access entry with `authenticate`: the length bound, an
/// NTLM/Negotiate login of the same user, the cache (unless `authflag`), then PAM or the
/// directory. True when the pair is accepted. Runs without any section lock held.
bool basic_credentials_verify(ClientConnection& connection, const std::string& user,
                              const std::string& password);

/// What a directory says of a user and password.
enum class DirectoryVerdict {
    Accepted,
    Rejected,   ///< invalid credentials
    NoVerdict,  ///< no directory could be asked, or none answered for the pair
};

/// Verifies a pair through the directory. Installed by the LDAP module; without it users are
/// verified by PAM only.
using DirectoryVerify = DirectoryVerdict (*)(ClientConnection& connection, const std::string& user,
                                             const std::string& password);
void password_set_directory_verify(DirectoryVerify verify);
