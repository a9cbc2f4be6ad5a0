// The streaming reader of snapshot.json against the document path it replaces at start-up
// (Snapshot::fromJson over parseJson): same records, same coercions, same errors, for valid
// files, odd ones and broken ones, whatever the size of the chunks it reads.

#include "core/snapshot_reader.h"

#include "core/bridge_error.h"
#include "test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

using namespace mervantole;

namespace {

struct Outcome {
    enum Kind { NotAnObject, Read, Refused, Malformed } kind = NotAnObject;
    Snapshot snapshot;
    QString message;
};

Outcome viaDocument(const QByteArray& bytes)
{
    Outcome out;
    Json value;
    try {
        value = parseJson(bytes);
    } catch (const Json::exception&) {
        out.kind = Outcome::Malformed;
        return out;
    }
    if (!value.is_object())
        return out;
    try {
        out.snapshot = Snapshot::fromJson(value);
        out.kind = Outcome::Read;
    } catch (const BridgeError& error) {
        out.kind = Outcome::Refused;
        out.message = error.message();
    }
    return out;
}

Outcome viaStream(const QByteArray& bytes, qint64 chunk)
{
    Outcome out;
    try {
        std::optional<Snapshot> read = readSnapshot(bytes, chunk);
        if (read) {
            out.kind = Outcome::Read;
            out.snapshot = std::move(*read);
        }
    } catch (const BridgeError& error) {
        out.message = error.message();
        out.kind = error.message().contains(u"tronqué ou abîmé") || error.message().contains(u"imbriqués")
            ? Outcome::Malformed
            : Outcome::Refused;
    }
    return out;
}

// Chunks of one byte, of an odd size and of the size the program reads with.
const qint64 kChunks[] = {1, 7, 1 << 20};

void expectSameAsDocument(const QByteArray& bytes, const std::vector<qint64>& chunks = {std::begin(kChunks), std::end(kChunks)})
{
    const Outcome expected = viaDocument(bytes);
    for (const qint64 chunk : chunks) {
        SCOPED_TRACE("chunk " + std::to_string(chunk) + ": " + bytes.left(400).toStdString());
        const Outcome got = viaStream(bytes, chunk);
        ASSERT_EQ(got.kind, expected.kind) << got.message.toStdString();
        if (expected.kind == Outcome::Read) {
            EXPECT_TRUE(got.snapshot == expected.snapshot);
            EXPECT_EQ(got.snapshot.toJsonBytes(), expected.snapshot.toJsonBytes());
        } else if (expected.kind == Outcome::Refused) {
            EXPECT_EQ(got.message, expected.message);
        } else if (expected.kind == Outcome::Malformed) {
            EXPECT_TRUE(got.message.startsWith(QStringLiteral("Lecture enregistrée illisible : "))) << got.message.toStdString();
        }
    }
}

// A small snapshot that touches every record kind and every coercion of the reader.
const char* const kBase = R"({
 "server": "localhost\\SAGE100C", "company": "BIJOU", "synced_at": "2026-03-04T08:05:09.123",
 "societe": {"raison": "Bijou SA", "capital": 1500.5, "ville": "Lyon", "siret": 81234567800019},
 "depots": [{"depot_no": 1, "intitule": "Principal", "depot": "Principal", "principal": true},
            {"no": "2", "intitule": "Annexe", "principal": "0"}],
 "articles": [{"ref": "A1", "designation": "Crème \"extra\"\n", "famille": "F1", "famille_nom": "Famille un",
               "code_barre": "123", "codes_barres": [" 456 ", "", 789, true],
               "suivi_stock": true, "prix_achat": 0.1, "prix_vente": "12,50", "sommeil": "false",
               "infos_libres": {"Couleur": " rouge ", " Couleur": "bleu", "": "vide", "Poids": 2.5},
               "nomenclature_type": 2},
              {"ref": "K1", "famille": "F1", "codes_barres": null, "infos_libres": [], "nomenclature_type": "1"}],
 "stocks": [{"ref": "A1", "depot_no": 1, "depot": "Principal", "qte_stock": 12, "qte_reservee": "0,5",
             "qte_commandee": null, "qte_mini": -3, "qte_maxi": 1e21, "montant_stock": 123.456}],
 "mouvements": [{"date_doc": "2026-03-01 00:00:00", "piece": "FA001", "domaine": 0, "type_doc": 6, "libelle": "x",
                 "ref": "A1", "designation": "Crème", "qte": -2.5, "depot_no": 1, "depot": "Principal"}],
 "info_libre_labels": ["Couleur", " Poids ", ""],
 "nomenclature": [{"ref": "K1", "component_ref": "A1", "qte": 2, "variable": 1}]
})";

// What a value may be replaced with: every kind, and texts the coercions read in their own way.
const char* const kOthers[] = {
    "null", "true", "false", "0", "-7", "18446744073709551615", "2.5", "-0.0", "1e400", "\"\"", "\"  12,5 \"",
    "\"1 234,56\"", "\"true\"", "\"texte\"", "[]", "[1, \"a\", null, {\"b\": [2.50]}]", "{}",
    "{\"k\": [1, {\"k\": 2}], \"k\": \"dernier\"}",
};

enum class Change { Replace, Remove, RepeatAfter, RepeatBefore, AddMember };

// The document written back as text with one change at its n-th member or element (counted in
// document order, at every depth); `seen` counts them.
void writeChanged(std::string& out, const Json& value, int target, Change change, const std::string& other, int& seen)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        const auto member = [&](const std::string& key, const std::function<void()>& writeValue) {
            if (!first)
                out += ',';
            first = false;
            out += Json(key).dump();
            out += ':';
            writeValue();
        };
        for (auto it = value.begin(); it != value.end(); ++it) {
            const int index = seen++;
            const bool here = index == target;
            const auto original = [&] { writeChanged(out, it.value(), target, change, other, seen); };
            const auto replaced = [&] { out += other; };
            if (!here) {
                member(it.key(), original);
                continue;
            }
            switch (change) {
            case Change::Replace: member(it.key(), replaced); break;
            case Change::Remove: break;
            case Change::RepeatAfter: member(it.key(), original); member(it.key(), replaced); break;
            case Change::RepeatBefore: member(it.key(), replaced); member(it.key(), original); break;
            case Change::AddMember: member(it.key(), original); member("inconnu", replaced); break;
            }
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const Json& element : value) {
            const int index = seen++;
            const auto comma = [&] {
                if (!first)
                    out += ',';
                first = false;
            };
            if (index == target && change == Change::Remove)
                continue;
            if (index == target && change == Change::Replace) {
                comma();
                out += other;
                continue;
            }
            comma();
            writeChanged(out, element, target, change, other, seen);
            if (index == target) {
                comma();
                out += other;
            }
        }
        out += ']';
    } else {
        out += value.dump();
    }
}

} // namespace

TEST(SnapshotReader, HandWrittenCases)
{
    const char* const cases[] = {
        kBase,
        // Not an object: nothing stored, no error.
        "[1, 2]", "\"texte\"", "12", "null", "  true  ",
        // Lists of the wrong kind, in the order the document path refuses them.
        R"({"depots": "texte"})", R"({"mouvements": 1, "stocks": {}, "articles": true})",
        R"({"info_libre_labels": 5, "nomenclature": "x"})", R"({"articles": [{"codes_barres": 5}], "stocks": 3})",
        R"({"articles": [{"codes_barres": {"a": 1}}]})", R"({"articles": [{"codes_barres": 5, "codes_barres": ["1"]}]})",
        R"({"articles": [{"codes_barres": 5}], "articles": []})", R"({"articles": [{"codes_barres": 5}], "articles": null})",
        R"({"depots": "x", "depots": [{"no": 3}]})", R"({"depots": [], "depots": "x"})",
        // Later duplicate keys win, at every level.
        R"({"company": "A", "company": "B", "societe": {"raison": "X"}, "societe": 3})",
        R"({"societe": 3, "societe": {"raison": "X", "raison": "Y"}})",
        R"({"articles": [{"ref": "A"}], "articles": [{"ref": "B"}, {"ref": "C", "ref": "D"}]})",
        R"({"depots": [{"depot_no": 4, "no": 5, "depot_no": null, "depot": "D", "intitule": "I", "depot": null}]})",
        R"({"depots": [{"no": null, "intitule": [1]}, {"depot_no": "x", "depot": {"a": 1}}]})",
        R"({"articles": [{"infos_libres": {"a": "1", " a": "2", "a": "3"}, "infos_libres": {"b": [1, 2]}}]})",
        R"({"articles": [{"infos_libres": {"a": "1", " a": "2", "a": "3"}}]})",
        R"({"articles": [{"infos_libres": {"a": "1"}, "infos_libres": "x"}]})",
        // Scalars of unexpected kinds, containers where texts and numbers are wanted.
        R"({"server": 5, "company": true, "synced_at": [1, 2.50, "x"], "societe": [1],
            "stocks": [{"ref": 12, "depot_no": "2,5", "qte_stock": "1 234,5", "qte_mini": null, "depot": {"x": null}}]})",
        R"({"stocks": [{"ref": {"a": {"b": [1, {"c": 2}]}}, "qte_stock": [3], "depot_no": 18446744073709551615}]})",
        R"({"mouvements": [{"type_doc": 2.5, "domaine": -2.5, "qte": "NULL", "depot_no": 1e300}]})",
        R"({"nomenclature": [1, "x", null, [], {"ref": "K"}, [{"ref": "L"}]]})",
        R"({"articles": [{"codes_barres": [[1, 2], {"a": " b "}, " ", null]}]})",
        // Extra keys anywhere, deep structures that are skipped.
        R"({"inconnu": {"articles": [{"ref": "X"}]}, "articles": [{"inconnu": [[[{"ref": "Y"}]]], "ref": "Z"}]})",
        // Unicode, escapes and a byte order mark.
        "\xEF\xBB\xBF{\"company\": \"caf\\u00e9 \\ud83d\\ude00 \xE2\x82\xAC\"}",
        R"({"articles": [{"ref": "\u0000A", "designation": "\t tab \/ slash"}]})",
        // Broken files: truncated, bad UTF-8, a NUL byte, trailing text, nested too deep.
        "", " ", "{", R"({"company": "X")", R"({"company": "X",)", R"({"articles": [{"ref": "A"})",
        "{\"company\": \"\xC3\x28\"}", R"({"a": 1} x)",
        R"({"a": 1}{"b": 2})", "{'a': 1}", R"({"a": 01})", R"({"a": [1,]})", "{\"a\": \"\n\"}",
    };
    for (const char* c : cases)
        expectSameAsDocument(QByteArray(c));
    // Built rather than written: NUL bytes, and nesting on both sides of the limit.
    expectSameAsDocument(QByteArray("{\"company\": \"X\"}\0 ", 18));
    expectSameAsDocument(QByteArray("{\"a\":\0}", 7));
    for (const int depth : {63, 64, 65, 100000}) {
        const QByteArray deep = "{\"company\":" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
        expectSameAsDocument(deep, {1 << 20});
    }
}

// Every member and element of the small snapshot replaced by every kind of value, removed,
// repeated before and after, and followed by an unknown member.
TEST(SnapshotReader, EveryMemberChangedEveryWay)
{
    const Json base = Json::parse(kBase);
    int members = 0;
    {
        std::string ignored;
        writeChanged(ignored, base, -1, Change::Replace, {}, members);
    }
    ASSERT_GT(members, 50);
    for (int target = 0; target < members; ++target) {
        for (const Change change : {Change::Replace, Change::Remove, Change::RepeatAfter, Change::RepeatBefore, Change::AddMember}) {
            for (const char* other : kOthers) {
                std::string text;
                int seen = 0;
                writeChanged(text, base, target, change, other, seen);
                expectSameAsDocument(QByteArray::fromStdString(text), {7, 1 << 20});
                if (change == Change::Remove)
                    break; // the same document for every value
            }
        }
    }
}

// Every prefix of a snapshot is a broken file, and says so in French.
TEST(SnapshotReader, EveryTruncationIsRefused)
{
    const QByteArray whole = Json::parse(kBase).dump().c_str();
    for (qsizetype length = 0; length < whole.size(); ++length) {
        const QByteArray cut = whole.left(length);
        SCOPED_TRACE(length);
        const Outcome got = viaStream(cut, 1 << 20);
        EXPECT_EQ(got.kind, Outcome::Malformed) << got.message.toStdString();
        EXPECT_EQ(viaDocument(cut).kind, Outcome::Malformed);
    }
    EXPECT_EQ(viaStream(whole, 3).kind, Outcome::Read);
}

// The JSON conformance files: the reader accepts and refuses what the document path does.
TEST(SnapshotReader, JsonTestSuiteAsTheDocumentPath)
{
    const QDir dir(testsupport::testdataDir() + QStringLiteral("/json-parsing"));
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        SCOPED_TRACE(name.toStdString());
        expectSameAsDocument(file.readAll(), {5, 1 << 20});
    }
}
