/*
 * Shows either a centred text or the content of the current views, never both. The constructor
 * builds the two halves as siblings and leaves the content hidden; setViews then fills the
 * existing labels, hands the views to the table model and switches the halves. Views that are
 * replaced come back from the model and go through letGo, which decides where their memory is
 * freed.
 */
#include "ui/preview_page.h"

#include "core/format.h"
#include "ui/alert_table_model.h"
#include "ui/page_parts.h"
#include "platform/worker_threads.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace mervantole {

namespace {

// Each label text serves twice, as the visible label of a row and as the start of the figure's
// accessible name, so both stay the same.
const QString kArticles = QStringLiteral("Articles suivis");
const QString kRuptures = QStringLiteral("Ruptures");
const QString kSousMinimum = QStringLiteral("Sous le minimum");
const QString kSurstocks = QStringLiteral("Au-dessus du maximum");
const QString kValeur = QStringLiteral("Valeur");

// Views the controller and the LAN API have already replaced are freed on a worker thread, away
// from the event loop: they are immutable, and freeing those of 100,000 articles takes a while.
void letGo(std::shared_ptr<const CatalogueViews> views)
{
    // A count of 1 means this parameter is the last owner, so the worker's reset does the freeing.
    // With other owners left, the reference is dropped here, which only lowers the count.
    if (views && views.use_count() == 1)
        WorkerThreads::shared().start([views = std::move(views)]() mutable { views.reset(); });
}

} // namespace

PreviewPage::PreviewPage(QWidget* parent)
    : QWidget(parent)
{
    setProperty("role", "page");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // Without a snapshot: one centred text.
    m_emptyState = new QWidget;
    m_emptyState->setProperty("role", "page");
    auto* emptyLayout = new QVBoxLayout(m_emptyState);
    emptyLayout->setContentsMargins(48, 48, 48, 48);
    auto* text = textLabel(
        QStringLiteral("Aucune lecture Sage pour le moment. Lancez « Lire Sage » dans Connexion."), "empty");
    text->setAlignment(Qt::AlignCenter);
    // The stretches 1 above and 2 below share the spare height, so the text sits above the middle:
    // 300 px to spare gives 100 px above and 200 px below.
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(text);
    emptyLayout->addStretch(2);
    outer->addWidget(m_emptyState);

    // With a snapshot.
    QVBoxLayout* layout = nullptr;
    m_content = column(&layout);
    m_company = textLabel(QString(), "title");
    layout->addWidget(m_company);
    m_readAt = textLabel(QString(), "lead");
    layout->addWidget(m_readAt);

    auto* facts = new QFrame;
    facts->setProperty("role", "facts");
    auto* factList = new QVBoxLayout(facts);
    // One pixel on each side keeps the rows off the frame's own 1 px border.
    factList->setContentsMargins(1, 1, 1, 1);
    factList->setSpacing(0);
    QWidget* first = _fact(kArticles, &m_articles);
    // The style sheet draws a line above each row except the one marked first, where it would
    // double the frame's border.
    first->setProperty("first", true);
    factList->addWidget(first);
    factList->addWidget(_fact(kRuptures, &m_ruptures));
    factList->addWidget(_fact(kSousMinimum, &m_sousMinimum));
    factList->addWidget(_fact(kSurstocks, &m_surstocks));
    factList->addWidget(_fact(kValeur, &m_valeur));
    layout->addWidget(facts);

    layout->addSpacing(8);
    auto* heading = textLabel(QStringLiteral("Alertes"), "subheading", false);
    layout->addWidget(heading);
    m_noAlert = textLabel(QStringLiteral("Aucune alerte sur cette lecture."), "lead");
    layout->addWidget(m_noAlert);

    m_model = new AlertTableModel(this);
    m_table = new QTableView;
    m_table->setModel(m_model);
    m_table->setAccessibleName(QStringLiteral("Alertes"));
    heading->setBuddy(m_table);
    m_table->setProperty("role", "alerts");
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setShowGrid(false);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_table->setFrameShape(QFrame::NoFrame);
    // Fixed row heights: laying out 100,000 rows is then a multiplication, not a measurement.
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(36);
    QHeaderView* header = m_table->horizontalHeader();
    header->setHighlightSections(false);
    // This call covers all columns, so the exception for the quantity column has to follow it.
    // Both need the model attached first, since the header has no sections before that.
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setSectionResizeMode(AlertTableModel::Quantity, QHeaderView::Fixed);
    header->resizeSection(AlertTableModel::Quantity, 140);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_table->setMinimumHeight(280);
    layout->addWidget(m_table, 1);
    outer->addWidget(m_content);
    // Matches the null m_shown of a new page: setViews with no views then returns early and the
    // empty state is already showing.
    m_content->hide();
}

PreviewPage::~PreviewPage() = default;

// Builds one row and hands its value label back through the pointer; the label starts empty and
// setFact fills it later.
QWidget* PreviewPage::_fact(const QString& label, QLabel** value)
{
    auto* row = new QFrame;
    row->setProperty("role", "fact");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(20, 14, 20, 14);
    layout->addWidget(textLabel(label, "factLabel", false), 1);
    auto* shown = textLabel(QString(), "factValue", false);
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(shown);
    *value = shown;
    return row;
}

void PreviewPage::setFact(QLabel* value, const QString& label, const QString& text)
{
    value->setText(text);
    // A screen reader reading the figure alone would say a bare number.
    value->setAccessibleName(label + QStringLiteral(" : ") + text);
}

void PreviewPage::setViews(std::shared_ptr<const CatalogueViews> views)
{
    // Compares the pointers, not the contents, so equal figures in a new object still refresh the
    // page.
    if (views == m_shown)
        return;
    m_shown = std::move(views);
    if (!m_shown) {
        m_content->hide();
        m_emptyState->show();
        // m_shown was overwritten above, so the page no longer adds to the owner count that letGo
        // looks at.
        letGo(m_model->setViews(nullptr));
        return;
    }
    const Snapshot& snapshot = m_shown->snapshot();
    const DashboardFigures& figures = m_shown->dashboard();
    m_company->setText(snapshot.company);
    m_readAt->setText(QStringLiteral("Lu à %1 sur %2").arg(formatStamp(snapshot.syncedAt), snapshot.server));
    setFact(m_articles, kArticles, QString::number(figures.articles));
    setFact(m_ruptures, kRuptures, QString::number(figures.ruptures));
    setFact(m_sousMinimum, kSousMinimum, QString::number(figures.sousMinimum));
    setFact(m_surstocks, kSurstocks, QString::number(figures.surstocks));
    setFact(m_valeur, kValeur, formatMoney(figures.valeur));

    // The reader keeps their place: same scroll position and current row, within the new rows.
    QScrollBar* scroll = m_table->verticalScrollBar();
    // Both places are read before the model is reset, because a reset clears the view's current
    // index.
    const int position = scroll->value();
    const int current = m_table->currentIndex().row();
    const bool any = !m_shown->alerts().empty();
    letGo(m_model->setViews(m_shown));
    // The row is clamped to the new list: row 40 of an old list becomes row 9 when ten rows
    // remain.
    if (current >= 0 && m_model->rowCount() > 0)
        m_table->setCurrentIndex(m_model->index(std::min(current, m_model->rowCount() - 1), 0));
    // The scroll range follows the new rows only once they are laid out (fixed heights: cheap).
    m_table->doItemsLayout();
    // Comes after setCurrentIndex, which can itself scroll to the current row; the scroll bar cuts
    // a position beyond its new range down to the end.
    scroll->setValue(position);
    m_noAlert->setVisible(!any);
    m_table->setVisible(any);
    m_emptyState->hide();
    m_content->show();
}

} // namespace mervantole

#include "moc_preview_page.cpp"
