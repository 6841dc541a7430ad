/*
 * Tests the NTLM headers sent to a parent proxy. The negotiate header must carry a type 1 message.
 * A challenge gets an authenticate header only when it is a type 2 message with a signature and a
 * size within the message record. type2() builds such challenges from a fixed part with empty name
 * and information buffers, plus filler bytes.
 */
#include "upstream/parent_ntlm.h"
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

/// A type 2 message: the fixed part and `extra` bytes of variable data.
std::string type2(size_t extra) {
    // The seven pieces before the filler add up to 48 bytes; the explicit lengths keep their zero
    // bytes.
    std::string m("NTLMSSP\0", 8);
    m += std::string("\x02\0\0\0", 4);
    m += std::string("\0\0\0\0\x30\0\0\0", 8);  // target name: empty
    m += std::string("\x05\x82\x08\0", 4);      // flags
    // A plain literal works here because it holds no zero byte, so all eight bytes are appended.
    m += "\x01\x23\x45\x67\x89\xab\xcd\xef";    // challenge
    m += std::string(8, '\0');                  // reserved
    m += std::string("\0\0\0\0\x30\0\0\0", 8);  // target information: empty
    m += std::string(extra, 'x');
    return "NTLM " + to64frombits(m);
}

TEST(ParentNtlm, NegotiateMessageIsTypeOne) {
    std::string header = ntlm_negotiate_header("alice", "EXAMPLE");
    ASSERT_EQ(header.rfind("NTLM ", 0), 0u);
    std::string decoded;
    // Decodes what follows "NTLM " with a limit of 4096 bytes; a positive result means the text
    // decoded.
    ASSERT_GT(from64tobits(std::string_view(header).substr(5), decoded, 4096), 0);
    EXPECT_EQ(decoded.substr(0, 12), std::string("NTLMSSP\0\x01\0\0\0", 12));
}

TEST(ParentNtlm, ChallengesOutsideTheRecordAreRefused) {
    struct Case {
        std::string challenge;
        bool answered;
    };
    const Case cases[] = {
        {type2(0), true},
        {type2(100), true},
        {type2(1 << 20), false},  // larger than the message record
        {"NTLM " + to64frombits("NTLMSSP"), false},
        {"NTLM", false},
        {"Basic realm=x", false},
        {"NTLM " + to64frombits(std::string(48, 'A')), false},  // no signature
    };
    // A refused challenge yields no value. Each accepted one yields a header that starts with the
    // same fixed text.
    for (const Case& c : cases) {
        auto answer = ntlm_authenticate_header(c.challenge, "alice", "secret");
        EXPECT_EQ(answer.has_value(), c.answered) << c.challenge.substr(0, 40);
        if (answer) {
            EXPECT_EQ(answer->rfind("NTLM TlRMTVNTUAAD", 0), 0u);
        }
    }
}

}  // namespace
