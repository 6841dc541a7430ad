// Command-line options, the PID file and client ids.
#include "runtime/main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

void reset_settings() {
    slogfile.clear();
    logfile.clear();
    cpfeed.clear();
    moduledir = "/opt/filtrella/modules/";
    MAXTHREADS = 16384;
    SND_BUF = RCV_BUF = BLOCKSIZE = 8192;
    TCP_KEEPIDLE_TIME = 900;
    TCP_KEEPINTVL_TIME = 75;
    TCP_KEEPCNT_COUNTS = 9;
    password_cachesize = 8111;
    password_cachexpire = 600;
    authflag = 0;
    opt_stack = 0;
    max_opt_stack = 1048576;
    daemonize = 1;
}

CommandAction parse(const std::vector<const char*>& args) {
    reset_settings();
    std::vector<std::string> storage{"filtrella"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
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
    ASSERT_EQ(parse({"-t", "20000"}), CommandAction::Run);
    EXPECT_EQ(MAXTHREADS, 16384);
    ASSERT_EQ(parse({"-t", "64"}), CommandAction::Run);
    EXPECT_EQ(MAXTHREADS, 64);
    ASSERT_EQ(parse({"-b", "16384:4096"}), CommandAction::Run);
    EXPECT_EQ(BLOCKSIZE, 16384);
    ASSERT_EQ(parse({"-b", "4096:4096"}), CommandAction::Run);
    EXPECT_EQ(BLOCKSIZE, 8192);
    EXPECT_EQ(SND_BUF, 4096);
    ASSERT_EQ(parse({"-b", ":32768"}), CommandAction::Run);
    EXPECT_EQ(SND_BUF, 8192);
    EXPECT_EQ(BLOCKSIZE, 32768);
    ASSERT_EQ(parse({"-l", "x", "-a", "y"}), CommandAction::Run);
    EXPECT_EQ(cpfeed, ".cpfeed");
    ASSERT_EQ(parse({"-a", "y", "-l", "x"}), CommandAction::Run);
    EXPECT_EQ(cpfeed, "y.cpfeed");
    ASSERT_EQ(parse({"-m", "/usr/lib/x"}), CommandAction::Run);
    EXPECT_EQ(moduledir, "/usr/lib/x/");
    ASSERT_EQ(parse({"-k", "::5"}), CommandAction::Run);
    EXPECT_EQ(TCP_KEEPIDLE_TIME, 900);
    EXPECT_EQ(TCP_KEEPCNT_COUNTS, 5);
    ASSERT_EQ(parse({"-z", "20"}), CommandAction::Run);
    EXPECT_EQ(max_opt_stack, 1048576);
    ASSERT_EQ(parse({"-f"}), CommandAction::Run);
    EXPECT_EQ(daemonize, 0);
}

TEST(Options, PasswordCache) {
    ASSERT_EQ(parse({"-P", "0:0"}), CommandAction::Run);
    EXPECT_EQ(authflag, 1);
    EXPECT_EQ(password_cachesize, 8111);
    ASSERT_EQ(parse({"-P", "100:30"}), CommandAction::Run);
    EXPECT_EQ(password_cachesize, 100);
    EXPECT_EQ(password_cachexpire, 30);
    EXPECT_EQ(parse({"-P", "12"}), CommandAction::ExitFail);
    // A zero-bucket table cannot be built; negative figures mean nothing.
    EXPECT_EQ(parse({"-P", "0:600"}), CommandAction::ExitFail);
    EXPECT_EQ(parse({"-P", "-5:600"}), CommandAction::ExitFail);
}

TEST(Options, BadValuesAreRefused) {
    for (auto args : std::vector<std::vector<const char*>>{
             {"-z", "3"}, {"-z", "40"}, {"-b", "-1:10"}, {"-t", "0"}, {"-j", "7"}, {"-d", "x"}})
        EXPECT_EQ(parse(args), CommandAction::ExitFail) << args[0] << " " << args[1];
}

TEST(Options, HelpAndVersionExitZero) {
    EXPECT_EQ(parse({"-h"}), CommandAction::ExitOk);
    EXPECT_EQ(parse({"-v"}), CommandAction::ExitOk);
    EXPECT_EQ(version_line().find("filtrella - VERSION - "), 0u);
    std::string usage = usage_text("prog");
    EXPECT_NE(usage.find("\nUsage: prog [options]\n\n"), std::string::npos);
    EXPECT_NE(usage.find(" 134217728 = debug\n"), std::string::npos);
    EXPECT_NE(usage.find("     65536 = antivirus\n"), std::string::npos);
}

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
    unlink(path.c_str());
}

TEST(ClientId, NeverZero) {
    clientid = 4294967294u;
    EXPECT_EQ(clientid_next(), 4294967294u);
    EXPECT_EQ(clientid_next(), 1u);
    EXPECT_EQ(clientid_next(), 2u);
    clientid = 1;
}

}  // namespace
