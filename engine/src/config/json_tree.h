#pragma once
// A JSON document read into a tree that remembers where each value lies in the text, so the
// configuration reader can name the line and column of a fault the way its messages promise
// (" at line L column C") and can see repeated member names, which a plain JSON object hides.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::engine::json {

struct Member;

struct Node {
    enum class Type { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    int64_t integer = 0;     // negative integers
    uint64_t unsigned_ = 0;  // integers from 0 to 2^64 - 1
    double real = 0;         // numbers with a fraction or exponent, and integers out of range
    std::string string;
    std::vector<Node> items;      // Array
    std::vector<Member> members;  // Object, in document order, repeated names kept

    // Byte offsets into the text: begin is just before the value's first byte, end just past
    // its last byte.
    size_t begin = 0;
    size_t end = 0;

    bool is_container() const { return type == Type::Array || type == Type::Object; }
};

struct Member {
    std::string key;
    size_t key_end = 0;  // just past the key's closing quote
    Node value;
};

// A fault and where it lies.
struct Fault {
    std::string message;
    size_t offset = 0;
};

// Values nested deeper than this fail to read.
inline constexpr size_t kMaxDepth = 128;

// Reads exactly one JSON value; white space may surround it. False with the fault otherwise.
bool parse(std::string_view text, Node& out, Fault& fault);

// " at line L column C" for a byte offset: lines count from 1, the column is the number of
// bytes read on the offset's line (0 right after a line break).
std::string position_suffix(std::string_view text, size_t offset);

}  // namespace zelk::engine::json
