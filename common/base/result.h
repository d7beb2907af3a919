#pragma once
// Errors as values: a message plus the error that caused it, printed as "step: cause".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zelk {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

    // "step: cause", keeping the cause for callers that look at it.
    static Error wrap(std::string_view step, const Error& cause) {
        Error e(std::string(step) + ": " + cause.message_, cause.code_);
        e.cause_ = std::make_shared<const Error>(cause);
        return e;
    }

    const std::string& message() const { return message_; }
    // A small number a caller may switch on (0 when the error carries none).
    int code() const { return code_; }
    const Error* cause() const { return cause_.get(); }

private:
    std::string message_;
    int code_ = 0;
    std::shared_ptr<const Error> cause_;
};

// A value or an error of type E; BasicResult<void, E> carries only the error. Result below is
// the one for Error; the engine uses the same template with its own error type.
template <class T, class E>
class [[nodiscard]] BasicResult {
public:
    BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    BasicResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] BasicResult<void, E> {
public:
    BasicResult() = default;
    BasicResult(E error) : err_(std::move(error)) {}  // NOLINT

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const& { return *err_; }
    E&& error() && { return std::move(*err_); }

private:
    std::optional<E> err_;
};

// A value or an Error.
template <class T>
using Result = BasicResult<T, Error>;

using Status = Result<void>;

}  // namespace zelk
