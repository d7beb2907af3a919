#include "winsim/ps/runtime.h"

#include <algorithm>
#include <variant>

#include "common/base/strings.h"
#include "winsim/ps/format.h"
#include "winsim/ps/modules.h"
#include "winsim/ps/parser.h"
#include "winsim/wildcard.h"

namespace zelk::winsim::ps {

struct Context {
    HostState& state;
    const NativeRunner& natives;
    const std::vector<std::string>& modulePath;
    std::string_view script;
    std::string out;
    std::map<std::string, Value> vars;  // lower-case names
    Value dollarUnder;
    bool statementOk = true;
    int64_t lastExitCode = 0;
};

namespace {

struct StatementFail {};
struct ScriptStop {};

const std::vector<CmdletSpec>& registry() {
    static const std::vector<CmdletSpec> all = [] {
        std::vector<CmdletSpec> v;
        addUtilityCmdlets(v);
        addNetworkCmdlets(v);
        return v;
    }();
    return all;
}

std::string canonicalAlias(std::string_view name) {
    static const std::pair<const char*, const char*> aliases[] = {
        {"?", "Where-Object"},       {"where", "Where-Object"}, {"%", "ForEach-Object"}, {"foreach", "ForEach-Object"},
        {"select", "Select-Object"}, {"ft", "Format-Table"},    {"fl", "Format-List"},
    };
    for (const auto& [a, c] : aliases) {
        if (equalFoldAscii(a, name)) return c;
    }
    return std::string(name);
}

// The Windows tools a script may start by name.
std::string nativeTool(std::string_view name) {
    std::string n = toLowerAscii(name);
    if (endsWith(n, ".exe")) n.resize(n.size() - 4);
    for (const char* t : {"netsh", "route", "ipconfig", "pnputil"}) {
        if (n == t) return n;
    }
    return "";
}

std::vector<ParamSpec> commonParams(const CmdletSpec& cmdlet) {
    const std::vector<std::string> actions{"SilentlyContinue", "Stop", "Continue", "Inquire", "Ignore", "Suspend"};
    std::vector<ParamSpec> v{
        {"ErrorAction", PType::Enum, -1, false, {"ea"}, actions},
        {"WarningAction", PType::Enum, -1, false, {"wa"}, actions},
        {"InformationAction", PType::Enum, -1, false, {"infa"}, actions},
        {"Verbose", PType::Switch, -1, false, {"vb"}, {}},
        {"Debug", PType::Switch, -1, false, {"db"}, {}},
        {"ErrorVariable", PType::String, -1, false, {"ev"}, {}},
        {"WarningVariable", PType::String, -1, false, {"wv"}, {}},
        {"InformationVariable", PType::String, -1, false, {"iv"}, {}},
        {"OutVariable", PType::String, -1, false, {"ov"}, {}},
        {"OutBuffer", PType::Int, -1, false, {"ob"}, {}},
        {"PipelineVariable", PType::String, -1, false, {"pv"}, {}},
    };
    if (cmdlet.cim) {
        v.push_back({"CimSession", PType::Objects, -1, false, {"Session"}, {}});
        v.push_back({"ThrottleLimit", PType::Int, -1, false, {}, {}});
        v.push_back({"AsJob", PType::Switch, -1, false, {}, {}});
    }
    if (cmdlet.shouldProcess) {
        v.push_back({"WhatIf", PType::Switch, -1, false, {"wi"}, {}});
        v.push_back({"Confirm", PType::Switch, -1, false, {"cf"}, {}});
    }
    return v;
}

std::string typeName(PType t) {
    switch (t) {
    case PType::Switch: return "System.Management.Automation.SwitchParameter";
    case PType::String: return "System.String";
    case PType::Strings: return "System.String[]";
    case PType::Int: return "System.Int32";
    case PType::UInt: return "System.UInt32";
    case PType::UInts: return "System.UInt32[]";
    case PType::Bool: return "System.Boolean";
    case PType::Block: return "System.Management.Automation.ScriptBlock";
    default: return "System.Object";
    }
}

std::pair<int, int> lineAndColumn(std::string_view text, int pos) {
    int line = 1, col = 1;
    for (int k = 0; k < pos && k < static_cast<int>(text.size()); ++k) {
        if (text[static_cast<size_t>(k)] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return {line, col};
}

// One error record as Windows PowerShell writes it to a redirected error stream. prefix names
// the command in front of the message; cmdlet fills the brackets and suffixes the error id.
std::string errorRecord(std::string_view script, const std::string& prefix, const std::string& cmdlet, const PsError& e,
                        int pos, int end) {
    std::string out = prefix.empty() ? e.message : prefix + " : " + e.message;
    out += "\r\n";
    const auto [line, col] = lineAndColumn(script, pos);
    size_t ls = static_cast<size_t>(pos);
    while (ls > 0 && script[ls - 1] != '\n') --ls;
    size_t le = static_cast<size_t>(pos);
    while (le < script.size() && script[le] != '\n' && script[le] != '\r') ++le;
    const int underline = std::max(1, std::min(end, static_cast<int>(le)) - pos);
    out += "At line:" + std::to_string(line) + " char:" + std::to_string(col) + "\r\n";
    out += "+ " + std::string(script.substr(ls, le - ls)) + "\r\n";
    out += "+ " + std::string(static_cast<size_t>(col - 1), ' ') + std::string(static_cast<size_t>(underline), '~') + "\r\n";
    out += "    + CategoryInfo          : " + e.category + ": (" + e.target + (e.target.empty() ? ":) [" : ":String) [") +
           cmdlet + "], " + e.exception + "\r\n";
    out += "    + FullyQualifiedErrorId : " + e.id + (cmdlet.empty() ? "" : "," + cmdlet) + "\r\n \r\n";
    return out;
}

std::vector<Value> flatten(Value v) {
    if (v.kind == Value::Kind::Array) return v.items;
    if (v.isNull()) return {};
    return {std::move(v)};
}

Value collapse(std::vector<Value> values) {
    if (values.empty()) return Value::null();
    if (values.size() == 1) return std::move(values[0]);
    return Value::array(std::move(values));
}

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class Evaluator {
public:
    explicit Evaluator(Context& ctx) : ctx_(ctx) {}

    std::vector<Value> statement(const Statement& st) {
        switch (st.kind) {
        case Statement::Kind::Assign: ctx_.vars[toLowerAscii(st.variable)] = collapse(pipeline(st.pipeline)); return {};
        case Statement::Kind::If:
            if (truthy(expr(st.condition))) return block(*st.thenBlock);
            if (st.elseBlock) return block(*st.elseBlock);
            return {};
        case Statement::Kind::Pipeline: return pipeline(st.pipeline);
        }
        return {};
    }

    // A block's statements in order; a statement that fails stops itself, not the block.
    std::vector<Value> block(const Script& s) {
        std::vector<Value> out;
        for (const auto& st : s.statements) {
            ctx_.statementOk = true;
            try {
                for (auto& v : statement(st)) out.push_back(std::move(v));
            } catch (const StatementFail&) {
                ctx_.statementOk = false;
            }
        }
        return out;
    }

    std::vector<Value> pipeline(const Pipeline& p) {
        std::vector<Value> values;
        bool piped = false;
        if (p.head) {
            values = flatten(expr(*p.head));
            piped = true;
        }
        for (const auto& c : p.commands) {
            values = invoke(c, std::move(values), piped);
            piped = true;
        }
        return values;
    }

    Value expr(const Expr& e) {
        switch (e.kind) {
        case Expr::Kind::String: return Value::string(e.text);
        case Expr::Kind::Word:
            return allDigits(e.text) && e.text.size() < 18 ? Value::integer(std::stoll(e.text)) : Value::string(e.text);
        case Expr::Kind::Variable: return variable(e);
        case Expr::Kind::Array: {
            std::vector<Value> items;
            for (const auto& i : e.items) {
                Value v = expr(i);
                if (v.kind == Value::Kind::Array) {
                    for (auto& x : v.items) items.push_back(std::move(x));
                } else {
                    items.push_back(std::move(v));
                }
            }
            return Value::array(std::move(items));
        }
        case Expr::Kind::Block: {
            Value v;
            v.kind = Value::Kind::Block;
            v.block = e.block;
            return v;
        }
        case Expr::Kind::Paren: return collapse(block(*e.block));
        case Expr::Kind::Not: return Value::boolean(!truthy(expr(e.items[0])));
        case Expr::Kind::Binary: return binary(e);
        }
        return Value::null();
    }

    std::vector<Value> invoke(const Command& c, std::vector<Value> input, bool piped);

    Context& ctx_;

private:
    Value variable(const Expr& e) {
        const std::string name = toLowerAscii(e.text);
        Value v;
        if (name == "true") v = Value::boolean(true);
        else if (name == "false") v = Value::boolean(false);
        else if (name == "null") v = Value::null();
        else if (name == "_") v = ctx_.dollarUnder;
        else if (name == "lastexitcode") v = Value::integer(ctx_.lastExitCode);
        else if (auto it = ctx_.vars.find(name); it != ctx_.vars.end()) v = it->second;
        for (const auto& m : e.members) v = member(v, m);
        return v;
    }

    static Value member(const Value& v, const std::string& m) {
        if (v.kind == Value::Kind::Object) {
            const Value* p = v.obj->get(m);
            return p ? *p : Value::null();
        }
        if (v.kind == Value::Kind::Array) {
            std::vector<Value> out;
            for (const auto& i : v.items) {
                Value x = member(i, m);
                if (!x.isNull()) out.push_back(std::move(x));
            }
            return collapse(std::move(out));
        }
        return Value::null();
    }

    Value binary(const Expr& e) {
        if (e.op == "-and") return Value::boolean(truthy(expr(e.items[0])) && truthy(expr(e.items[1])));
        if (e.op == "-or") return Value::boolean(truthy(expr(e.items[0])) || truthy(expr(e.items[1])));
        const Value l = expr(e.items[0]);
        const Value r = expr(e.items[1]);
        if (e.op == "-contains" || e.op == "-notcontains") {
            // The collection on the left holds an element equal to the value on the right.
            const auto items = flatten(l);
            const bool found = std::any_of(items.begin(), items.end(), [&](const Value& i) { return compare(i, r, "-eq"); });
            return Value::boolean(found == (e.op == "-contains"));
        }
        if (l.kind == Value::Kind::Array) {
            std::vector<Value> kept;
            for (const auto& i : l.items) {
                if (compare(i, r, e.op)) kept.push_back(i);
            }
            return Value::array(std::move(kept));
        }
        return Value::boolean(compare(l, r, e.op));
    }

    static bool compare(const Value& l, const Value& r, const std::string& op) {
        if (op == "-like") return wildcardMatch(scalarText(r), scalarText(l));
        if (op == "-notlike") return !wildcardMatch(scalarText(r), scalarText(l));
        int cmp = 0;
        if (l.isNull() || r.isNull()) {
            cmp = (l.isNull() && r.isNull()) ? 0 : 1;
            if (op != "-eq" && op != "-ne") return false;
        } else if (l.kind == Value::Kind::Bool) {
            cmp = l.b == truthy(r) ? 0 : 1;
        } else if (l.kind == Value::Kind::Int && (r.kind == Value::Kind::Int || allDigits(scalarText(r)))) {
            const int64_t rv = r.kind == Value::Kind::Int ? r.i : std::stoll(scalarText(r));
            cmp = l.i < rv ? -1 : l.i > rv ? 1 : 0;
        } else {
            const std::string a = toLowerAscii(scalarText(l)), b = toLowerAscii(scalarText(r));
            cmp = a < b ? -1 : a > b ? 1 : 0;
        }
        if (op == "-eq") return cmp == 0;
        if (op == "-ne") return cmp != 0;
        if (op == "-gt") return cmp > 0;
        if (op == "-ge") return cmp >= 0;
        if (op == "-lt") return cmp < 0;
        return cmp <= 0;
    }
};

// Binds the elements of a command to the cmdlet's parameters.
class Binder {
public:
    Binder(Evaluator& ev, Invocation& inv) : ev_(ev), inv_(inv), all_(inv.cmdlet().params) {
        for (auto& p : commonParams(inv.cmdlet())) all_.push_back(std::move(p));
    }

    void bind() {
        const auto& els = inv_.command().elements;
        std::vector<const Element*> positional;
        for (size_t k = 0; k < els.size(); ++k) {
            const Element& e = els[k];
            if (!e.isParam) {
                positional.push_back(&e);
                continue;
            }
            const ParamSpec& p = resolve(e);
            if (inv_.has(p.name)) {
                inv_.fail({"Cannot bind parameter because parameter '" + p.name +
                               "' is specified more than once. To provide "
                               "multiple values to parameters that can accept multiple values, use the array syntax. For "
                               "example, \"-parameter value1,value2,value3\".",
                           "InvalidArgument", "", "ParameterBindingException", "ParameterAlreadyBound", e.pos, e.end});
            }
            if (p.type == PType::Switch) {
                inv_.bound[p.name] = e.colon ? Value::boolean(truthy(ev_.expr(*e.value))) : Value::boolean(true);
                continue;
            }
            const Expr* valueExpr = nullptr;
            if (e.colon) {
                valueExpr = &*e.value;
            } else if (k + 1 < els.size() && !els[k + 1].isParam) {
                valueExpr = &*els[++k].value;
            } else {
                inv_.fail({"Missing an argument for parameter '" + p.name + "'. Specify a parameter of type '" +
                               typeName(p.type) + "' and try again.",
                           "InvalidArgument", "", "ParameterBindingException", "MissingArgument", e.pos, e.end});
            }
            inv_.bound[p.name] = convert(p, ev_.expr(*valueExpr), e);
        }
        std::vector<const ParamSpec*> byPosition;
        for (const auto& p : all_) {
            if (p.position >= 0) byPosition.push_back(&p);
        }
        std::sort(byPosition.begin(), byPosition.end(), [](auto* a, auto* b) { return a->position < b->position; });
        for (const Element* e : positional) {
            const ParamSpec* target = nullptr;
            for (const ParamSpec* p : byPosition) {
                if (!inv_.has(p->name)) {
                    target = p;
                    break;
                }
            }
            Value v = ev_.expr(*e->value);
            if (!target) {
                inv_.fail({"A positional parameter cannot be found that accepts argument '" + scalarText(v) + "'.",
                           "InvalidArgument", "", "ParameterBindingException", "PositionalParameterNotFound", e->pos,
                           e->end});
            }
            inv_.bound[target->name] = convert(*target, std::move(v), *e);
        }
        std::vector<std::string> missing;
        for (const auto& p : inv_.cmdlet().params) {
            if (p.mandatory && !inv_.has(p.name)) missing.push_back(p.name);
        }
        if (!missing.empty() && !(inv_.cmdlet().pipelineInput && inv_.piped)) {
            inv_.fail(
                {"Cannot process command because of one or more missing mandatory parameters: " + join(missing, " ") + ".",
                 "InvalidArgument", "", "ParameterBindingException", "MissingMandatoryParameter"});
        }
    }

private:
    const ParamSpec& resolve(const Element& e) {
        for (const auto& p : all_) {
            if (equalFoldAscii(p.name, e.name)) return p;
            for (const auto& a : p.aliases) {
                if (equalFoldAscii(a, e.name)) return p;
            }
        }
        std::vector<const ParamSpec*> hits;
        const std::string want = toLowerAscii(e.name);
        for (const auto& p : all_) {
            bool hit = startsWith(toLowerAscii(p.name), want);
            for (const auto& a : p.aliases) hit = hit || startsWith(toLowerAscii(a), want);
            if (hit) hits.push_back(&p);
        }
        if (hits.size() == 1) return *hits[0];
        if (hits.empty()) {
            inv_.fail({"A parameter cannot be found that matches parameter name '" + e.name + "'.", "InvalidArgument", "",
                       "ParameterBindingException", "NamedParameterNotFound", e.pos, e.end});
        }
        std::vector<std::string> names;
        for (const auto* p : hits) names.push_back("-" + p->name);
        inv_.fail({"Parameter cannot be processed because the parameter name '" + e.name +
                       "' is ambiguous. Possible matches include: " + join(names, " ") + ".",
                   "InvalidArgument", "", "ParameterBindingException", "AmbiguousParameter", e.pos, e.end});
    }

    [[noreturn]] void badValue(const ParamSpec& p, const Value& v, const std::string& why, const Element& e) {
        inv_.fail({"Cannot bind parameter '" + p.name + "'. Cannot convert value \"" + scalarText(v) + "\" to type \"" +
                       typeName(p.type) + "\". Error: \"" + why + "\"",
                   "InvalidArgument", "", "ParameterBindingException", "CannotConvertArgumentNoMessage", e.pos, e.end});
    }

    std::string enumName(const ParamSpec& p, const std::string& text, const Element& e) {
        for (const auto& n : p.values) {
            if (equalFoldAscii(n, trimSpace(text))) return n;
        }
        inv_.fail({"Cannot bind parameter '" + p.name + "'. Cannot convert value \"" + text + "\" to type \"" + p.name +
                       "\". Error: \"Unable to match the identifier name " + text +
                       " to a valid enumerator name. Specify one of the following enumerator names and try again:\r\n" +
                       join(p.values, ", ") + "\"",
                   "InvalidArgument", "", "ParameterBindingException", "CannotConvertArgumentNoMessage", e.pos, e.end});
    }

    Value convert(const ParamSpec& p, Value v, const Element& e) {
        switch (p.type) {
        case PType::Switch:
        case PType::Object:
        case PType::Objects: return v;
        case PType::Block:
            if (v.kind != Value::Kind::Block) badValue(p, v, "Invalid cast.", e);
            return v;
        case PType::Bool:
            // Boolean parameters take $true/$false and numbers only; "true" as text is refused.
            if (v.kind == Value::Kind::Bool) return v;
            if (v.kind == Value::Kind::Int) return Value::boolean(v.i != 0);
            inv_.fail({"Cannot process argument transformation on parameter '" + p.name + "'. Cannot convert value \"" +
                           std::string(v.kind == Value::Kind::String ? "System.String" : scalarText(v)) +
                           "\" to type \"System.Boolean\". Boolean parameters accept only Boolean values and numbers, "
                           "such as $True, $False, 1 or 0.",
                       "InvalidData", "", "ParameterBindingArgumentTransformationException",
                       "ParameterArgumentTransformationError", e.pos, e.end});
        case PType::Int:
        case PType::UInt: {
            if (v.kind == Value::Kind::Int) return v;
            const std::string t(trimSpace(scalarText(v)));
            if (!allDigits(t) || t.size() > 10) badValue(p, v, "Input string was not in a correct format.", e);
            return Value::integer(std::stoll(t));
        }
        case PType::UInts: {
            std::vector<Value> out;
            for (auto& x : flatten(v)) {
                ParamSpec one = p;
                one.type = PType::UInt;
                out.push_back(convert(one, x, e));
            }
            return Value::array(std::move(out));
        }
        case PType::String:
            if (v.kind == Value::Kind::Block) badValue(p, v, "Invalid cast.", e);
            return Value::string(scalarText(v));
        case PType::Strings: {
            std::vector<Value> out;
            for (auto& x : flatten(v)) out.push_back(Value::string(scalarText(x)));
            return Value::array(std::move(out));
        }
        case PType::Enum:
            if (v.kind == Value::Kind::Bool) badValue(p, v, "Invalid cast.", e);
            return Value::string(enumName(p, scalarText(v), e));
        case PType::Enums: {
            std::vector<Value> out;
            for (auto& x : flatten(v)) {
                for (const auto& part : split(scalarText(x), ",")) out.push_back(Value::string(enumName(p, part, e)));
            }
            return Value::array(std::move(out));
        }
        }
        return v;
    }

    Evaluator& ev_;
    Invocation& inv_;
    std::vector<ParamSpec> all_;
};

std::vector<Value> splitLines(const std::string& text) {
    std::vector<Value> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(Value::string(std::move(line)));
        start = nl + 1;
    }
    return out;
}

std::vector<Value> Evaluator::invoke(const Command& c, std::vector<Value> input, bool piped) {
    const std::string name = canonicalAlias(c.name);
    if (const std::string tool = nativeTool(name); !tool.empty()) {
        std::vector<std::string> args;
        for (const auto& e : c.elements) {
            if (e.isParam) {
                args.push_back("-" + e.name + (e.colon ? ":" + scalarText(expr(*e.value)) : ""));
                continue;
            }
            for (const auto& v : flatten(expr(*e.value))) args.push_back(scalarText(v));
        }
        const proc::CommandOutput r = ctx_.natives(tool, args);
        ctx_.lastExitCode = r.exitCode;
        if (r.exitCode != 0) ctx_.statementOk = false;
        return splitLines(r.output);
    }
    const CmdletSpec* cmdlet = findCmdlet(name);
    if (cmdlet == nullptr) {
        PsError e{"The term '" + c.name +
                      "' is not recognized as the name of a cmdlet, function, script file, or "
                      "operable program. Check the spelling of the name, or if a path was included, verify that the path "
                      "is correct and try again.",
                  "ObjectNotFound",
                  c.name,
                  "CommandNotFoundException",
                  "CommandNotFoundException",
                  c.pos,
                  c.pos + static_cast<int>(c.name.size())};
        ctx_.out += errorRecord(ctx_.script, c.name, "", e, e.pos, e.end);
        ctx_.statementOk = false;
        throw StatementFail{};
    }
    if (const auto foreign = foreignModule(cmdlet->name, ctx_.modulePath)) {
        // What the module would do is anyone's guess: the simulator refuses to go on.
        PsError e{"winsim: " + cmdlet->name + " would be loaded from the module " + foreign->string() +
                      ", not from Windows's own " + std::string(moduleOf(cmdlet->name)),
                  "SecurityError",
                  c.name,
                  "PSSecurityException",
                  "ForeignModule",
                  c.pos,
                  c.pos + static_cast<int>(c.name.size())};
        ctx_.out += errorRecord(ctx_.script, c.name, "", e, e.pos, e.end);
        ctx_.statementOk = false;
        throw StatementFail{};
    }
    Invocation inv(ctx_, *cmdlet, c);
    inv.input = std::move(input);
    inv.piped = piped;
    Binder(*this, inv).bind();
    if (!inv.input.empty() && !cmdlet->pipelineInput) {
        inv.fail(
            {"The input object cannot be bound to any parameters for the command either because the command does "
             "not take pipeline input or the input and its properties do not match any of the parameters that "
             "take pipeline input.",
             "InvalidArgument", "", "ParameterBindingException", "InputObjectNotBound"});
    }
    if (inv.sw("WhatIf") || inv.sw("AsJob") || inv.has("CimSession")) {
        inv.fail({"winsim: -WhatIf, -AsJob and -CimSession are not simulated", "NotImplemented", "", "NotSupportedException",
                  "winsim"});
    }
    cmdlet->fn(inv);
    return std::move(inv.output);
}

}  // namespace

HostState& Invocation::state() { return ctx_.state; }

const Value& Invocation::get(const std::string& name) const {
    static const Value none;
    auto it = bound.find(name);
    return it == bound.end() ? none : it->second;
}

std::string Invocation::str(const std::string& name) const { return scalarText(get(name)); }

std::vector<std::string> Invocation::strs(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& v : flatten(get(name))) out.push_back(scalarText(v));
    return out;
}

bool Invocation::sw(const std::string& name) const { return truthy(get(name)); }

int64_t Invocation::num(const std::string& name) const { return get(name).i; }

void Invocation::error(PsError e) {
    ctx_.statementOk = false;
    const std::string action = has("ErrorAction") ? str("ErrorAction") : "Continue";
    if (action == "SilentlyContinue" || action == "Ignore") return;
    const int pos = e.pos >= 0 ? e.pos : cmd_.pos;
    const int end = e.pos >= 0 ? e.end : cmd_.end;
    ctx_.out += errorRecord(ctx_.script, spec_.name, spec_.name, e, pos, end);
    if (action == "Stop") throw ScriptStop{};
}

void Invocation::fail(PsError e) {
    ctx_.statementOk = false;
    const int pos = e.pos >= 0 ? e.pos : cmd_.pos;
    const int end = e.pos >= 0 ? e.end : cmd_.end;
    ctx_.out += errorRecord(ctx_.script, spec_.name, spec_.name, e, pos, end);
    throw StatementFail{};
}

std::vector<Value> Invocation::runBlock(const Script& block, const Value& dollarUnder) {
    Evaluator ev(ctx_);
    const Value saved = ctx_.dollarUnder;
    ctx_.dollarUnder = dollarUnder;
    std::vector<Value> out;
    const bool ok = ctx_.statementOk;
    for (const auto& st : block.statements) {
        for (auto& v : ev.statement(st)) out.push_back(std::move(v));
    }
    ctx_.statementOk = ctx_.statementOk && ok;
    ctx_.dollarUnder = saved;
    return out;
}

PsError notFound(const std::string& cimClass, const std::string& property, const std::string& value) {
    return {"No " + cimClass + " objects found with property '" + property + "' equal to '" + value +
                "'.  Verify the value of the property and retry.",
            "ObjectNotFound", value, "CimJobException", "CmdletizationQuery_NotFound_" + property};
}

const CmdletSpec* findCmdlet(std::string_view name) {
    const std::string canonical = canonicalAlias(name);
    for (const auto& c : registry()) {
        if (equalFoldAscii(c.name, canonical)) return &c;
    }
    return nullptr;
}

std::string firstCommandName(std::string_view script) {
    auto parsed = parseScript(script);
    if (!std::holds_alternative<Script>(parsed)) return "";
    const Script& s = std::get<Script>(parsed);
    if (s.statements.empty()) return "";
    const Statement& st = s.statements.front();
    if (st.kind == Statement::Kind::If || st.pipeline.commands.empty() || st.pipeline.head) return "";
    const std::string name = canonicalAlias(st.pipeline.commands.front().name);
    if (const CmdletSpec* c = findCmdlet(name)) return c->name;
    return name;
}

proc::CommandOutput runScript(std::string_view script, HostState& state, const NativeRunner& natives,
                              const std::vector<std::string>& modulePath) {
    Context ctx{state, natives, modulePath, script, {}, {}, Value::null(), true, 0};
    auto parsed = parseScript(script);
    if (auto* err = std::get_if<ParseError>(&parsed)) {
        if (err->id == "winsim") return {1, err->message + "\r\n"};
        const auto [line, col] = lineAndColumn(script, err->pos);
        std::string out = "At line:" + std::to_string(line) + " char:" + std::to_string(col) + "\r\n";
        out += err->message + "\r\n";
        out += "    + CategoryInfo          : ParserError: (:) [], ParentContainsErrorRecordException\r\n";
        out += "    + FullyQualifiedErrorId : " + err->id + "\r\n \r\n";
        return {1, out};
    }
    Evaluator ev(ctx);
    bool lastOk = true;
    for (const auto& st : std::get<Script>(parsed).statements) {
        ctx.statementOk = true;
        try {
            ctx.out += outDefault(ev.statement(st));
        } catch (const StatementFail&) {
            ctx.statementOk = false;
        } catch (const ScriptStop&) {
            return {1, ctx.out};
        }
        lastOk = ctx.statementOk;
    }
    return {lastOk ? 0 : 1, ctx.out};
}

}  // namespace zelk::winsim::ps
