// Command-line options, the PID file and client ids.
#include "app/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/compose.h"
#include "app/runfiles.h"
#include "runtime/options.h"

namespace {

// Resets the global options to a fresh Options record first, so no test sees values left by an
// earlier parse. The argument vector gets the program name in front and a null entry at the end,
// as main would receive it. Standard output and standard error are captured and discarded, so
// usage and error text stay out of the test log.
CommandAction parse(const std::vector<const char*>& args) {
    options_edit() = Options{};
    std::vector<std::string> storage{"filtrella"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The strings in storage live until the function returns, so the pointers in argv stay valid
    // through options_parse.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    CommandAction action = options_parse(static_cast<int>(storage.size()), argv.data());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return action;
}

TEST(Options, SettingsFollowTheCommandLine) {
    const Options& o = options();
    ASSERT_EQ(parse({"-t", "20000"}), CommandAction::Run);
    // A thread count above the limit is clamped, not refused: 20000 becomes 16384.
    EXPECT_EQ(o.maxthreads, 16384);
    ASSERT_EQ(parse({"-t", "64"}), CommandAction::Run);
    EXPECT_EQ(o.maxthreads, 64);
    ASSERT_EQ(parse({"-b", "16384:4096"}), CommandAction::Run);
    EXPECT_EQ(o.blocksize, 16384);
    ASSERT_EQ(parse({"-b", "4096:4096"}), CommandAction::Run);
    // The block size is not simply the first figure: "4096:4096" leaves a block size of 8192 while
    // the send buffer takes 4096.
    EXPECT_EQ(o.blocksize, 8192);
    EXPECT_EQ(o.snd_buf, 4096);
    ASSERT_EQ(parse({"-b", "8192:32768"}), CommandAction::Run);
    // An empty first field leaves the send buffer at 0, and the block size follows the second
    // figure, 32768.
    ASSERT_EQ(parse({"-b", ":32768"}), CommandAction::Run);
    EXPECT_EQ(o.snd_buf, 0);
    EXPECT_EQ(o.blocksize, 32768);
    ASSERT_EQ(parse({"-m", "/usr/lib/x"}), CommandAction::Run);
    // A trailing slash is appended to the module directory.
    EXPECT_EQ(o.moduledir, "/usr/lib/x/");
    ASSERT_EQ(parse({"-k", "::5"}), CommandAction::Run);
    // Empty fields in "::5" keep the idle time at 900 and set only the count.
    EXPECT_EQ(o.tcp_keepidle_time, 900);
    EXPECT_EQ(o.tcp_keepcnt_counts, 5);
    ASSERT_EQ(parse({"-z", "20"}), CommandAction::Run);
    // The -z figure works as a power of two: 20 gives 1 << 20 = 1048576. 3 and 40 are refused
    // below.
    EXPECT_EQ(o.max_opt_stack, 1048576);
    ASSERT_EQ(parse({"-f"}), CommandAction::Run);
    EXPECT_FALSE(o.daemonize);
}

// The feed file sits beside the access log whatever the order of the options, and there is
// none without an access log (nothing lands in the current directory).
TEST(Options, FeedFileFollowsTheAccessLogInAnyOrder) {
    // After -a y the feed file is "y.cpfeed" whether -l comes before or after -a.
    ASSERT_EQ(parse({"-l", "x", "-a", "y"}), CommandAction::Run);
    EXPECT_EQ(options().cpfeed, "y.cpfeed");
    ASSERT_EQ(parse({"-a", "y", "-l", "x"}), CommandAction::Run);
    EXPECT_EQ(options().cpfeed, "y.cpfeed");
    ASSERT_EQ(parse({"-l", "x"}), CommandAction::Run);
    EXPECT_EQ(options().cpfeed, "");
}

TEST(Options, PasswordCache) {
    const Options& o = options();
    // "0:0" turns authentication on and gives a table of 8111 entries. "0:600" is refused below.
    ASSERT_EQ(parse({"-P", "0:0"}), CommandAction::Run);
    EXPECT_TRUE(o.authflag);
    EXPECT_EQ(o.password_cachesize, 8111);
    ASSERT_EQ(parse({"-P", "100:30"}), CommandAction::Run);
    EXPECT_EQ(o.password_cachesize, 100);
    EXPECT_EQ(o.password_cachexpire, 30);
    // A figure without a colon is refused.
    EXPECT_EQ(parse({"-P", "12"}), CommandAction::ExitFail);
    // A zero-bucket table cannot be built; negative figures mean nothing.
    EXPECT_EQ(parse({"-P", "0:600"}), CommandAction::ExitFail);
    EXPECT_EQ(parse({"-P", "-5:600"}), CommandAction::ExitFail);
}

// Values the usage text itself shows as defaults are accepted; options may follow plain words.
TEST(Options, DefaultsAndPermutedArgumentsAreAccepted) {
    const Options& o = options();
    ASSERT_EQ(parse({"-b", "0:0"}), CommandAction::Run);
    EXPECT_EQ(o.snd_buf, 0);
    EXPECT_EQ(o.rcv_buf, 0);
    ASSERT_EQ(parse({"-o", "0"}), CommandAction::Run);
    EXPECT_EQ(o.overload_factor, 0);
    // The plain word "extra" does not end option parsing, so -c and -s after it still take effect.
    ASSERT_EQ(parse({"-f", "extra", "-c", "x.xml", "-s", "y.xml"}), CommandAction::Run);
    EXPECT_EQ(o.configfile, "x.xml");
    EXPECT_EQ(o.sectionfile, "y.xml");
}

TEST(Options, BadValuesAreRefused) {
    // Every pair here must be refused. The streamed arguments name the case that failed.
    for (auto args : std::vector<std::vector<const char*>>{{"-z", "3"},
                                                           {"-z", "40"},
                                                           {"-b", "-1:10"},
                                                           {"-t", "0"},
                                                           {"-j", "7"},
                                                           {"-d", "x"},
                                                           {"-o", "-1"},
                                                           {"-J", "x"},
                                                           {"-T", "x"},
                                                           {"-C", "1s"},
                                                           {"-k", "a:b:c"}})
        EXPECT_EQ(parse(args), CommandAction::ExitFail) << args[0] << " " << args[1];
}

TEST(Options, HelpAndVersionExitZero) {
    EXPECT_EQ(parse({"-h"}), CommandAction::ExitOk);
    EXPECT_EQ(parse({"-v"}), CommandAction::ExitOk);
    // The version line starts with the fixed prefix, and the usage text carries the program name
    // it is given.
    EXPECT_EQ(version_line().find("filtrella - VERSION - "), 0u);
    std::string usage = usage_text("prog");
    EXPECT_NE(usage.find("\nUsage: prog [options]\n\n"), std::string::npos);
    EXPECT_NE(usage.find(" 134217728 = debug\n"), std::string::npos);
    EXPECT_NE(usage.find("     65536 = antivirus\n"), std::string::npos);
}

// The usage text shows the record's defaults, not whatever earlier options set.
TEST(Options, UsageShowsTheDefaults) {
    ASSERT_EQ(parse({"-T", "9", "-b", "16384:16384", "-d", "3"}), CommandAction::Run);
    std::string usage = usage_text("prog");
    EXPECT_NE(usage.find("for another connection (default: 1)\n"), std::string::npos);
    EXPECT_NE(usage.find("Receive Buffer sizes (default: 0:0)\n"), std::string::npos);
    EXPECT_NE(usage.find("set log level (default: 134217727)\n"), std::string::npos);
    EXPECT_NE(usage.find("(default: 52428800)\n"), std::string::npos);
}

// A file holding a live process id makes pid_check return that id. For a process that does not
// exist it returns 0 and writes the current pid into the file, as the read-back shows.
TEST(PidFile, LiveInstanceIsReportedStaleFileReplaced) {
    std::string path = testing::TempDir() + "/frella_pid_test.pid";
    { std::ofstream(path) << getpid() << "\n"; }
    EXPECT_EQ(pid_check(path), getpid());
    {
        std::ofstream(path) << 999999999 << "\n";  // no such process
    }
    EXPECT_EQ(pid_check(path), 0);
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    EXPECT_EQ(pid, getpid());
    // Removes the file so that later runs start without a pid file.
    unlink(path.c_str());
}

TEST(ClientId, NeverZero) {
    // The counter goes from 4294967294 straight to 1, passing over both 4294967295 and 0.
    clientid_set(4294967294u);
    EXPECT_EQ(clientid_next(), 4294967294u);
    EXPECT_EQ(clientid_next(), 1u);
    EXPECT_EQ(clientid_next(), 2u);
    // Puts the counter back to 1, so other tests start from a known value.
    clientid_set(1);
}

}  // namespace
