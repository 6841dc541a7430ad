// HTML stream parser: turns an HTML body, fed in pieces as it arrives, into a tree of text and tag
// nodes, and calls a registered handler whenever a tag of a given name has been read.
//
// The parser is tolerant: it never rejects input. Closing tags only regroup nodes that are already
// there: the matching tag and everything after it become the children of the node before it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/filebuf.h"
#include "runtime/hash.h"

/// How deep regrouping may nest before a closing tag is ignored.
inline constexpr int HTMLSTREAM_NESTING_MAX = 64;
/// How many earlier siblings a closing tag looks through for its opening tag. Without a bound a
/// page of many unmatched closing tags costs the square of its length.
inline constexpr int HTMLSTREAM_WALK_MAX = 256;
/// How many nodes a tree may hold. Each tag costs a node of about 200 bytes for a few bytes of
/// page; past the bound the rest of the document is kept as written, in one text node.
inline constexpr int64_t HTMLSTREAM_NODES_MAX = 250000;

struct HtmlStreamAttribute {
    std::string name;
    std::string value;
};

/// A parsed tag: its name and its attributes in document order.
struct HtmlStreamTag {
    std::string name;
    std::vector<HtmlStreamAttribute> attributes;
};

/// One node of the tree: text (exactly as in the document) or a tag. A tag node whose tag had no
/// name holds neither.
struct HtmlStreamNode {
    HtmlStreamNode* parent = nullptr;  ///< set on the first child of a node only
    HtmlStreamNode* prev = nullptr;
    HtmlStreamNode* next = nullptr;
    HtmlStreamNode* children = nullptr;  ///< first child
    int level = 0;                       ///< height given when the node became a parent
    uint64_t order = 0;                  ///< position among the nodes in order of creation
    std::string text;
    std::unique_ptr<HtmlStreamTag> tag;

    bool is_tag() const { return tag != nullptr; }
};

/// Parses one tag from its "<" to its ">" inclusive; none when it has no name. A double quote
/// toggles quoting (a quoted value keeps its blanks); a bare word without a value is dropped, or
/// takes the next word as its value.
std::unique_ptr<HtmlStreamTag> htmlstream_tag_parse(std::string_view text);

class HtmlStream {
public:
    /// Called right after a tag node of the registered name has been appended.
    using Handler = std::function<void(HtmlStream& stream, HtmlStreamNode& node)>;

    HtmlStream() = default;
    HtmlStream(const HtmlStream&) = delete;
    HtmlStream& operator=(const HtmlStream&) = delete;

    /// Appends the bytes and parses as far as it safely can; a tag or comment opener near the end
    /// waits for the next piece. Each byte is scanned once however the document is cut.
    void add(std::string_view bytes);
    /// Parses what remains, taking the end of the data as the end of the document.
    void flush();
    /// Registers a handler for tags called `name` (any case); false when one is registered.
    bool callback(std::string_view name, Handler handler);

    const HtmlStreamNode* root() const { return root_; }
    const Filebuf& data() const { return data_; }
    /// Whether the tree reached HTMLSTREAM_NODES_MAX and the rest of the document was not parsed.
    bool cut() const { return cut_; }

private:
    void scan(bool flushing);
    /// Whether the next token could take the last node the tree may hold; that one is kept for
    /// the rest of the document.
    bool full() const;
    void cut_at_mark();
    void keep_rest();
    void text_boundary(uint64_t i, bool inclusive);
    void tag_end(uint64_t i);
    void regroup(std::string_view closing_name);
    /// The opening tag a closing tag regroups, with the highest level on the way; none when the
    /// nearest match cannot regroup, none is near enough, or nesting is too deep.
    HtmlStreamNode* find_opening(std::string_view closing_name, int& highest);
    HtmlStreamNode& append(std::unique_ptr<HtmlStreamNode> node);

    Filebuf data_;
    std::vector<std::unique_ptr<HtmlStreamNode>> nodes_;  ///< owns every node, freed flat
    std::unique_ptr<HashTable<Handler>> callbacks_;       ///< 16 buckets, at the first handler
    HtmlStreamNode* root_ = nullptr;
    HtmlStreamNode* current_ = nullptr;  ///< the node the next one follows
    uint64_t mark_ = 0;                  ///< the last "<" or ">" acted upon
    uint64_t resume_ = 0;                ///< where the next scan starts
    /// Tag names (lower case) of the top-level nodes, where every closing tag looks; a closing
    /// tag that no name begins with changes nothing and needs no walk.
    std::map<std::string, int64_t, std::less<>> top_names_;
    /// Closing names (lower case) whose nearest opening tag could not regroup, with the order of
    /// the newest node that walk saw: until a regroup changes the tree, the same closing tag only
    /// needs to look at the nodes added since.
    std::map<std::string, uint64_t, std::less<>> dead_matches_;
    bool in_comment_ = false;
    bool cut_ = false;
    uint64_t rest_ = 0;            ///< where the unparsed rest of a cut document starts
    bool nesting_logged_ = false;  ///< the nesting limit was logged during this call
};

/// Visits the tree in document order, each node with its depth (0 at the top), without recursion.
void htmlstream_walk(const HtmlStreamNode* root,
                     const std::function<void(const HtmlStreamNode& node, int depth)>& visit);
