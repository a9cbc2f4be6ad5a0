#pragma once

#include "ui/preview_content.h"

#include <QFutureWatcher>
#include <QWidget>

#include <memory>

class QLabel;
class QTableView;

namespace mervantole {

class AlertTableModel;

// The « Aperçu » page: company, time and server of the last reading, five figures and the table
// of alerts. Built once; a new snapshot changes the texts of its labels and resets the table's
// model, so nothing on screen is ever deleted under a screen reader. What it shows of a snapshot
// is computed once per snapshot on a worker thread: a company of 100,000 articles never holds the
// event loop, which also serves the LAN API and the pushes.
class PreviewPage : public QWidget {
    Q_OBJECT

public:
    explicit PreviewPage(QWidget* parent = nullptr);
    ~PreviewPage() override;

    // Shows this snapshot (none: the empty-state text). The same snapshot again costs nothing.
    void setSnapshot(std::shared_ptr<const Snapshot> snapshot);
    // True once the page shows the snapshot last given to setSnapshot.
    bool isCurrent() const;

    QTableView* alertTable() const { return m_table; }
    AlertTableModel* alertModel() const { return m_model; }

Q_SIGNALS:
    // The content of a snapshot is on the page.
    void contentShown();

private:
    // One row of the figures: the label on the left, the value on the right.
    QWidget* _fact(const QString& label, QLabel** value);
    void setFact(QLabel* value, const QString& label, const QString& text);
    void apply(PreviewContent content);

    std::shared_ptr<const Snapshot> m_requested;
    std::shared_ptr<const Snapshot> m_shown;
    bool m_everSet = false;
    QFutureWatcher<PreviewContent> m_watcher;

    QWidget* m_emptyState = nullptr;
    QWidget* m_content = nullptr;
    QLabel* m_company = nullptr;
    QLabel* m_readAt = nullptr;
    QLabel* m_articles = nullptr;
    QLabel* m_ruptures = nullptr;
    QLabel* m_sousMinimum = nullptr;
    QLabel* m_surstocks = nullptr;
    QLabel* m_valeur = nullptr;
    QLabel* m_noAlert = nullptr;
    QTableView* m_table = nullptr;
    AlertTableModel* m_model = nullptr;
};

} // namespace mervantole
