#include "ui/journal_page.h"

#include "ui/journal_model.h"
#include "ui/page_parts.h"

#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace mervantole {

JournalPage::JournalPage(QWidget* parent)
    : QWidget(parent)
{
    QVBoxLayout* layout = pageColumn(this);

    auto* title = textLabel(QStringLiteral("Journal"), "title", false);
    layout->addWidget(title);
    m_empty = textLabel(QStringLiteral("Le journal est vide."), "lead");
    layout->addWidget(m_empty);

    m_model = new JournalModel(this);
    m_view = new QListView;
    m_view->setModel(m_model);
    m_view->setAccessibleName(QStringLiteral("Journal"));
    title->setBuddy(m_view);
    m_view->setProperty("role", "journal");
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    // Long failure texts wrap instead of hiding their end; the journal keeps at most 80 lines, so
    // measuring every row stays cheap.
    m_view->setWordWrap(true);
    m_view->setResizeMode(QListView::Adjust);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setMinimumHeight(240);
    m_view->hide();
    layout->addWidget(m_view, 1);
}

void JournalPage::setLines(const QStringList& journal)
{
    if (journal == m_model->lines())
        return;
    // Where the reader is: the top row in view and how far it sits from the top edge.
    QScrollBar* scroll = m_view->verticalScrollBar();
    const bool reading = scroll->value() > 0;
    const QModelIndex anchor = reading ? m_view->indexAt(QPoint(1, 1)) : QModelIndex();
    const int anchorTop = anchor.isValid() ? m_view->visualRect(anchor).top() : 0;
    const int anchorRow = anchor.row();

    const int added = m_model->setLines(journal);
    m_empty->setVisible(journal.isEmpty());
    m_view->setVisible(!journal.isEmpty());

    // At the top the newest line comes into view; further down, the same lines stay in place.
    if (added > 0 && anchorRow >= 0) {
        const int row = std::min(anchorRow + added, m_model->rowCount() - 1);
        m_view->doItemsLayout();
        const int moved = m_view->visualRect(m_model->index(row)).top() - anchorTop;
        scroll->setValue(scroll->value() + moved);
    }
}

} // namespace mervantole

#include "moc_journal_page.cpp"
