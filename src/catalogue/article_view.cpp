#include "catalogue/article_view.h"

#include "catalogue/catalogue_detail.h"

#include <utility>

namespace mervantole {

using namespace catalogue_detail;

namespace {

// The stock figures a depot line and an article view share, in their key order.
template <typename Figures>
void putFigures(Json& out, const Figures& f)
{
    out["qte_stock"] = f.qteStock;
    out["qte_reservee"] = f.qteReservee;
    out["qte_commandee"] = f.qteCommandee;
    out["qte_mini"] = f.qteMini;
    out["qte_maxi"] = f.qteMaxi;
    out["montant_stock"] = f.montantStock;
    out["disponible"] = f.disponible;
    out["alertes"] = jsonTextArray(f.alertes);
    out["niveau"] = levelJson(f.niveau);
}

} // namespace

Json DepotStock::toJson() const
{
    Json out = objectOf(11);
    out["depot_no"] = depotNo;
    out["depot"] = toStd(depot);
    putFigures(out, *this);
    return out;
}

Json ArticleView::toJson() const
{
    Json out = objectOf(22);
    out["ref"] = toStd(ref);
    out["designation"] = toStd(designation);
    out["famille"] = toStd(famille);
    out["famille_nom"] = toStd(familleNom);
    out["code_barre"] = toStd(codeBarre);
    out["codes_barres"] = jsonTextArray(codesBarres);
    out["prix_achat"] = prixAchat;
    out["prix_vente"] = prixVente;
    putFigures(out, *this);
    Json lines = Json::array();
    for (const DepotStock& line : depots)
        lines.push_back(line.toJson());
    out["depots"] = std::move(lines);
    Json infos = Json::object();
    for (const auto& [label, value] : infosLibres)
        infos[toStd(label)] = toStd(value);
    out["infos_libres"] = std::move(infos);
    out["is_pack"] = isPack;
    out["pack_calculable"] = packCalculable;
    Json parts = Json::array();
    for (const NomenclatureLine& part : composants)
        parts.push_back(part.toJson());
    out["composants"] = std::move(parts);
    return out;
}

namespace {
void writeTexts(JsonWriter& writer, const QStringList& texts)
{
    writer.beginArray();
    for (const QString& text : texts)
        writer.value(text);
    writer.endArray();
}

void writeLevel(JsonWriter& writer, const std::optional<QString>& niveau)
{
    if (niveau)
        writer.value(*niveau);
    else
        writer.null();
}

// The streamed counterpart of putFigures; the stock value is left out of the public form.
template <typename Figures>
void writeFigures(JsonWriter& writer, const Figures& f, bool withCosts)
{
    writer.key("qte_stock");
    writer.value(f.qteStock);
    writer.key("qte_reservee");
    writer.value(f.qteReservee);
    writer.key("qte_commandee");
    writer.value(f.qteCommandee);
    writer.key("qte_mini");
    writer.value(f.qteMini);
    writer.key("qte_maxi");
    writer.value(f.qteMaxi);
    if (withCosts) {
        writer.key("montant_stock");
        writer.value(f.montantStock);
    }
    writer.key("disponible");
    writer.value(f.disponible);
    writer.key("alertes");
    writeTexts(writer, f.alertes);
    writer.key("niveau");
    writeLevel(writer, f.niveau);
}
} // namespace

void DepotStock::writeJson(JsonWriter& writer, bool withCosts) const
{
    writer.beginObject();
    writer.key("depot_no");
    writer.value(depotNo);
    writer.key("depot");
    writer.value(depot);
    writeFigures(writer, *this, withCosts);
    writer.endObject();
}

void ArticleView::writeJson(JsonWriter& writer, bool withCosts) const
{
    writer.beginObject();
    writer.key("ref");
    writer.value(ref);
    writer.key("designation");
    writer.value(designation);
    writer.key("famille");
    writer.value(famille);
    writer.key("famille_nom");
    writer.value(familleNom);
    writer.key("code_barre");
    writer.value(codeBarre);
    writer.key("codes_barres");
    writeTexts(writer, codesBarres);
    if (withCosts) {
        writer.key("prix_achat");
        writer.value(prixAchat);
    }
    writer.key("prix_vente");
    writer.value(prixVente);
    writeFigures(writer, *this, withCosts);
    writer.key("depots");
    writer.beginArray();
    for (const DepotStock& line : depots)
        line.writeJson(writer, withCosts);
    writer.endArray();
    writer.key("infos_libres");
    writer.beginObject();
    // An object keeps one entry per label: a repeated label takes the later value in place.
    for (size_t i = 0; i < infosLibres.size(); ++i) {
        const QString& label = infosLibres[i].first;
        bool seenBefore = false;
        for (size_t j = 0; j < i && !seenBefore; ++j)
            seenBefore = infosLibres[j].first == label;
        if (seenBefore)
            continue;
        QString value = infosLibres[i].second;
        for (size_t j = i + 1; j < infosLibres.size(); ++j)
            if (infosLibres[j].first == label)
                value = infosLibres[j].second;
        writer.key(label);
        writer.value(value);
    }
    writer.endObject();
    writer.key("is_pack");
    writer.value(isPack);
    writer.key("pack_calculable");
    writer.value(packCalculable);
    writer.key("composants");
    writer.beginArray();
    for (const NomenclatureLine& part : composants) {
        writer.beginObject();
        writer.key("ref");
        writer.value(part.ref);
        writer.key("component_ref");
        writer.value(part.componentRef);
        writer.key("qte");
        writer.value(part.qte);
        writer.key("variable");
        writer.value(part.variable);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
}

ArticleView ArticleView::forDepot(const DepotStock& line) const
{
    ArticleView view;
    view.ref = ref;
    view.designation = designation;
    view.famille = famille;
    view.familleNom = familleNom;
    view.codeBarre = codeBarre;
    view.codesBarres = codesBarres;
    view.prixAchat = prixAchat;
    view.prixVente = prixVente;
    view.qteStock = line.qteStock;
    view.qteReservee = line.qteReservee;
    view.qteCommandee = line.qteCommandee;
    view.qteMini = line.qteMini;
    view.qteMaxi = line.qteMaxi;
    view.montantStock = line.montantStock;
    view.disponible = line.disponible;
    view.alertes = line.alertes;
    view.niveau = line.niveau;
    view.depots = {line};
    view.infosLibres = infosLibres;
    view.isPack = isPack;
    view.packCalculable = packCalculable;
    view.composants = composants;
    return view;
}

} // namespace mervantole
