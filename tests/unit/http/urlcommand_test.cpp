// URL commands: the label syntax, taking them out of a request, the Referer, redirects and bypass.
#include "http/urlcommand.h"

#include <gtest/gtest.h>

#include "http/access_rights.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

TEST(UrlCommand, ParsesLeadingLabels) {
    // Each case lists the input, the text left once the labels are taken off, and the commands
    // expected in order.
    struct Case {
        const char* text;
        const char* rest;
        // "-" stands for a command without brackets, checked through has_options; any other string
        // is the expected options.
        std::vector<std::pair<std::string, std::string>> commands;  // name, options ("-": none)
    };
    const Case cases[] = {
        {"xx--offline.xx--bypass[fk].example.org",
         "example.org",
         {{"offline", "-"}, {"bypass", "fk"}}},
        {"XX--Headers.example.org", "example.org", {{"Headers", "-"}}},
        {"xx--bypass[].example.org", "example.org", {{"bypass", ""}}},
        {"xx--bypass[+f-k.example.org", "example.org", {{"bypass", "+f-k"}}},
        // Not a whole label: left alone, parsing ends.
        {"xx--headers", "xx--headers", {}},
        {"example.xx--raw.org", "example.xx--raw.org", {}},
        {"xx--.example.org", "example.org", {}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        UrlCommandList list = url_command_parse(text);
        EXPECT_EQ(text, c.rest) << c.text;
        ASSERT_EQ(list.size(), c.commands.size()) << c.text;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].name, c.commands[i].first) << c.text;
            if (c.commands[i].second == "-")
                EXPECT_FALSE(list[i].has_options) << c.text;
            else
                EXPECT_EQ(list[i].options, c.commands[i].second) << c.text;
        }
    }
}

TEST(UrlCommand, LabelsAreBoundedFindAndCreate) {
    std::string many;
    for (int i = 0; i < 100; ++i) many += "xx--raw.";
    many += "example.org";
    UrlCommandList list = url_command_parse(many);
    // Of 100 labels, only URL_COMMAND_MAX become commands.
    EXPECT_EQ(list.size(), URL_COMMAND_MAX);

    std::string text = "xx--offline.xx--bypass[fk].xx--bypass[].host";
    list = url_command_parse(text);
    // url_command_create writes each command back in order as a label ending in a dot, keeping
    // duplicates and empty brackets.
    EXPECT_EQ(url_command_create(list), "xx--offline.xx--bypass[fk].xx--bypass[].");
    ASSERT_NE(url_command_find(list, "BYPASS"), nullptr);
    // Lookup ignores case and returns the first match, so "fk" comes from the first bypass label,
    // not the empty second one.
    EXPECT_EQ(url_command_find(list, "bypass")->options, "fk");
    EXPECT_EQ(url_command_find(list, "raw"), nullptr);
    EXPECT_EQ(url_command_find({}, "raw"), nullptr);
}

// A failed parse is reported through EXPECT_NE, but the connection is still returned so the test
// goes on.
std::unique_ptr<ClientConnection> with_request(const std::string& text) {
    auto connection = connection_new();
    connection->txn.request = http_header_parse_request(text);
    EXPECT_NE(connection->txn.request, nullptr) << text;
    return connection;
}

TEST(UrlCommand, ExtractsFromHostHostHeaderOrFirstSegment) {
    auto absolute = with_request(
        "GET http://xx--headers.xx--bypass[fk].example.org:8080/a/b HTTP/1.1\r\n"
        "Host: xx--headers.xx--bypass[fk].example.org:8080\r\n\r\n");
    // In absolute form the labels come off the host, the url (which keeps its port) and the Host
    // header.
    url_command_extract(*absolute);
    ASSERT_EQ(absolute->txn.url_commands.size(), 2u);
    EXPECT_EQ(absolute->txn.request->host, "example.org");
    EXPECT_EQ(absolute->txn.request->url, "http://example.org:8080/a/b");
    EXPECT_EQ(absolute->txn.request->host_header, "example.org:8080");

    // In origin form, with a path-only target, the labels are taken from the Host header.
    auto origin = with_request("GET /x HTTP/1.1\r\nHost: xx--raw.example.org\r\n\r\n");
    url_command_extract(*origin);
    ASSERT_EQ(origin->txn.url_commands.size(), 1u);
    EXPECT_EQ(origin->txn.request->host_header, "example.org");

    // Without a host, a first path segment of labels is read as commands, leaving "/page.html".
    auto transparent = with_request("GET /xx--raw./page.html HTTP/1.0\r\n\r\n");
    url_command_extract(*transparent);
    ASSERT_EQ(transparent->txn.url_commands.size(), 1u);
    EXPECT_EQ(transparent->txn.url_commands[0].name, "raw");
    EXPECT_EQ(transparent->txn.request->path, "/page.html");

    auto plain = with_request("GET http://example.org/ HTTP/1.1\r\n\r\n");
    url_command_extract(*plain);
    EXPECT_TRUE(plain->txn.url_commands.empty());
    // Even without commands, the url is rebuilt with an explicit port, here ":80".
    EXPECT_EQ(plain->txn.request->url, "http://example.org:80/");
}

TEST(UrlCommand, RefererIsRebuiltAsTheUrlItWas) {
    // The Referer keeps its own scheme and its text; only the labels go.
    auto get = with_request(
        "GET http://example.org/next HTTP/1.1\r\n"
        "Referer: https://xx--headers.xx--bypass[f].example.org/a%20b?q=1&r=2\r\n\r\n");
    url_command_extract(*get);
    // Only the labels leave the Referer: https, the escape %20 and the query stay as written, and
    // the GET's own command list stays empty.
    EXPECT_EQ(get->txn.request->referer, "https://example.org/a%20b?q=1&r=2");
    EXPECT_TRUE(get->txn.url_commands.empty());
    ASSERT_EQ(get->txn.referer_commands.size(), 2u);

    // Percent-encoded brackets of the options count as the characters they stand for.
    auto encoded = with_request(
        "GET http://example.org/ HTTP/1.1\r\nReferer: "
        "http://xx--bypass%5Bfk%5D.example.org/\r\n\r\n");
    // %5B and %5D are decoded before parsing, so the options read "fk", and the rebuilt Referer
    // has no label left.
    url_command_extract(*encoded);
    EXPECT_EQ(encoded->txn.request->referer, "http://example.org/");
    ASSERT_EQ(encoded->txn.referer_commands.size(), 1u);
    EXPECT_EQ(encoded->txn.referer_commands[0].options, "fk");

    // Other methods adopt the Referer's commands; commands of its own win over them.
    auto post = with_request(
        "POST http://example.org/form HTTP/1.1\r\nContent-Length: 0\r\n"
        "Referer: http://xx--headers.example.org/\r\n\r\n");
    url_command_extract(*post);
    // A POST without commands of its own takes over the Referer's commands, leaving
    // referer_commands empty.
    ASSERT_EQ(post->txn.url_commands.size(), 1u);
    EXPECT_TRUE(post->txn.referer_commands.empty());
    auto own = with_request(
        "GET http://xx--raw.example.org/ HTTP/1.1\r\nReferer: "
        "http://xx--headers.example.org/\r\n\r\n");
    url_command_extract(*own);
    ASSERT_EQ(own->txn.url_commands.size(), 1u);
    EXPECT_EQ(own->txn.url_commands[0].name, "raw");
    // The request's own "raw" is kept and the Referer's "headers" is dropped.
    EXPECT_TRUE(own->txn.referer_commands.empty());
}

TEST(UrlCommand, DroppedWithoutTheRight) {
    auto connection = with_request(
        "GET http://xx--headers.example.org/ HTTP/1.1\r\nReferer: "
        "http://xx--raw.example.org/\r\n\r\n");
    url_command_extract(*connection);
    // ACCESS_PROXY alone lacks ACCESS_URL_COMMANDS, so the check drops both lists while the host
    // stays as stripped by extraction.
    connection->txn.access_flags = ACCESS_PROXY;
    EXPECT_EQ(url_command_check(*connection), UrlCommandCheck::Continue);
    EXPECT_TRUE(connection->txn.url_commands.empty());
    EXPECT_TRUE(connection->txn.referer_commands.empty());
    EXPECT_EQ(connection->txn.request->host, "example.org");
}

TEST(UrlCommand, AddedToRedirectLocations) {
    auto connection = with_request(
        "GET http://xx--headers.xx--bypass[fk].example.org:8080/dir/page HTTP/1.1\r\n\r\n");
    url_command_extract(*connection);
    const std::string labels = "xx--headers.xx--bypass[fk].";
    // An absolute Location gets the labels right after its scheme.
    EXPECT_EQ(url_command_add(*connection, "https://other.org/x"),
              "https://" + labels + "other.org/x");
    // A path from the root is resolved against the request's host and port.
    EXPECT_EQ(url_command_add(*connection, "/next"), "http://" + labels + "example.org:8080/next");
    // A relative path is resolved against the directory of the request path, "/dir/".
    EXPECT_EQ(url_command_add(*connection, "sub/y"),
              "http://" + labels + "example.org:8080/dir/sub/y");
    // Too long to carry the labels: the server's own Location, never a cut one.
    const std::string longest = "/" + std::string(URL_COMMAND_URL_MAX, 'a');
    EXPECT_EQ(url_command_add(*connection, longest), longest);
}

TEST(UrlCommand, BypassLettersNeedTheirRight) {
    struct Case {
        const char* label;
        uint32_t start;
        uint32_t expected;
    };
    const Case cases[] = {
        {"xx--bypass.", 0, 0xFFFFFFFFu},
        {"xx--bypass[].", BYPASS_MIME, BYPASS_MIME},
        {"xx--bypass[fk].", 0, BYPASS_URL_FILTER | BYPASS_KEYWORD},
        {"xx--bypass[-m+a?].", BYPASS_MIME | BYPASS_HEADER, BYPASS_HEADER | BYPASS_ANTIVIRUS},
    };
    for (const Case& c : cases) {
        auto connection = connection_new();
        std::string label = c.label;
        connection->txn.url_commands = url_command_parse(label);
        connection->txn.bypass_mask = c.start;
        connection->txn.access_flags = ACCESS_URL_COMMANDS;
        // Without ACCESS_BYPASS the mask stays as it was, and the commands must stay in place,
        // since the second run on the same connection still applies them.
        bypass_check(*connection);
        EXPECT_EQ(connection->txn.bypass_mask, c.start) << "without the bypass right: " << c.label;
        connection->txn.access_flags = ACCESS_URL_COMMANDS | ACCESS_BYPASS;
        bypass_check(*connection);
        EXPECT_EQ(connection->txn.bypass_mask, c.expected) << c.label;
    }
}

}  // namespace
