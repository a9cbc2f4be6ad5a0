/*
 * Routes parser events by testing three states in a fixed order: a container being skipped
 * swallows the event, an active gatherer builds it into a Json, and otherwise the top of m_levels
 * picks the receiver. Records go to their list's RecordStream through m_stream, while other known
 * root members collect in m_head. A container pushes a level only when its contents are handed on
 * piece by piece, so skipped and gathered ones leave the stack as it was. finish() belongs after
 * the parse, because a refused list is only noted until then.
 */
#include "core/snapshot_sax.h"

#include "core/bridge_error.h"

#include <utility>

namespace mervantole {

QString malformedSnapshot(std::size_t position)
{
    return QStringLiteral("Lecture enregistrée illisible : fichier tronqué ou abîmé (octet %1).").arg(position);
}

SnapshotSax::SnapshotSax()
{
    // The address of the table's field is stored and listOf() compares addresses, so
    // fieldsOf<Snapshot>() has to return the same table on every call.
    for (const Field<Snapshot>& field : fieldsOf<Snapshot>()) {
        if (field.kind == FieldKind::Nested && field.nested->stream)
            m_lists.push_back({&field, field.nested->stream(m_pool)});
    }
}

bool SnapshotSax::string(string_t& value)
{
    if (m_skipping > 0)
        return true;
    if (m_gatherer.active()) {
        m_gatherer.scalar(Json(std::move(value)));
        return true;
    }
    SaxValue in;
    // Borrowed from the parser, so the receiver has to take what it needs before this call
    // returns.
    in.utf8 = &value;
    deliver(in);
    return true;
}

bool SnapshotSax::key(string_t& name)
{
    if (m_skipping > 0)
        return true;
    if (m_gatherer.active()) {
        m_gatherer.key(name);
        return true;
    }
    switch (m_levels.back()) {
    case Level::Root:
        m_rootField = readFieldOf(fieldsOf<Snapshot>(), name);
        // Kept until the value arrives, because m_head stores the member under this name. The swap
        // avoids a copy.
        m_rootKey.swap(name);
        break;
    case Level::Record:
        m_stream->key(name);
        break;
    case Level::Members:
        m_stream->memberKey(name);
        break;
    default:
        break;
    }
    return true;
}

bool SnapshotSax::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&)
{
    throw BridgeError(malformedSnapshot(position));
}

std::optional<Snapshot> SnapshotSax::finish()
{
    if (!m_rootIsObject)
        return std::nullopt;
    // In the document path's order, with its coercions and the first of its errors.
    Snapshot result;
    // The streams throw their noted refusals here, so with two bad lists the one reported is the
    // first in read order, not the first in the file.
    forEachInReadOrder(fieldsOf<Snapshot>(), [this, &result](const Field<Snapshot>& field) {
        if (List* list = listOf(&field))
            list->stream->finish(result, field.key.data());
        else
            readMember(result, field, m_head, nullptr);
    });
    return result;
}

// ---- structure

bool SnapshotSax::open(bool object)
{
    // Counted before the skip test, so nesting inside ignored members is limited too. close()
    // undoes it for every container.
    if (++m_depth > kMaxJsonDepth)
        throw BridgeError(QStringLiteral("Lecture enregistrée illisible : listes et objets imbriqués sur plus de %1 niveaux.")
                              .arg(kMaxJsonDepth));
    if (m_skipping > 0) {
        // m_skipping counts the open containers of the skipped value, itself included: for [[1],2]
        // it goes 1, 2, 1, 0, and the event after the last bracket is handled normally again.
        ++m_skipping;
        return true;
    }
    if (m_gatherer.active()) {
        m_gatherer.open(object);
        return true;
    }
    if (m_levels.empty()) {
        // The root.
        m_rootIsObject = object;
        if (object)
            m_levels.push_back(Level::Root);
        else
            m_skipping = 1;
        return true;
    }
    switch (m_levels.back()) {
    case Level::Root:
        openInRoot(object);
        break;
    case Level::List:
        if (object) {
            m_stream->openRecord();
            m_levels.push_back(Level::Record);
        } else {
            m_skipping = 1;
        }
        break;
    case Level::Record:
        openInRecord(object);
        break;
    case Level::Elements:
    case Level::Members:
        gather(object);
        break;
    }
    return true;
}

bool SnapshotSax::close()
{
    --m_depth;
    if (m_skipping > 0) {
        --m_skipping;
        return true;
    }
    if (m_gatherer.active()) {
        m_gatherer.close();
        // The gathered container pushed no level, so m_levels.back() is still the place it opened
        // in and deliver() hands it there as one value.
        if (m_gatherer.takeFinished())
            deliverGathered();
        return true;
    }
    const Level level = m_levels.back();
    m_levels.pop_back();
    if (level == Level::Record)
        m_stream->closeRecord();
    else if (level == Level::Members)
        m_stream->closeMembers();
    return true;
}

// A list or an object gathered whole, then delivered to the current place.
void SnapshotSax::gather(bool object)
{
    m_gathered = Json();
    m_gathering = &m_gathered;
    m_gatherer.begin(&m_gathered);
    m_gatherer.open(object);
}

void SnapshotSax::deliverGathered()
{
    if (m_gathering == &m_gathered) {
        SaxValue in;
        in.json = &m_gathered;
        deliver(in);
    }
    m_gathering = nullptr;
}

void SnapshotSax::openInRoot(bool object)
{
    if (isHead(m_rootField)) {
        // Gathered in place in m_head: nothing to deliver afterwards.
        m_gathering = nullptr;
        m_gatherer.begin(&m_head[m_rootKey]);
        m_gatherer.open(object);
        return;
    }
    List* list = listOf(m_rootField);
    if (!list) {
        m_skipping = 1;
        return;
    }
    // Restarting comes first, so that a repeated key counts by its last value: a list given as {}
    // and then as [] ends up empty and accepted, while the reverse order is refused.
    list->stream->restart();
    if (object) {
        list->stream->refuse();
        m_skipping = 1;
        return;
    }
    m_stream = list->stream.get();
    m_levels.push_back(Level::List);
}

void SnapshotSax::openInRecord(bool object)
{
    switch (m_stream->open(object)) {
    case RecordStream::Opening::Skip: m_skipping = 1; break;
    case RecordStream::Opening::Gather: gather(object); break;
    case RecordStream::Opening::Elements: m_levels.push_back(Level::Elements); break;
    case RecordStream::Opening::Members: m_levels.push_back(Level::Members); break;
    }
}

SnapshotSax::List* SnapshotSax::listOf(const Field<Snapshot>* field)
{
    for (List& list : m_lists) {
        if (list.field == field)
            return &list;
    }
    return nullptr;
}

// An unknown key has a null field and is neither head nor list, so its value is dropped.
bool SnapshotSax::isHead(const Field<Snapshot>* field) { return field && !listOf(field); }

// ---- values

bool SnapshotSax::scalar(Json value)
{
    if (m_skipping > 0)
        return true;
    if (m_gatherer.active()) {
        m_gatherer.scalar(std::move(value));
        if (m_gatherer.takeFinished())
            deliverGathered();
        return true;
    }
    SaxValue in;
    in.json = &value;
    deliver(in);
    return true;
}

// A whole value at the current place (a scalar, or a list or object gathered for its text).
void SnapshotSax::deliver(const SaxValue& in)
{
    if (m_levels.empty()) {
        m_rootIsObject = false; // a scalar root
        return;
    }
    switch (m_levels.back()) {
    case Level::Root: rootValue(in); break;
    case Level::List: break; // elements that are not objects are skipped
    case Level::Record: m_stream->value(in); break;
    case Level::Elements: m_stream->element(in); break;
    case Level::Members: m_stream->memberValue(in); break;
    }
}

void SnapshotSax::rootValue(const SaxValue& in)
{
    if (isHead(m_rootField)) {
        // Assignment replaces what an earlier occurrence of the key left.
        m_head[m_rootKey] = in.utf8 ? Json(*in.utf8) : *in.json;
        return;
    }
    List* list = listOf(m_rootField);
    if (!list)
        return;
    list->stream->restart();
    // null reads as an empty list, anything else that is not a list is refused.
    if (!in.isNull())
        list->stream->refuse();
}

} // namespace mervantole
