#pragma once
// A CommandRunner that records every command line and answers from a script of outputs, for
// the golden argument lists of the command layer.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/base/strings.h"
#include "common/proc/command_runner.h"

namespace zelk::platform::testing {

class RecordingRunner final : public proc::CommandRunner {
public:
    using Answer = std::function<Result<proc::CommandOutput>(const std::string& line)>;

    // Answers in order; once they run out, every command succeeds with no output.
    std::deque<Result<proc::CommandOutput>> answers;
    Answer answer;  // when set, answers every command instead
    std::vector<std::vector<std::string>> calls;

    Result<proc::CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds) override {
        std::vector<std::string> call{std::string(program)};
        call.insert(call.end(), args.begin(), args.end());
        calls.push_back(call);
        if (answer) return answer(join(call, " "));
        if (answers.empty()) return proc::CommandOutput{0, ""};
        auto a = answers.front();
        answers.pop_front();
        return a;
    }

    void reply(int code, std::string out) { answers.emplace_back(proc::CommandOutput{code, std::move(out)}); }
};

}  // namespace zelk::platform::testing
