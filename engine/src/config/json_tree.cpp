#include "engine/src/config/json_tree.h"

#include <iterator>

#include <nlohmann/json.hpp>

namespace zelk::engine::json {
namespace {

// Walks the text for the JSON lexer and publishes how far it has read, so each parse event
// knows its place in the text.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* p, const char** read_up_to) : p_(p), read_up_to_(read_up_to) {}
    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        if (read_up_to_ != nullptr) *read_up_to_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_;
    const char** read_up_to_;
};

bool is_number_byte(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// nlohmann's messages end with the token it was reading ("; last read: '...'"), which may be a
// piece of a secret; keep the rest of the sentence only.
std::string syntax_message(const std::string& what) {
    std::string msg = what;
    if (const size_t colon = msg.find(": "); msg.rfind("[json.exception.", 0) == 0 && colon != std::string::npos) {
        msg = msg.substr(colon + 2);
    }
    if (const size_t cut = msg.find("; last read: '"); cut != std::string::npos) {
        const size_t expected = msg.rfind("; expected ");
        msg = msg.substr(0, cut) + (expected != std::string::npos && expected > cut ? msg.substr(expected) : "");
    }
    return msg;
}

class TreeBuilder {
public:
    TreeBuilder(std::string_view text, const char** read_up_to) : text_(text), read_up_to_(read_up_to) {}

    bool null() { return add(scalar(Node::Type::Null)); }
    bool boolean(bool v) {
        Node n = scalar(Node::Type::Bool);
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(int64_t v) {
        Node n = number(Node::Type::Integer);
        n.integer = v;
        return add(std::move(n));
    }
    bool number_unsigned(uint64_t v) {
        Node n = number(Node::Type::Unsigned);
        n.unsigned_ = v;
        return add(std::move(n));
    }
    bool number_float(double v, const std::string&) {
        Node n = number(Node::Type::Float);
        n.real = v;
        return add(std::move(n));
    }
    bool string(std::string& v) {
        Node n = scalar(Node::Type::String);
        n.string = std::move(v);
        return add(std::move(n));
    }
    bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by JSON text

    bool start_object(std::size_t) { return open(Node::Type::Object); }
    bool key(std::string& k) {
        stack_.back().pending_key = std::move(k);
        stack_.back().pending_key_end = offset();
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Type::Array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        fault_ = Fault{syntax_message(ex.what()), position};
        return false;
    }

    Node take_root() { return std::move(root_); }
    const Fault& fault() const { return fault_; }

private:
    struct Frame {
        Node node;
        std::string pending_key;
        size_t pending_key_end = 0;
    };

    size_t offset() const { return static_cast<size_t>(*read_up_to_ - text_.data()); }

    Node scalar(Node::Type type) const {
        Node n;
        n.type = type;
        n.begin = n.end = offset();
        return n;
    }

    // The lexer reads one byte past a number before it knows the number has ended; that byte
    // is white space or punctuation, never part of the number, unless the text ended.
    Node number(Node::Type type) const {
        Node n = scalar(type);
        if (n.end > 0 && !is_number_byte(text_[n.end - 1])) n.begin = n.end = n.end - 1;
        return n;
    }

    bool open(Node::Type type) {
        Frame f;
        f.node.type = type;
        f.node.begin = offset() - 1;  // just before the opening bracket
        stack_.push_back(std::move(f));
        if (stack_.size() > kMaxDepth) {
            fault_ = Fault{"recursion limit exceeded", offset()};
            return false;
        }
        return true;
    }

    bool close() {
        Node n = std::move(stack_.back().node);
        n.end = offset();
        stack_.pop_back();
        return add(std::move(n));
    }

    bool add(Node&& n) {
        if (stack_.empty()) {
            root_ = std::move(n);
            return true;
        }
        Frame& top = stack_.back();
        if (top.node.type == Node::Type::Array) {
            top.node.items.push_back(std::move(n));
        } else {
            top.node.members.push_back(Member{std::move(top.pending_key), top.pending_key_end, std::move(n)});
        }
        return true;
    }

    std::string_view text_;
    const char** read_up_to_;
    std::vector<Frame> stack_;
    Node root_;
    Fault fault_;
};

}  // namespace

bool parse(std::string_view text, Node& out, Fault& fault) {
    const char* read_up_to = text.data();
    TreeBuilder builder(text, &read_up_to);
    const TrackingIterator first(text.data(), &read_up_to);
    const TrackingIterator last(text.data() + text.size(), nullptr);
    const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    if (!ok) {
        fault = builder.fault();
        return false;
    }
    out = builder.take_root();
    return true;
}

std::string position_suffix(std::string_view text, size_t offset) {
    if (offset > text.size()) offset = text.size();
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

}  // namespace zelk::engine::json
