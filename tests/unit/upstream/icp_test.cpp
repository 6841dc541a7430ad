// ICP: the packets, the server's answers, and the query round that scores the peers.
#include "upstream/icp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../config/config_fixture.h"
#include "http/connection.h"
#include "http/header.h"
#include "logging/access_log.h"
#include "runtime/compat.h"
#include "runtime/options.h"
#include "upstream/forward.h"
#include "upstream/icp_server.h"

namespace {

// Builds a datagram from an IcpPacket whose sender is the same fixed value every time, so
// ServerAnswers can check that replies copy it. A non-negative length overwrites the 16-bit length
// field after the build, high byte in byte 2 and low byte in byte 3, so the header can claim a
// size the datagram does not have.
std::string packet(uint8_t opcode, uint32_t number, const std::string& payload, int length = -1) {
    IcpPacket p;
    p.opcode = opcode;
    p.request_number = number;
    p.sender = htonl(0x7f000001);
    p.payload = payload;
    std::string bytes = *icp_packet_build(p);
    if (length >= 0) {
        bytes[2] = static_cast<char>(length >> 8);
        bytes[3] = static_cast<char>(length & 0xff);
    }
    return bytes;
}

// Lays out a query's payload: four bytes ahead of the URL (the part the "requester only" case
// sends alone), then the URL and its zero byte. Building std::string with an explicit length keeps
// the embedded zero bytes that a plain literal would cut off.
std::string query_payload(const std::string& url) {
    return std::string("\x0a\x00\x00\x01", 4) + url + std::string(1, '\0');
}

// Runs the server's answer over a datagram, with a cache that holds one URL. The cached case asks
// for that URL without a port and still gets a Hit, so the lookup sees the URL with ":80" written
// out, while the reply echoes the URL as it was asked.
IcpAnswer answer_of(const std::string& datagram) {
    return icp_answer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(datagram.data()),
                                               datagram.size()),
                      [](std::string_view url) { return url == "http://cached.example:80/page"; });
}

TEST(Icp, OpcodeNames) {
    const std::pair<unsigned, const char*> names[] = {
        {0, "ICP_OP_INVALID"},  {1, "ICP_OP_QUERY"},         {2, "ICP_OP_HIT"},
        {3, "ICP_OP_MISS"},     {4, "ICP_OP_ERR"},           {10, "ICP_OP_SECHO"},
        {11, "ICP_OP_DECHO"},   {21, "ICP_OP_MISS_NOFETCH"}, {22, "ICP_OP_DENIED"},
        {23, "ICP_OP_HIT_OBJ"}, {5, "ICP_OP_UNKNOWN"},       {255, "ICP_OP_UNKNOWN"}};
    // Codes with no name of their own, here 5 and 255, both map to the one fallback string. The
    // streamed code names the failing row.
    for (auto [code, name] : names) EXPECT_STREQ(icp_opcode_name(code), name) << code;
}

// Each case pairs a datagram with its verdict and, when a reply is sent, the reply's opcode and
// the URL it echoes. Datagrams that are too short or are no query get no reply at all; queries
// whose payload or URL is bad get an ICP_OP_INVALID reply with nothing after the header.
TEST(Icp, ServerAnswers) {
    const std::string cached = "http://cached.example/page";
    struct Case {
        const char* what;
        std::string datagram;
        IcpVerdict verdict;
        int opcode;  // of the reply; -1: no reply
        std::string echoed;
    };
    // "twelve bytes" cuts a query below the 20-byte header. "no zero byte" keeps the four leading
    // bytes and six URL characters with no terminator. "length field lies" claims 60000 bytes and
    // still gets a Hit, so the claimed size does not make the server refuse the query.
    const Case cases[] = {
        {"cached", packet(ICP_OP_QUERY, 77, query_payload(cached)), IcpVerdict::Hit, ICP_OP_HIT,
         cached},
        {"uncached", packet(ICP_OP_QUERY, 77, query_payload("http://other.example:8080/x")),
         IcpVerdict::Miss, ICP_OP_MISS, "http://other.example:8080/x"},
        {"length field lies", packet(ICP_OP_QUERY, 77, query_payload(cached), 60000),
         IcpVerdict::Hit, ICP_OP_HIT, cached},
        {"twelve bytes", packet(ICP_OP_QUERY, 77, "").substr(0, 12), IcpVerdict::TooShort, -1, ""},
        {"a hit is no query", packet(ICP_OP_HIT, 77, cached + '\0'), IcpVerdict::NotQuery, -1, ""},
        {"invalid opcode", packet(ICP_OP_INVALID, 77, ""), IcpVerdict::NotQuery, -1, ""},
        {"source echo", packet(ICP_OP_SECHO, 77, query_payload(cached)), IcpVerdict::NotQuery, -1,
         ""},
        {"no zero byte", packet(ICP_OP_QUERY, 77, query_payload(cached).substr(0, 10)),
         IcpVerdict::NoPayload, ICP_OP_INVALID, ""},
        {"requester only", packet(ICP_OP_QUERY, 77, std::string(4, '\1')), IcpVerdict::NoPayload,
         ICP_OP_INVALID, ""},
        {"bad URL", packet(ICP_OP_QUERY, 77, query_payload("no url here")), IcpVerdict::InvalidUrl,
         ICP_OP_INVALID, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IcpAnswer answer = answer_of(c.datagram);
        EXPECT_EQ(answer.verdict, c.verdict);
        // ASSERT ends the whole test if a reply is missing or unexpected, because the dereference
        // below needs one.
        ASSERT_EQ(answer.reply.has_value(), c.opcode >= 0);
        if (!answer.reply) continue;
        const std::string& reply = *answer.reply;
        auto parsed = icp_packet_parse(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->opcode, c.opcode);
        // Unlike the lying request, the reply's length field must equal its real size. The request
        // number and sender are copied from the query, and the options come back zeroed.
        EXPECT_EQ(parsed->length, reply.size());
        EXPECT_EQ(parsed->request_number, 77U);
        EXPECT_EQ(parsed->sender, htonl(0x7f000001));
        EXPECT_EQ(parsed->options, 0U);
        // The URL stands at offset 20 as it was asked, with its zero byte.
        EXPECT_EQ(reply.substr(ICP_HEADER_SIZE),
                  c.echoed.empty() ? std::string() : c.echoed + '\0');
    }
}

// Request number 0x01020304 fills bytes 4 to 7. Bytes 2 and 3 hold the total, 34: the 20-byte
// header (whose last four bytes are the first address), the second address's four bytes, nine URL
// characters and the zero byte. The two addresses lie at bytes 16 to 23 in the order given.
TEST(Icp, QueryLayout) {
    IcpPacket query = icp_query_make(0x01020304, htonl(0x0a000001), htonl(0x0a000002), "http://a/");
    std::string bytes = *icp_packet_build(query);
    ASSERT_EQ(bytes.size(), 9 + 25U);  // the URL's length plus 25
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x01\x02\x00\x22\x01\x02\x03\x04", 8));
    EXPECT_EQ(bytes.substr(8, 8), std::string(8, '\0'));
    EXPECT_EQ(bytes.substr(16, 8), std::string("\x0a\x00\x00\x01\x0a\x00\x00\x02", 8));
    EXPECT_EQ(bytes.substr(24), std::string("http://a/\0", 10));
}

// 64 draws with more than 60 distinct values allows at most three repeats. The test checks that
// numbers vary, not that they never collide.
TEST(Icp, RequestNumbersDiffer) {
    std::set<uint32_t> numbers;
    for (int i = 0; i < 64; ++i) numbers.insert(icp_request_number());
    EXPECT_GT(numbers.size(), 60U);
}

// Reads back the address a socket is bound to; this is how tests learn the port picked when
// icp_socket_open is given port 0. The getsockname result is not checked, so a failure yields a
// zeroed address.
sockaddr_in local_address(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// True only when poll reports the one descriptor ready within ms milliseconds. A timeout (0) and
// an error (-1) both give false.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Both sockets sit on loopback with picked ports, and the link says every URL exists, so a known
// peer gets ICP_OP_HIT. The first pass calls the client unknown; the second recognises it by its
// port.
TEST(IcpServer, AnswersOnlyKnownPeers) {
    UniqueFd server(icp_socket_open(htonl(INADDR_LOOPBACK), 0));
    UniqueFd client(icp_socket_open(htonl(INADDR_LOOPBACK), 0));
    ASSERT_TRUE(server && client);
    const sockaddr_in client_address = local_address(client.get());
    IcpServerLink link;
    link.exists = [](std::string_view) { return true; };
    for (bool known : {false, true}) {
        link.peer_known = [&](const sockaddr_in& sender) {
            return known && sender.sin_port == client_address.sin_port;
        };
        std::string query = packet(ICP_OP_QUERY, 5, query_payload("http://a.example/"));
        sockaddr_in to = local_address(server.get());
        ASSERT_EQ(sendto(client.get(), query.data(), query.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(query.size()));
        ASSERT_TRUE(readable(server.get(), 1000));
        // icp_serve_one returns true whether or not it replied. The difference shows only on the
        // client's socket, and the 100 ms wait is what shows silence toward the unknown peer.
        EXPECT_TRUE(icp_serve_one(server.get(), link));
        EXPECT_EQ(readable(client.get(), 100), known);
        if (known) {
            char reply[256];
            ssize_t got = recv(client.get(), reply, sizeof reply, 0);
            // More than 20 bytes means a full header plus some payload.
            ASSERT_GT(got, 20);
            EXPECT_EQ(reply[0], ICP_OP_HIT);
        }
    }
}

// ---- the query round ----

enum class Peer { Hit, Miss, Silent, WrongNumber, Denied };

/// A peer on a loopback port that answers every query as told.
class FakePeer {
public:
    // The socket is opened and its port read before the thread starts, so serve() always sees a
    // set descriptor. The thread captures this, so the object must outlive it; the destructor's
    // join provides that.
    explicit FakePeer(Peer behaviour) : behaviour_(behaviour) {
        fd_.reset(icp_socket_open(htonl(INADDR_LOOPBACK), 0));
        port_ = ntohs(local_address(fd_.get()).sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() checks stop_ after each poll of at most 20 ms, so the join waits about that long.
    // The descriptor closes only after the join, when the members are destroyed.
    ~FakePeer() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    // queries_ is atomic because the test thread reads it while serve() increments it.
    int queries() const { return queries_; }

private:
    // Every datagram that parses as a query is counted, even by a silent peer, before the
    // behaviour decides the reply. Receive errors and other opcodes are skipped without counting.
    void serve() {
        while (!stop_) {
            if (!readable(fd_.get(), 20)) continue;
            std::vector<uint8_t> buffer(ICP_PACKET_MAX);
            sockaddr_in from{};
            ssize_t got = icp_datagram_receive(fd_.get(), from, buffer);
            if (got < 0) continue;
            auto query = icp_packet_parse(std::span<const uint8_t>(buffer.data(), got));
            if (!query || query->opcode != ICP_OP_QUERY) continue;
            ++queries_;
            // The reply starts as a copy of the query, so it keeps the request number and sender.
            // It drops the payload's first four bytes, so only the URL and its zero byte remain.
            IcpPacket reply = *query;
            reply.payload = query->payload.substr(4);
            switch (behaviour_) {
                // continue skips the send: the query is counted but never answered.
                case Peer::Silent:
                    continue;
                case Peer::Hit:
                    reply.opcode = ICP_OP_HIT;
                    break;
                case Peer::Miss:
                    reply.opcode = ICP_OP_MISS;
                    break;
                case Peer::Denied:
                    reply.opcode = ICP_OP_DENIED;
                    break;
                // A hit for a request number one above the one asked, which the round must not
                // take as an answer to its query.
                case Peer::WrongNumber:
                    reply.opcode = ICP_OP_HIT;
                    reply.request_number += 1;
                    break;
            }
            icp_packet_send(fd_.get(), from, reply);
        }
    }

    Peer behaviour_;
    UniqueFd fd_;
    int port_ = 0;
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class IcpRound : public ::testing::Test {
protected:
    // Both settings go through free functions rather than the fixture's own section, so TearDown
    // puts back the saved host and clears the timeout callback for later tests.
    void SetUp() override {
        saved_host_ = options_edit().proxyhost;
        options_edit().proxyhost = "me.example";
        forward_set_icp_timeout([] { return 300; });
    }
    void TearDown() override {
        options_edit().proxyhost = saved_host_;
        forward_set_icp_timeout(nullptr);
    }

    /// An entry for a peer on 127.0.0.N (one port apart from the others by its number).
    static std::string rule(const std::string& host, const char* mode, int icp_port) {
        // Leaves out proxy_port. These entries are only used to ask which senders are known peers;
        // they never route a request.
        return "<rule><enabled>true</enabled><proxy_host>" + host + "</proxy_host><icp_mode>" +
               mode + "</icp_mode><icp_peer_port>" + std::to_string(icp_port) +
               "</icp_peer_port></rule>";
    }
    // Wraps the rules in a document with forwarding switched on and loads it into forward_. The
    // last case of ScoresPrefer… goes direct although an earlier case had a plain rule, so each
    // load replaces the previous entries.
    void configure(const std::string& rules) {
        forward_.load(xml_doc("<filtrella><forward><forwarding>true</forwarding>" + rules +
                              "</forward></filtrella>")
                          .get(),
                      3);
    }
    /// The chosen parent's port and the record's peer code; port 0 when the request goes direct.
    std::pair<int, int> route() {
        // Builds a fresh connection for a plain GET to an origin and marks it Direct beforehand. A
        // proxy_type still Direct after forward_do therefore means no parent was chosen.
        auto connection = connection_new();
        connection->txn.request = http_header_parse_request(
            "GET http://origin.example/x HTTP/1.1\r\nHost: origin.example\r\n\r\n");
        connection->ip = "127.0.0.1";
        connection->interface = "127.0.0.1";
        connection->txn.proxy_type = ProxyType::Direct;
        forward_.forward_do(*connection);
        if (connection->txn.proxy_type == ProxyType::Direct) return {0, 0};
        return {connection->txn.proxy_port, connection->txn.logentry.peer_code};
    }

    // Built from the shipped schema; each configure() reloads it in place.
    ForwardSection forward_{shipped_schema()};

private:
    std::string saved_host_;
};

/// The ICP port doubles as the proxy port in these rules, so the chosen one names the peer.
std::string peer_rule(const FakePeer& peer, const char* mode) {
    // Each FakePeer has its own port, so the proxy_port in the routed result tells which peer won.
    return "<rule><enabled>true</enabled><proxy_host>127.0.0.1</proxy_host><icp_mode>" +
           std::string(mode) + "</icp_mode><icp_peer_port>" + std::to_string(peer.port()) +
           "</icp_peer_port><proxy_port>" + std::to_string(peer.port()) + "</proxy_port></rule>";
}

// All five peers run for the whole loop and each case reloads the rules, so a peer missing from a
// case's rules is simply not asked.
TEST_F(IcpRound, ScoresPreferSiblingHitThenParentHitThenMissThenPlain) {
    FakePeer sibling_hit(Peer::Hit), sibling_miss(Peer::Miss), parent_hit(Peer::Hit),
        parent_miss(Peer::Miss), parent_denied(Peer::Denied);
    const std::string plain =
        "<rule><enabled>true</enabled><proxy_host>127.0.0.1</proxy_host>"
        "<proxy_port>1</proxy_port></rule>";
    struct Case {
        std::string rules;
        int port;
        int peer_code;
    };
    // 1: both hits answer and the sibling wins although it is listed second. 2: the parent hit
    // beats a parent miss listed first. 3: a parent miss beats the plain rule listed first. 4: a
    // denial plus a sibling miss leaves the plain rule on port 1 as default parent. 5: with no
    // plain rule the request goes direct.
    const Case cases[] = {
        {peer_rule(parent_hit, "parent") + peer_rule(sibling_hit, "sibling") + plain,
         sibling_hit.port(), LOG_PEER_SIBLING_HIT},
        {peer_rule(parent_miss, "parent") + peer_rule(parent_hit, "parent") +
             peer_rule(sibling_miss, "sibling"),
         parent_hit.port(), LOG_PEER_PARENT_HIT},
        {plain + peer_rule(parent_miss, "parent") + peer_rule(sibling_miss, "sibling"),
         parent_miss.port(), LOG_PEER_FIRST_PARENT_MISS},
        {peer_rule(parent_denied, "parent") + peer_rule(sibling_miss, "sibling") + plain, 1,
         LOG_PEER_DEFAULT_PARENT},
        {peer_rule(parent_denied, "parent") + peer_rule(sibling_miss, "sibling"), 0, 0},
    };
    for (const Case& c : cases) {
        configure(c.rules);
        EXPECT_EQ(route(), std::make_pair(c.port, c.peer_code)) << c.rules;
    }
}

// Two parents that both hit tie. The loop stops as soon as both ports have been chosen, after at
// most 40 rounds. If the choice is even, 40 rounds all landing on one side happen about twice in a
// trillion runs.
TEST_F(IcpRound, EqualScoresAreChosenAtRandom) {
    FakePeer a(Peer::Hit), b(Peer::Hit);
    configure(peer_rule(a, "parent") + peer_rule(b, "parent"));
    std::set<int> chosen;
    for (int i = 0; i < 40 && chosen.size() < 2; ++i) chosen.insert(route().first);
    EXPECT_EQ(chosen, (std::set<int>{a.port(), b.port()}));
}

// Each pass builds new peers, so the counts start at zero. The silent peer never answers and the
// forging one answers with the wrong number. Either way the first round marks entry 0 down and
// picks the parent miss, and the second round leaves the down entry out without asking it.
TEST_F(IcpRound, SilentOrForgingPeersAreMarkedDownAndLeftOut) {
    for (Peer behaviour : {Peer::Silent, Peer::WrongNumber}) {
        FakePeer quiet(behaviour), miss(Peer::Miss);
        configure(peer_rule(quiet, "sibling") + peer_rule(miss, "parent"));
        EXPECT_EQ(route().first, miss.port());
        EXPECT_EQ(route().first, miss.port());
        // Asked once: down for the next kIcpDownSeconds.
        EXPECT_EQ(quiet.queries(), 1);
        EXPECT_EQ(miss.queries(), 2);
        // Entries come back in the configured order: index 0 is the quiet sibling, index 1 the
        // miss.
        std::vector<Forward> entries = forward_.entries_get();
        EXPECT_NE(forward_.get_status(entries[0]), 0);
        EXPECT_EQ(forward_.get_status(entries[1]), 0);
        // Once the time has passed the peer is asked again.
        forward_.set_status(entries[0], false);
        // The status was cleared by hand just above, so the test need not wait for the down time
        // to pass.
        route();
        EXPECT_EQ(quiet.queries(), 2);
    }
}

TEST_F(IcpRound, RoundWaitsWithoutHoldingTheSection) {
    // A reload takes the section to write: it must not wait for a round that waits on a
    // silent peer, or every request behind the reload would wait too.
    forward_set_icp_timeout([] { return 1500; });
    // The timeout is 1500, far over the 500 ms limit below. A round that held the section while
    // waiting on the quiet parent would make the reload wait about that long, and the check would
    // fail.
    FakePeer quiet(Peer::Silent), miss(Peer::Miss);
    configure(peer_rule(quiet, "parent") + peer_rule(miss, "parent"));
    std::atomic<int> chosen{-1};
    std::thread request([&] { chosen = route().first; });
    while (quiet.queries() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above waits until the quiet parent has counted a query, so the round is in
    // progress. The braces then take and release the section for writing, as a reload would, and
    // only that is timed.
    const auto before = std::chrono::steady_clock::now();
    { SectionLock reload(forward_, SectionLock::Write); }
    const auto waited = std::chrono::steady_clock::now() - before;
    request.join();
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    // The quiet parent never answers, so the round settles on the miss.
    EXPECT_EQ(chosen, miss.port());
}

// Port 80 is dropped from the URL sent to peers, the query string stays, and any other port is
// kept.
TEST_F(IcpRound, IcpUrlDropsTheDefaultPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"GET http://a.example/x?y HTTP/1.1\r\n\r\n", "http://a.example/x?y"},
        {"GET http://a.example:80/x HTTP/1.1\r\n\r\n", "http://a.example/x"},
        {"GET http://a.example:8080/x HTTP/1.1\r\n\r\n", "http://a.example:8080/x"},
    };
    for (auto [text, url] : cases)
        EXPECT_EQ(forward_icp_url(*http_header_parse_request(text)), url);
}

TEST_F(IcpRound, KnownPeersAreTheIcpEntries) {
    configure(rule("127.0.0.2", "parent", 3130) + rule("127.0.0.3", "none", 3130) +
              "<rule><enabled>false</enabled><proxy_host>127.0.0.4</proxy_host>"
              "<icp_mode>sibling</icp_mode></rule>");
    for (auto [host, known] : {std::pair{"127.0.0.2", true},
                               {"127.0.0.3", false},
                               {"127.0.0.4", false},
                               {"127.0.0.5", false}}) {
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        inet_pton(AF_INET, host, &sender.sin_addr);
        EXPECT_EQ(forward_.icp_peer_known(sender), known) << host;
    }
}

}  // namespace
