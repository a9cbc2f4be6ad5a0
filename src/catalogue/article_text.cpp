/*
 * Appends the alert and kit-part pieces of an article's JSON to a caller's buffer. Listed figures
 * carry a KindList, from which names and level are worked out; DepotStock and ArticleView already
 * hold both as text, which is written as it stands. Both routes write the same keys in the same
 * order, so the article templates can call either.
 */
#include "catalogue/article_text.h"

namespace mervantole::catalogue_detail {

void appendKindNames(std::string& out, const KindList& kinds)
{
    out += "\"alertes\":[";
    for (std::uint8_t i = 0; i < kinds.count; ++i) {
        if (i > 0)
            out += ',';
        out += '"';
        // The names are fixed plain words, so they need no JSON escaping.
        out += kKindNames[kinds.kinds[i]];
        out += '"';
    }
    out += ']';
}

void appendKinds(std::string& out, const KindList& kinds)
{
    appendKindNames(out, kinds);
    out += ",\"niveau\":";
    const int worst = kinds.worst();
    // No kinds at all: the level is null and the list before it is [].
    if (worst < 0) {
        out += "null";
    } else {
        out += '"';
        out += kKindNames[static_cast<size_t>(worst)];
        out += '"';
    }
}

namespace {

void appendHeldAlerts(std::string& out, const QStringList& alertes, const std::optional<QString>& niveau)
{
    out += "\"alertes\":";
    appendJsonTexts(out, alertes);
    out += ",\"niveau\":";
    if (niveau)
        appendJsonText(out, *niveau);
    else
        out += "null";
}

} // namespace

void appendAlertsOf(std::string& out, const DepotStock& line) { appendHeldAlerts(out, line.alertes, line.niveau); }
void appendAlertsOf(std::string& out, const ArticleView& view) { appendHeldAlerts(out, view.alertes, view.niveau); }

// An article without parts gets [], so the key's value is an array in every case.
void appendParts(std::string& out, std::span<const NomenclatureLine> parts)
{
    out += '[';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += "{\"ref\":";
        appendJsonText(out, parts[i].ref);
        out += ",\"component_ref\":";
        appendJsonText(out, parts[i].componentRef);
        out += ",\"qte\":";
        appendJsonReal(out, parts[i].qte);
        out += ",\"variable\":";
        out += parts[i].variable ? "true" : "false";
        out += '}';
    }
    out += ']';
}

} // namespace mervantole::catalogue_detail
