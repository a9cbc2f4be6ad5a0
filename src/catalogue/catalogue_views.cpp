#include "catalogue/catalogue_views.h"

#include "catalogue/article_view.h"
#include "catalogue/catalogue_detail.h"
#include "catalogue/search.h"
#include "catalogue/view_fragments.h"
#include "core/json_writer.h"

#include <QSet>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

namespace mervantole {

using namespace catalogue_detail;

namespace {

// One view on its way to the fragments: everything the JSON text and the stored answers need.
struct Draft {
    QString ref;
    QString designation;
    QString famille;
    QString familleNom;
    QString codeBarre;
    QStringList codesBarres;
    double prixAchat = 0;
    double prixVente = 0;
    Figures figures;
    KindList kinds;
    const InfoMap* infos = nullptr;
    bool isPack = false;
    bool packCalculable = true;
    const std::vector<NomenclatureLine>* composants = nullptr;
    std::uint32_t firstLine = 0;
    std::uint32_t lineCount = 0;
};

struct DraftLine {
    std::int64_t depotNo = 0;
    QString depot;
    Figures figures;
    KindList kinds;
};

const QString kSansDepot = QStringLiteral("Sans dépôt");

} // namespace

QStringList alertKindNames(std::uint8_t kinds)
{
    QStringList names;
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (kinds & (1u << i))
            names.push_back(QString::fromLatin1(kKindNames[i]));
    return names;
}

std::shared_ptr<const CatalogueViews> CatalogueViews::build(std::shared_ptr<const Snapshot> snapshot)
{
    std::shared_ptr<CatalogueViews> views(new CatalogueViews);
    views->m_snapshot = std::move(snapshot);
    CatalogueViews& v = *views;
    const Snapshot& s = *v.m_snapshot;
    v.m_readAt = QDateTime::fromString(s.syncedAt.trimmed(), Qt::ISODateWithMs);

    // ---- Stock rows grouped by trimmed reference, in their order.
    std::vector<std::int32_t> next(s.stocks.size(), -1);
    struct Chain {
        std::int32_t head = -1;
        std::int32_t tail = -1;
        std::uint32_t count = 0;
    };
    QHash<QStringView, Chain> chains;
    chains.reserve(static_cast<qsizetype>(s.stocks.size()));
    for (size_t i = 0; i < s.stocks.size(); ++i) {
        Chain& chain = chains[QStringView(s.stocks[i].ref).trimmed()];
        const auto index = static_cast<std::int32_t>(i);
        if (chain.head < 0)
            chain.head = index;
        else
            next[static_cast<size_t>(chain.tail)] = index;
        chain.tail = index;
        ++chain.count;
    }

    // ---- Drafts: ordinary views in article order, then packs in article order.
    std::vector<Draft> drafts;
    std::vector<DraftLine> lines;
    drafts.reserve(s.articles.size());
    lines.reserve(s.stocks.size() + s.articles.size() / 8);
    for (const ArticleRaw& article : s.articles) {
        if (article.sommeil || !article.suiviStock)
            continue;
        QString ref = article.ref.trimmed();
        if (ref.isEmpty())
            continue;
        Draft& d = drafts.emplace_back();
        d.firstLine = static_cast<std::uint32_t>(lines.size());
        const auto found = chains.constFind(QStringView(ref));
        if (found != chains.constEnd()) {
            for (std::int32_t i = found->head; i >= 0; i = next[static_cast<size_t>(i)]) {
                const StockRaw& row = s.stocks[static_cast<size_t>(i)];
                DraftLine& line = lines.emplace_back();
                line.depotNo = row.depotNo;
                line.depot = row.depot;
                line.figures = {row.qteStock, row.qteReservee, row.qteCommandee, row.qteMini, row.qteMaxi,
                                row.montantStock, row.qteStock - row.qteReservee};
                line.kinds = lineKinds(row.qteStock, row.qteReservee, row.qteMini, row.qteMaxi);
            }
        } else {
            DraftLine& line = lines.emplace_back();
            line.depot = kSansDepot;
            line.kinds = lineKinds(0, 0, 0, 0);
        }
        d.lineCount = static_cast<std::uint32_t>(lines.size()) - d.firstLine;
        Figures& f = d.figures;
        for (std::uint32_t i = d.firstLine; i < d.firstLine + d.lineCount; ++i) {
            const DraftLine& line = lines[i];
            for (std::uint8_t k = 0; k < line.kinds.count; ++k)
                d.kinds.add(line.kinds.kinds[k]);
            f.qteStock += line.figures.qteStock;
            f.qteReservee += line.figures.qteReservee;
            f.qteCommandee += line.figures.qteCommandee;
            f.montantStock += line.figures.montantStock;
            f.disponible += line.figures.disponible;
            f.qteMini = std::max(f.qteMini, line.figures.qteMini);
            f.qteMaxi = std::max(f.qteMaxi, line.figures.qteMaxi);
        }
        const QString mainCode = article.codeBarre.trimmed();
        if (!mainCode.isEmpty())
            d.codesBarres.append(mainCode);
        for (const QString& code : article.codesBarres) {
            QString trimmed = code.trimmed();
            if (!trimmed.isEmpty() && trimmed != mainCode)
                d.codesBarres.append(std::move(trimmed));
        }
        d.ref = std::move(ref);
        d.designation = article.designation.trimmed();
        d.famille = article.famille.trimmed();
        d.familleNom = article.familleNom.trimmed();
        d.codeBarre = mainCode;
        d.prixAchat = article.prixAchat;
        d.prixVente = article.prixVente;
        d.infos = &article.infosLibres;
    }
    const size_t ordinaryCount = drafts.size();

    // Packs are few (kits of the nomenclature): they come from the catalogue's own builder.
    const std::vector<ArticleView> packs = _packItems(s.articles, s.stocks, s.nomenclature);
    for (const ArticleView& pack : packs) {
        Draft& d = drafts.emplace_back();
        d.firstLine = static_cast<std::uint32_t>(lines.size());
        for (const DepotStock& packLine : pack.depots) {
            DraftLine& line = lines.emplace_back();
            line.depotNo = packLine.depotNo;
            line.depot = packLine.depot;
            line.figures = {packLine.qteStock, packLine.qteReservee, packLine.qteCommandee, packLine.qteMini,
                            packLine.qteMaxi, packLine.montantStock, packLine.disponible};
        }
        d.lineCount = static_cast<std::uint32_t>(pack.depots.size());
        d.figures = {pack.qteStock, pack.qteReservee, pack.qteCommandee, pack.qteMini,
                     pack.qteMaxi, pack.montantStock, pack.disponible};
        d.ref = pack.ref;
        d.designation = pack.designation;
        d.famille = pack.famille;
        d.familleNom = pack.familleNom;
        d.codeBarre = pack.codeBarre;
        d.codesBarres = pack.codesBarres;
        d.prixAchat = pack.prixAchat;
        d.prixVente = pack.prixVente;
        d.infos = &pack.infosLibres;
        d.isPack = true;
        d.packCalculable = pack.packCalculable;
        d.composants = &pack.composants;
    }

    // ---- The two lists' orders: the same sort, on the same sequence, as buildItems does, so that
    // equal references come out in the same order as there.
    const auto byRef = [&drafts](std::uint32_t a, std::uint32_t b) {
        return QStringView(drafts[a].ref).compare(QStringView(drafts[b].ref), Qt::CaseSensitive) < 0;
    };
    std::vector<std::uint32_t> withPacks(drafts.size());
    for (std::uint32_t i = 0; i < withPacks.size(); ++i)
        withPacks[i] = i;
    std::vector<std::uint32_t> ordinary(withPacks.begin(), withPacks.begin() + static_cast<std::ptrdiff_t>(ordinaryCount));
    std::sort(ordinary.begin(), ordinary.end(), byRef);
    if (packs.empty())
        withPacks = ordinary;
    else
        std::sort(withPacks.begin(), withPacks.end(), byRef);

    // ---- Fragments, in the order of the list with packs.
    std::string& out = v.m_fragments;
    // About 800 bytes a view on real companies: room for a little more, so that the text is
    // written into one block without moving.
    out.reserve(drafts.size() * 900 + 1024);
    v.m_articles.resize(drafts.size());
    v.m_lines.resize(lines.size());
    v.m_narrowStarts.reserve(drafts.size() + 1);
    v.m_narrowTexts.reserve(drafts.size() * 64);
    std::vector<std::uint32_t> positionOf(drafts.size());
    for (std::uint32_t at = 0; at < withPacks.size(); ++at) {
        const Draft& d = drafts[withPacks[at]];
        positionOf[withPacks[at]] = at;
        Article& a = v.m_articles[at];
        a.ref = d.ref;
        a.designation = d.designation;
        a.kinds = d.kinds.mask();
        a.isPack = d.isPack;
        a.firstLine = d.firstLine;
        a.lineCount = d.lineCount;
        // The fields joined by single spaces, so that a word never matches across two of them.
        QString joined;
        joined.reserve(d.ref.size() + d.designation.size() + d.codeBarre.size() + d.familleNom.size()
                       + d.famille.size() + 16 * (d.codesBarres.size() + 5));
        joined += d.ref;
        joined += u' ';
        joined += d.designation;
        joined += u' ';
        joined += d.codeBarre;
        for (const QString& code : d.codesBarres) {
            joined += u' ';
            joined += code;
        }
        joined += u' ';
        joined += d.familleNom;
        joined += u' ';
        joined += d.famille;
        const QString folded = foldText(joined);
        const std::u16string_view units(reinterpret_cast<const char16_t*>(folded.utf16()),
                                        static_cast<size_t>(folded.size()));
        v.m_narrowStarts.push_back(static_cast<std::uint32_t>(v.m_narrowTexts.size()));
        if (std::all_of(units.begin(), units.end(), [](char16_t c) { return c < 0x100; })) {
            for (const char16_t c : units)
                v.m_narrowTexts += static_cast<char>(c);
        } else {
            v.m_wideStarts.push_back(static_cast<std::uint32_t>(v.m_wideTexts.size()));
            v.m_widePositions.push_back(at);
            v.m_wideTexts += units;
            v.m_wideTexts += u'\n';
        }
        v.m_narrowTexts += '\n';

        if (at > 0)
            out += ',';
        a.begin = out.size();
        out += "{\"ref\":";
        appendJsonText(out, d.ref);
        out += ",\"designation\":";
        appendJsonText(out, d.designation);
        out += ",\"famille\":";
        appendJsonText(out, d.famille);
        out += ",\"famille_nom\":";
        appendJsonText(out, d.familleNom);
        out += ",\"code_barre\":";
        appendJsonText(out, d.codeBarre);
        out += ",\"codes_barres\":";
        appendTexts(out, d.codesBarres);
        out += ",\"prix_vente\":";
        appendJsonReal(out, d.prixVente);
        out += ',';
        a.figuresBegin = out.size();
        appendFigures(out, d.figures, d.kinds);
        a.figuresEnd = out.size();
        out += ",\"depots\":[";
        for (std::uint32_t i = d.firstLine; i < d.firstLine + d.lineCount; ++i) {
            const DraftLine& dl = lines[i];
            Line& line = v.m_lines[i];
            line.depotNo = dl.depotNo;
            line.depot = dl.depot;
            line.qteStock = dl.figures.qteStock;
            line.kinds = dl.kinds.mask();
            if (i > d.firstLine)
                out += ',';
            line.begin = out.size();
            out += "{\"depot_no\":";
            appendJsonInteger(out, dl.depotNo);
            out += ",\"depot\":";
            appendJsonText(out, dl.depot);
            out += ',';
            line.figuresBegin = out.size();
            appendFigures(out, dl.figures, dl.kinds);
            out += '}';
            line.end = out.size();
        }
        out += ']';
        a.tailBegin = out.size();
        out += ",\"infos_libres\":";
        appendInfoObject(out, *d.infos);
        out += ",\"is_pack\":";
        out += d.isPack ? "true" : "false";
        out += ",\"pack_calculable\":";
        out += d.packCalculable ? "true" : "false";
        out += ",\"composants\":[";
        if (d.composants) {
            bool first = true;
            for (const NomenclatureLine& part : *d.composants) {
                if (!first)
                    out += ',';
                first = false;
                out += "{\"ref\":";
                appendJsonText(out, part.ref);
                out += ",\"component_ref\":";
                appendJsonText(out, part.componentRef);
                out += ",\"qte\":";
                appendJsonReal(out, part.qte);
                out += ",\"variable\":";
                out += part.variable ? "true" : "false";
                out += '}';
            }
        }
        out += "]}";
        a.end = out.size();
    }
    v.m_narrowStarts.push_back(static_cast<std::uint32_t>(v.m_narrowTexts.size()));
    v.m_narrowTexts.shrink_to_fit();
    v.m_wideStarts.push_back(static_cast<std::uint32_t>(v.m_wideTexts.size()));
    v.m_ordinary.reserve(ordinary.size());
    for (std::uint32_t index : ordinary)
        v.m_ordinary.push_back(positionOf[index]);
    v.m_ordinaryInStoredOrder = std::is_sorted(v.m_ordinary.begin(), v.m_ordinary.end());

    // ---- Lookups by lower-cased reference (one lower-cased copy per reference, shared).
    std::vector<QString> lowered(v.m_articles.size());
    v.m_firstWithPacks.reserve(static_cast<qsizetype>(v.m_articles.size()));
    for (std::uint32_t at = 0; at < v.m_articles.size(); ++at) {
        lowered[at] = v.m_articles[at].ref.toLower();
        if (!v.m_firstWithPacks.contains(lowered[at]))
            v.m_firstWithPacks.insert(lowered[at], at);
    }
    v.m_firstOrdinary.reserve(static_cast<qsizetype>(v.m_ordinary.size()));
    v.m_lastOrdinary.reserve(static_cast<qsizetype>(v.m_ordinary.size()));
    for (std::uint32_t at : v.m_ordinary) {
        if (!v.m_firstOrdinary.contains(lowered[at]))
            v.m_firstOrdinary.insert(lowered[at], at);
        v.m_lastOrdinary.insert(lowered[at], at);
    }
    for (size_t i = 0; i < s.mouvements.size(); ++i)
        v.m_movementsByRef[s.mouvements[i].ref.toLower()].push_back(static_cast<std::uint32_t>(i));

    // ---- Dashboard, over the ordinary views in their list's order.
    {
        DashboardFigures& board = v.m_dashboard;
        double sage = 0;
        double achat = 0;
        std::unordered_set<std::int64_t> depotNumbers;
        for (std::uint32_t index : ordinary) {
            const Draft& d = drafts[index];
            sage += d.figures.montantStock;
            achat += d.figures.qteStock * d.prixAchat;
            for (std::uint32_t i = d.firstLine; i < d.firstLine + d.lineCount; ++i) {
                depotNumbers.insert(lines[i].depotNo);
                const std::uint8_t kinds = lines[i].kinds.mask();
                board.ruptures += (kinds & kAlertRupture) ? 1 : 0;
                board.sousMinimum += (kinds & kAlertSousMinimum) ? 1 : 0;
                board.surstocks += (kinds & kAlertSurstock) ? 1 : 0;
                board.reserves += (kinds & kAlertReserveSuperieure) ? 1 : 0;
            }
        }
        board.articles = static_cast<std::int64_t>(ordinary.size());
        board.depots = static_cast<std::int64_t>(depotNumbers.size());
        board.valeur = usable(sage) ? sage : achat;
        board.valeurSource = usable(sage) ? QStringLiteral("sage") : QStringLiteral("prix_achat");

        std::string& tail = v.m_dashboardTail;
        tail += ",\"articles\":";
        appendJsonInteger(tail, board.articles);
        tail += ",\"depots\":";
        appendJsonInteger(tail, board.depots);
        tail += ",\"ruptures\":";
        appendJsonInteger(tail, board.ruptures);
        tail += ",\"sous_minimum\":";
        appendJsonInteger(tail, board.sousMinimum);
        tail += ",\"surstocks\":";
        appendJsonInteger(tail, board.surstocks);
        tail += ",\"reserves\":";
        appendJsonInteger(tail, board.reserves);
        tail += '}';
    }

    // ---- Alert rows: generated in list order, then the same sort as alertRows.
    {
        struct Row {
            int rank;
            std::uint32_t draft;
            std::uint32_t line;
        };
        std::vector<Row> rows;
        for (std::uint32_t index : ordinary) {
            const Draft& d = drafts[index];
            for (std::uint32_t i = d.firstLine; i < d.firstLine + d.lineCount; ++i)
                if (lines[i].kinds.count > 0)
                    rows.push_back({lines[i].kinds.worst(), index, i});
        }
        std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
            if (a.rank != b.rank)
                return a.rank < b.rank;
            const int designation = QStringView(drafts[a.draft].designation)
                                        .compare(QStringView(drafts[b.draft].designation), Qt::CaseSensitive);
            if (designation != 0)
                return designation < 0;
            return QStringView(lines[a.line].depot).compare(QStringView(lines[b.line].depot), Qt::CaseSensitive) < 0;
        });
        std::string& tail = v.m_alertsTail;
        tail += ",\"items\":[";
        v.m_alerts.reserve(rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            const Draft& d = drafts[rows[r].draft];
            const DraftLine& line = lines[rows[r].line];
            AlertRow& row = v.m_alerts.emplace_back();
            row.niveau = QString::fromLatin1(kKindNames[static_cast<size_t>(rows[r].rank)]);
            row.ref = d.ref;
            row.designation = d.designation;
            row.depot = line.depot;
            row.depotNo = line.depotNo;
            row.qte = line.figures.qteStock;
            row.mini = line.figures.qteMini;
            row.maxi = line.figures.qteMaxi;
            row.reservee = line.figures.qteReservee;
            row.kinds = line.kinds.mask();

            if (r > 0)
                tail += ',';
            tail += "{\"niveau\":\"";
            tail += kKindNames[static_cast<size_t>(rows[r].rank)];
            tail += "\",\"ref\":";
            appendJsonText(tail, d.ref);
            tail += ",\"designation\":";
            appendJsonText(tail, d.designation);
            tail += ",\"depot\":";
            appendJsonText(tail, line.depot);
            tail += ",\"depot_no\":";
            appendJsonInteger(tail, line.depotNo);
            tail += ",\"qte\":";
            appendJsonReal(tail, row.qte);
            tail += ",\"mini\":";
            appendJsonReal(tail, row.mini);
            tail += ",\"maxi\":";
            appendJsonReal(tail, row.maxi);
            tail += ",\"reservee\":";
            appendJsonReal(tail, row.reservee);
            tail += ",\"manquant\":";
            if (row.qte < row.mini)
                appendJsonReal(tail, row.mini - row.qte);
            else
                tail += '0'; // an integer in the document the rows come from
            tail += ',';
            appendKindNames(tail, line.kinds);
            tail += '}';
        }
        tail += "]}";
    }

    // ---- Reports, over the ordinary views in their list's order (the phone's form: no values).
    {
        QSet<QString> moved;
        moved.reserve(static_cast<qsizetype>(s.mouvements.size()));
        for (const Movement& movement : s.mouvements)
            moved.insert(movement.ref.trimmed());

        struct Family {
            QString famille;
            QString nom;
            std::int64_t articles = 0;
            double qte = 0;
        };
        struct Depot {
            std::int64_t depotNo = 0;
            QString depot;
            std::int64_t articles = 0;
            double qte = 0;
            std::int64_t ruptures = 0;
        };
        std::vector<Family> families;
        QHash<QString, size_t> familyIndex;
        std::vector<Depot> depots;
        QHash<std::int64_t, size_t> depotIndex;
        const QString noFamilyCode = QStringLiteral("—");
        for (std::uint32_t index : ordinary) {
            const Draft& d = drafts[index];
            const QString& code = d.famille.isEmpty() ? noFamilyCode : d.famille;
            auto familyFound = familyIndex.constFind(code);
            if (familyFound == familyIndex.constEnd()) {
                families.push_back({code, d.familleNom.isEmpty() ? QStringLiteral("Sans famille") : d.familleNom});
                familyFound = familyIndex.insert(code, families.size() - 1);
            }
            Family& family = families[familyFound.value()];
            family.articles += 1;
            family.qte += d.figures.qteStock;
            for (std::uint32_t i = d.firstLine; i < d.firstLine + d.lineCount; ++i) {
                const DraftLine& line = lines[i];
                auto depotFound = depotIndex.constFind(line.depotNo);
                if (depotFound == depotIndex.constEnd()) {
                    Depot entry;
                    entry.depotNo = line.depotNo;
                    entry.depot = line.depot.isEmpty() ? QStringLiteral("Dépôt") : line.depot;
                    depots.push_back(std::move(entry));
                    depotFound = depotIndex.insert(line.depotNo, depots.size() - 1);
                }
                Depot& depot = depots[depotFound.value()];
                depot.articles += 1;
                depot.qte += line.figures.qteStock;
                depot.ruptures += (line.kinds.mask() & kAlertRupture) ? 1 : 0;
            }
        }
        std::stable_sort(families.begin(), families.end(),
                         [](const Family& a, const Family& b) { return textLess(a.nom, b.nom); });
        std::stable_sort(depots.begin(), depots.end(),
                         [](const Depot& a, const Depot& b) { return textLess(a.depot, b.depot); });

        std::string& tail = v.m_reportsTail;
        tail += ",\"familles\":[";
        for (size_t i = 0; i < families.size(); ++i) {
            if (i > 0)
                tail += ',';
            tail += "{\"famille\":";
            appendJsonText(tail, families[i].famille);
            tail += ",\"nom\":";
            appendJsonText(tail, families[i].nom);
            tail += ",\"articles\":";
            appendJsonInteger(tail, families[i].articles);
            tail += ",\"qte\":";
            appendJsonReal(tail, families[i].qte);
            tail += '}';
        }
        tail += "],\"depots\":[";
        for (size_t i = 0; i < depots.size(); ++i) {
            if (i > 0)
                tail += ',';
            tail += "{\"depot_no\":";
            appendJsonInteger(tail, depots[i].depotNo);
            tail += ",\"depot\":";
            appendJsonText(tail, depots[i].depot);
            tail += ",\"articles\":";
            appendJsonInteger(tail, depots[i].articles);
            tail += ",\"qte\":";
            appendJsonReal(tail, depots[i].qte);
            tail += ",\"ruptures\":";
            appendJsonInteger(tail, depots[i].ruptures);
            tail += '}';
        }
        tail += "],\"sans_code_barre\":[";
        bool first = true;
        for (std::uint32_t index : ordinary) {
            const Draft& d = drafts[index];
            if (!d.codesBarres.isEmpty())
                continue;
            if (!first)
                tail += ',';
            first = false;
            tail += "{\"ref\":";
            appendJsonText(tail, d.ref);
            tail += ",\"designation\":";
            appendJsonText(tail, d.designation);
            tail += '}';
        }
        tail += "],\"dormants\":[";
        first = true;
        for (std::uint32_t index : ordinary) {
            const Draft& d = drafts[index];
            if (!(d.figures.qteStock > 0) || moved.contains(d.ref))
                continue;
            if (!first)
                tail += ',';
            first = false;
            tail += "{\"ref\":";
            appendJsonText(tail, d.ref);
            tail += ",\"designation\":";
            appendJsonText(tail, d.designation);
            tail += ",\"qte\":";
            appendJsonReal(tail, d.figures.qteStock);
            tail += '}';
        }
        tail += "]}";
    }

    // ---- Depots, labels and the reading's meta.
    {
        std::string& tail = v.m_depotsTail;
        tail += ",\"items\":[";
        for (size_t i = 0; i < s.depots.size(); ++i) {
            const DepotInfo& depot = s.depots[i];
            if (i > 0)
                tail += ',';
            tail += "{\"depot_no\":";
            appendJsonInteger(tail, depot.depotNo);
            tail += ",\"intitule\":";
            appendJsonText(tail, depot.intitule);
            tail += ",\"depot\":";
            appendJsonText(tail, depot.intitule);
            tail += ",\"principal\":";
            tail += depot.principal ? "true" : "false";
            tail += '}';
        }
        tail += "]}";

        std::string& labels = v.m_infoLibresTail;
        labels += ",\"items\":";
        appendTexts(labels, s.infoLibreLabels);
        labels += '}';

        std::string& meta = v.m_metaHead;
        meta += "\"company\":";
        appendJsonText(meta, s.company);
        meta += ",\"societe\":";
        const QByteArray societe = dumpCompact(s.societe.toJson());
        meta.append(societe.constData(), static_cast<size_t>(societe.size()));
        meta += ",\"server\":";
        appendJsonText(meta, s.server);
        meta += ",\"synced_at\":";
        appendJsonText(meta, s.syncedAt);
        meta += ",\"age_seconds\":";
    }
    return views;
}

} // namespace mervantole
