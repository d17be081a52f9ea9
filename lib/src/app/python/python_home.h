#pragma once
// Where the embedded interpreter imports its standard library from. The interpreter reads no
// setting for it: it is always the system's python3.11 library, so no request, option or script
// can choose the folder whose modules the interpreter runs at its start. Only tests change it.

#include <string>

namespace qm {

// Makes `folder` the interpreter's whole module search path in place of the system's standard
// library, for the start that follows (the interpreter starts once per process); empty gives the
// system's library again. Tests only, before the first PythonInterp starts the interpreter.
void python_set_test_home(const std::string& folder);

} // namespace qm
