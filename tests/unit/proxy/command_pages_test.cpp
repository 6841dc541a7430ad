// The HTML tree view: the same tree however the page arrived, and nothing of the page runs.
#include "proxy/command_pages.h"

#include <gtest/gtest.h>

#include "http/html_stream.h"

namespace {

// The page is fed in slices of `piece` bytes, the last one shorter when the size does not divide
// evenly, because substr clamps. flush() then lets any token still open at the end be parsed
// before the tree is rendered to text.
std::string tree_of(std::string_view page, size_t piece) {
    HtmlStream stream;
    for (size_t i = 0; i < page.size(); i += piece) stream.add(page.substr(i, piece));
    stream.flush();
    return htmltree_text(stream.root());
}

TEST(HtmlTreeView, DrippedPageGivesTheWholePagesTree) {
    const std::string page =
        "<!DOCTYPE html><html><head><title>T</title><!-- a <b>comment</b> --></head>"
        "<body class=\"x y\"><p>one<br>two</p><a href=\"/n?a=1&b=2\">link</a>"
        "<script>if (a < b) x();</script></body></html>";
    const std::string whole = tree_of(page, page.size());
    EXPECT_NE(whole.find("<a href=\"/n?a=1&b=2\">"), std::string::npos) << whole;
    EXPECT_NE(whole.find("\n    one\n"), std::string::npos) << whole;
    // Pieces of 1, 2 and 7 bytes cut the tags, the "&b" in the query, the comment and the script's
    // "<" at different places. Each split must still give exactly the tree of the unsplit page.
    for (size_t piece : {1u, 2u, 7u}) EXPECT_EQ(tree_of(page, piece), whole) << piece;
}

}  // namespace
