#pragma once
// Running an outside program from a test: started with an argument list (the program is looked up
// in PATH), never through a shell. Its standard input gets the given bytes; its standard output and
// standard error are collected.
//  - qm::test::run_child: runs one program to its end (or until the test ends it on a line of its
//    standard error).
//  - qm::test::run_sqlite3: the sqlite3 tool on a catalogue a running program may be writing.
//  - qm::test::python_json_valid / python_json_output: Python's json module as the reference reader
//    and writer of JSON texts.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

struct ChildResult {
    int status = -1; // exit status; -1 when the program could not start or was ended by a signal
    std::string out; // standard output
    std::string err; // standard error
};

// `started`, when given, is called with the program's process id as soon as it runs (or with -1
// when it could not start), while run_child goes on feeding and draining it.
using ChildStarted = std::function<void(pid_t)>;
// `errorSeen`, when given, is called with the whole standard error collected so far each time more
// of it arrives, while run_child goes on draining the program: a test can end the program there on
// a line it waits for (an event, never a time).
using ChildErrorSeen = std::function<void(const std::string& err)>;

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = std::string(),
                      const ChildStarted& started = ChildStarted(),
                      const ChildErrorSeen& errorSeen = ChildErrorSeen());

// The sqlite3 tool on `catalogue`, which a running program may be writing at the same moment: a
// statement that meets the program's write lock waits for it to end (up to a minute) instead of
// failing at once with "database is locked". With `sql` empty the statements come on standard input
// (`input`); the file is made when missing.
ChildResult run_sqlite3(const std::string& catalogue, const std::string& sql,
                        const std::string& input = std::string(),
                        const ChildStarted& started = ChildStarted());

// The Python interpreter the helpers run: /usr/bin/python3 when present, else python3 from PATH.
std::string python_program();
// Whether `python3 -m json.tool` accepts the text as one JSON document. On refusal, *why (when
// given) receives Python's complaint.
bool python_json_valid(const std::string& text, std::string* why = nullptr);
// The standard output of `python3 -c <script>`; a failing script fails the calling test and gives "".
std::string python_json_output(const std::string& script);

} // namespace qm::test
