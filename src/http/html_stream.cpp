// HTML stream parser.
//
// Scanning keeps its place between pieces: `resume_` is where the next piece's scan starts and
// `mark_` the last token boundary, so text and comments are scanned once however the body is cut.
#include "http/html_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/html_stream_texts.h"
#include "logging/log.h"
#include "runtime/text.h"

namespace {

/// Room for the longest opener that must be seen whole before deciding: "<!--" and one more.
constexpr uint64_t kOpenerLookahead = 5;
constexpr uint32_t kCallbackBuckets = 16;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

/// Whether the text has anything to show: a byte other than blanks and control characters. Bytes
/// of multi-byte characters count, so a page in a non-Latin script keeps its text.
bool has_visible(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7f;
    });
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ignoring_case(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(name[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    string_tolower(out);
    return out;
}

}  // namespace

std::unique_ptr<HtmlStreamTag> htmlstream_tag_parse(std::string_view text) {
    if (text.size() <= 1) return nullptr;
    constexpr size_t kNone = std::string_view::npos;
    std::unique_ptr<HtmlStreamTag> tag;
    size_t word_start = kNone, word_end = kNone, value_start = kNone, value_end = kNone;
    bool quoting = false;
    auto reset = [&] { word_start = word_end = value_start = value_end = kNone; };
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        bool delimiter = false;
        if (c == '"') {
            quoting = !quoting;
            if (quoting) continue;  // an opening quote is not part of the value
            delimiter = true;
        } else if (!quoting && (is_blank(c) || c == '=' || c == '>')) {
            delimiter = true;
        }
        if (!delimiter) {
            if (word_start == kNone)
                word_start = i;
            else if (word_end != kNone && value_start == kNone)
                value_start = i;
            continue;
        }
        if (word_start != kNone && word_end == kNone)
            word_end = i;
        else if (value_start != kNone && value_end == kNone)
            value_end = i;
        if (!tag) {
            if (word_end == kNone) continue;
            tag = std::make_unique<HtmlStreamTag>();
            tag->name = std::string(text.substr(word_start, word_end - word_start));
            reset();
        } else if (value_end != kNone) {
            tag->attributes.push_back(
                {std::string(text.substr(word_start, word_end - word_start)),
                 std::string(text.substr(value_start, value_end - value_start))});
            reset();
        }
    }
    return tag;
}

void HtmlStream::add(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(data_.reserve_tail(bytes.size()), bytes.data(), bytes.size());
    data_.commit(bytes.size());
    if (cut_) return;
    nesting_logged_ = false;
    scan(false);
}

void HtmlStream::flush() {
    if (cut_) {
        keep_rest();
        return;
    }
    nesting_logged_ = false;
    scan(true);
    // The end of the data ends the last text, whether or not its bytes were scanned before.
    const uint64_t n = data_.size();
    if (n > 0 && !in_comment_ && mark_ != n - 1) text_boundary(n - 1, true);
}

bool HtmlStream::callback(std::string_view name, Handler handler) {
    if (!callbacks_) callbacks_ = std::make_unique<HashTable<Handler>>(kCallbackBuckets);
    const std::string key = lowered(name);
    if (hash_search(*callbacks_, key)) return false;
    hash_insert(*callbacks_, key, std::move(handler));
    return true;
}

void HtmlStream::scan(bool flushing) {
    const char* d = data_.data();
    const uint64_t n = data_.size();
    for (uint64_t i = resume_; i < n; ++i) {
        const char c = d[i];
        if (in_comment_) {
            // An unterminated comment hides the rest of the document, flush or not.
            if (c == '>' && i > 0 && d[i - 1] == '-') in_comment_ = false;
            continue;
        }
        if (c == '<') {
            if (!flushing) {
                if (n - i < kOpenerLookahead) {
                    resume_ = i;
                    return;
                }
                if (std::memcmp(d + i, "<!--", 4) == 0) {
                    in_comment_ = true;
                    continue;
                }
            }
            if (full()) {
                cut_at_mark();
                return;
            }
            text_boundary(i, false);
            continue;
        }
        if (c == '>' && d[mark_] == '<') {
            if (full()) {
                cut_at_mark();
                return;
            }
            tag_end(i);
        }
    }
    resume_ = n;
}

bool HtmlStream::full() const {
    return static_cast<int64_t>(nodes_.size()) + 1 >= HTMLSTREAM_NODES_MAX;
}

void HtmlStream::cut_at_mark() {
    cut_ = true;
    // A tag being read starts at the mark; text starts after it, as text_boundary takes it.
    rest_ = mark_ == 0 || data_.data()[mark_] == '<' ? mark_ : mark_ + 1;
    resume_ = data_.size();
}

void HtmlStream::keep_rest() {
    const uint64_t n = data_.size();
    if (n <= rest_) return;
    std::string_view text(data_.data() + rest_, n - rest_);
    rest_ = n;
    if (current_ && !current_->is_tag() && !current_->text.empty()) {
        current_->text.append(text);
        return;
    }
    auto node = std::make_unique<HtmlStreamNode>();
    node->text = std::string(text);
    append(std::move(node));
}

void HtmlStream::text_boundary(uint64_t i, bool inclusive) {
    const uint64_t start = mark_ == 0 ? 0 : mark_ + 1;
    const uint64_t end = inclusive ? i + 1 : i;
    if (end > start) {
        std::string_view text(data_.data() + start, end - start);
        if (has_visible(text)) {
            if (current_ && !current_->text.empty()) {  // a text node
                current_->text.append(text);
            } else {
                auto node = std::make_unique<HtmlStreamNode>();
                node->text = std::string(text);
                append(std::move(node));
            }
        }
    }
    mark_ = i;
}

void HtmlStream::tag_end(uint64_t i) {
    std::string_view text(data_.data() + mark_, i - mark_ + 1);
    mark_ = i;
    if (text.size() >= 2 && text[1] == '/') {
        regroup(text.substr(2, text.size() - 3));
        return;
    }
    auto node = std::make_unique<HtmlStreamNode>();
    node->tag = htmlstream_tag_parse(text);
    HtmlStreamNode& added = append(std::move(node));
    if (added.tag && callbacks_) {
        if (auto* entry = hash_search(*callbacks_, lowered(added.tag->name)))
            entry->data(*this, added);
    }
}

HtmlStreamNode& HtmlStream::append(std::unique_ptr<HtmlStreamNode> node) {
    HtmlStreamNode* added = node.get();
    added->order = nodes_.size();
    if (added->tag) ++top_names_[lowered(added->tag->name)];
    nodes_.push_back(std::move(node));
    if (!root_) {
        root_ = added;
    } else {
        current_->next = added;
        added->prev = current_;
    }
    current_ = added;
    return *added;
}

HtmlStreamNode* HtmlStream::find_opening(std::string_view closing_name, int& highest) {
    const std::string wanted = lowered(closing_name);
    auto dead = dead_matches_.find(wanted);
    const uint64_t seen = dead != dead_matches_.end() ? dead->second : 0;
    const bool known = dead != dead_matches_.end();
    highest = std::max(0, current_->level);
    int visited = 0;
    for (HtmlStreamNode* node = current_; node; node = node->prev) {
        // Nodes up to `seen` were looked at by an earlier walk for this name that changed nothing.
        if (known && node->order <= seen) break;
        highest = std::max(highest, node->level);
        if (highest > HTMLSTREAM_NESTING_MAX) {
            if (!nesting_logged_)
                putlog(LOG_WARNINGS, html_stream_texts::kNestingLimit, HTMLSTREAM_NESTING_MAX);
            nesting_logged_ = true;
            break;
        }
        if (node->tag && starts_with_ignoring_case(node->tag->name, closing_name)) {
            if (node->prev && !node->prev->children) return node;
            break;  // the nearest opening tag cannot regroup
        }
        if (++visited >= HTMLSTREAM_WALK_MAX) break;
    }
    dead_matches_[wanted] = current_->order;
    return nullptr;
}

void HtmlStream::regroup(std::string_view closing_name) {
    if (!current_) return;
    // Most closing tags that match nothing are answered without a walk.
    auto candidate = top_names_.lower_bound(lowered(closing_name));
    if (candidate == top_names_.end() || !starts_with_ignoring_case(candidate->first, closing_name))
        return;
    int highest = 0;
    HtmlStreamNode* match = find_opening(closing_name, highest);
    if (!match) return;
    dead_matches_.clear();
    for (HtmlStreamNode* moved = match; moved; moved = moved->next) {
        if (!moved->tag) continue;
        auto count = top_names_.find(lowered(moved->tag->name));
        if (--count->second == 0) top_names_.erase(count);
    }
    HtmlStreamNode* before = match->prev;
    before->children = match;
    match->parent = before;
    match->prev = nullptr;
    before->next = nullptr;
    before->level = highest + 1;
    current_ = before;
}

void htmlstream_walk(const HtmlStreamNode* root,
                     const std::function<void(const HtmlStreamNode& node, int depth)>& visit) {
    std::vector<std::pair<const HtmlStreamNode*, int>> pending;
    if (root) pending.emplace_back(root, 0);
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        visit(*node, depth);
        // The next sibling waits below the children, which come first in document order.
        if (node->next) pending.emplace_back(node->next, depth);
        if (node->children) pending.emplace_back(node->children, depth + 1);
    }
}
