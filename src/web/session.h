// Logins to the web interface: each one is a random token the browser keeps in the "login"
// cookie, known only to this process, bound to the interface user and password it was given
// for, and ending after an hour without a page or at logout.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class SessionTable {
public:
    /// Seconds a login lasts after its last page.
    static constexpr time_t kLifetime = 3600;
    /// Logins kept at most; past it the one closest to its end goes.
    static constexpr size_t kMaxSessions = 1024;

    /// A new login for the credentials: its token (64 hexadecimal digits from the system's
    /// random source).
    std::string create(std::string_view user, std::string_view password, time_t now);
    /// True when token is a live login for exactly these credentials; its life is then
    /// renewed. A login for other credentials (the entry changed, or another entry's) fails.
    bool renew(std::string_view token, std::string_view user, std::string_view password,
               time_t now);
    /// Ends the login (logout).
    void end(std::string_view token);
    size_t size() const;

private:
    struct Session {
        std::string owner;  ///< digest of the credentials, never the password itself
        time_t expires = 0;
    };
    void expire_locked(time_t now);

    mutable std::mutex lock_;
    std::unordered_map<std::string, Session> sessions_;
};

/// Whether the given user and password are the expected ones. The time taken does not depend
/// on where (or whether) they differ.
bool credentials_equal(std::string_view user, std::string_view password,
                       std::string_view expected_user, std::string_view expected_password);

/// The process's logins.
SessionTable& interface_sessions();
