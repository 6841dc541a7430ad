// The HTML stream parser: tree shape, tag parsing, pieces, and the cost of hostile pages.
#include "http/html_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

namespace {

/// One line per node in document order: depth, then <name a="v"> or 'text'.
std::string outline(const HtmlStream& stream) {
    std::string out;
    // htmlstream_walk visits every node in document order with its depth, and the lambda appends
    // one line per visit, so two trees compare equal exactly when their outlines match.
    htmlstream_walk(stream.root(), [&](const HtmlStreamNode& node, int depth) {
        out += std::to_string(depth) + ":";
        // A node with a tag prints its attributes in stored order, always with double quotes, so
        // an unquoted id=z in the source appears here as id="z".
        if (node.tag) {
            out += "<" + node.tag->name;
            for (const auto& a : node.tag->attributes) out += " " + a.name + "=\"" + a.value + "\"";
            out += ">";
        } else if (!node.text.empty()) {
            out += "'" + node.text + "'";
        } else {
            // "?" marks a node with neither a tag nor text; the "<>x" case expects one.
            out += "?";
        }
        out += "\n";
    });
    return out;
}

// Every helper and test calls flush before reading the tree, so text still pending at the end of
// input, as in "<a>tail", reaches the outline.
std::string parse_whole(std::string_view document) {
    HtmlStream stream;
    stream.add(document);
    stream.flush();
    return outline(stream);
}

// Feeding one byte per add splits every tag, comment marker and multibyte character across calls,
// so an identical outline shows the parser carries partial input from one call to the next.
std::string parse_bytewise(std::string_view document) {
    HtmlStream stream;
    for (char c : document) stream.add(std::string_view(&c, 1));
    stream.flush();
    return outline(stream);
}

// name labels a failure, document is the input and tree is the expected outline text.
struct TreeCase {
    const char* name;
    const char* document;
    const char* tree;
};

// In the first case the outline puts body at depth 0 beside html, and each tag's text at that
// tag's own depth, as in 1:<p> then 1:'x'. In the "</zz>" case the text on both sides of the
// unmatched tag joins into one node 'xy'. For "<input checked name=x>" only checked="name" is
// expected, and x is not kept.
const TreeCase kTrees[] = {
    {"closing tags regroup under the previous node",
     "<html><head><title>T</title></head><body><p>x</p></body></html>",
     "0:<html>\n1:<head>\n2:<title>\n2:'T'\n0:<body>\n1:<p>\n1:'x'\n"},
    {"an unmatched closing tag changes nothing", "<a>x</zz>y", "0:<a>\n0:'xy'\n"},
    {"blank text between tags makes no node", "<a> \t\r\n <b>", "0:<a>\n0:<b>\n"},
    {"a comment is text and hides its tags", "<a>x<!-- <b> -->y<c>",
     "0:<a>\n0:'x<!-- <b> -->y'\n0:<c>\n"},
    {"text after the last tag keeps every character", "<a>tail", "0:<a>\n0:'tail'\n"},
    {"quoted values keep blanks, unquoted end at a blank", "<a href=\"x y\" id=z>",
     "0:<a href=\"x y\" id=\"z\">\n"},
    {"a bare word is dropped", "<a name=value bare>", "0:<a name=\"value\">\n"},
    {"a bare word takes the next word as its value", "<input checked name=x>",
     "0:<input checked=\"name\">\n"},
    {"a tag without a name is a node without a tag", "<>x", "0:?\n0:'x'\n"},
    {"an unterminated comment hides the rest", "<p>a<!-- <b>c", "0:<p>\n"},
    {"text in other scripts is kept", "<p>\xe6\x97\xa5\xe6\x9c\xac",
     "0:<p>\n0:'\xe6\x97\xa5\xe6\x9c\xac'\n"},
};

// Each case must give the same outline whether parsed in one piece or byte by byte.
TEST(HtmlStream, TreesOfSmallDocuments) {
    for (const auto& c : kTrees) {
        EXPECT_EQ(parse_whole(c.document), c.tree) << c.name;
        EXPECT_EQ(parse_bytewise(c.document), c.tree) << c.name << " (fed byte by byte)";
    }
}

TEST(HtmlStream, PiecesOfAnySizeGiveTheSameTree) {
    // The fixed seed 7 makes the random document the same on every run.
    std::mt19937 random(7);
    // Besides whole constructs, the atoms include loose "<!--", "-->", "</", " <" and "> ", so
    // random joins produce unterminated comments and broken tags at arbitrary offsets.
    const char* atoms[] = {"<div class=\"a b\">",
                           "</div>",
                           "<p>",
                           "</p>",
                           "text ",
                           "<!-- c -->",
                           "<!--",
                           "-->",
                           " <",
                           "> ",
                           "<br/>",
                           "</",
                           "<b>",
                           "</b>",
                           "&amp;"};
    std::string document;
    for (int i = 0; i < 3000; ++i) document += atoms[random() % std::size(atoms)];
    // The outline of the single-call parse is the reference every piece size must reproduce.
    const std::string whole = parse_whole(document);
    for (size_t piece : {1u, 2u, 3u, 7u, 64u, 4096u}) {
        HtmlStream stream;
        // substr clamps at the end, so the last piece may be shorter than piece; with 4096 the
        // whole document may arrive in very few calls.
        for (size_t at = 0; at < document.size(); at += piece)
            stream.add(std::string_view(document).substr(at, piece));
        stream.flush();
        EXPECT_EQ(outline(stream), whole) << "pieces of " << piece;
    }
}

TEST(HtmlStream, HandlersRunForTheirTagInAnyCase) {
    HtmlStream stream;
    int seen = 0;
    // The handler checks that the first attribute value equals the call count, so it must run for
    // src=1 before src=2, in document order.
    ASSERT_TRUE(stream.callback("IMG", [&](HtmlStream&, HtmlStreamNode& node) {
        ++seen;
        EXPECT_EQ(node.tag->attributes.at(0).value, std::to_string(seen));
    }));
    // Registering "img" after "IMG" is refused, and the handler still fires for both "<img" and
    // "<Img", while "<a>" does not trigger it.
    EXPECT_FALSE(stream.callback("img", [](HtmlStream&, HtmlStreamNode&) {}));
    stream.add("<img src=1><a><Img src=2>");
    stream.flush();
    EXPECT_EQ(seen, 2);
}

TEST(HtmlStream, HostilePagesCostLinearTime) {
    using Clock = std::chrono::steady_clock;
    // One clock covers all three blocks, checked against a single bound at the end.
    const auto started = Clock::now();
    {
        // A 5 MB comment fed in small pieces is scanned once, not once per piece.
        HtmlStream stream;
        stream.add("<p>x<!--");
        const std::string piece(1024, 'c');
        // 5 * 1024 pieces of 1024 bytes put 5 MiB inside the open comment before "-->" arrives.
        for (int i = 0; i < 5 * 1024; ++i) stream.add(piece);
        stream.add("-->y");
        stream.flush();
        // The first 11 characters, "0:<p>\n" and "0:'x<", show the comment joins the text node
        // that starts with x.
        EXPECT_EQ(outline(stream).substr(0, 11), "0:<p>\n0:'x<");
    }
    {
        // Many siblings and many closing tags without an opening one.
        std::string document;
        for (int i = 0; i < 100000; ++i) document += "<i>";
        // Each of the 100000 closing tags has no opening "<zz>" to find among the 100000 siblings.
        for (int i = 0; i < 100000; ++i) document += "</zz>";
        HtmlStream stream;
        stream.add(document);
        stream.flush();
    }
    {
        // Closing tags whose opening tag is far back and cannot regroup.
        std::string document = "<q><r></r><x>";
        // Every repetition adds one more <i> between <x> and the next </x>, so a scan back to <x>
        // would grow by one node per repetition.
        for (int i = 0; i < 100000; ++i) document += "<i></x>";
        HtmlStream stream;
        stream.add(document);
        stream.flush();
    }
    // Quadratic work would take minutes here; the bound leaves room for sanitizers.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST(HtmlStream, DeepDocumentsAreWalkedWithoutRecursion) {
    // Nested regrouping stops at the nesting limit; long sibling chains are walked in a loop.
    std::string document;
    // Each copy gives three nodes, a, b and 'x', so 200 copies make 600 nodes; the a tags are
    // never closed.
    for (int i = 0; i < 200; ++i) document += "<a><b>x</b>";
    for (int i = 0; i < 200000; ++i) document += "<i>";
    HtmlStream stream;
    stream.add(document);
    stream.flush();
    int nodes = 0, deepest = 0;
    htmlstream_walk(stream.root(), [&](const HtmlStreamNode&, int depth) {
        ++nodes;
        deepest = std::max(deepest, depth);
    });
    // 600 + 200000 nodes: nesting limits change only depths, never the node count.
    EXPECT_EQ(nodes, 200 * 3 + 200000);
    EXPECT_LE(deepest, HTMLSTREAM_NESTING_MAX + 1);
}

TEST(HtmlStream, TheTreeStopsGrowingAtTheNodeCap) {
    // Each "<a>" is a node: a body of them would otherwise cost far more memory than its bytes.
    std::string document;
    // 1000000 copies of "<a>" make 3000000 bytes, far more nodes than the cap.
    for (int i = 0; i < 1000000; ++i) document += "<a>";
    HtmlStream stream;
    // The split falls at byte 1500000, a multiple of 3, so each half holds whole tags.
    stream.add(document.substr(0, document.size() / 2));
    stream.add(document.substr(document.size() / 2));
    stream.flush();
    int64_t nodes = 0;
    const HtmlStreamNode* last = nullptr;
    htmlstream_walk(stream.root(), [&](const HtmlStreamNode& node, int) {
        ++nodes;
        last = &node;
    });
    EXPECT_LE(nodes, HTMLSTREAM_NODES_MAX);
    // cut reports that the node cap was reached.
    EXPECT_TRUE(stream.cut());
    // The rest of the document is kept as written, in one text node.
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->is_tag());
    EXPECT_EQ(last->text.substr(0, 6), "<a><a>");
    // A length divisible by 3 that starts with "<a><a>" means the leftover text is whole "<a>"
    // copies, so the cut fell on a tag boundary.
    EXPECT_EQ(last->text.size() % 3, 0u);

    // A small document stays under the cap, so cut stays false.
    HtmlStream small;
    small.add("<a>x</a>");
    small.flush();
    EXPECT_FALSE(small.cut());
}

}  // namespace
