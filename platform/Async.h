#pragma once

// Asynchronous operations: each is already complete, failed or canceled, and
// its outcome is delivered at the wait.

#include "platform/Error.h"

#include <utility>
#include <variant>

namespace Platform {

// An asynchronous operation. Ours run to completion on the starting thread,
// so by the time the caller holds one it is completed, failed or canceled; the
// outcome is delivered by Wait, never earlier.
template <typename T>
class AsyncOperation {
public:
    static AsyncOperation Completed(T result) { return AsyncOperation(Outcome(std::in_place_index<0>, std::move(result))); }
    static AsyncOperation Failed(COMException error) { return AsyncOperation(Outcome(std::in_place_index<1>, std::move(error))); }
    static AsyncOperation Canceled() { return AsyncOperation(Outcome(std::in_place_index<2>)); }

    // The wait: the result, the operation's error, or task_canceled.
    T Get() && {
        if (auto* error = std::get_if<1>(&outcome_)) throw *error;
        if (outcome_.index() == 2) throw task_canceled();
        return std::move(std::get<0>(outcome_));
    }

private:
    struct CanceledTag {};
    using Outcome = std::variant<T, COMException, CanceledTag>;
    explicit AsyncOperation(Outcome outcome) : outcome_(std::move(outcome)) {}
    Outcome outcome_;
};

// Waits for an operation without a time limit and yields its result.
template <typename T>
T Wait(AsyncOperation<T> operation) {
    return std::move(operation).Get();
}

} // namespace Platform
