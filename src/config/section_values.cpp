// Configuration value types: string lists, address and port ranges, select lists and the
// parsers of numbers and sizes. Every parser refuses bad text by giving none.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <iterator>

#include "config/section.h"
#include "config/section_texts.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "runtime/text.h"

InterfaceError::InterfaceError(std::string message) : message_(std::move(message)) {
    // Messages longer than 8095 bytes are cut to their first 8095 bytes; shorter ones are kept
    // whole.
    constexpr size_t kMaxMessage = 8095;
    if (message_.size() > kMaxMessage) message_.resize(kMaxMessage);
}

// ---------------------------------------------------------------------------------------------
// StringList

StringList::StringList(std::string_view text, char separator) {
    parse(text, separator);
}

// Appends to items_ without clearing it. Consecutive separators give empty items, and a trailing
// separator adds nothing: "a,,b" gives "a", "", "b"; "a,b," gives "a", "b"; empty text adds no
// item.
void StringList::parse(std::string_view text, char separator) {
    while (!text.empty()) {
        size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            items_.emplace_back(text);
            return;
        }
        items_.emplace_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
}

bool StringList::has(std::string_view s) const {
    // An empty s is never found, even when the list holds an empty item.
    if (s.empty()) return false;
    for (const auto& item : items_)
        if (item == s) return true;
    return false;
}

void StringList::show_p(const char* label, std::string_view s) {
    std::string text(s);
    putlog(LOG_PROFILES, section_texts::kShowProfile, label, text.c_str());
}

int64_t StringList::remove(std::string_view s) {
    // Erases every item equal to s and returns how many there were, zero when none.
    return static_cast<int64_t>(std::erase(items_, s));
}

std::string StringList::join(std::string_view separator) const {
    std::string out;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += separator;
        out += items_[i];
    }
    return out;
}

// Accepts exactly two comma pieces. "a,b" and "a,b," pass because the trailing separator adds no
// item; "a,,b" gives three pieces and is refused.
std::optional<Couple> Couple::parse(std::string_view text) {
    Couple pair;
    pair.StringList::parse(text, ',');
    if (pair.size() != 2) return std::nullopt;
    return pair;
}

// ---------------------------------------------------------------------------------------------
// Numbers and sizes

namespace {

/// strtol/strtoul/strtod need a terminated copy.
std::string terminated(std::string_view text) {
    return std::string(text);
}

bool is_blank(char c) {
    // The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values,
    // which is undefined.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

/// Reads the leading unsigned decimal number of text (after blanks); returns the rest, or none
/// when there is no number or it overflows.
std::optional<std::string_view> read_unsigned(std::string_view text, uint64_t& number) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    // One optional '+' may follow the blanks. A '-' stops the scan at once, so negative text has
    // no digits and is refused.
    if (i < text.size() && text[i] == '+') ++i;
    size_t digits = i;
    number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Refuses the digit when number * 10 + digit would pass the uint64_t maximum, so number
        // never wraps.
        if (number > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
        ++i;
    }
    // Blanks alone, or a sign with no digit after it, give none.
    if (i == digits) return std::nullopt;
    return text.substr(i);
}

/// The multiplier of a size unit word (any case); none for an unknown unit.
std::optional<uint64_t> size_unit(std::string_view rest) {
    size_t i = 0;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !is_blank(rest[i])) ++i;
    // The unit is the first blank-delimited word after the number. A word longer than 10
    // characters is refused before it is lowered.
    std::string unit(rest.substr(start, i - start));
    if (unit.size() > 10) return std::nullopt;
    for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A bare number is counted in bytes.
    if (unit.empty()) return 1;
    if (unit == "k" || unit == "kb" || unit == "kbit") return 1024ULL;
    if (unit == "m" || unit == "mb" || unit == "mbit") return 1024ULL * 1024;
    if (unit == "g" || unit == "gb" || unit == "gbit") return 1024ULL * 1024 * 1024;
    return std::nullopt;
}

std::optional<uint64_t> size_parse(std::string_view text, uint64_t limit) {
    uint64_t number = 0;
    std::optional<std::string_view> rest = read_unsigned(text, number);
    if (!rest) return std::nullopt;
    std::optional<uint64_t> unit = size_unit(*rest);
    // Comparing against limit / unit avoids overflowing the product. With the uint32_t limit
    // 4294967295 and unit 1024 the bound is 4194303, so "4194303K" gives 4294966272 and "4194304K"
    // is refused.
    if (!unit || number > limit / *unit) return std::nullopt;
    return number * *unit;
}

}  // namespace

std::optional<int32_t> string_to_int(std::string_view text) {
    // Empty text reads as 0, not as a failure. strtol also allows leading blanks and a sign, but
    // any trailing character refuses the text.
    if (text.empty()) return 0;
    std::string copy = terminated(text);
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(copy.c_str(), &end, 10);
    if (end == copy.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<uint32_t> string_to_uint(std::string_view text) {
    // Empty text reads as 0. Blanks and '+' may lead, nothing may trail, and values above
    // 4294967295 are refused.
    if (text.empty()) return 0;
    uint64_t number = 0;
    std::optional<std::string_view> rest = read_unsigned(text, number);
    if (!rest || !rest->empty() || number > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(number);
}

std::optional<double> string_to_double(std::string_view text) {
    if (text.empty()) return 0.0;
    std::string copy = terminated(text);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0') return std::nullopt;
    // Overflow to infinity is refused, while underflow, which also sets ERANGE, keeps strtod's
    // small result.
    if (errno == ERANGE && std::isinf(v)) return std::nullopt;
    return v;
}

std::optional<uint32_t> string_to_filesize(std::string_view text) {
    // Unlike the integer parsers, empty text is refused here, because read_unsigned finds no
    // digit.
    std::optional<uint64_t> size = size_parse(text, std::numeric_limits<uint32_t>::max());
    if (!size) return std::nullopt;
    return static_cast<uint32_t>(*size);
}

std::optional<uint64_t> string_to_longfilesize(std::string_view text) {
    return size_parse(text, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

std::optional<uint32_t> address_to_int(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    // Needs exactly four dot pieces, and an empty piece reads as 0: "10..0.1" gives 10.0.0.1.
    StringList pieces(text, '.');
    if (pieces.size() != 4) return std::nullopt;
    uint32_t address = 0;
    for (const auto& piece : pieces) {
        long v = 0;
        if (!piece.empty()) {
            char* end = nullptr;
            errno = 0;
            v = std::strtol(piece.c_str(), &end, 10);
            if (end == piece.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
        }
        if (v < 0 || v > 255) return std::nullopt;
        address = (address << 8) | static_cast<uint32_t>(v);
    }
    return address;
}

// ---------------------------------------------------------------------------------------------
// Ranges

namespace {

/// An address text read as either family; an IPv4-mapped IPv6 address reads as its IPv4.
struct AnyAddress {
    // Says which member holds the address: bytes when true, v4 when false.
    bool v6 = false;
    uint32_t v4 = 0;
    Ipv6Bytes bytes{};
};

std::string_view unbracketed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // Strips one pair of brackets only when something lies between them, so "[]" is kept as it is.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        return text.substr(1, text.size() - 2);
    return text;
}

bool ipv4_mapped(const Ipv6Bytes& bytes) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(kPrefix), std::end(kPrefix), bytes.begin());
}

std::optional<Ipv6Bytes> ipv6_parse(std::string_view text) {
    std::string inner(unbracketed(text));
    // Text without a ':' is refused here, so a dotted IPv4 text falls through to address_to_int in
    // any_address.
    if (inner.find(':') == std::string::npos) return std::nullopt;
    Ipv6Bytes bytes{};
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::optional<AnyAddress> any_address(std::string_view text) {
    if (std::optional<Ipv6Bytes> bytes = ipv6_parse(text)) {
        AnyAddress a;
        if (ipv4_mapped(*bytes)) {
            for (size_t i = 12; i < 16; ++i) a.v4 = (a.v4 << 8) | (*bytes)[i];
            return a;
        }
        a.v6 = true;
        a.bytes = *bytes;
        return a;
    }
    std::optional<uint32_t> v4 = address_to_int(text);
    if (!v4) return std::nullopt;
    return AnyAddress{false, *v4, {}};
}

bool any_has(const IpRange& range, const AnyAddress& a) {
    return a.v6 ? range.has(a.bytes) : range.has(a.v4);
}

/// "prefix/length": the first and last address of the prefix; false when text is no prefix.
bool ipv6_prefix(std::string_view text, Ipv6Bytes& first, Ipv6Bytes& last) {
    size_t slash = text.find('/');
    std::optional<int32_t> length = string_to_int(text.substr(slash + 1));
    // string_to_int reads empty text as 0, so an empty length after the slash is refused
    // explicitly. Only 0 through 128 are allowed.
    if (text.substr(slash + 1).empty() || !length || *length < 0 || *length > 128) return false;
    std::optional<Ipv6Bytes> prefix = ipv6_parse(text.substr(0, slash));
    if (!prefix) return false;
    first = last = *prefix;
    // Every host bit from length to 127 is cleared in first and set in last. "2001:db8::/32" gives
    // 2001:db8:: through 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff.
    for (int bit = *length; bit < 128; ++bit) {
        // Bit 0 is the top bit of byte 0. Bit 33, for example, is mask 0x40 in byte 4.
        auto mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        first[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~mask);
        last[static_cast<size_t>(bit / 8)] |= mask;
    }
    return true;
}

}  // namespace

std::optional<Ipv6Bytes> address_to_ipv6(std::string_view text) {
    std::optional<Ipv6Bytes> bytes = ipv6_parse(text);
    // Only a genuine IPv6 address passes: IPv4-mapped addresses and plain dotted text both give
    // none.
    if (bytes && ipv4_mapped(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<IpRange> IpRange::parse(std::string_view text) {
    IpRange range;
    // Any ':' selects the IPv6 forms. A '/' counts as a prefix only when there is no '-'.
    // Otherwise the text is a single address or a dash range whose missing side is the lowest or
    // highest address.
    if (text.find(':') != std::string_view::npos) {
        range.v6 = true;
        range.from_text = range.to_text = std::string(text);
        size_t dash = text.find('-');
        if (text.find('/') != std::string_view::npos && dash == std::string_view::npos) {
            if (!ipv6_prefix(text, range.from6, range.to6)) return std::nullopt;
            return range;
        }
        if (dash != std::string_view::npos) {
            range.from_text = std::string(text.substr(0, dash));
            range.to_text = std::string(text.substr(dash + 1));
            if (range.from_text.empty()) range.from_text = "::";
            if (range.to_text.empty()) range.to_text = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
        }
        std::optional<Ipv6Bytes> from = ipv6_parse(range.from_text);
        std::optional<Ipv6Bytes> to = ipv6_parse(range.to_text);
        if (!from || !to) return std::nullopt;
        range.from6 = *from;
        range.to6 = *to;
        return range;
    }
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        if (text.empty()) {
            range.from_text = "0.0.0.0";
            range.to_text = "255.255.255.255";
        } else {
            range.from_text = range.to_text = std::string(text);
        }
    } else {
        range.from_text = std::string(text.substr(0, dash));
        range.to_text = std::string(text.substr(dash + 1));
        if (range.from_text.empty()) range.from_text = "0.0.0.0";
        if (range.to_text.empty()) range.to_text = "255.255.255.255";
    }
    std::optional<uint32_t> from = address_to_int(range.from_text);
    std::optional<uint32_t> to = address_to_int(range.to_text);
    if (!from || !to) return std::nullopt;
    range.from = *from;
    range.to = *to;
    return range;
}

bool IpRange::has(std::string_view address) const {
    std::optional<AnyAddress> a = any_address(address);
    // Text that reads as no address is outside every range.
    return a && any_has(*this, *a);
}

bool IpRangeList::parse(std::string_view text) {
    std::vector<IpRange> ranges;
    // Empty text gives no pieces, so it parses as an empty list rather than as the whole-space
    // range.
    for (const auto& piece : StringList(text, ',')) {
        std::optional<IpRange> range = IpRange::parse(piece);
        // Nothing is replaced on a bad piece: ranges_ and text_ keep their earlier values.
        if (!range) return false;
        ranges.push_back(std::move(*range));
    }
    ranges_ = std::move(ranges);
    text_ = std::string(text);
    return true;
}

bool IpRangeList::has(std::string_view address) const {
    std::optional<AnyAddress> a = any_address(address);
    if (!a) return false;
    // An empty list lets every readable address through, though unreadable text still gives false.
    if (ranges_.empty()) return true;
    for (const auto& range : ranges_)
        if (any_has(range, *a)) return true;
    return false;
}

bool IpRangeList::contains(std::string_view address) const {
    // Unlike has, an empty list matches nothing here.
    return !ranges_.empty() && has(address);
}

namespace {

std::optional<int> port_parse(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // Only 1 through 65535 are ports. Empty text, trailing characters and 0 are refused.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < 1 || v > 65535)
        return std::nullopt;
    return static_cast<int>(v);
}

}  // namespace

std::optional<PortRange> PortRange::parse(std::string_view text) {
    size_t dash = text.find('-');
    std::optional<int> from = port_parse(std::string(text.substr(0, dash)));
    // Without a dash the range is the single port. "80-" is refused because its empty upper side
    // is no port.
    std::optional<int> to =
        dash == std::string_view::npos ? from : port_parse(std::string(text.substr(dash + 1)));
    if (!from || !to) return std::nullopt;
    return PortRange{*from, *to};
}

bool PortRangeList::parse(std::string_view text) {
    std::vector<PortRange> ranges;
    for (const auto& piece : StringList(text, ',')) {
        std::optional<PortRange> range = PortRange::parse(piece);
        if (!range) return false;
        ranges.push_back(*range);
    }
    ranges_ = std::move(ranges);
    return true;
}

bool PortRangeList::has(int64_t port) const {
    // An empty list accepts any port, as with IpRangeList::has.
    if (ranges_.empty()) return true;
    for (const auto& range : ranges_)
        if (range.from <= port && port <= range.to) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Select lists

std::optional<int> StringSelectVector::case_indexof(std::string_view s) const {
    for (size_t i = 0; i < size(); ++i) {
        const std::string& v = (*this)[i].value;
        // Lengths must match first, so strncasecmp compares whole values without regard to case.
        // The index of the first match is returned.
        if (v.size() == s.size() && strncasecmp(v.data(), s.data(), s.size()) == 0)
            return static_cast<int>(i);
    }
    return std::nullopt;
}

void StringSelectVector::reset() {
    for (auto& s : *this) s.selected = false;
}

namespace {

/// Longest distance from an opening "@" to its closing one.
constexpr size_t kVariableSpan = 63;

}  // namespace

void variables_parse(const std::map<std::string, std::string>& variables, Filebuf& buffer,
                     bool html_escape) {
    // Adapts the map to a lookup: a name that is not in the map gives none, which the main parser
    // treats like an empty value.
    variables_parse(
        [&variables](const std::string& name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        },
        buffer, html_escape);
}

void variables_parse(const VariableLookup& lookup, Filebuf& buffer, bool html_escape) {
    const std::string_view in = buffer.view();
    // The buffer is left untouched when it holds no '@'.
    if (in.find('@') == std::string_view::npos) return;
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        if (in[i] != '@') {
            out += in[i++];
            continue;
        }
        // "@@" is checked before a name is looked for, so it always yields one literal '@' and
        // never an empty name: "@@x" gives "@x".
        if (i + 1 < in.size() && in[i + 1] == '@') {
            out += '@';
            i += 2;
            continue;
        }
        size_t close = in.substr(i + 1, kVariableSpan).find('@');
        // An '@' with no closing '@' within the span is copied as it is.
        if (close == std::string_view::npos) {
            out += in[i++];
            continue;
        }
        std::string name(in.substr(i + 1, close));
        std::optional<std::string> value = lookup(name);
        // An unknown name and an empty value both drop the whole "@name@". With x set to 1,
        // "a@x@b" gives "a1b". The value is HTML-escaped when html_escape is set.
        if (value && !value->empty()) out += html_escape ? string_to_html(*value) : *value;
        // Steps past the name and both of its '@' characters.
        i += close + 2;
    }
    Filebuf replaced;
    replaced.add(out);
    // The rewritten text replaces the buffer's contents through swap, after the whole input has
    // been read.
    buffer.swap(replaced);
}
