/*
 * Parses a subset of PowerShell source into Script, Statement, Pipeline, Command and Expr trees by
 * recursive descent, with every method reading from and advancing one shared byte cursor over the
 * input. parseScript runs script(0). Each statement becomes an if/else, an assignment or a
 * pipeline. A pipeline starts either with an expression or with a command whose parameters and
 * arguments are read in argument mode. Expressions are built from -and/-or chains, single
 * comparisons, negations and primaries. Every syntax error, including constructs outside the
 * subset (reported with id "winsim"), is thrown as a Failure carrying message, id and byte
 * position, and parseScript turns it into the ParseError alternative.
 */
#include "winsim/ps/parser.h"

#include "common/base/strings.h"

namespace zelk::winsim::ps {
namespace {

// Wrapping ParseError in a private type means parseScript's catch handles only errors raised
// through fail and lets any other exception through.
struct Failure {
    ParseError error;
};

// Single quotes: ' and U+2018..U+201B; double quotes: " and U+201C..U+201E (all UTF-8 E2 80 xx).
size_t singleQuoteAt(std::string_view s, size_t i) {
    // Returns the quote's length in bytes, 1 or 3, so callers can advance past either form. The
    // caller must ensure i < s.size().
    if (s[i] == '\'') return 1;
    // The i + 2 bound guarantees all three bytes of the curly form are present before they are
    // read.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto b = static_cast<unsigned char>(s[i + 2]);
        if (b >= 0x98 && b <= 0x9B) return 3;
    }
    return 0;
}

size_t doubleQuoteAt(std::string_view s, size_t i) {
    if (s[i] == '"') return 1;
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto b = static_cast<unsigned char>(s[i + 2]);
        if (b >= 0x9C && b <= 0x9E) return 3;
    }
    return 0;
}

// ASCII only; bytes of multi-byte UTF-8 characters are neither letters nor name characters.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

class Parser {
public:
    explicit Parser(std::string_view src) : s_(src) {}

    // Parses statements until end of input or the closer, which is left unconsumed for the caller
    // to step over. With closer 0, end of input is the normal finish; with a closer, end of input
    // fails at position s_.size(). After a statement, only blanks may precede a newline, ';' or
    // the closer. For example, "Get-X }" at top level fails on '}', because 0 never matches it.
    Script script(char closer) {
        Script out;
        while (true) {
            skipSpace(true);
            // Runs of empty statements such as ";;" are skipped.
            while (i_ < s_.size() && s_[i_] == ';') {
                ++i_;
                skipSpace(true);
            }
            if (i_ >= s_.size()) {
                if (closer != 0) fail(missingCloser(closer), closerId(closer), static_cast<int>(s_.size()));
                return out;
            }
            if (closer != 0 && s_[i_] == closer) return out;
            out.statements.push_back(statement());
            skipSpace(false);
            if (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r' && s_[i_] != ';' && s_[i_] != closer) {
                fail("Unexpected token '" + std::string(tokenText()) + "' in expression or statement.", "UnexpectedToken",
                     static_cast<int>(i_));
            }
        }
    }

    [[noreturn]] void fail(const std::string& msg, const std::string& id, int pos) {
        throw Failure{ParseError{msg, id, pos}};
    }

private:
    static std::string missingCloser(char c) {
        if (c == '}') return "Missing closing '}' in statement block or type definition.";
        return "Missing closing ')' in expression.";
    }
    static std::string closerId(char c) { return c == '}' ? "MissingEndCurlyBrace" : "MissingEndParenthesisInExpression"; }

    // Returns the text from the cursor up to the next whitespace, used only to quote the offending
    // token in error messages.
    std::string_view tokenText() const {
        size_t e = i_;
        while (e < s_.size() && s_[e] != ' ' && s_[e] != '\n' && s_[e] != '\r' && s_[e] != '\t') ++e;
        return s_.substr(i_, e - i_);
    }

    void unsupported(const std::string& what) {
        fail("winsim: unsupported PowerShell: " + what, "winsim", static_cast<int>(i_));
    }

    // Blanks, tabs, comments and a backtick before a line break; line breaks too when lines is set.
    void skipSpace(bool lines) {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t') {
                ++i_;
            } else if ((c == '\n' || c == '\r') && lines) {
                ++i_;
            } else if (c == '`' && i_ + 1 < s_.size() && (s_[i_ + 1] == '\n' || s_[i_ + 1] == '\r')) {
                i_ += 2;
                if (i_ < s_.size() && s_[i_] == '\n') ++i_;
            } else if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else {
                return;
            }
        }
    }

    // '}' and ')' count as ends so that block and paren bodies close without a separator.
    bool atStatementEnd() const {
        return i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == ';' || s_[i_] == '}' || s_[i_] == ')';
    }

    // Case-insensitive, and the keyword must not run into a name character: "iffy" is not "if",
    // but "if(" is.
    bool atKeyword(std::string_view kw) const {
        if (s_.size() - i_ < kw.size() || !equalFoldAscii(s_.substr(i_, kw.size()), kw)) return false;
        const size_t e = i_ + kw.size();
        return e >= s_.size() || !isNameChar(s_[e]);
    }

    // Tries an if statement, then an assignment, then falls back to a plain pipeline; pos and end
    // record the statement's byte span.
    Statement statement() {
        Statement st;
        st.pos = static_cast<int>(i_);
        if (atKeyword("if")) {
            i_ += 2;
            st.kind = Statement::Kind::If;
            skipSpace(false);
            if (i_ >= s_.size() || s_[i_] != '(')
                fail("Missing '(' after 'if' in if statement.", "MissingOpenParenthesisInIfStatement", static_cast<int>(i_));
            ++i_;
            skipSpace(true);
            st.condition = expression();
            skipSpace(true);
            if (i_ >= s_.size() || s_[i_] != ')')
                fail("Missing closing ')' after expression in 'if' statement.", "MissingEndParenthesisAfterStatement",
                     static_cast<int>(i_));
            ++i_;
            st.thenBlock = blockBody();
            // The position before any line breaks is saved so that, when no else follows, the
            // newline is left for script's separator check; consuming it would make the next
            // statement look like an unexpected token.
            const size_t save = i_;
            skipSpace(true);
            // On "elseif" this test fails because 'i' follows "else", so the elseif branch below
            // catches it.
            if (atKeyword("else")) {
                i_ += 4;
                st.elseBlock = blockBody();
            } else if (atKeyword("elseif")) {
                unsupported("elseif");
            } else {
                i_ = save;
            }
            st.end = static_cast<int>(i_);
            return st;
        }
        // The variable is parsed tentatively to see whether '=' follows; if not, the cursor
        // rewinds and the pipeline re-reads it as an expression head.
        if (i_ < s_.size() && s_[i_] == '$') {
            const size_t save = i_;
            Expr v = variable();
            skipSpace(false);
            // A single '=' assigns; "==" is not treated as assignment.
            if (i_ < s_.size() && s_[i_] == '=' && (i_ + 1 >= s_.size() || s_[i_ + 1] != '=')) {
                if (!v.members.empty()) unsupported("assignment to a member");
                ++i_;
                skipSpace(false);
                st.kind = Statement::Kind::Assign;
                st.variable = v.text;
                st.pipeline = pipeline();
                st.end = static_cast<int>(i_);
                return st;
            }
            i_ = save;
        }
        st.pipeline = pipeline();
        st.end = static_cast<int>(i_);
        return st;
    }

    // Requires '{' after optional whitespace and line breaks. The ++i_ after script('}') steps
    // over the '}', which script guarantees is present because it fails at end of input otherwise.
    std::shared_ptr<Script> blockBody() {
        skipSpace(true);
        if (i_ >= s_.size() || s_[i_] != '{')
            fail("Missing statement block.", "MissingStatementBlock", static_cast<int>(i_));
        ++i_;
        auto body = std::make_shared<Script>(script('}'));
        ++i_;
        return body;
    }

    // Decides expression mode versus command mode from the first character: $, (, a quote, a
    // digit, @( or !.
    bool startsExpression() const {
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        return c == '$' || c == '(' || singleQuoteAt(s_, i_) || doubleQuoteAt(s_, i_) || (c >= '0' && c <= '9') ||
               (c == '@' && i_ + 1 < s_.size() && s_[i_ + 1] == '(') || c == '!';
    }

    // For example "'a' | Out-Null" gives head String "a" and commands [Out-Null]. Line breaks are
    // allowed after each '|', and "||" is rejected.
    Pipeline pipeline() {
        Pipeline p;
        if (startsExpression()) {
            p.head = expression();
        } else {
            p.commands.push_back(command());
        }
        while (true) {
            skipSpace(false);
            if (i_ >= s_.size() || s_[i_] != '|') break;
            if (i_ + 1 < s_.size() && s_[i_ + 1] == '|') unsupported("||");
            ++i_;
            skipSpace(true);
            if (i_ >= s_.size() || atStatementEnd())
                fail("An empty pipe element is not allowed.", "EmptyPipeElement", static_cast<int>(i_));
            p.commands.push_back(command());
        }
        return p;
    }

    // Reads the name through word(), then collects elements until a statement end or '|'.
    // "-Path:x" binds x inside one element, while "-Path x" yields a parameter element followed by
    // a separate argument element. "-5" is an argument, since a parameter needs a letter after
    // '-'.
    Command command() {
        Command c;
        c.pos = static_cast<int>(i_);
        if (i_ < s_.size() && (s_[i_] == '&' || s_[i_] == '.')) unsupported("invocation operators");
        c.name = word();
        if (c.name.empty())
            fail("Unexpected token '" + std::string(tokenText()) + "' in expression or statement.", "UnexpectedToken",
                 static_cast<int>(i_));
        c.end = static_cast<int>(i_);
        while (true) {
            skipSpace(false);
            // Indexing s_ is fine here because atStatementEnd already returned true at end of
            // input.
            if (atStatementEnd() || s_[i_] == '|') break;
            Element e;
            e.pos = static_cast<int>(i_);
            if (s_[i_] == '-' && i_ + 1 < s_.size() && isLetter(s_[i_ + 1])) {
                ++i_;
                e.isParam = true;
                while (i_ < s_.size() && (isNameChar(s_[i_]) || s_[i_] == '-')) e.name += s_[i_++];
                if (i_ < s_.size() && s_[i_] == ':') {
                    ++i_;
                    e.colon = true;
                    e.value = argument();
                }
            } else {
                e.value = argument();
            }
            e.end = static_cast<int>(i_);
            c.elements.push_back(std::move(e));
            c.end = static_cast<int>(i_);
        }
        return c;
    }

    // A command argument, and a comma list of them.
    Expr argument() {
        Expr first = argumentItem();
        skipSpace(false);
        if (i_ >= s_.size() || s_[i_] != ',') return first;
        Expr list;
        list.kind = Expr::Kind::Array;
        list.pos = first.pos;
        list.items.push_back(std::move(first));
        while (i_ < s_.size() && s_[i_] == ',') {
            ++i_;
            skipSpace(true);
            list.items.push_back(argumentItem());
            skipSpace(false);
        }
        return list;
    }

    // Callers may reach this at end of input, for example after "-Path:", so the bound is checked
    // before reading.
    Expr argumentItem() {
        if (i_ >= s_.size()) fail("Missing argument.", "MissingArgument", static_cast<int>(i_));
        const char c = s_[i_];
        if (c == '$') return variable();
        // A brace argument parses a nested script, and the ++i_ after it steps over its '}'.
        if (c == '{') {
            Expr b;
            b.kind = Expr::Kind::Block;
            b.pos = static_cast<int>(i_);
            ++i_;
            b.block = std::make_shared<Script>(script('}'));
            ++i_;
            return b;
        }
        if (c == '(' || (c == '@' && i_ + 1 < s_.size() && s_[i_ + 1] == '(')) return primary();
        // Starting with a quote makes the result a String even if unquoted text follows, and an
        // empty "''" is accepted here; an empty bare word fails below.
        if (singleQuoteAt(s_, i_) || doubleQuoteAt(s_, i_)) {
            // A quoted string glued to more text is one argument.
            Expr w = word(true);
            return w;
        }
        Expr w = word(true);
        if (w.text.empty())
            fail("Unexpected token '" + std::string(tokenText()) + "' in expression or statement.", "UnexpectedToken",
                 static_cast<int>(i_));
        return w;
    }

    // A bare word in argument mode; quoted parts inside it are joined in without their quotes.
    std::string word() {
        std::string out;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '|' || c == ';' || c == '(' || c == ')' ||
                c == '{' || c == '}' || c == ',') {
                break;
            }
            if (singleQuoteAt(s_, i_)) {
                out += singleQuoted();
            } else if (doubleQuoteAt(s_, i_)) {
                out += doubleQuoted();
            } else if (c == '$') {
                unsupported("a variable inside a bare word");
            } else {
                out += c;
                ++i_;
            }
        }
        return out;
    }

    // The unused bool only selects this overload, which wraps word() in an Expr and records
    // whether it began with a quote.
    Expr word(bool) {
        Expr e;
        e.pos = static_cast<int>(i_);
        const bool quotedOnly = singleQuoteAt(s_, i_) || doubleQuoteAt(s_, i_);
        e.text = word();
        e.kind = quotedOnly ? Expr::Kind::String : Expr::Kind::Word;
        return e;
    }

    // A quote immediately followed by another single-quote form stands for one literal quote,
    // keeping the first one's bytes, so "'it''s'" gives "it's". An unterminated string reports the
    // opening quote's position.
    std::string singleQuoted() {
        const int start = static_cast<int>(i_);
        i_ += singleQuoteAt(s_, i_);
        std::string out;
        while (true) {
            if (i_ >= s_.size()) fail("The string is missing the terminator: '.", "TerminatorExpectedAtEndOfString", start);
            if (const size_t q = singleQuoteAt(s_, i_)) {
                if (i_ + q < s_.size() && singleQuoteAt(s_, i_ + q)) {
                    out.append(s_.substr(i_, q));
                    i_ += q + singleQuoteAt(s_, i_ + q);
                    continue;
                }
                i_ += q;
                return out;
            }
            out += s_[i_++];
        }
    }

    // Uses the same doubling rule as singleQuoted. A backtick maps n, r, t and 0 to control
    // characters and keeps any other following character literally, so "a`tb" gives a, TAB, b. A
    // '$' followed by a name character, '(' or '{' is rejected, but a lone '$' is kept.
    std::string doubleQuoted() {
        const int start = static_cast<int>(i_);
        i_ += doubleQuoteAt(s_, i_);
        std::string out;
        while (true) {
            if (i_ >= s_.size()) fail("The string is missing the terminator: \".", "TerminatorExpectedAtEndOfString", start);
            if (const size_t q = doubleQuoteAt(s_, i_)) {
                if (i_ + q < s_.size() && doubleQuoteAt(s_, i_ + q)) {
                    out.append(s_.substr(i_, q));
                    i_ += q + doubleQuoteAt(s_, i_ + q);
                    continue;
                }
                i_ += q;
                return out;
            }
            const char c = s_[i_];
            if (c == '$' && i_ + 1 < s_.size() && (isNameChar(s_[i_ + 1]) || s_[i_ + 1] == '(' || s_[i_ + 1] == '{')) {
                unsupported("variable expansion in a double-quoted string");
            }
            if (c == '`') {
                if (i_ + 1 >= s_.size())
                    fail("The string is missing the terminator: \".", "TerminatorExpectedAtEndOfString", start);
                const char n = s_[i_ + 1];
                out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n == '0' ? '\0' : n;
                i_ += 2;
                continue;
            }
            out += c;
            ++i_;
        }
    }

    // "$x.Name.Length" yields text "x" and members [Name, Length]. A member must start with a
    // letter, so "$x.5" stops before the dot. "$" alone or "${" is rejected.
    Expr variable() {
        Expr v;
        v.kind = Expr::Kind::Variable;
        v.pos = static_cast<int>(i_);
        ++i_;  // $
        while (i_ < s_.size() && isNameChar(s_[i_])) v.text += s_[i_++];
        if (v.text.empty()) unsupported("this kind of variable");
        while (i_ + 1 < s_.size() && s_[i_] == '.' && isLetter(s_[i_ + 1])) {
            ++i_;
            std::string m;
            while (i_ < s_.size() && isNameChar(s_[i_])) m += s_[i_++];
            v.members.push_back(m);
        }
        if (i_ < s_.size() && (s_[i_] == '[' || s_[i_] == '(')) unsupported("indexing or method calls");
        return v;
    }

    // Expressions: comparisons joined by -and / -or (left to right, as PowerShell does).
    Expr expression() {
        Expr lhs = comparison();
        while (true) {
            const size_t save = i_;
            skipSpace(false);
            const std::string op = operatorAhead();
            if (op != "-and" && op != "-or") {
                i_ = save;
                return lhs;
            }
            i_ += op.size();
            skipSpace(true);
            Expr bin;
            bin.kind = Expr::Kind::Binary;
            bin.op = op;
            bin.pos = lhs.pos;
            bin.items.push_back(std::move(lhs));
            bin.items.push_back(comparison());
            lhs = std::move(bin);
        }
    }

    // Returns '-' plus the letters after it, lowercased, so "-EQ" gives "-eq"; a '-' not followed
    // by a letter gives just "-".
    std::string operatorAhead() const {
        if (i_ >= s_.size() || s_[i_] != '-') return "";
        size_t e = i_ + 1;
        while (e < s_.size() && isLetter(s_[e])) ++e;
        return toLowerAscii(s_.substr(i_, e - i_));
    }

    // Allows at most one comparison: in "a -eq b -eq c", the second "-eq" is left over and script
    // then reports it as an unexpected token. Any other operator, including a bare "-", is
    // rejected as unsupported.
    Expr comparison() {
        Expr lhs = operand();
        const size_t save = i_;
        skipSpace(false);
        const std::string op = operatorAhead();
        static const char* const kOps[] = {"-eq",  "-ne",  "-like",  "-notlike",  "-gt",
                                           "-ge",  "-lt",  "-le",    "-contains", "-notcontains",
                                           "-ieq", "-ine", "-ilike", "-inotlike", "-icontains"};
        bool known = false;
        for (const char* k : kOps) known = known || op == k;
        if (!known) {
            if (!op.empty() && op != "-and" && op != "-or") unsupported("the operator " + op);
            i_ = save;
            return lhs;
        }
        i_ += op.size();
        skipSpace(true);
        Expr bin;
        bin.kind = Expr::Kind::Binary;
        // The i-prefixed forms fold to their plain names, for example "-inotlike" becomes
        // "-notlike"; none of the plain operators start with 'i'.
        bin.op = op[1] == 'i' ? "-" + op.substr(2) : op;
        bin.pos = lhs.pos;
        bin.items.push_back(std::move(lhs));
        bin.items.push_back(operand());
        return bin;
    }

    Expr operand() {
        skipSpace(false);
        if (i_ >= s_.size())
            fail("You must provide a value expression following the operator.", "ExpectedValueExpression",
                 static_cast<int>(i_));
        // "-nothing" does not match, because operatorAhead reads every following letter. Negation
        // recurses, so "!!$a" gives Not(Not(a)).
        if (s_[i_] == '!' || operatorAhead() == "-not") {
            Expr n;
            n.kind = Expr::Kind::Not;
            n.pos = static_cast<int>(i_);
            i_ += s_[i_] == '!' ? 1 : 4;
            n.items.push_back(operand());
            return n;
        }
        return primary();
    }

    // Callers guarantee i_ < s_.size(). Numbers are plain digit runs stored as Word, so "12" gives
    // text "12".
    Expr primary() {
        const char c = s_[i_];
        if (c == '$') return variable();
        if (singleQuoteAt(s_, i_)) {
            Expr e;
            e.kind = Expr::Kind::String;
            e.pos = static_cast<int>(i_);
            e.text = singleQuoted();
            return e;
        }
        if (doubleQuoteAt(s_, i_)) {
            Expr e;
            e.kind = Expr::Kind::String;
            e.pos = static_cast<int>(i_);
            e.text = doubleQuoted();
            return e;
        }
        if (c >= '0' && c <= '9') {
            Expr e;
            e.kind = Expr::Kind::Word;
            e.pos = static_cast<int>(i_);
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') e.text += s_[i_++];
            return e;
        }
        if (c == '(' || c == '@') {
            Expr e;
            e.pos = static_cast<int>(i_);
            const bool array = c == '@';
            i_ += array ? 2 : 1;
            // Items must be separated by commas, with line breaks allowed around them. "@()" gives
            // an empty Array, a trailing comma before ')' is accepted, and end of input falls
            // through to the missing ')' check.
            if (array) {
                e.kind = Expr::Kind::Array;
                skipSpace(true);
                while (i_ < s_.size() && s_[i_] != ')') {
                    e.items.push_back(argumentItem());
                    skipSpace(true);
                    if (i_ < s_.size() && s_[i_] == ',') {
                        ++i_;
                        skipSpace(true);
                    } else if (i_ < s_.size() && s_[i_] != ')') {
                        fail("Missing closing ')' in subexpression.", "MissingEndParenthesisInSubexpression",
                             static_cast<int>(i_));
                    }
                }
            } else {
                // A paren holds exactly one statement, so "(a; b)" fails at the ')' check.
                e.kind = Expr::Kind::Paren;
                skipSpace(true);
                e.block = std::make_shared<Script>();
                e.block->statements.push_back(statement());
                skipSpace(true);
            }
            if (i_ >= s_.size() || s_[i_] != ')') fail(missingCloser(')'), closerId(')'), static_cast<int>(i_));
            ++i_;
            return e;
        }
        // Reached for anything else: for example, in "$a -eq foo" a bare word is not a valid
        // operand.
        fail("You must provide a value expression following the operator.", "ExpectedValueExpression", static_cast<int>(i_));
    }

    // The parser does not own the text, so the caller's buffer must outlive it.
    std::string_view s_;
    // Byte offset of the next unread character; every reported position is taken from it.
    size_t i_ = 0;
};

}  // namespace

// Returns the whole-text Script or the first error encountered.
std::variant<Script, ParseError> parseScript(std::string_view text) {
    Parser p(text);
    try {
        return p.script(0);
    } catch (const Failure& f) {
        return f.error;
    }
}

}  // namespace zelk::winsim::ps
