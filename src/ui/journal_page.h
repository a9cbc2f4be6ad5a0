#pragma once

#include <QStringList>
#include <QWidget>

class QLabel;
class QListView;

namespace mervantole {

class JournalModel;

// The « Journal » page: the controller's journal lines, newest first, in a list over a model. A
// new line is one inserted row: the list keeps its scroll position (a reader further down keeps
// the lines they were reading in view) and its current line.
class JournalPage : public QWidget {
    Q_OBJECT

public:
    explicit JournalPage(QWidget* parent = nullptr);

    void setLines(const QStringList& journal);

    QListView* view() const { return m_view; }
    JournalModel* model() const { return m_model; }

private:
    QLabel* m_empty = nullptr;
    QListView* m_view = nullptr;
    JournalModel* m_model = nullptr;
};

} // namespace mervantole
