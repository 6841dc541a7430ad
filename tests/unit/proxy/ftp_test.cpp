// FTP gateway pieces: command lines that cannot carry a second command, replies read whole,
// listing filters, and the listing page's escaping.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "net/socket.h"
#include "proxy/ftp_control.h"
#include "proxy/ftp_listing.h"
#include "proxy/ftp_page.h"

namespace {

// An empty expected line means the call refuses the command. That happens for CR, LF or NUL in
// either the verb or the argument, since any of them could start a second command.
TEST(FtpControl, CommandLinesRefuseLineBreaksNulAndLength) {
    struct Case {
        std::string verb, argument, line;
    } cases[] = {
        {"CWD", "/pub/a b", "CWD /pub/a b\r\n"},
        {"PASV", "", "PASV\r\n"},
        {"RETR", "x\r\nDELE y", ""},
        {"RETR", "x\nDELE y", ""},
        {"RETR", std::string("x\0DELE", 6), ""},
        {"DELE\r\nRMD", "x", ""},
        {"RETR", std::string(kFtpCommandMax - 7, 'a'),
         "RETR " + std::string(kFtpCommandMax - 7, 'a') + "\r\n"},
        {"RETR", std::string(kFtpCommandMax - 6, 'a'), ""},
    };
    // "RETR " plus an argument of kFtpCommandMax - 7 bytes plus CRLF is exactly kFtpCommandMax
    // bytes and is accepted. One byte more is refused, so the cap counts the whole line including
    // CRLF.
    for (const Case& c : cases) EXPECT_EQ(ftp_command_line(c.verb, c.argument), c.line) << c.verb;
}

/// Replies as a server would write them, read through a socket pair.
std::vector<FtpReply> replies_of(const std::string& text, int count) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Only the reader is kept past the block below.
    Socket reader(fds[0]);
    {
        // The writer lives only inside this block and is gone before any read. The last expected
        // reply, -1, depends on the reader finding that end closed.
        Socket writer(fds[1]);
        writer.write(text);
        writer.flush();
    }
    FtpControl control{&reader, 2, "test", {}, 0};
    std::vector<FtpReply> out;
    for (int i = 0; i < count; ++i) out.push_back(ftp_reply_read(control));
    return out;
}

TEST(FtpControl, RepliesAreReadWholeWhateverTheirClass) {
    // "220-" opens a multi-line reply that lasts until a line starting "220 ". " 230 not an end"
    // does not end it, because of its leading space, and the reply's text is that closing line.
    auto r = replies_of(
        "220-Welcome\r\n220-more text\r\n 230 not an end\r\n220 ready\r\n"
        "421 Service not available\r\n"
        "garbage\r\n",
        4);
    EXPECT_EQ(r[0].code, 220);
    EXPECT_EQ(r[0].text, "220 ready");
    EXPECT_EQ(r[1].code, 421);
    // kind() is the reply's class, the first digit of 421.
    EXPECT_EQ(r[1].kind(), 4);
    // A line with no code gives code 0 rather than ending the read.
    EXPECT_EQ(r[2].code, 0);
    EXPECT_EQ(r[3].code, -1);  // closed: no reply
}

TEST(FtpListing, FilterKeepsMatchingNamesAndIgnoresBadPatterns) {
    // Called without a time argument, unlike the listing tests; the dates here carry their year.
    auto entries = dir_list_parse(
        "-rw-r--r-- 1 a a 1 Jan  1  2024 a.txt\r\n-rw-r--r-- 1 a a 1 Jan  1  2024 B.TXT\r\n"
        "-rw-r--r-- 1 a a 1 Jan  1  2024 c.bin\r\n");
    auto copy = entries;
    // A pattern that does not compile leaves the list untouched instead of emptying it.
    dir_list_filter(copy, "(unclosed");
    EXPECT_EQ(copy.size(), 3u);
    // B.TXT is kept by "\.txt$", so matching ignores case, and the kept entries stay in listing
    // order.
    dir_list_filter(entries, "\\.txt$");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, "B.TXT");
}

TEST(FtpPage, EveryNameIsEscapedAndLinked) {
    auto entries = dir_list_parse(
        "-rw-r--r-- 1 a a 5 Jan  1  2024 \"><script>alert(1)</script>\r\n"
        "drwxr-xr-x 2 a a 0 Jan  1  2024 a&b\r\n");
    // Host, port, path and server reply each carry markup or quotes that the page must escape.
    FtpPageInfo info{"host", 21, "/pub/<x>/", "250 \"<b>\" done"};
    const std::string page = ftp_page_render(info, entries);
    // None of the raw markup from the name, reply or path may survive into the page.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<x>"), std::string::npos);
    EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // In a link the name is percent-encoded rather than entity-escaped, behind "./".
    EXPECT_NE(page.find("href=\"./%22%3E%3Cscript%3Ealert%281%29%3C/script%3E\""),
              std::string::npos);
    // A directory name in a form value is escaped with entities and keeps its trailing "/".
    EXPECT_NE(page.find("value=\"a&amp;b/\""), std::string::npos);
    // The "&" between query fields in the sort links is itself escaped inside the attribute.
    EXPECT_NE(page.find("?order=descending&amp;field=size"), std::string::npos);
    EXPECT_NE(page.find("method=\"post\""), std::string::npos);
}

TEST(FtpPort, CreateAndParse) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1025);
    inet_pton(AF_INET, "10.0.0.1", &address.sin_addr);
    // Port 1025 is 4 * 256 + 1, so its two bytes are written as "4,1".
    EXPECT_EQ(ftpport_create(address), "10,0,0,1,4,1");

    auto parsed = ftpport_parse("10,0,0,1,4,1");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sin_family, AF_INET);
    EXPECT_EQ(ntohs(parsed->sin_port), 1025);
    EXPECT_EQ(parsed->sin_addr.s_addr, address.sin_addr.s_addr);

    // Rejected forms are: five or seven fields, a byte over 255, a non-digit, an empty field, an
    // empty string, a trailing comma and a negative number.
    for (const char* bad : {"10,0,0,1,4", "10,0,0,1,4,1,1", "10,0,0,1,4,256", "10,0,0,1,4,x",
                            "10,,0,0,1,4,1", "", "10,0,0,1,4,1,", "-1,0,0,1,4,1"})
        EXPECT_FALSE(ftpport_parse(bad)) << bad;
}

}  // namespace
