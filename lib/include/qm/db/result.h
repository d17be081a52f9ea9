#pragma once
// qm::Result: a value together with the flag that says whether it was read. Every column read of a
// database operation and every read step of a query returns one. A successful result holds the value
// read and ok true; a failed one holds the value type's default (0, false, the empty String, the
// default record) and ok false. Plain value semantics: copies are independent.

#include <utility>

namespace qm {

template <typename T> class Result {
public:
    // A failed result: the default value, ok false.
    Result() : value(), ok(false) {}
    // A result holding `v`; ok true unless stated otherwise.
    Result(T v, bool isOk = true) : value(std::move(v)), ok(isOk) {}

    Result(const Result&) = default;
    Result(Result&&) = default;
    Result& operator=(const Result&) = default;
    Result& operator=(Result&&) = default;
    virtual ~Result() = default;

    // A failed result (the default value, ok false); reads better at a return than Result<T>().
    static Result failed() { return Result(); }

    T value;
    bool ok;
};

} // namespace qm
