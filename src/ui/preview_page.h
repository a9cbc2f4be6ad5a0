#pragma once

#include "catalogue/catalogue_views.h"

#include <QWidget>

#include <memory>

class QLabel;
class QTableView;

namespace mervantole {

class AlertTableModel;

// The « Aperçu » page: company, time and server of the last reading, five figures and the table
// of alerts. Built once; a new snapshot changes the texts of its labels and resets the table's
// model, so nothing on screen is ever deleted under a screen reader. It computes nothing of its
// own: the figures and the alert rows are those of the views the controller built once for the
// snapshot (the ones the LAN API answers from), so showing a company of 100,000 articles is five
// numbers formatted and a model reset whose rows are laid out only where they are on screen.
class PreviewPage : public QWidget {
    Q_OBJECT

public:
    explicit PreviewPage(QWidget* parent = nullptr);
    ~PreviewPage() override;

    // Shows the snapshot of these views (none: the empty-state text, as the page starts). The same
    // views again cost nothing.
    void setViews(std::shared_ptr<const CatalogueViews> views);
    const std::shared_ptr<const CatalogueViews>& views() const { return m_shown; }

    QTableView* alertTable() const { return m_table; }
    AlertTableModel* alertModel() const { return m_model; }

private:
    // One row of the figures: the label on the left, the value on the right.
    QWidget* _fact(const QString& label, QLabel** value);
    void setFact(QLabel* value, const QString& label, const QString& text);

    // The views shown; the model holds them too, for its rows.
    std::shared_ptr<const CatalogueViews> m_shown;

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
