// The interpreter: script runs and their outcomes, arguments and parameters, the module search path,
// stop requests, and the documentation markup.

#include "python_test_support.h"

#include "qm/core/log.h"
#include "qm/core/string.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace qm::test {
namespace {

using PythonInterpTest = PythonTest;

// Each case goes through the fixture's run with its own script, arguments and parameters. Listed
// info and warning messages must be present while extra ones are tolerated, but Error messages are
// checked strictly: a case that names none must produce none.
TEST_F(PythonInterpTest, RunsAndReportsEachOutcome) {
    struct Case {
        const char* name;
        std::string script;
        // Parameters are a flat list of name and value in turn: {"count", "5"} gives the script a
        // top-level variable count holding the string "5", which is why that case prints "str 5".
        std::vector<std::string> args, params;
        bool ok;
        std::vector<std::string> info, warnings;
        std::string firstError; // the first Error message starts with it ("" : no Error)
    };
    // In the function-scope case, len('built-ins') is 9, so "not seen 9" shows two things at once:
    // the top-level name is out of reach, yet built-in functions still work inside a function.
    const std::vector<Case> cases = {
        {"one letter without a line end",
         "print('x', end='')\n",
         {},
         {},
         true,
         {"x", "script completed"},
         {},
         ""},
        {"sys.exit(3)", "import sys\nsys.exit(3)\n", {}, {}, false, {}, {"script exited"}, ""},
        {"ValueError",
         "raise ValueError('bad value')\n",
         {},
         {},
         false,
         {},
         {},
         "script failed, reported error:\nTraceback (most recent call last):"},
        {"parameters are strings",
         "print(type(count).__name__, count)\n",
         {},
         {"count", "5"},
         true,
         {"script parameter [count]: \"5\"", "str 5"},
         {},
         ""},
        {"a top-level function sees no top-level names",
         "hidden = 1\ndef probe():\n    try:\n        hidden\n        print('seen')\n    except NameError:\n"
         "        print('not seen', len('built-ins'))\nprobe()\n",
         {},
         {},
         true,
         {"not seen 9"},
         {},
         ""},
        {"argv",
         "import sys\nprint(sys.argv[1:], sys.argv[0].endswith('script.py'))\n",
         {"-x", "y"},
         {},
         true,
         {"script argv[0]: -x", "script argv[1]: y", "['-x', 'y'] True"},
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptRun run = this->run(c.script, c.args, c.params);
        EXPECT_EQ(run.ok, c.ok) << run.log;
        for (const std::string& text : c.info)
            EXPECT_TRUE(has(run.info, text)) << text << "\n" << run.log;
        for (const std::string& text : c.warnings)
            EXPECT_TRUE(has(run.warnings, text)) << text << "\n" << run.log;
        if (c.firstError.empty()) {
            EXPECT_TRUE(run.errors.empty()) << run.log;
        } else {
            // Stops the test here, because back() on an empty list further down would be
            // undefined.
            ASSERT_FALSE(run.errors.empty()) << run.log;
            // The first Error message holds the heading and the traceback's first line.
            const size_t first = run.log.find("Error:");
            // Needed for the next check to mean anything: with npos as the start, both searches
            // there would return npos and compare equal.
            ASSERT_NE(first, std::string::npos) << run.log;
            // Compares positions: the expected heading must sit at the very first "] " after
            // "Error:". If another message came first, the right-hand search would stop earlier
            // and the two would differ.
            EXPECT_EQ(run.log.find("] " + c.firstError + "\n", first), run.log.find("] ", first)) << run.log;
            // The traceback is spread over several Error messages, so the exception's own line is
            // looked for in the last one.
            EXPECT_NE(run.errors.back().find("ValueError: bad value"), std::string::npos) << run.log;
        }
        // The running state is shared between instances, so a fresh object can tell that the run
        // has ended.
        EXPECT_FALSE(PythonInterp(false).isRunning());
    }
    // The argument list is logged without the script path.
    const ScriptRun run = this->run("pass\n", {"-x", "y"});
    // rfind with position 0 matches only at the start of the message. The two arguments give
    // argv[0] and argv[1]; a logged script path would make it three.
    EXPECT_EQ(std::count_if(run.info.begin(), run.info.end(),
                            [](const std::string& m) { return m.rfind("script argv[", 0) == 0; }),
              2);
}

TEST_F(PythonInterpTest, NonAsciiPathsAndArgumentsArriveWhole) {
    // The script source stays ASCII and spells its expectations as Python escapes. The byte 0xff
    // is not valid UTF-8, so it must arrive as the lone surrogate U+DCFF. The C++ literal is split
    // after \xff because the hex escape would otherwise take in the following b.
    const ScriptRun run =
        this->run("import sys\nprint(sys.argv[0].endswith('dossier_\\u00e9/\\u00e9t\\u00e9.py'),"
                  " sys.argv[1] == '\\u00e9', sys.argv[2] == 'a\\udcffb')\n",
                  {"\xc3\xa9", "a\xff"
                               "b"},
                  {}, "dossier_\xc3\xa9/\xc3\xa9t\xc3\xa9.py");
    EXPECT_TRUE(run.ok) << run.log;
    EXPECT_TRUE(has(run.info, "True True True")) << run.log;
}

TEST_F(PythonInterpTest, ModulesComeFromTheSystemLibraryNeverFromTheScriptsFolders) {
    // A json.py in the current folder and beside the script must never shadow the standard one.
    const std::string trap = "raise RuntimeError('the wrong json module was imported')\n";
    ASSERT_TRUE(m_dir.write("json.py", trap));
    ASSERT_TRUE(m_dir.write("cwd/json.py", trap));
    char previous[4096] = {};
    // The current folder belongs to the whole process, so it is saved here and put back straight
    // after the run, before the checks.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(m_dir.file("cwd").c_str()), 0);
    const ScriptRun run = this->run(
        "import json, os, subprocess, sys\n"
        "print('stdlib', json.__file__.startswith('/usr/lib/python3.11/'))\n"
        "print('path', '' in sys.path, os.getcwd() in sys.path, sys.path[-1].endswith('/scripts'))\n"
        "import zmq\nprint('zmq', zmq.__file__.startswith('/usr/lib/python3/dist-packages/'))\n"
        "print('exe', sys.executable)\n"
        "print('child', subprocess.run([sys.executable, '-c', 'print(6*7)'], capture_output=True,"
        " text=True).stdout.strip())\n");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(run.ok) << run.log;
    EXPECT_TRUE(has(run.info, "stdlib True")) << run.log;
    // Neither the empty entry nor the current folder is on the path, and its last entry ends in
    // /scripts.
    EXPECT_TRUE(has(run.info, "path False False True")) << run.log;
    EXPECT_TRUE(has(run.info, "zmq True")) << run.log;
    // Scripts start child interpreters through sys.executable, so it has to name a real Python
    // program; the child's 6*7 then proves that it runs.
    EXPECT_TRUE(has(run.info, "exe /usr/bin/python3.11")) << run.log;
    EXPECT_TRUE(has(run.info, "child 42")) << run.log;
}

TEST_F(PythonInterpTest, AFileThatCannotBeOpenedFailsAtOnce) {
    const ScriptRun run = runPath(m_dir.file("missing.py"));
    EXPECT_FALSE(run.ok);
    // The open fails before the start is announced, so the log never claims a script began.
    EXPECT_FALSE(has(run.info, "starting script: " + m_dir.file("missing.py")));
}

TEST_F(PythonInterpTest, AStopBeforeTheRunIsForgotten) {
    PythonInterp interp(false);
    // The request is made while nothing runs; the next run clears it, so check_status is True and
    // the flag reads false afterwards.
    interp.stop();
    const ScriptRun run = this->run("import apphooks\nprint('status', apphooks.check_status())\n");
    EXPECT_TRUE(run.ok) << run.log;
    EXPECT_TRUE(has(run.info, "status True")) << run.log;
    EXPECT_FALSE(interp.isStopped());
}

// Asks for a stop from another thread once the script runs; the thread is joined by the caller.
std::thread stop_when_running() {
    return std::thread([] {
        PythonInterp interp(false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A stop sent before the run starts would be forgotten and a busy loop would then never
        // end. The deadline keeps the thread joinable in bounded time even if no script starts.
        while (!interp.isRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Gives the script time to get past its first lines into the try block or the wait; an
        // earlier interrupt would not be caught there.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        interp.stop();
    });
}

TEST_F(PythonInterpTest, AStopEndsAScriptThatNeverLooksAtItsStatus) {
    struct Case {
        const char* name;
        const char* script;
        const char* info; // printed after the stop ("" : nothing)
    };
    const Case cases[] = {
        {"busy loop", "while True:\n    pass\n", ""},
        {"status after the stop",
         "import apphooks\ntry:\n    while True:\n        pass\nexcept KeyboardInterrupt:\n    pass\n"
         "print('status', apphooks.check_status())\n",
         "status False"},
        {"waiting for a reply",
         "import apphooks\napphooks.send_request('hold')\nreply = 'none yet'\ntry:\n"
         "    reply = apphooks.recv_reply()\n    while True:\n        pass\nexcept KeyboardInterrupt:\n"
         "    print('reply', reply)\n",
         "reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Started first because run blocks until the script ends. It is joined before any ASSERT
        // can leave the loop, since destroying a joinable std::thread terminates the program.
        std::thread stopper = stop_when_running();
        const ScriptRun run = this->run(c.script);
        stopper.join();
        if (c.info[0] == '\0') {
            // Nothing in this script catches the KeyboardInterrupt, so the run counts as failed
            // and the exception's name is the last Error message.
            EXPECT_FALSE(run.ok);
            ASSERT_FALSE(run.errors.empty()) << run.log;
            EXPECT_EQ(run.errors.back(), "KeyboardInterrupt") << run.log;
        } else if (std::string(c.info) == "reply") {
            // The wait ends with None; the interrupt follows at once, at the call or just after it.
            EXPECT_TRUE(run.ok) << run.log;
            // An interrupt raised before the assignment leaves 'none yet'; one raised after it
            // finds None.
            EXPECT_TRUE(has(run.info, "reply None") || has(run.info, "reply none yet")) << run.log;
        } else {
            // A script that catches the interrupt and finishes normally counts as successful, even
            // though it was stopped.
            EXPECT_TRUE(run.ok) << run.log;
            EXPECT_TRUE(has(run.info, c.info)) << run.log;
        }
        PythonInterp interp(false);
        // The stop flag outlives the run, so it is cleared here before the next case.
        EXPECT_TRUE(interp.isStopped());
        interp.clearStop();
    }
}

TEST_F(PythonInterpTest, DocsMarkupIsTheFirstTripleQuotedBlock) {
    const std::string big(1 << 20, 'a');
    struct Case {
        const char* name;
        std::string text;
        bool found;
        std::string markup;
    };
    // An empty block and a missing one both give empty markup; only the return value tells them
    // apart. Line ends next to the quotes belong to the markup.
    const Case cases[] = {
        {"first block", "x = 1\n\"\"\"\nname: count\n\"\"\"\n\"\"\"second\"\"\"\n", true, "\nname: count\n"},
        {"empty block", "\"\"\"\"\"\"\nprint(1)\n", true, ""},
        {"none", "print('no docs')\n", false, ""},
        {"1 MiB block", "\"\"\"" + big + "\"\"\"", true, big},
        {"unclosed in a 1 MiB file", "\"\"\"" + big, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_dir.write("docs.py", c.text));
        // A new capture for each case, so the warning count starts from zero.
        LogCapture log(LOGCATEGORY_Script);
        string_t markup{};
        EXPECT_EQ(python_docs_markup(string_make(m_dir.file("docs.py").c_str()), markup), c.found);
        // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
        EXPECT_TRUE(std::string(string_cstr(markup)) == c.markup);
        // The caller releases the string whether or not a block was found.
        string_term(markup);
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "unable to extract script docs markup"), c.found ? 0u : 1u);
    }
    string_t markup{};
    EXPECT_FALSE(python_docs_markup(string_make(m_dir.file("absent.py").c_str()), markup));
    string_term(markup);
}

} // namespace
} // namespace qm::test
