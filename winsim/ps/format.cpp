#include "winsim/ps/format.h"

#include <algorithm>
#include <cstdio>

#include "common/base/strings.h"
#include "winsim/render.h"

namespace zelk::winsim::ps {
namespace {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // The serializer behind ConvertTo-Json escapes these for HTML safety.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        case '\'': out += "\\u0027"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string scalarJson(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.b ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.i);
    default: return jsonString(v.s);
    }
}

void compact(const Value& v, std::string& out) {
    if (v.kind == Value::Kind::Array) {
        out += '[';
        for (size_t k = 0; k < v.items.size(); ++k) {
            if (k) out += ',';
            compact(v.items[k], out);
        }
        out += ']';
    } else if (v.kind == Value::Kind::Object) {
        out += '{';
        for (size_t k = 0; k < v.obj->props.size(); ++k) {
            if (k) out += ',';
            out += jsonString(v.obj->props[k].first) + ':';
            compact(v.obj->props[k].second, out);
        }
        out += '}';
    } else {
        out += scalarJson(v);
    }
}

// col is the column at which v's first character is written.
void pretty(const Value& v, size_t col, std::string& out) {
    const std::string closeIndent(col, ' ');
    const std::string inner(col + 4, ' ');
    if (v.kind == Value::Kind::Array) {
        out += "[\r\n";
        if (v.items.empty()) out += "\r\n";
        for (size_t k = 0; k < v.items.size(); ++k) {
            out += inner;
            pretty(v.items[k], col + 4, out);
            out += k + 1 < v.items.size() ? ",\r\n" : "\r\n";
        }
        out += closeIndent + "]";
    } else if (v.kind == Value::Kind::Object) {
        out += "{\r\n";
        if (v.obj->props.empty()) out += "\r\n";
        for (size_t k = 0; k < v.obj->props.size(); ++k) {
            const std::string key = jsonString(v.obj->props[k].first) + ":  ";
            out += inner + key;
            pretty(v.obj->props[k].second, col + 4 + textWidth(key), out);
            out += k + 1 < v.obj->props.size() ? ",\r\n" : "\r\n";
        }
        out += closeIndent + "}";
    } else {
        out += scalarJson(v);
    }
}

std::string cellText(const Value& v) {
    if (v.kind == Value::Kind::Array) {
        std::vector<std::string> parts;
        for (const auto& i : v.items) parts.push_back(scalarText(i));
        return "{" + join(parts, ", ") + "}";
    }
    return scalarText(v);
}

std::vector<std::string> headerLines(const std::string& h) { return split(h, "\n"); }

}  // namespace

std::string toJsonText(const Value& v, bool compress) {
    std::string out;
    if (compress) {
        compact(v, out);
    } else {
        pretty(v, 0, out);
    }
    return out;
}

std::string formatTable(const std::vector<Value>& objects, const std::vector<Column>& columns, bool headers) {
    std::vector<std::vector<std::string>> rows;
    std::vector<size_t> widths;
    std::vector<bool> right;
    for (const auto& c : columns) {
        size_t w = 0;
        for (const auto& l : headerLines(c.header)) w = std::max(w, textWidth(l));
        widths.push_back(w);
        right.push_back(c.rightAlign);
    }
    for (const auto& o : objects) {
        std::vector<std::string> row;
        for (size_t k = 0; k < columns.size(); ++k) {
            const Value* v = o.kind == Value::Kind::Object ? o.obj->get(columns[k].property) : nullptr;
            std::string t = v ? cellText(*v) : "";
            widths[k] = std::max(widths[k], textWidth(t));
            row.push_back(std::move(t));
        }
        rows.push_back(std::move(row));
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t k = 0; k < cells.size(); ++k) {
            const bool last = k + 1 == cells.size();
            std::string cell = right[k] ? padLeft(cells[k], widths[k]) : (last ? cells[k] : padRight(cells[k], widths[k]));
            out += cell;
            if (!last) out += ' ';
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\r\n";
    };
    std::string out = "\r\n";
    if (!headers) {
        for (const auto& r : rows) out += line(r);
        return out + "\r\n\r\n";
    }
    size_t headerRows = 1;
    for (const auto& c : columns) headerRows = std::max(headerRows, headerLines(c.header).size());
    for (size_t r = 0; r < headerRows; ++r) {
        std::vector<std::string> cells;
        for (const auto& c : columns) {
            const auto parts = headerLines(c.header);
            cells.push_back(r < parts.size() ? parts[r] : "");
        }
        out += line(cells);
    }
    std::vector<std::string> dashes;
    for (const auto& c : columns) {
        size_t w = 0;
        for (const auto& l : headerLines(c.header)) w = std::max(w, textWidth(l));
        dashes.push_back(std::string(w, '-'));
    }
    out += line(dashes);
    for (const auto& r : rows) out += line(r);
    return out + "\r\n\r\n";
}

std::string formatList(const std::vector<Value>& objects, const std::vector<std::string>& properties) {
    std::string out = "\r\n";
    for (const auto& o : objects) {
        if (o.kind != Value::Kind::Object) continue;
        std::vector<std::pair<std::string, std::string>> lines;
        size_t width = 0;
        for (const auto& [k, v] : o.obj->props) {
            if (!properties.empty() && std::none_of(properties.begin(), properties.end(),
                                                    [&](const std::string& p) { return equalFoldAscii(p, k); })) {
                continue;
            }
            lines.emplace_back(k, cellText(v));
            width = std::max(width, textWidth(k));
        }
        for (const auto& [k, t] : lines) {
            std::string l = padRight(k, width) + " : " + t;
            while (!l.empty() && l.back() == ' ') l.pop_back();
            out += l + "\r\n";
        }
        out += "\r\n";
    }
    return out + "\r\n";
}

std::vector<Column> defaultTableColumns(const Object& o) {
    const std::string& t = o.type;
    if (t == "MSFT_NetAdapter") {
        return {{"Name", "Name"},
                {"InterfaceDescription", "InterfaceDescription"},
                {"ifIndex", "ifIndex", true},
                {"Status", "Status"},
                {"MacAddress", "MacAddress"},
                {"LinkSpeed", "LinkSpeed", true}};
    }
    if (t == "MSFT_NetIPInterface") {
        return {{"ifIndex", "ifIndex"},
                {"InterfaceAlias", "InterfaceAlias"},
                {"AddressFamily", "AddressFamily"},
                {"NlMtu(Bytes)", "NlMtu", true},
                {"InterfaceMetric", "InterfaceMetric", true},
                {"Dhcp", "Dhcp"},
                {"ConnectionState", "ConnectionState"},
                {"PolicyStore", "PolicyStore"}};
    }
    if (t == "MSFT_DNSClientServerAddress") {
        return {{"InterfaceAlias", "InterfaceAlias"},
                {"Interface\nIndex", "InterfaceIndex", true},
                {"Address\nFamily", "AddressFamilyName"},
                {"ServerAddresses", "ServerAddresses"}};
    }
    if (t == "MSFT_NetAdapterBindingSettingData") {
        return {{"Name", "Name"}, {"DisplayName", "DisplayName"}, {"ComponentID", "ComponentID"}, {"Enabled", "Enabled"}};
    }
    if (t == "MSFT_DNSClientDohServerAddress") {
        return {{"ServerAddress", "ServerAddress"},
                {"AllowFallbackToUdp", "AllowFallbackToUdp"},
                {"AutoUpgrade", "AutoUpgrade"},
                {"DohTemplate", "DohTemplate"}};
    }
    if (t == "MSFT_NetFirewallRule") return {};
    if (o.props.size() <= 4) {
        std::vector<Column> cols;
        for (const auto& [k, v] : o.props) cols.push_back({k, k, v.kind == Value::Kind::Int});
        return cols;
    }
    return {};
}

std::string outDefault(const std::vector<Value>& values) {
    std::string out;
    size_t k = 0;
    while (k < values.size()) {
        const Value& v = values[k];
        if (v.kind == Value::Kind::Text) {
            out += v.s;
            ++k;
        } else if (v.kind == Value::Kind::Object) {
            // Consecutive objects of one type share one table or list.
            size_t e = k;
            while (e < values.size() && values[e].kind == Value::Kind::Object && values[e].obj->type == v.obj->type) ++e;
            const std::vector<Value> group(values.begin() + static_cast<long>(k), values.begin() + static_cast<long>(e));
            const auto cols = defaultTableColumns(*v.obj);
            out += cols.empty() ? formatList(group, {}) : formatTable(group, cols);
            k = e;
        } else if (v.kind == Value::Kind::Array) {
            out += outDefault(v.items);
            ++k;
        } else if (v.kind == Value::Kind::Null) {
            ++k;
        } else {
            out += scalarText(v) + "\r\n";
            ++k;
        }
    }
    return out;
}

}  // namespace zelk::winsim::ps
