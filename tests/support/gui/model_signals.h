#pragma once
// qm::test::ModelSignalLog: every structural and change signal of one item model as one ordered list
// of texts, so a test can compare the exact sequence a change produced:
//   "aboutToInsert f l", "inserted f l", "aboutToRemove f l", "removed f l",
//   "changed r,c r,c [roles]", "aboutToReset", "reset", "header o f l" (o: h or v).
// - qm::test::QtMessageCapture: the Qt warnings and errors (qWarning, qCritical) reported while it
//   lives, QAbstractItemModelTester's reports among them. Main thread.

#include <QAbstractItemModel>
#include <QMetaObject>
#include <QString>

#include <string>
#include <vector>

namespace qm::test {

class ModelSignalLog {
public:
    explicit ModelSignalLog(const QAbstractItemModel* model);
    ~ModelSignalLog();
    ModelSignalLog(const ModelSignalLog&) = delete;
    ModelSignalLog& operator=(const ModelSignalLog&) = delete;

    const std::vector<std::string>& entries() const { return m_entries; }
    void clear() { m_entries.clear(); }

private:
    std::vector<std::string> m_entries;
    std::vector<QMetaObject::Connection> m_connections;
};

class QtMessageCapture {
public:
    QtMessageCapture();
    ~QtMessageCapture();
    QtMessageCapture(const QtMessageCapture&) = delete;
    QtMessageCapture& operator=(const QtMessageCapture&) = delete;

    // Warnings, criticals and fatals, in order.
    const std::vector<std::string>& messages() const;
};

} // namespace qm::test
