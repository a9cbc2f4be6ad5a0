#include "core/snapshot_reader.h"

#include "core/bridge_error.h"
#include "core/snapshot_sax.h"

#include <QBuffer>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace mervantole {

namespace {

// ---- the bytes, a chunk at a time

// What the parser reads through: one chunk of the device in memory at a time. A NUL byte ends
// the input for the parser's lexer, so it is noted here and refused afterwards, as parseJson does.
class ChunkCursor {
public:
    ChunkCursor(QIODevice& device, qint64 chunkBytes)
        : m_device(device)
        , m_chunkBytes(std::max<qint64>(1, chunkBytes))
    {
        refill();
    }

    bool atEnd() const { return m_at == m_end; }
    char current() const { return *m_at; }
    void advance()
    {
        if (++m_at == m_end)
            refill();
    }
    // Offset of the first NUL byte read, or -1.
    qint64 firstNul() const { return m_firstNul; }

private:
    void refill()
    {
        m_buffer.resize(m_chunkBytes);
        const qint64 read = m_device.read(m_buffer.data(), m_chunkBytes);
        if (read < 0)
            throw BridgeError(QStringLiteral("Lecture enregistrée illisible : ") + m_device.errorString());
        m_at = m_buffer.constData();
        m_end = m_at + read;
        if (m_firstNul < 0) {
            if (const void* nul = std::memchr(m_at, '\0', static_cast<std::size_t>(read)))
                m_firstNul = m_offset + (static_cast<const char*>(nul) - m_at);
        }
        m_offset += read;
    }

    QIODevice& m_device;
    qint64 m_chunkBytes;
    QByteArray m_buffer;
    const char* m_at = nullptr;
    const char* m_end = nullptr;
    qint64 m_offset = 0;
    qint64 m_firstNul = -1;
};

// The input iterator the parser's iterator adapter wants; the end iterator has no cursor.
struct ChunkIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    ChunkCursor* cursor = nullptr;

    char operator*() const { return cursor->current(); }
    ChunkIterator& operator++()
    {
        cursor->advance();
        return *this;
    }
    ChunkIterator operator++(int)
    {
        ChunkIterator before = *this;
        cursor->advance();
        return before;
    }
    bool operator==(const ChunkIterator& other) const { return ended() == other.ended(); }
    bool ended() const { return !cursor || cursor->atEnd(); }
};

} // namespace

std::optional<Snapshot> readSnapshot(QIODevice& device, qint64 chunkBytes)
{
    ChunkCursor cursor(device, chunkBytes);
    SnapshotSax reader;
    Json::sax_parse(ChunkIterator{&cursor}, ChunkIterator{}, &reader);
    if (cursor.firstNul() >= 0)
        throw BridgeError(malformedSnapshot(static_cast<std::size_t>(cursor.firstNul()) + 1));
    return reader.finish();
}

std::optional<Snapshot> readSnapshot(const QByteArray& bytes, qint64 chunkBytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return readSnapshot(buffer, chunkBytes);
}

} // namespace mervantole
