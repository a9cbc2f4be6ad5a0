#pragma once

#include "core/format.h"
#include "core/record_fields.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervantole {

// A complete value as the streaming reader meets it: a string as the parser handed it, or any
// other value as a document (a scalar, or a list or object gathered whole because a text is wanted
// of it). Its coercions are those of the document path.
struct SaxValue {
    const std::string* utf8 = nullptr;
    const Json* json = nullptr;

    bool isNull() const { return json && json->is_null(); }
    QString text() const { return utf8 ? toQt(*utf8) : textOf(*json); }
    double real() const { return utf8 ? parseDecimal(toQt(*utf8)) : asDouble(*json); }
    std::int64_t integer() const { return utf8 ? asInt(toQt(*utf8)) : asInt(*json); }
    bool flag() const { return utf8 ? asBool(toQt(*utf8)) : asBool(*json); }
};

// One list of snapshot.json read record by record, as the streaming reader hands over its keys
// and values, with the records, coercions and refusals of the document path.
class RecordStream {
public:
    virtual ~RecordStream() = default;

    // What to do with a list or an object that opens as the value of the current member.
    enum class Opening {
        Skip,     // nothing of it is read
        Gather,   // read whole, then handed over as one value (its text)
        Elements, // its elements are handed over one by one (element())
        Members,  // its members are handed over one by one (memberKey(), memberValue())
    };

    // The list's key once more: whatever an earlier occurrence held is dropped.
    virtual void restart() = 0;
    // The list's key holds something that is neither a list nor null.
    virtual void refuse() = 0;

    virtual void openRecord() = 0;
    virtual void key(std::string_view name) = 0;
    virtual Opening open(bool object) = 0;
    virtual void value(const SaxValue& in) = 0;
    virtual void element(const SaxValue& in) = 0;
    virtual void memberKey(std::string& name) = 0;
    virtual void memberValue(const SaxValue& in) = 0;
    virtual void closeMembers() = 0;
    virtual void closeRecord() = 0;

    // After the whole file: the refusal of the document path (its list `key`, or a list member of
    // one of its records), or the records moved into `snapshot`.
    virtual void finish(Snapshot& snapshot, const char* key) = 0;
};

template <typename Record>
class RecordStreamOf final : public RecordStream {
public:
    RecordStreamOf(std::vector<Record> Snapshot::*target, TextPool& pool)
        : m_target(target)
        , m_fields(fieldsOf<Record>())
        , m_pool(pool)
    {
        for (const Field<Record>& field : m_fields)
            m_hasPrevailing = m_hasPrevailing || field.has(Prevails);
    }

    void restart() override
    {
        m_records.clear();
        m_refused = false;
        m_refusedTexts = nullptr;
    }

    void refuse() override { m_refused = true; }

    void openRecord() override
    {
        m_records.emplace_back();
        m_badTexts = 0;
        if (m_hasPrevailing) {
            m_shadow = Record();
            m_present = 0;
        }
    }

    void key(std::string_view name) override { m_field = readFieldOf(m_fields, name); }

    Opening open(bool object) override
    {
        if (!m_field)
            return Opening::Skip;
        switch (m_field->kind) {
        case FieldKind::Texts:
            startTexts();
            if (!object)
                return Opening::Elements;
            m_badTexts |= bit();
            return Opening::Skip;
        case FieldKind::Infos:
            startInfos();
            return object ? Opening::Members : Opening::Skip;
        default:
            // A list or an object where a scalar is wanted: its text, as the document path takes it.
            return Opening::Gather;
        }
    }

    void value(const SaxValue& in) override
    {
        if (!m_field)
            return;
        switch (m_field->kind) {
        case FieldKind::Texts:
            // A scalar: none is an empty list, anything else is refused.
            startTexts();
            if (!in.isNull())
                m_badTexts |= bit();
            return;
        case FieldKind::Infos:
            startInfos(); // anything but an object: no fields
            return;
        default:
            break;
        }
        if (!m_field->has(Prevails)) {
            assign(m_records.back(), in);
            return;
        }
        // Kept aside until the record ends: a null (or missing) member leaves the other keys' value.
        assign(m_shadow, in);
        m_present = in.isNull() ? m_present & ~bit() : m_present | bit();
    }

    void element(const SaxValue& in) override
    {
        const QString t = in.text().trimmed();
        if (!t.isEmpty())
            (m_records.back().*m_field->texts).push_back(t);
    }

    void memberKey(std::string& name) override { m_infoKey.swap(name); }

    void memberValue(const SaxValue& in) override
    {
        // As the document holds them: a repeated key keeps its first place, with its last value.
        QString text = in.text();
        for (auto& entry : m_infos) {
            if (entry.first == m_infoKey) {
                entry.second = std::move(text);
                return;
            }
        }
        m_infos.emplace_back(m_infoKey, std::move(text));
    }

    void closeMembers() override
    {
        // Then as _infoMap reads that object: keys and values trimmed, empty keys dropped, and a
        // key that trims to an earlier one replaces its value in place.
        const bool pooled = m_field->has(Pooled);
        const auto share = [this, pooled](const QString& text) { return pooled ? m_pool.take(text) : text; };
        InfoMap& out = m_records.back().*m_field->infos;
        for (auto& entry : m_infos) {
            const QString key = toQt(entry.first).trimmed();
            if (key.isEmpty())
                continue;
            const QString value = entry.second.trimmed();
            bool replaced = false;
            for (auto& held : out) {
                if (held.first == key) {
                    held.second = share(value);
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                out.emplace_back(share(key), share(value));
        }
        m_infos.clear();
    }

    void closeRecord() override
    {
        if (m_present != 0) {
            for (std::size_t i = 0; i < m_fields.size(); ++i) {
                if (m_present & (std::uint64_t{1} << i))
                    copyMember(m_records.back(), m_shadow, m_fields[i]);
            }
        }
        if (m_badTexts != 0 && !m_refusedTexts) {
            // The document path refuses the first such member of the first such record.
            for (std::size_t i = 0; i < m_fields.size() && !m_refusedTexts; ++i) {
                if (m_badTexts & (std::uint64_t{1} << i))
                    m_refusedTexts = m_fields[i].key.data();
            }
        }
    }

    void finish(Snapshot& snapshot, const char* key) override
    {
        if (m_refused)
            throw notAList(key);
        if (m_refusedTexts)
            throw notAList(m_refusedTexts);
        snapshot.*m_target = std::move(m_records);
    }

private:
    // The current field's place in the per-record masks (a record has fewer than 64 fields).
    std::uint64_t bit() const { return std::uint64_t{1} << static_cast<unsigned>(m_field - m_fields.data()); }

    void assign(Record& record, const SaxValue& in)
    {
        switch (m_field->kind) {
        case FieldKind::Text:
            record.*m_field->text = m_field->has(Pooled) ? m_pool.take(in.text()) : in.text();
            break;
        case FieldKind::Real: record.*m_field->real = in.real(); break;
        case FieldKind::Integer: record.*m_field->integer = in.integer(); break;
        case FieldKind::Flag: record.*m_field->flag = in.flag(); break;
        default: break;
        }
    }

    static void copyMember(Record& to, const Record& from, const Field<Record>& field)
    {
        switch (field.kind) {
        case FieldKind::Text: to.*field.text = from.*field.text; break;
        case FieldKind::Real: to.*field.real = from.*field.real; break;
        case FieldKind::Integer: to.*field.integer = from.*field.integer; break;
        case FieldKind::Flag: to.*field.flag = from.*field.flag; break;
        default: break;
        }
    }

    void startTexts()
    {
        (m_records.back().*m_field->texts).clear();
        m_badTexts &= ~bit();
    }

    void startInfos()
    {
        (m_records.back().*m_field->infos).clear();
        m_infos.clear();
    }

    std::vector<Record> Snapshot::*m_target;
    std::span<const Field<Record>> m_fields;
    TextPool& m_pool;
    bool m_hasPrevailing = false;

    std::vector<Record> m_records; // as read so far
    const Field<Record>* m_field = nullptr; // the member being read, or none
    bool m_refused = false;
    const char* m_refusedTexts = nullptr; // the first list member refused in any record

    // The record being read.
    std::uint64_t m_badTexts = 0; // list members that hold something else
    Record m_shadow;              // values of the Prevails members
    std::uint64_t m_present = 0;  // Prevails members present and not null
    std::string m_infoKey;
    std::vector<std::pair<std::string, QString>> m_infos;
};

} // namespace mervantole
