#pragma once
// The small part of PowerShell's grammar that the system's scripts are written in: statements
// separated by ";" or line breaks, assignments, if/else, pipelines of commands with -Param
// value and -Switch:$value arguments, quoted strings, $variables with .Member access, @(...)
// arrays, comma lists, { } script blocks and comparison expressions joined by -and / -or.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::winsim::ps {

struct Script;

struct Expr {
    enum class Kind { String, Word, Variable, Array, Block, Paren, Binary, Not };
    Kind kind = Kind::Word;
    std::string text;                  // String and Word: the value; Variable: the name
    std::vector<std::string> members;  // Variable: .Member chain
    std::vector<Expr> items;           // Array: elements; Binary: lhs, rhs; Not: operand
    std::string op;                    // Binary: lower-case operator such as "-eq"
    std::shared_ptr<Script> block;     // Block: body; Paren: the inner statement
    int pos = 0;                       // offset of the first character in the script
};

// One item after a command name: a -Parameter (with or without a value) or a positional value.
struct Element {
    bool isParam = false;
    std::string name;  // parameter name as written, without the dash
    bool colon = false;
    std::optional<Expr> value;
    int pos = 0, end = 0;
};

struct Command {
    std::string name;
    std::vector<Element> elements;
    int pos = 0, end = 0;
};

struct Pipeline {
    std::optional<Expr> head;  // an expression that starts the pipeline, such as 'text' or $s
    std::vector<Command> commands;
};

struct Statement {
    enum class Kind { Pipeline, Assign, If };
    Kind kind = Kind::Pipeline;
    std::string variable;  // Assign: the target
    Pipeline pipeline;     // Pipeline, Assign
    Expr condition;        // If
    std::shared_ptr<Script> thenBlock, elseBlock;
    int pos = 0, end = 0;
};

struct Script {
    std::vector<Statement> statements;
};

// A script PowerShell itself would refuse (Windows' message and error id), or one that is
// valid PowerShell but outside what the simulator understands (id "winsim").
struct ParseError {
    std::string message;
    std::string id;
    int pos = 0;
};

}  // namespace zelk::winsim::ps
