/*
 * Decides which recorded deliveries the movements account for. Deliveries and movements are
 * grouped by reference and depot, and each group becomes a list of events sorted by date and
 * walked once with a first-in, first-out queue. The walk yields closing kinds by delivery index,
 * which are then applied to copies of the input in its order. Groups do not affect each other.
 */
#include "catalogue/reconciliation.h"

#include "catalogue/catalogue_detail.h"

#include <QHash>

#include <algorithm>
#include <map>
#include <utility>

namespace mervantole {

using namespace catalogue_detail;

// ---- Delivery reconciliation

Json Livraison::toJson() const
{
    Json out = objectOf(10);
    out["id"] = id;
    out["ref"] = toStd(ref);
    out["designation"] = toStd(designation);
    out["qte"] = qte;
    out["depot_no"] = depotNo;
    out["depot"] = toStd(depot);
    out["date_livraison"] = toStd(dateLivraison);
    out["auteur"] = toStd(auteur);
    out["statut"] = toStd(statut);
    out["cloture"] = toStd(cloture);
    return out;
}

// Deliveries and movements must both be keyed through this function to meet: " AB-1" in depot 2
// and "ab-1" in depot 2 both give "ab-1|2".
QString stockKey(const QString& ref, std::int64_t depotNo)
{
    return ref.trimmed().toLower() + QLatin1Char('|') + QString::number(depotNo);
}

namespace {

// The numbers are the tie-break for equal dates: documents come before deliveries, so a document
// never closes a delivery of the same instant.
enum class EventKind { Appro = 0, Facture = 1, Suivi = 2 };

struct Event {
    QString date;
    EventKind kind;
    double qte;
    std::int64_t id;
    size_t delivery; // index into the delivery list, for "suivi" events
};

struct _Pending {
    size_t delivery;
    double remaining;
};

// None means that the movement plays no part in the reconciliation.
std::optional<EventKind> documentKind(std::int64_t typeDoc)
{
    switch (typeDoc) {
    case 13: case 16: case 17: case 20:
        return EventKind::Appro;
    case 3: case 6: case 7: case 21: case 30:
        return EventKind::Facture;
    default:
        return std::nullopt;
    }
}

// Dates are compared as text. An ISO date and time down to the second takes 19 characters, so
// fractions or a zone after it do not affect the order.
QString eventDate(const QString& date) { return date.left(19); }

const QString kReprise = QStringLiteral("reprise");

// One first-in, first-out walk of the events of a stock key; returns delivery index -> closing kind.
QHash<size_t, QString> walk(const std::vector<Event>& events)
{
    QHash<size_t, QString> closed;
    std::vector<_Pending> queue;
    size_t first = 0; // queue[first..] are still pending
    for (const Event& event : events) {
        switch (event.kind) {
        case EventKind::Suivi:
            queue.push_back({event.delivery, event.qte});
            break;
        case EventKind::Appro:
            // Closes everything pending, whatever the quantities; the event's `qte` is not used
            // here.
            for (size_t i = first; i < queue.size(); ++i)
                closed.insert(queue[i].delivery, QStringLiteral("approvisionnement"));
            queue.clear();
            first = 0;
            break;
        case EventKind::Facture: {
            // Covers the oldest delivery first. With deliveries of 5 and 3 pending, an invoice of
            // 6 closes the first and leaves 2 of the second, which stays open for the next
            // invoice. Each round either uses up `rest` or closes the head, so the loop ends. What
            // is left over is dropped, not kept for later deliveries.
            double rest = event.qte;
            while (first < queue.size() && rest > kEpsilon) {
                _Pending& pending = queue[first];
                const double covered = rest <= pending.remaining ? rest : pending.remaining;
                rest -= covered;
                pending.remaining -= covered;
                // A tolerance rather than zero, since repeated subtraction of doubles can leave a
                // tiny remainder.
                if (pending.remaining <= kEpsilon) {
                    closed.insert(pending.delivery, QStringLiteral("facture"));
                    ++first;
                }
            }
            break;
        }
        }
    }
    return closed;
}

} // namespace

std::vector<Livraison> reconcileDeliveries(const std::vector<Livraison>& livraisons,
                                           const std::vector<Movement>& mouvements)
{
    // Deliveries and movements grouped by stock key, each group in input order.
    QHash<QString, size_t> groupOf;
    std::vector<std::vector<size_t>> deliveryGroups;
    for (size_t i = 0; i < livraisons.size(); ++i) {
        const QString key = stockKey(livraisons[i].ref, livraisons[i].depotNo);
        auto found = groupOf.constFind(key);
        if (found == groupOf.constEnd()) {
            deliveryGroups.emplace_back();
            found = groupOf.insert(key, deliveryGroups.size() - 1);
        }
        deliveryGroups[found.value()].push_back(i);
    }
    // Runs parallel to `deliveryGroups`, which must be complete by now; movements whose key has no
    // delivery are ignored.
    std::vector<std::vector<const Movement*>> movementGroups(deliveryGroups.size());
    if (!deliveryGroups.empty()) {
        for (const Movement& movement : mouvements) {
            // Dropping movements without a kind here is what allows the unchecked dereference of
            // `documentKind` when the events are built.
            if (movement.qte <= 0 || !documentKind(movement.typeDoc))
                continue;
            const auto found = groupOf.constFind(stockKey(movement.ref, movement.depotNo));
            if (found != groupOf.constEnd())
                movementGroups[found.value()].push_back(&movement);
        }
    }

    QHash<size_t, QString> closing;
    for (size_t g = 0; g < deliveryGroups.size(); ++g) {
        std::vector<Event> events;
        events.reserve(movementGroups[g].size() + deliveryGroups[g].size());
        for (const Movement* movement : movementGroups[g])
            events.push_back({eventDate(movement->dateDoc), *documentKind(movement->typeDoc), movement->qte, 0, 0});
        for (size_t index : deliveryGroups[g]) {
            const Livraison& livraison = livraisons[index];
            events.push_back({eventDate(livraison.dateLivraison), EventKind::Suivi, livraison.qte, livraison.id, index});
        }
        // Movements all carry id 0, so those with the same date and kind keep their input order
        // thanks to the stable sort; deliveries are ordered by id.
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
            const int byDate = QString::compare(a.date, b.date, Qt::CaseSensitive);
            if (byDate != 0)
                return byDate < 0;
            if (a.kind != b.kind)
                return a.kind < b.kind;
            return a.id < b.id;
        });

        // Every recorded delivery takes part in the walk, taken up or not: an older delivery is
        // served first by the documents of the window, as the phone has always shown it.
        const QHash<size_t, QString> closed = walk(events);
        // A delivery index belongs to one group only, so no entry overwrites another.
        for (auto it = closed.cbegin(); it != closed.cend(); ++it)
            closing.insert(it.key(), it.value());
    }

    std::vector<Livraison> out;
    out.reserve(livraisons.size());
    for (size_t i = 0; i < livraisons.size(); ++i) {
        Livraison livraison = livraisons[i];
        const auto found = closing.constFind(i);
        if (found != closing.constEnd()) {
            livraison.statut = kReprise;
            livraison.cloture = found.value();
        } else if (livraison.statut != kReprise) {
            livraison.statut = QStringLiteral("ouverte");
            livraison.cloture = QString();
        }
        out.push_back(std::move(livraison));
    }
    return out;
}

} // namespace mervantole
