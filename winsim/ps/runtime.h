#pragma once
// Runs a parsed script against the simulated host: resolves commands, binds parameters the
// way PowerShell does (names matched without regard to case or by unique prefix, positions,
// switches, -Name:value, type conversion, mandatory parameters), runs pipelines and writes
// error records in Windows PowerShell's layout.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/proc/command_runner.h"
#include "winsim/model.h"
#include "winsim/ps/ast.h"
#include "winsim/ps/value.h"

namespace zelk::winsim::ps {

// Runs the Windows tools a script calls (netsh, route, ipconfig, pnputil) on the same host.
using NativeRunner = std::function<proc::CommandOutput(const std::string& program, const std::vector<std::string>& args)>;

// Runs the script text as `powershell -Command` would: exit code 0 when the last statement
// succeeded, 1 otherwise; output and error records merged. modulePath: the folders of the
// PSModulePath PowerShell was started with (modules.h); a cmdlet that one of them would supply
// in place of Windows's own module fails its statement.
proc::CommandOutput runScript(std::string_view script, HostState& state, const NativeRunner& natives,
                              const std::vector<std::string>& modulePath = {});

// The canonical name of the first command a script runs ("Get-NetAdapter"), or "" when the
// script does not parse or starts with an expression.
std::string firstCommandName(std::string_view script);

enum class PType { Switch, String, Strings, Int, UInt, UInts, Bool, Enum, Enums, Block, Object, Objects };

struct ParamSpec {
    std::string name;
    PType type = PType::String;
    int position = -1;
    bool mandatory = false;
    std::vector<std::string> aliases;
    std::vector<std::string> values;  // Enum and Enums: the accepted names
};

struct PsError {
    std::string message;
    std::string category;    // "ObjectNotFound", "InvalidArgument", ...
    std::string target;      // shown as (target:String)
    std::string exception;   // "CimJobException", ...
    std::string id;          // FullyQualifiedErrorId without the ",Cmdlet" suffix
    int pos = -1, end = -1;  // extent to underline; -1: the whole command
};

struct Context;
class Invocation;
using CmdletFn = std::function<void(Invocation&)>;

struct CmdletSpec {
    std::string name;
    std::vector<ParamSpec> params;
    bool cim = false;            // adds -CimSession, -ThrottleLimit, -AsJob
    bool shouldProcess = false;  // adds -WhatIf, -Confirm
    bool pipelineInput = false;
    CmdletFn fn;
};

// Every cmdlet the simulator knows; aliases such as ? and % resolve to their cmdlets.
const CmdletSpec* findCmdlet(std::string_view name);
void addUtilityCmdlets(std::vector<CmdletSpec>& out);
void addNetworkCmdlets(std::vector<CmdletSpec>& out);

class Invocation {
public:
    Invocation(Context& ctx, const CmdletSpec& cmdlet, const Command& cmd) : ctx_(ctx), spec_(cmdlet), cmd_(cmd) {}

    HostState& state();
    const CmdletSpec& cmdlet() const { return spec_; }
    const Command& command() const { return cmd_; }

    std::map<std::string, Value> bound;  // canonical parameter name -> converted value
    std::vector<Value> input;
    bool piped = false;  // the command stands after a "|" (its input may be empty)
    std::vector<Value> output;

    bool has(const std::string& name) const { return bound.count(name) != 0; }
    const Value& get(const std::string& name) const;
    std::string str(const std::string& name) const;
    std::vector<std::string> strs(const std::string& name) const;
    bool sw(const std::string& name) const;
    int64_t num(const std::string& name) const;

    // A non-terminating error, written or not as -ErrorAction says; Stop ends the script.
    void error(PsError e);
    // A statement-terminating error: always written, the command stops.
    [[noreturn]] void fail(PsError e);
    // Runs a script block once per input value with $_ set, returning its output.
    std::vector<Value> runBlock(const Script& block, const Value& dollarUnder);

private:
    Context& ctx_;
    const CmdletSpec& spec_;
    const Command& cmd_;
};

// The error a CDXML cmdlet raises when a filter names nothing.
PsError notFound(const std::string& cimClass, const std::string& property, const std::string& value);

}  // namespace zelk::winsim::ps
