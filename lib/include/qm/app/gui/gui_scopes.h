#pragma once
// Scope guards of the windowed interface:
//  - CurrentFolderKeeper: the working folder at construction, made current again at destruction.
//    File dialogs may change the process's working folder, which the rest of the program relies on.
//  - SignalBlockers: blocks the signals of a set of objects and gives each back its own earlier
//    blocking state when it goes, on every way out of the scope.

#include "qm/core/file.h"
#include "qm/core/path.h"

#include <QObject>

#include <initializer_list>
#include <utility>
#include <vector>

namespace qm {

class CurrentFolderKeeper {
public:
    CurrentFolderKeeper() { folder_set_special(m_folder, FOLDERKIND_Current); }
    ~CurrentFolderKeeper() { filesys_set_current_folder(folder_string(m_folder)); }
    CurrentFolderKeeper(const CurrentFolderKeeper&) = delete;
    CurrentFolderKeeper& operator=(const CurrentFolderKeeper&) = delete;

private:
    FolderScope m_folder;
};

class SignalBlockers {
public:
    explicit SignalBlockers(std::initializer_list<QObject*> objects) {
        for (QObject* object : objects)
            m_blocked.emplace_back(object, object->blockSignals(true));
    }
    ~SignalBlockers() {
        for (auto it = m_blocked.rbegin(); it != m_blocked.rend(); ++it)
            it->first->blockSignals(it->second);
    }
    SignalBlockers(const SignalBlockers&) = delete;
    SignalBlockers& operator=(const SignalBlockers&) = delete;

private:
    std::vector<std::pair<QObject*, bool>> m_blocked;
};

} // namespace qm
