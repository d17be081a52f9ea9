/*
 * Support code for the panel tests: it points cameras at the local node in the database and reads
 * widgets back as plain names and texts that a test can compare. The form walk looks objects up by
 * name and leans on the two file-local helpers for placement and text. The other readers return
 * string lists, which stay empty when the widget or menu they need is not there. Fatal assertions
 * leave only the helper they stand in, so a calling test runs on unless it checks for them.
 */
#include "browser_fixture.h"

#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLayout>
#include <QMenu>
#include <QStyle>
#include <QWidget>

namespace qm::test {

namespace {

// The name of the layout or widget that holds the object.
QString placement(QWidget* panel, QObject* object) {
    if (auto* layout = qobject_cast<QLayout*>(object)) {
        // A nested layout has the outer layout as its QObject parent, while a top-level layout has
        // the widget it is installed on.
        if (auto* outer = qobject_cast<QLayout*>(layout->parent())) return outer->objectName();
        return layout->parentWidget() ? layout->parentWidget()->objectName() : QString();
    }
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr) return QString();
    const QList<QLayout*> layouts = panel->findChildren<QLayout*>();
    // indexOf() looks only at a layout's direct items, so the match is the innermost layout and
    // not one further out.
    for (QLayout* layout : layouts)
        if (layout->indexOf(widget) >= 0) return layout->objectName();
    return QString("(no layout)");
}

QString text_of(QObject* object) {
    // The order matters: every QWidget has a windowTitle, so that property must come last or it
    // would hide a group box's title. A property that exists but is empty still ends the search.
    for (const char* property : {"text", "title", "windowTitle"}) {
        const QVariant value = object->property(property);
        if (value.isValid()) return value.toString();
    }
    return QString();
}

} // namespace

void BrowserTest::linkToLocalNode(const std::vector<CameraId>& cameras) {
    recordRequests();
    const NodeId localNode = grid_local_node_id(AppContext().grid());
    ASSERT_TRUE(localNode.isValid());
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    for (const CameraId id : cameras) {
        // The whole record is read first so that the upsert writes the other fields back as they
        // were.
        CameraRecord camera = schema.getCamera(id);
        camera.node_id = localNode;
        schema.upsertCamera(transaction, camera);
    }
    ASSERT_TRUE(transaction.commit());
}

void BrowserTest::checkForm(QWidget* panel, const std::vector<FormObject>& objects) {
    for (const FormObject& entry : objects) {
        SCOPED_TRACE(entry.name);
        // findChild() searches descendants only, so the panel itself is matched by name first.
        QObject* object = panel->objectName() == entry.name ? panel : panel->findChild<QObject*>(entry.name);
        ASSERT_NE(object, nullptr) << "no object " << entry.name;
        EXPECT_STREQ(object->metaObject()->className(), entry.cls);
        if (entry.placedIn) {
            EXPECT_EQ(placement(panel, object), QString(entry.placedIn));
        }
        if (entry.text) {
            EXPECT_EQ(text_of(object), QString(entry.text));
        }
        if (entry.tooltip) {
            EXPECT_EQ(object->property("toolTip").toString(), QString(entry.tooltip));
        }
    }
}

QStringList BrowserTest::focusChain(QWidget* panel, const QString& first, int count) {
    QStringList names;
    QWidget* start = panel->findChild<QWidget*>(first);
    if (start == nullptr) return names;
    QWidget* widget = start;
    do {
        if ((widget->focusPolicy() & Qt::TabFocus) && !widget->objectName().isEmpty() && widget != panel)
            names.append(widget->objectName());
        // The chain is circular, so the walk ends back at the start if fewer than count names turn
        // up.
        widget = widget->nextInFocusChain();
    } while (widget != start && names.size() < count);
    return names;
}

QStringList BrowserTest::items(const QWidget* widget) {
    QStringList texts;
    if (const auto* combo = qobject_cast<const QComboBox*>(widget))
        for (int i = 0; i < combo->count(); ++i)
            texts.append(combo->itemText(i));
    return texts;
}

QStringList BrowserTest::menuTexts(const QMenu* menu) {
    QStringList texts;
    if (menu)
        for (const QAction* action : menu->actions())
            texts.append(action->text());
    return texts;
}

QStringList BrowserTest::checkedTexts(const QMenu* menu) {
    QStringList texts;
    if (menu)
        for (const QAction* action : menu->actions())
            if (action->isChecked()) texts.append(action->text());
    return texts;
}

void BrowserTest::expectTitlesFit(const QHeaderView* header) {
    ASSERT_NE(header, nullptr);
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const QFontMetrics metrics = header->fontMetrics();
    for (int column = 0; column < header->count(); ++column) {
        // A hidden section reports size 0 and would fail the width check.
        if (header->isSectionHidden(column)) continue;
        const QString title = header->model()->headerData(column, Qt::Horizontal).toString();
        // A 40 pixel title with a margin of 4 needs 48 pixels.
        const int needed = metrics.horizontalAdvance(title) + 2 * margin;
        EXPECT_GE(header->sectionSize(column), needed)
            << "\"" << title.toStdString() << "\" runs into the next column";
    }
}

} // namespace qm::test
