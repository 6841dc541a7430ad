// Fuzzes the parent's NTLM challenge: any Proxy-Authenticate value a parent sends is decoded
// into libntlm's fixed message record only when it fits, and answered without overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/base64.h"
#include "upstream/parent_ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    // Half the inputs are taken as the message itself, so the fuzzer reaches past base64.
    std::string value = (size % 2 == 0) ? "NTLM " + to64frombits(raw) : raw;
    auto answer = ntlm_authenticate_header(value, "alice", "secret");
    if (answer && answer->rfind("NTLM ", 0) != 0) abort();
    return 0;
}
