#pragma once

#include "core/json_gatherer.h"
#include "core/models.h"
#include "core/record_fields.h"
#include "core/record_stream.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mervantole {

// "fichier tronqué ou abîmé (octet n)": what the streaming reader says of a malformed file.
QString malformedSnapshot(std::size_t position);

// The handler of the parser's events while snapshot.json streams in: the lists of records are
// read record by record (RecordStream), the other members of the root are gathered whole and read
// at the end as the document path reads them, and everything else is skipped without being built.
class SnapshotSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    SnapshotSax();

    bool null() { return scalar(Json()); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return scalar(Json(value)); }
    bool binary(binary_t&) { return true; } // never produced by the JSON parser
    bool string(string_t& value);
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& name);
    [[noreturn]] bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&);

    // After a whole, well-formed parse: the snapshot, or none when the root is not an object.
    std::optional<Snapshot> finish();

private:
    enum class Level { Root, List, Record, Elements, Members };

    // A list member of the snapshot and the reader of its records.
    struct List {
        const Field<Snapshot>* field;
        std::unique_ptr<RecordStream> stream;
    };

    bool open(bool object);
    bool close();
    bool scalar(Json value);
    void gather(bool object);
    void deliverGathered();
    void deliver(const SaxValue& in);
    void openInRoot(bool object);
    void openInRecord(bool object);
    void rootValue(const SaxValue& in);
    List* listOf(const Field<Snapshot>* field);
    bool isHead(const Field<Snapshot>* field);

    std::vector<List> m_lists;
    Json m_head = Json::object(); // the members of the root that are not lists, read whole
    TextPool m_pool;

    std::vector<Level> m_levels;
    int m_depth = 0;
    int m_skipping = 0;
    bool m_rootIsObject = false;
    const Field<Snapshot>* m_rootField = nullptr; // the field of the current root member, or none
    std::string m_rootKey;
    RecordStream* m_stream = nullptr;             // the list being read

    JsonGatherer m_gatherer;
    Json m_gathered;
    // Where the gathered value goes once whole: &m_gathered for a value delivered to the current
    // place; none for a member of m_head, which the gatherer fills in place.
    Json* m_gathering = nullptr;
};

} // namespace mervantole
