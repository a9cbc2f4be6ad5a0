#pragma once

#include "core/bridge_error.h"
#include "core/json_util.h"
#include "core/json_writer.h"
#include "core/models.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace mervantole {

// Each record's JSON form is one table of its fields: key, member and how the member is written
// and read. The same table drives the document (toJson, fromJson), the bytes written straight from
// the records (Snapshot::writeJsonBytes) and the streaming reader of snapshot.json, so a new field
// is one line of its record's table (models.cpp). Keys are written in the table's order.

class RecordStream;

// How a member is written and read; the kind follows from the member's type.
enum class FieldKind : std::uint8_t {
    Text,    // QString: any scalar's text, a list or an object as its compact JSON
    Real,    // double: numbers, and texts as parseDecimal reads them
    Integer, // std::int64_t: as asInt reads it
    Flag,    // bool: as asBool reads it
    Texts,   // QStringList: a list (or none) of trimmed, non-empty texts; anything else is refused
    Infos,   // InfoMap: an object of label -> text; anything else reads as none
    Label,   // a text worked out from the record, written and never read
    Nested,  // a record or a list of records (Snapshot's members)
};

// What else is true of a field.
enum FieldTrait : std::uint8_t {
    // Equal texts read into this member share one copy (through the reading's TextPool).
    Pooled = 1,
    // An older key of the member: read, never written.
    ReadOnly = 2,
    // When present and not null, it replaces what the other keys of the same member gave.
    Prevails = 4,
    // Read, and refused, before the other members.
    ReadFirst = 8,
};

// A key written in a table: a literal, so that its text ends with a NUL.
struct FieldKey {
    template <std::size_t N>
    consteval FieldKey(const char (&literal)[N])
        : text(literal, N - 1)
    {
    }
    std::string_view text;
};

template <typename Record>
struct NestedField;

template <typename Record>
struct Field {
    std::string_view key;
    FieldKind kind;
    std::uint8_t traits = 0;
    QString Record::*text = nullptr;
    double Record::*real = nullptr;
    std::int64_t Record::*integer = nullptr;
    bool Record::*flag = nullptr;
    QStringList Record::*texts = nullptr;
    InfoMap Record::*infos = nullptr;
    QString (Record::*label)() const = nullptr;
    const NestedField<Record>* nested = nullptr;

    // The kind follows from the member's type.
    constexpr Field(FieldKey k, QString Record::*m, std::uint8_t t = 0)
        : key(k.text), kind(FieldKind::Text), traits(t), text(m) {}
    constexpr Field(FieldKey k, double Record::*m, std::uint8_t t = 0)
        : key(k.text), kind(FieldKind::Real), traits(t), real(m) {}
    constexpr Field(FieldKey k, std::int64_t Record::*m, std::uint8_t t = 0)
        : key(k.text), kind(FieldKind::Integer), traits(t), integer(m) {}
    constexpr Field(FieldKey k, bool Record::*m, std::uint8_t t = 0)
        : key(k.text), kind(FieldKind::Flag), traits(t), flag(m) {}
    constexpr Field(FieldKey k, QStringList Record::*m, std::uint8_t t = 0)
        : key(k.text), kind(FieldKind::Texts), traits(t), texts(m) {}
    constexpr Field(FieldKey k, InfoMap Record::*m, std::uint8_t t = 0)
        : key(k.text), kind(FieldKind::Infos), traits(t), infos(m) {}
    constexpr Field(FieldKey k, QString (Record::*m)() const)
        : key(k.text), kind(FieldKind::Label), label(m) {}
    constexpr Field(FieldKey k, const NestedField<Record>& n, std::uint8_t t = 0)
        : key(k.text), kind(FieldKind::Nested), traits(t), nested(&n) {}

    bool has(FieldTrait trait) const { return (traits & trait) != 0; }
    bool written() const { return !has(ReadOnly); }
    bool read() const { return kind != FieldKind::Label; }
};

// Hands out the pieces of written text as they fill up (snapshot.json goes out a megabyte at a time).
using FlushText = std::function<void()>;

// A member that is itself a record or a list of records, through functions made for its type.
template <typename Record>
struct NestedField {
    Json (*toJson)(const Record&);
    void (*append)(std::string& out, const Record&, const FlushText& flush);
    void (*read)(Record&, const Json& value, const char* key, TextPool* pool);
    // Lists only: the streaming reader of their records.
    std::unique_ptr<RecordStream> (*stream)(TextPool& pool);
};

// The field table of each record, in models.cpp.
template <typename Record>
std::span<const Field<Record>> fieldsOf();
template <> std::span<const Field<Societe>> fieldsOf<Societe>();
template <> std::span<const Field<DepotInfo>> fieldsOf<DepotInfo>();
template <> std::span<const Field<ArticleRaw>> fieldsOf<ArticleRaw>();
template <> std::span<const Field<StockRaw>> fieldsOf<StockRaw>();
template <> std::span<const Field<Movement>> fieldsOf<Movement>();
template <> std::span<const Field<NomenclatureLine>> fieldsOf<NomenclatureLine>();
template <> std::span<const Field<Snapshot>> fieldsOf<Snapshot>();

// "Lecture enregistrée illisible : « key » doit être une liste."
BridgeError notAList(const char* key);

// The field of `key` among those that are read, or none.
template <typename Record>
const Field<Record>* readFieldOf(std::span<const Field<Record>> fields, std::string_view key)
{
    if (key.empty())
        return nullptr;
    for (const Field<Record>& field : fields) {
        if (field.key.size() == key.size() && field.key[0] == key[0] && field.key == key && field.read())
            return &field;
    }
    return nullptr;
}

// Every read field in the order they are read: ReadFirst ones, then the others, then the ones that
// prevail over other keys of their member.
template <typename Record, typename Visit>
void forEachInReadOrder(std::span<const Field<Record>> fields, Visit visit)
{
    for (int stage = 0; stage < 3; ++stage) {
        for (const Field<Record>& field : fields) {
            const int fieldStage = field.has(ReadFirst) ? 0 : field.has(Prevails) ? 2 : 1;
            if (field.read() && fieldStage == stage)
                visit(field);
        }
    }
}

// ---- the document

template <typename Record>
void writeField(Json& out, const Record& record, const Field<Record>& field)
{
    Json& value = out[std::string(field.key)];
    switch (field.kind) {
    case FieldKind::Text: value = toStd(record.*field.text); break;
    case FieldKind::Real: value = record.*field.real; break;
    case FieldKind::Integer: value = record.*field.integer; break;
    case FieldKind::Flag: value = record.*field.flag; break;
    case FieldKind::Texts: value = jsonTextArray(record.*field.texts); break;
    case FieldKind::Infos:
        value = Json::object();
        for (const auto& [label, text] : record.*field.infos)
            value[toStd(label)] = toStd(text);
        break;
    case FieldKind::Label: value = toStd((record.*field.label)()); break;
    case FieldKind::Nested: value = field.nested->toJson(record); break;
    }
}

template <typename Record>
Json recordToJson(const Record& record)
{
    Json out = Json::object();
    for (const Field<Record>& field : fieldsOf<Record>()) {
        if (field.written())
            writeField(out, record, field);
    }
    return out;
}

inline QString pooledText(QString text, TextPool* pool) { return pool ? pool->take(text) : text; }

// One field from its member's value in a document (null when missing).
template <typename Record>
void readField(Record& record, const Field<Record>& field, const Json& value, TextPool* pool)
{
    switch (field.kind) {
    case FieldKind::Text:
        record.*field.text = pooledText(textOf(value), field.has(Pooled) ? pool : nullptr);
        break;
    case FieldKind::Real: record.*field.real = asDouble(value); break;
    case FieldKind::Integer: record.*field.integer = asInt(value); break;
    case FieldKind::Flag: record.*field.flag = asBool(value); break;
    case FieldKind::Texts: record.*field.texts = _strings(value, field.key.data()); break;
    case FieldKind::Infos:
        record.*field.infos = _infoMap(value);
        if (pool && field.has(Pooled)) {
            for (auto& [label, text] : record.*field.infos) {
                label = pool->take(label);
                text = pool->take(text);
            }
        }
        break;
    case FieldKind::Label: break;
    case FieldKind::Nested: field.nested->read(record, value, field.key.data(), pool); break;
    }
}

// One field from its member in `object`: a Prevails field only when present and not null.
template <typename Record>
void readMember(Record& record, const Field<Record>& field, const Json& object, TextPool* pool)
{
    const Json& value = get(object, field.key.data());
    if (!field.has(Prevails) || !value.is_null())
        readField(record, field, value, pool);
}

// A record from a document; anything but an object reads as an empty object.
template <typename Record>
Record recordFromJson(const Json& object, TextPool* pool = nullptr)
{
    Record record;
    forEachInReadOrder(fieldsOf<Record>(),
                       [&record, &object, pool](const Field<Record>& field) { readMember(record, field, object, pool); });
    return record;
}

// ---- the bytes

// The record's compact JSON, exactly the bytes of dumpCompact(recordToJson(record)).
template <typename Record>
void appendRecord(std::string& out, const Record& record, const FlushText& flush)
{
    out += '{';
    bool first = true;
    for (const Field<Record>& field : fieldsOf<Record>()) {
        if (!field.written())
            continue;
        if (!first)
            out += ',';
        first = false;
        out += '"';
        out.append(field.key);
        out += "\":";
        switch (field.kind) {
        case FieldKind::Text: appendJsonText(out, record.*field.text); break;
        case FieldKind::Real: appendJsonReal(out, record.*field.real); break;
        case FieldKind::Integer: appendJsonInteger(out, record.*field.integer); break;
        case FieldKind::Flag: out += record.*field.flag ? "true" : "false"; break;
        case FieldKind::Texts: appendJsonTexts(out, record.*field.texts); break;
        case FieldKind::Infos: appendInfoObject(out, record.*field.infos); break;
        case FieldKind::Label: appendJsonText(out, (record.*field.label)()); break;
        case FieldKind::Nested: field.nested->append(out, record, flush); break;
        }
    }
    out += '}';
}

// Written text goes out in pieces of about this size, from one buffer used over and over.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

} // namespace mervantole
