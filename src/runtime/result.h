// Results that carry a message with their failure: a value, or Failed with the text a log
// line, a page or the console shows. Results without a message are plain enum class outcomes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

/// A failure and the message that travels with it; kind tells failures apart when callers
/// must (the default kind is the only one).
enum class Failure { Failed };

template <typename Kind = Failure>
struct Failed {
    explicit Failed(std::string text) : kind(Kind{}), message(std::move(text)) {}
    Failed(Kind how, std::string text) : kind(how), message(std::move(text)) {}
    Kind kind;
    std::string message;
};

/// A T, or Failed<Kind>. Test with ok() (or as a bool), then read value() or failure().
template <typename T, typename Kind = Failure>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failed<Kind> failed) : state_(std::in_place_index<1>, std::move(failed)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Failed<Kind>& failure() const { return std::get<1>(state_); }
    const std::string& message() const { return failure().message; }
    Kind kind() const { return failure().kind; }

private:
    std::variant<T, Failed<Kind>> state_;
};

/// Success without a value, or Failed<Kind>.
template <typename Kind>
class [[nodiscard]] Result<void, Kind> {
public:
    Result() = default;
    Result(Failed<Kind> failed) : failed_(std::move(failed)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Failed<Kind>& failure() const { return *failed_; }
    const std::string& message() const { return failed_->message; }
    Kind kind() const { return failed_->kind; }

private:
    std::optional<Failed<Kind>> failed_;
};
