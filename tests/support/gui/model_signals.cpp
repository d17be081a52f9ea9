// The ordered signal log of an item model and the capture of Qt's warnings.

#include "support/gui/model_signals.h"

#include <mutex>

namespace qm::test {

namespace {

// Gives texts such as "inserted 2 4" for rows 2 to 4, both ends included.
std::string range(const char* what, int first, int last) {
    return std::string(what) + " " + std::to_string(first) + " " + std::to_string(last);
}

std::string cell(const QModelIndex& index) {
    return std::to_string(index.row()) + "," + std::to_string(index.column());
}

// Qt may call a message handler from any thread, so the list is filled under this lock.
std::mutex s_mutex;
std::vector<std::string> s_messages;
QtMessageHandler s_previous = nullptr;

void capture_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Debug and info messages are not stored, but still go on to the previous handler.
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_messages.push_back(text.toStdString());
    }
    // Called after the lock is released, so a previous handler that reports a message itself does
    // not block on it.
    if (s_previous) s_previous(type, context, text);
}

} // namespace

// The connected lambdas hold this object's address, which is why the log can be neither copied nor
// moved. The parent index is dropped from the row signals: rows of a child level read like
// top-level rows.
ModelSignalLog::ModelSignalLog(const QAbstractItemModel* model) {
    auto add = [this](const std::string& text) { m_entries.push_back(text); };
    m_connections.push_back(
        QObject::connect(model, &QAbstractItemModel::rowsAboutToBeInserted,
                         [add](const QModelIndex&, int f, int l) { add(range("aboutToInsert", f, l)); }));
    m_connections.push_back(
        QObject::connect(model, &QAbstractItemModel::rowsInserted,
                         [add](const QModelIndex&, int f, int l) { add(range("inserted", f, l)); }));
    m_connections.push_back(
        QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved,
                         [add](const QModelIndex&, int f, int l) { add(range("aboutToRemove", f, l)); }));
    m_connections.push_back(
        QObject::connect(model, &QAbstractItemModel::rowsRemoved,
                         [add](const QModelIndex&, int f, int l) { add(range("removed", f, l)); }));
    m_connections.push_back(
        QObject::connect(model, &QAbstractItemModel::dataChanged,
                         [add](const QModelIndex& tl, const QModelIndex& br, const QList<int>& roles) {
                             // A change of roles 0 and 1 in row 2, columns 0 to 3, reads "changed
                             // 2,0 2,3 [0,1]". An empty list, Qt's way of saying that all roles
                             // may have changed, reads "[]".
                             std::string text = "changed " + cell(tl) + " " + cell(br) + " [";
                             for (qsizetype i = 0; i < roles.size(); ++i)
                                 text += (i ? "," : "") + std::to_string(roles[i]);
                             add(text + "]");
                         }));
    m_connections.push_back(
        QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, [add] { add("aboutToReset"); }));
    m_connections.push_back(
        QObject::connect(model, &QAbstractItemModel::modelReset, [add] { add("reset"); }));
    m_connections.push_back(QObject::connect(
        model, &QAbstractItemModel::headerDataChanged, [add](Qt::Orientation o, int f, int l) {
            add(range(o == Qt::Horizontal ? "header h" : "header v", f, l));
        }));
}

// The connections have no receiver object that would end them, so they must go here: a model that
// outlives the log would otherwise call into a destroyed object.
ModelSignalLog::~ModelSignalLog() {
    for (const QMetaObject::Connection& connection : m_connections)
        QObject::disconnect(connection);
}

QtMessageCapture::QtMessageCapture() {
    // Held over the installation, so a warning from another thread waits until `s_previous` is
    // set. Captures must not overlap: a second one would get capture_message as its previous
    // handler, which would then call itself.
    std::lock_guard<std::mutex> lock(s_mutex);
    s_messages.clear();
    s_previous = qInstallMessageHandler(capture_message);
}

QtMessageCapture::~QtMessageCapture() {
    qInstallMessageHandler(s_previous);
    std::lock_guard<std::mutex> lock(s_mutex);
    s_previous = nullptr;
}

// Refers to the list all captures share; the next capture empties it, so copy what must last
// longer.
const std::vector<std::string>& QtMessageCapture::messages() const {
    return s_messages;
}

} // namespace qm::test
