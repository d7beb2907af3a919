#pragma once
// Values flowing through a simulated pipeline: scalars, arrays, objects with named properties
// (the CIM instances the network cmdlets emit, and Select-Object's custom objects) and text
// that a formatting cmdlet has already laid out.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsim/ps/ast.h"

namespace zelk::winsim::ps {

struct Object;

struct Value {
    enum class Kind { Null, Bool, Int, String, Array, Object, Block, Text };
    Kind kind = Kind::Null;
    bool b = false;
    int64_t i = 0;
    std::string s;  // String; Text: formatted output printed as it stands
    std::vector<Value> items;
    std::shared_ptr<Object> obj;
    std::shared_ptr<Script> block;

    static Value null() { return {}; }
    static Value boolean(bool v) {
        Value x;
        x.kind = Kind::Bool;
        x.b = v;
        return x;
    }
    static Value integer(int64_t v) {
        Value x;
        x.kind = Kind::Int;
        x.i = v;
        return x;
    }
    static Value string(std::string v) {
        Value x;
        x.kind = Kind::String;
        x.s = std::move(v);
        return x;
    }
    static Value text(std::string v) {
        Value x;
        x.kind = Kind::Text;
        x.s = std::move(v);
        return x;
    }
    static Value array(std::vector<Value> v) {
        Value x;
        x.kind = Kind::Array;
        x.items = std::move(v);
        return x;
    }
    static Value strings(const std::vector<std::string>& v) {
        std::vector<Value> items;
        for (const auto& s : v) items.push_back(string(s));
        return array(std::move(items));
    }
    bool isNull() const { return kind == Kind::Null; }
};

struct Object {
    std::string type;  // "MSFT_NetAdapter", "Selected.MSFT_NetAdapter", ...
    std::string key;   // what the object stands for in the model (adapter name, rule name, ...)
    std::vector<std::pair<std::string, Value>> props;

    const Value* get(std::string_view name) const;
    void set(std::string name, Value v) { props.emplace_back(std::move(name), std::move(v)); }
};

Value makeObject(std::string type, std::string key, std::vector<std::pair<std::string, Value>> props);

// The text PowerShell shows for a scalar ("True", "12", the string itself); "" for null.
std::string scalarText(const Value& v);
// PowerShell's truth: null, false, 0, "" and an empty array are false.
bool truthy(const Value& v);

}  // namespace zelk::winsim::ps
