#include "winsim/ps/value.h"

#include "common/base/strings.h"

namespace zelk::winsim::ps {

const Value* Object::get(std::string_view name) const {
    for (const auto& [k, v] : props) {
        if (equalFoldAscii(k, name)) return &v;
    }
    return nullptr;
}

Value makeObject(std::string type, std::string key, std::vector<std::pair<std::string, Value>> props) {
    Value v;
    v.kind = Value::Kind::Object;
    v.obj = std::make_shared<Object>(Object{std::move(type), std::move(key), std::move(props)});
    return v;
}

std::string scalarText(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Null: return "";
    case Value::Kind::Bool: return v.b ? "True" : "False";
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::String:
    case Value::Kind::Text: return v.s;
    case Value::Kind::Array: {
        std::vector<std::string> parts;
        for (const auto& i : v.items) parts.push_back(scalarText(i));
        return join(parts, " ");
    }
    case Value::Kind::Object: return v.obj->type;
    case Value::Kind::Block: return "";
    }
    return "";
}

bool truthy(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i != 0;
    case Value::Kind::String:
    case Value::Kind::Text: return !v.s.empty();
    case Value::Kind::Array: return !v.items.empty() && (v.items.size() > 1 || truthy(v.items[0]));
    default: return true;
    }
}

}  // namespace zelk::winsim::ps
