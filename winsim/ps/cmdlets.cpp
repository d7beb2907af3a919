// The general-purpose cmdlets the system's scripts use between the network cmdlets.
#include <algorithm>

#include "common/base/strings.h"
#include "winsim/ps/format.h"
#include "winsim/ps/runtime.h"

namespace zelk::winsim::ps {
namespace {

void whereObject(Invocation& inv) {
    const Value& block = inv.get("FilterScript");
    for (const auto& item : inv.input) {
        const auto result = inv.runBlock(*block.block, item);
        bool keep = false;
        if (result.size() == 1) keep = truthy(result[0]);
        if (result.size() > 1) keep = true;
        if (keep) inv.output.push_back(item);
    }
}

void forEachObject(Invocation& inv) {
    const Value& block = inv.get("Process");
    for (const auto& item : inv.input) {
        for (auto& v : inv.runBlock(*block.block, item)) inv.output.push_back(std::move(v));
    }
}

void selectObject(Invocation& inv) {
    std::vector<Value> items = inv.input;
    if (inv.has("Skip"))
        items.erase(items.begin(), items.begin() + std::min<int64_t>(inv.num("Skip"), static_cast<int64_t>(items.size())));
    if (inv.has("First") && static_cast<size_t>(inv.num("First")) < items.size())
        items.resize(static_cast<size_t>(inv.num("First")));
    if (inv.has("Last") && static_cast<size_t>(inv.num("Last")) < items.size()) {
        items.erase(items.begin(), items.end() - inv.num("Last"));
    }
    const std::vector<std::string> props = inv.strs("Property");
    for (const auto& item : items) {
        if (inv.has("ExpandProperty")) {
            const std::string name = inv.str("ExpandProperty");
            const Value* v = item.kind == Value::Kind::Object ? item.obj->get(name) : nullptr;
            if (v == nullptr) {
                inv.error({"Property \"" + name + "\" cannot be found.", "InvalidArgument", scalarText(item),
                           "PSArgumentException", "ExpandPropertyNotFound"});
                continue;
            }
            if (v->kind == Value::Kind::Array) {
                for (const auto& x : v->items) inv.output.push_back(x);
            } else {
                inv.output.push_back(*v);
            }
            continue;
        }
        if (props.empty()) {
            inv.output.push_back(item);
            continue;
        }
        std::vector<std::pair<std::string, Value>> picked;
        for (const auto& p : props) {
            if (p.find_first_of("*?[") != std::string::npos) {
                inv.fail({"winsim: Select-Object with wildcard properties is not simulated", "NotImplemented", "",
                          "NotSupportedException", "winsim"});
            }
            const Value* v = item.kind == Value::Kind::Object ? item.obj->get(p) : nullptr;
            picked.emplace_back(p, v ? *v : Value::null());
        }
        const std::string type = item.kind == Value::Kind::Object ? "Selected." + item.obj->type : "Selected.System.Object";
        inv.output.push_back(makeObject(type, item.kind == Value::Kind::Object ? item.obj->key : "", std::move(picked)));
    }
}

void convertToJson(Invocation& inv) {
    std::vector<Value> items = inv.input;
    if (inv.has("InputObject")) items.push_back(inv.get("InputObject"));
    if (items.empty()) return;
    const Value v = items.size() == 1 ? items[0] : Value::array(items);
    inv.output.push_back(Value::string(toJsonText(v, inv.sw("Compress"))));
}

void formatTableCmd(Invocation& inv) {
    if (inv.input.empty()) return;
    std::vector<Column> cols;
    for (const auto& p : inv.strs("Property")) cols.push_back({p, p, false});
    size_t k = 0;
    while (k < inv.input.size()) {
        const Value& first = inv.input[k];
        size_t e = k;
        while (e < inv.input.size() && inv.input[e].kind == Value::Kind::Object && first.kind == Value::Kind::Object &&
               inv.input[e].obj->type == first.obj->type) {
            ++e;
        }
        if (e == k) {
            inv.output.push_back(Value::text(outDefault({first})));
            ++k;
            continue;
        }
        const std::vector<Value> group(inv.input.begin() + static_cast<long>(k), inv.input.begin() + static_cast<long>(e));
        std::vector<Column> use = cols.empty() ? defaultTableColumns(*first.obj) : cols;
        if (use.empty()) {
            for (const auto& [name, v] : first.obj->props) use.push_back({name, name, v.kind == Value::Kind::Int});
        }
        inv.output.push_back(Value::text(formatTable(group, use, !inv.sw("HideTableHeaders"))));
        k = e;
    }
}

void formatListCmd(Invocation& inv) {
    if (inv.input.empty()) return;
    inv.output.push_back(Value::text(formatList(inv.input, inv.strs("Property"))));
}

}  // namespace

void addUtilityCmdlets(std::vector<CmdletSpec>& out) {
    out.push_back({"Where-Object",
                   {{"FilterScript", PType::Block, 0, true, {}, {}}, {"InputObject", PType::Object}},
                   false,
                   false,
                   true,
                   whereObject});
    out.push_back({"ForEach-Object",
                   {{"Process", PType::Block, 0, true, {}, {}}, {"InputObject", PType::Object}},
                   false,
                   false,
                   true,
                   forEachObject});
    out.push_back({"Select-Object",
                   {{"Property", PType::Strings, 0, false, {}, {}},
                    {"InputObject", PType::Object},
                    {"ExcludeProperty", PType::Strings},
                    {"ExpandProperty", PType::String},
                    {"Unique", PType::Switch},
                    {"Last", PType::Int},
                    {"First", PType::Int},
                    {"Skip", PType::Int},
                    {"Wait", PType::Switch},
                    {"Index", PType::Objects}},
                   false,
                   false,
                   true,
                   selectObject});
    out.push_back({"ConvertTo-Json",
                   {{"InputObject", PType::Object, 0, false, {}, {}}, {"Depth", PType::Int}, {"Compress", PType::Switch}},
                   false,
                   false,
                   true,
                   convertToJson});
    const std::vector<ParamSpec> formatParams{{"Property", PType::Strings, 0, false, {}, {}},
                                              {"InputObject", PType::Object},
                                              {"AutoSize", PType::Switch},
                                              {"HideTableHeaders", PType::Switch},
                                              {"Wrap", PType::Switch},
                                              {"GroupBy", PType::Object},
                                              {"View", PType::String},
                                              {"ShowError", PType::Switch},
                                              {"DisplayError", PType::Switch},
                                              {"Force", PType::Switch},
                                              {"Expand", PType::String}};
    out.push_back({"Format-Table", formatParams, false, false, true, formatTableCmd});
    out.push_back({"Format-List", formatParams, false, false, true, formatListCmd});
    out.push_back({"Out-Null", {{"InputObject", PType::Object}}, false, false, true, [](Invocation&) {}});
}

}  // namespace zelk::winsim::ps
