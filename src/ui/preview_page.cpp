#include "ui/preview_page.h"

#include "core/format.h"
#include "ui/alert_table_model.h"
#include "ui/page_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTableView>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QPromise>

#include <algorithm>
#include <utility>

namespace mervantole {

namespace {

const QString kArticles = QStringLiteral("Articles suivis");
const QString kRuptures = QStringLiteral("Ruptures");
const QString kSousMinimum = QStringLiteral("Sous le minimum");
const QString kSurstocks = QStringLiteral("Au-dessus du maximum");
const QString kValeur = QStringLiteral("Valeur");

// The views of the previous snapshot are freed on a worker thread, away from the event loop.
void letGo(std::shared_ptr<const std::vector<ArticleView>> items)
{
    if (items && items.use_count() == 1)
        QThreadPool::globalInstance()->start([items = std::move(items)]() mutable { items.reset(); });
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
    factList->setContentsMargins(1, 1, 1, 1);
    factList->setSpacing(0);
    QWidget* first = _fact(kArticles, &m_articles);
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
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setSectionResizeMode(AlertTableModel::Quantity, QHeaderView::Fixed);
    header->resizeSection(AlertTableModel::Quantity, 140);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_table->setMinimumHeight(280);
    layout->addWidget(m_table, 1);
    outer->addWidget(m_content);
    m_content->hide();

    connect(&m_watcher, &QFutureWatcher<PreviewContent>::finished, this, [this] {
        if (m_watcher.future().isValid() && m_watcher.future().resultCount() > 0)
            apply(m_watcher.future().result());
    });
}

PreviewPage::~PreviewPage()
{
    // A computation still running keeps its own copy of the snapshot; its result is dropped.
    m_watcher.disconnect(this);
}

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

void PreviewPage::setSnapshot(std::shared_ptr<const Snapshot> snapshot)
{
    if (m_everSet && snapshot == m_requested)
        return;
    m_everSet = true;
    m_requested = snapshot;
    if (!snapshot) {
        apply(PreviewContent{});
        return;
    }
    // A promise on the global pool rather than Qt Concurrent: Qt Core alone carries it, on every
    // platform the program is built for.
    auto promise = std::make_shared<QPromise<PreviewContent>>();
    m_watcher.setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start([promise, snapshot = std::move(snapshot)]() mutable {
        promise->addResult(PreviewContent::of(std::move(snapshot)));
        promise->finish();
    });
}

bool PreviewPage::isCurrent() const
{
    return m_everSet && m_shown == m_requested;
}

void PreviewPage::apply(PreviewContent content)
{
    // A later snapshot was asked for meanwhile: its own computation is under way.
    if (content.snapshot != m_requested)
        return;
    m_shown = content.snapshot;
    if (!m_shown) {
        m_content->hide();
        m_emptyState->show();
        letGo(m_model->setRows(nullptr, {}));
        Q_EMIT contentShown();
        return;
    }
    const Snapshot& snapshot = *m_shown;
    m_company->setText(snapshot.company);
    m_readAt->setText(QStringLiteral("Lu à %1 sur %2").arg(formatStamp(snapshot.syncedAt), snapshot.server));
    setFact(m_articles, kArticles, content.articles);
    setFact(m_ruptures, kRuptures, content.ruptures);
    setFact(m_sousMinimum, kSousMinimum, content.sousMinimum);
    setFact(m_surstocks, kSurstocks, content.surstocks);
    setFact(m_valeur, kValeur, content.valeur);

    // The reader keeps their place: same scroll position and current row, within the new rows.
    QScrollBar* scroll = m_table->verticalScrollBar();
    const int position = scroll->value();
    const int current = m_table->currentIndex().row();
    const bool any = !content.alerts.empty();
    letGo(m_model->setRows(std::move(content.items), std::move(content.alerts)));
    if (current >= 0 && m_model->rowCount() > 0)
        m_table->setCurrentIndex(m_model->index(std::min(current, m_model->rowCount() - 1), 0));
    // The scroll range follows the new rows only once they are laid out (fixed heights: cheap).
    m_table->doItemsLayout();
    scroll->setValue(position);
    m_noAlert->setVisible(!any);
    m_table->setVisible(any);
    m_emptyState->hide();
    m_content->show();
    Q_EMIT contentShown();
}

} // namespace mervantole
