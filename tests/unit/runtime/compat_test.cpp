// Descriptor wrappers and system-call wrappers.
#include "runtime/compat.h"
#include "process/descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

// This lets the handler free one of the test's held descriptors. It is null outside the retry
// test.
std::vector<UniqueFd>* spare_descriptors = nullptr;
int handler_calls = 0;

// Each call frees one descriptor, so the retried open has a slot.
void release_one_descriptor() {
    ++handler_calls;
    if (spare_descriptors && !spare_descriptors->empty()) spare_descriptors->pop_back();
}

TEST(Compat, RetriesOnceAfterFreeingDescriptors) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    UniqueFd probe(dup(0));
    ASSERT_TRUE(probe);
    rlimit tight = saved;
    // The limit is set only 16 above a freshly duplicated descriptor, so the loop below runs out
    // of descriptors quickly.
    tight.rlim_cur = static_cast<rlim_t>(probe.get() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    std::vector<UniqueFd> held;
    // The loop opens until open fails, leaving no descriptor free.
    while (true) {
        UniqueFd fd(open("/dev/null", O_RDONLY));
        if (!fd) break;
        held.push_back(std::move(fd));
    }
    spare_descriptors = &held;
    handler_calls = 0;
    fd_failure_set_handler(release_one_descriptor);
    // s_open and s_socket each fail once for lack of descriptors, call the handler, then retry. A
    // count of 2 means one handler call each.
    UniqueFd opened = s_open("/dev/null", O_RDONLY);
    UniqueFd sock = s_socket(AF_INET, SOCK_STREAM, 0);
    // The handler, the held descriptors and the limit are all restored before any check, so later
    // tests get the full limit whatever the outcome.
    fd_failure_set_handler(nullptr);
    int calls = handler_calls;
    spare_descriptors = nullptr;
    held.clear();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(opened);
    EXPECT_TRUE(sock);
    EXPECT_EQ(calls, 2);
}

TEST(Compat, OtherFailuresReturnAtOnce) {
    handler_calls = 0;
    fd_failure_set_handler(release_one_descriptor);
    // ENOENT is not a lack of descriptors, so it returns failure at once without the handler;
    // handler_calls stays 0.
    EXPECT_FALSE(s_open("/nonexistent/file", O_RDONLY));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(s_fopen("/nonexistent/file", "r"));
    EXPECT_FALSE(s_opendir("/nonexistent/dir"));
    fd_failure_set_handler(nullptr);
    EXPECT_EQ(handler_calls, 0);
    EXPECT_TRUE(s_fopen("/dev/null", "r"));
    EXPECT_TRUE(s_opendir("/"));
}

TEST(Compat, AcceptOnNonSocketFailsQuietly) {
    UniqueFd file = s_open("/dev/null", O_RDONLY);
    ASSERT_TRUE(file);
    // Accept on a non-socket gives an empty result and leaves errno as ENOTSOCK.
    EXPECT_FALSE(s_accept(file.get(), nullptr, nullptr));
    EXPECT_EQ(errno, ENOTSOCK);
}

TEST(Compat, CreateRecursiveDirectory) {
    char pattern[] = "/tmp/frella_compat_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string base = pattern;
    // The call returns 1 when the path exists afterwards, including an existing path given with a
    // trailing slash.
    EXPECT_EQ(create_recursive_directory(base + "/a/b/c"), 1);
    EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b/c"));
    EXPECT_EQ(create_recursive_directory(base + "/a/b/c/"), 1);  // existing is fine
    UniqueFd file = s_open(base + "/file", O_CREAT | O_WRONLY, 0600);
    ASSERT_TRUE(file);
    // A path through a regular file gives -1.
    EXPECT_EQ(create_recursive_directory(base + "/file/sub"), -1);
    std::filesystem::remove_all(base);
}

TEST(Compat, UniqueFdOwnership) {
    int raw = dup(0);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b = std::move(a);
        // After the move, a holds nothing, so only b closes the descriptor.
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
    }
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);  // closed exactly once, by b
}

TEST(Compat, GetHostByNameNumeric) {
    auto address = p_gethostbyname("127.0.0.1");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->s_addr, htonl(INADDR_LOOPBACK));
    // An empty name gives no address.
    EXPECT_FALSE(p_gethostbyname(""));
}

TEST(Compat, EnvironmentWrappers) {
    EXPECT_EQ(p_setenv("FRELLA_COMPAT_TEST", "1", true), 0);
    EXPECT_STREQ(getenv("FRELLA_COMPAT_TEST"), "1");
    // Passing false leaves an existing value in place and still returns 0.
    EXPECT_EQ(p_setenv("FRELLA_COMPAT_TEST", "2", false), 0);
    EXPECT_STREQ(getenv("FRELLA_COMPAT_TEST"), "1");
    unsetenv("FRELLA_COMPAT_TEST");
}

}  // namespace
