// Regenerated header blocks for the origin server, the parent proxy and the client.
#include <gtest/gtest.h>

#include <string>

#include "http/connection.h"
#include "http/header.h"
#include "runtime/clock.h"
#include "runtime/options.h"
#include "version.h"

namespace {

class HeaderGenerateTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection = connection_new();
        connection->ip = "10.0.0.7";
        connection->interface = "192.0.2.1";
        connection->port = 8080;
    }

    std::string generate(const HttpHeader& header, int kind) {
        std::string out;
        header_generate(out, header, *connection, kind);
        return out;
    }

    std::unique_ptr<HttpHeader> parse(const std::string& text) {
        auto header = http_header_parse_request(text);
        EXPECT_TRUE(header) << text;
        return header;
    }

    std::unique_ptr<ClientConnection> connection;
};

const std::string kClientRequest =
    "GET http://www.example.org/x?y HTTP/1.1\r\n"
    "Host: www.example.org\r\n"
    "User-Agent: ua\r\n"
    "Accept: */*\r\n"
    "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Connection: Upgrade\r\nUpgrade: h2c\r\nKeep-Alive: 300\r\nTE: trailers\r\n"
    "Cache-Control: no-cache\r\n"
    "Via: 1.1 downstream\r\n"
    "Cookie: a=1\r\n"
    "\r\n";

TEST_F(HeaderGenerateTest, TowardsOriginServer) {
    auto request = parse(kClientRequest);
    connection->keepalive_server = true;
    connection->txn.request = http_header_dup(*request);
    via_header_update(*connection);
    EXPECT_EQ(generate(*connection->txn.request, HEADER_TO_SERVER),
              "GET /x?y HTTP/1.1\r\n"
              "Accept: */*\r\n"
              "Cookie: a=1\r\n"
              "User-Agent: ua\r\n"
              "Host: www.example.org\r\n"
              "Connection: keep-alive\r\n"
              "Via: 1.1 downstream, 192.0.2.1:8080 (Filtrella " FRELLA_VERSION "; " +
                  via_token() +
                  ")\r\n"
                  "\r\n");
}

TEST_F(HeaderGenerateTest, ViaTokenTellsThisProcessApart) {
    const std::string& token = via_token();
    EXPECT_EQ(token.size(), 16u);
    EXPECT_EQ(&token, &via_token());  // made once
    EXPECT_FALSE(via_names_this_proxy("1.1 downstream, 192.0.2.1:8080 (Filtrella " FRELLA_VERSION
                                      "; 0123456789abcdef)"));
    // Several Via lines are one list: this proxy is found in any of them.
    auto request = parse("GET http://a/ HTTP/1.1\r\nVia: 1.1 one\r\nVia: 1.1 two\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->via, "1.1 one, 1.1 two");
    connection->txn.request = std::move(request);
    via_header_update(*connection);
    EXPECT_TRUE(via_names_this_proxy(connection->txn.request->via));
}

TEST_F(HeaderGenerateTest, TowardsParentOnlyOwnCredentials) {
    auto request = parse(kClientRequest);
    std::string out = generate(*request, HEADER_TO_PARENT);
    EXPECT_EQ(out.find("Proxy-Authorization"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("GET http://www.example.org:80/x?y HTTP/1.1\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Proxy-Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_NE(out.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);

    connection->txn.proxy_authorization = "Basic cGFyZW50OnB3";
    out = generate(*request, HEADER_TO_PARENT);
    EXPECT_NE(out.find("Proxy-Authorization: Basic cGFyZW50OnB3\r\n"), std::string::npos);
    EXPECT_EQ(out.find("Y2xpZW50"), std::string::npos);
}

TEST_F(HeaderGenerateTest, ParentStartLines) {
    auto user = parse("GET http://u%20ser:p%40ss@h.example:81/p HTTP/1.0\r\n\r\n");
    EXPECT_EQ(generate(*user, HEADER_TO_PARENT)
                  .rfind("GET http://u+ser:p%40ss@h.example:81/p HTTP/1.1\r\n", 0),
              0u);
    auto tunnel = parse("CONNECT secure.example:8443 HTTP/1.1\r\n\r\n");
    std::string out = generate(*tunnel, HEADER_TO_PARENT);
    EXPECT_EQ(out.rfind("CONNECT secure.example:8443 HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(out.find("Host: secure.example:8443\r\n"), std::string::npos);
}

TEST_F(HeaderGenerateTest, TowardsClient) {
    connection->txn.request = parse("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    connection->keepalive_client = true;
    auto response = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\nKeep-Alive: t=5\r\n"
        "Via: 1.1 upstream\r\nSet-Cookie: s=1\r\nX-Cache: MISS from up\r\nETag: \"e\"\r\n\r\n");
    ASSERT_TRUE(response);
    connection->txn.response = std::move(response);
    xcache_header_update(*connection, false);
    EXPECT_EQ(generate(*connection->txn.response, HEADER_TO_CLIENT),
              "HTTP/1.1 200 OK\r\n"
              "Set-Cookie: s=1\r\n"
              "ETag: \"e\"\r\n"
              "Content-Length: 5\r\n"
              "Connection: keep-alive\r\n"
              "X-Cache: MISS from up, HIT from Filtrella " FRELLA_VERSION
              "\r\n"
              "\r\n");
    EXPECT_TRUE(connection->keepalive_client);
}

TEST_F(HeaderGenerateTest, InterimAnswersCarryOnlyOrdinaryLines) {
    connection->txn.request = parse("GET http://a/ HTTP/1.1\r\n\r\n");
    connection->keepalive_client = true;
    auto hints = http_header_parse_response(
        "HTTP/1.1 103 Hints\r\nLink: </a.css>; rel=preload\r\nConnection: close, X-Hop\r\n"
        "X-Hop: 1\r\nContent-Length: 7\r\nProxy-Authenticate: Basic\r\n\r\n");
    ASSERT_TRUE(hints);
    std::string out;
    header_generate_interim(out, *hints, *connection);
    EXPECT_EQ(out, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
    EXPECT_TRUE(connection->keepalive_client);
}

TEST_F(HeaderGenerateTest, UnframedResponseClosesClient) {
    connection->txn.request = parse("GET http://a/ HTTP/1.1\r\n\r\n");
    connection->keepalive_client = true;
    auto response = http_header_parse_response("HTTP/1.0 200 OK\r\n\r\n");
    std::string out = generate(*response, HEADER_TO_CLIENT);
    EXPECT_FALSE(connection->keepalive_client);
    EXPECT_NE(out.find("Proxy-Connection: close\r\n"), std::string::npos) << out;
}

TEST_F(HeaderGenerateTest, FramingIsOneLineFromTheRecord) {
    connection->txn.request = parse("GET http://a/ HTTP/1.1\r\n\r\n");
    auto response = http_header_parse_response("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n");
    // Lines a filter left marked for forwarding never add framing of their own.
    response->headers.push_back(HeaderLine{1, "Transfer-Encoding", "gzip, chunked"});
    response->headers.push_back(HeaderLine{1, "content-length", "99"});
    response->content_length = 5;
    response->flags |= HEADER_FLAG_LENGTH;
    std::string out = generate(*response, HEADER_TO_CLIENT);
    EXPECT_NE(out.find("\r\nContent-Length: 5\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << out;
    EXPECT_EQ(out.find("99"), std::string::npos) << out;
    response->chunked = 1;
    out = generate(*response, HEADER_TO_CLIENT);
    EXPECT_NE(out.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
    EXPECT_EQ(out.find("gzip"), std::string::npos) << out;
}

TEST_F(HeaderGenerateTest, ValuesWithLineBreaksAreNotWritten) {
    auto response = http_header_parse_response("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
    response->location = "http://x/\r\nSet-Cookie: evil=1";
    std::string out = generate(*response, HEADER_TO_CLIENT);
    EXPECT_EQ(out.find("evil"), std::string::npos) << out;
    EXPECT_EQ(out.find("Location"), std::string::npos);
}

TEST_F(HeaderGenerateTest, ChallengeAndVariables) {
    auto challenge = auth_header(false, true, "Filtrella");
    const std::string expected =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Negotiate\r\n"
        "Proxy-Authenticate: NTLM\r\n"
        "Proxy-Authenticate: Basic realm=\"Filtrella\"\r\n"
        "Proxy-support: Session-Based-Authentication\r\n"
        "Content-Length: 0\r\n";
    EXPECT_EQ(generate(*challenge, HEADER_TO_CLIENT).substr(0, expected.size()), expected);
    EXPECT_EQ(auth_header(true, false, "r")->status, 401);

    auto request = parse("GET / HTTP/1.1\r\nUser-Agent: x\r\nX-Two: 1\r\nX-TWO: 2\r\n\r\n");
    header_variables(*connection, "CLIENT", request->headers);
    EXPECT_EQ(connection->txn.variables["CLIENT[user-agent]"], "x");
    EXPECT_EQ(connection->txn.variables["CLIENT[x-two]"], "2");
}

TEST(HeaderDate, ConditionalHeaderIsGmt) {
    HttpHeader request;
    conditional_header(request, 784111777 + gmtoffset);
    EXPECT_EQ(request.if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(ConnectionRecord, DefaultsAndReset) {
    auto connection = connection_new();
    EXPECT_EQ(connection->download_left, CONNECTION_UNLIMITED);
    EXPECT_EQ(connection->upload_limit, CONNECTION_UNLIMITED);
    EXPECT_EQ(connection->txn.proxy_type, ProxyType::Direct);
    EXPECT_EQ(connection->owner, CONNECTION_NO_OWNER);
    EXPECT_EQ(connection->timeout, 60);
    for (int category : connection->txn.categories) EXPECT_EQ(category, -1);

    connection->identity = "alice";
    connection->auth_flags = AUTH_PENDING;
    connection->sso_state = SsoState::LoggedIn;
    connection->owner = 7;
    connection->txn.flags = CONN_HEAD | CONN_CACHE_WRITING;
    connection->txn.bytes = 10;
    connection->txn.upload_size = 3;
    connection->txn.access_flags = 0x10;
    connection->txn.bypass_mask = 0xff;
    connection->txn.proxy_host = "parent";
    connection->txn.proxy_user = "pu";
    connection->txn.variables["A"] = "b";
    connection->ldap_profiles.push_back("p");
    connection->txn.url_commands.push_back({"bypass", ""});
    connection->txn.categories[3] = 9;
    connection->txn.request = header_new();
    connection->txn.response = header_new();
    // The route, the buffering deadline and the log record of a request once stayed behind.
    connection->txn.proxy_type = ProxyType::Socks5;
    connection->txn.proxy_port = 1080;
    connection->txn.buffer_deadline = 99;
    connection->txn.logentry.filter_name = "urlfilter";
    connection_reset_request(*connection);

    EXPECT_FALSE(connection->txn.request);
    EXPECT_FALSE(connection->txn.response);
    EXPECT_EQ(connection->txn.flags, 0u);
    EXPECT_EQ(connection->txn.bytes, 0u);
    EXPECT_EQ(connection->txn.upload_size, 0u);
    EXPECT_EQ(connection->txn.access_flags, 0);
    EXPECT_EQ(connection->txn.bypass_mask, 0u);
    EXPECT_TRUE(connection->txn.proxy_host.empty());
    EXPECT_TRUE(connection->txn.proxy_user.empty());
    EXPECT_TRUE(connection->txn.variables.empty());
    EXPECT_TRUE(connection->ldap_profiles.empty());
    EXPECT_TRUE(connection->txn.url_commands.empty());
    EXPECT_EQ(connection->txn.categories[3], -1);
    EXPECT_EQ(connection->txn.proxy_type, ProxyType::Direct);
    EXPECT_EQ(connection->txn.proxy_port, 0);
    EXPECT_EQ(connection->txn.buffer_deadline, 0);
    EXPECT_EQ(connection->txn.logentry.filter_name, "-");
    EXPECT_EQ(connection->identity, "alice");
    EXPECT_EQ(connection->auth_flags, AUTH_PENDING);
    EXPECT_EQ(connection->sso_state, SsoState::LoggedIn);
    EXPECT_EQ(connection->owner, 7u);
}

uint32_t released_owner = 0;
int releases = 0;

TEST(ConnectionRecord, FreeReleasesBoundServerConnections) {
    connection_set_owner_release([](uint32_t owner) {
        released_owner = owner;
        ++releases;
    });
    connection_free(connection_new());
    EXPECT_EQ(releases, 0);
    auto bound = connection_new();
    bound->owner = 42;
    connection_free(std::move(bound));
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(released_owner, 42u);
    connection_set_owner_release(nullptr);
}

}  // namespace
