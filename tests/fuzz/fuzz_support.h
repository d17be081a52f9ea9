#pragma once
// Shared support of the libFuzzer targets (tests/fuzz/<name>_fuzz.cpp) and of the plain test that
// replays their corpora (replay_test.cpp).
//  - Each target's body is a check function fuzz_<name>(data, size, failure) (fuzz_targets.h): it
//    takes one input as outside bytes, runs the parser over them from the same starting state every
//    time, checks the parser's contract and returns false with the broken contract in *failure.
//    The core runtime must be running; whatever else the check needs it makes and ends itself.
//  - FuzzCheck collects the first broken contract; FuzzInput splits one input into the parts a
//    target needs (a selector, numbers, length-prefixed chunks) the way tests/fuzz/make_seeds.py
//    writes them.
//  - fuzz_entry is every target's LLVMFuzzerTestOneInput body: a broken contract, a reported
//    assertion or a tagged block left alive aborts the run, since each is a fault on outside input.

#include "qm/core/base.h"
#include "qm/core/string.h"

#include <cstddef>
#include <string>
#include <vector>

namespace qm::test {

using FuzzBytes = std::vector<u8>;

class FuzzCheck {
public:
    explicit FuzzCheck(std::string* failure) : m_failure(failure) {}
    // Records `what` as the broken contract unless one was recorded before; returns the condition.
    bool expect(bool condition, const std::string& what) {
        if (!condition && m_ok) {
            m_ok = false;
            if (m_failure) *m_failure = what;
        }
        return condition;
    }
    bool ok() const { return m_ok; }

private:
    std::string* m_failure;
    bool m_ok = true;
};

// Reads one input front to back. Reads past its end give zeros and empty chunks, so that every
// input, however short, drives the target.
class FuzzInput {
public:
    FuzzInput(const u8* data, std::size_t size) : m_data(data), m_size(size) {}

    u8 byte();
    // Little-endian.
    u16 u16le();
    u32 u32le();
    // A chunk: a little-endian u16 length, then that many bytes (fewer when the input ends first).
    FuzzBytes chunk();
    // Everything not read yet.
    FuzzBytes rest();
    // The chunks of what is left, at most `count` of them.
    std::vector<FuzzBytes> chunks(std::size_t count);
    std::size_t remaining() const { return m_size - m_at; }

private:
    const u8* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The bytes as a text the way C code receives it: up to the first zero byte.
String fuzz_text(const u8* data, std::size_t size);
inline String fuzz_text(const FuzzBytes& bytes) {
    return fuzz_text(bytes.data(), bytes.size());
}

// The check function of a target.
using FuzzCheckFn = bool (*)(const u8* data, std::size_t size, std::string* failure);

// The body of LLVMFuzzerTestOneInput: starts the core runtime on the first input (with the message
// names registered), runs the check and aborts with "<name> contract broken: ..." or "assertion
// reported: ..." on standard error when the input broke the contract or reported an assertion, and
// with "<name> contract broken: N blocks left alive" when it left tagged blocks behind.
int fuzz_entry(const char* name, FuzzCheckFn check, const u8* data, std::size_t size);

} // namespace qm::test
