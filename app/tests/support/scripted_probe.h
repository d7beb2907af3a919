#pragma once
// A connectivity probe for the supervisor's tests: it answers whether traffic gets through from a
// script, in order, and then `rest`; `first` runs at its first call (after a connect, before any
// recovery step).

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

namespace zelk::app::test {

class ScriptedProbe {
public:
    ScriptedProbe() = default;
    ScriptedProbe(std::vector<bool> answers, bool rest, std::function<void()> first)
        : _answers(answers.begin(), answers.end()), _rest(rest), _first(std::move(first)) {}

    void push(std::initializer_list<bool> answers) { _answers.insert(_answers.end(), answers); }
    int calls() const { return _calls; }

    QCoro::Task<bool> operator()() {
        if (_calls++ == 0 && _first) _first();
        bool answer = _rest;
        if (!_answers.empty()) {
            answer = _answers.front();
            _answers.pop_front();
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_return answer;
    }

private:
    std::deque<bool> _answers;
    bool _rest = true;
    std::function<void()> _first;
    int _calls = 0;
};

}  // namespace zelk::app::test
