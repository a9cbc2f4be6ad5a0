/*
 * Decides whether an answer may go out gzipped, builds the gzip bytes and computes the tag that
 * lets a client revalidate. GzipWriter gathers output in m_current, which starts with the header;
 * a run closes that buffer as one part and goes in as a part of its own, while m_crc and m_size
 * follow the uncompressed bytes for the trailer written by finish(). deflateRun makes such runs
 * ahead of time through the same deflateAppend loop. Digest sums plain bytes in the same
 * combinable way for the ETag.
 */
#include "lan/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace mervantole::content_coding {

namespace {

// zlib counts in uInt: longer inputs go in slices.
constexpr qsizetype kZlibSlice = qsizetype(1) << 30;

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// The pieces are views into text, not copies, so the bytes must outlive them. Empty pieces are
// kept: "a,,b" gives three and an empty text gives one, so callers must expect them.
std::vector<QByteArrayView> splitAt(QByteArrayView text, char separator)
{
    std::vector<QByteArrayView> out;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = text.indexOf(separator, from);
        if (at < 0) {
            out.push_back(text.sliced(from));
            return out;
        }
        out.push_back(text.sliced(from, at - from));
        from = at + 1;
    }
}

bool sameToken(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && QByteArray::fromRawData(a.data(), a.size()).compare(b, Qt::CaseInsensitive) == 0;
}

// A q-value as RFC 9110 writes it, in thousandths: "0", "0.5", "1", "1.000"; none otherwise.
std::optional<int> qValue(QByteArrayView text)
{
    if (text.isEmpty() || (text[0] != '0' && text[0] != '1'))
        return std::nullopt;
    int whole = text[0] - '0';
    int thousandths = 0;
    if (text.size() > 1) {
        if (text[1] != '.' || text.size() > 5)
            return std::nullopt;
        // The first decimal is worth 100 thousandths, the next 10, the last 1: "0.25" gives 200 +
        // 50 = 250. After a leading 1 only zeros pass the check below: "1.001" makes 1001 and
        // gives none.
        int scale = 100;
        for (qsizetype i = 2; i < text.size(); ++i, scale /= 10) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            thousandths += (text[i] - '0') * scale;
        }
    }
    const int value = whole * 1000 + thousandths;
    return value > 1000 ? std::nullopt : std::optional<int>(value);
}

void appendLittleEndian(QByteArray& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// CRC-32 or Adler-32 (zlib's crc32, adler32) of more bytes.
std::uint32_t sumOf(uLong (*sum)(uLong, const Bytef*, uInt), std::uint32_t value, QByteArrayView bytes)
{
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    // An empty view never enters the loop, which matters when its data is null: zlib's sums answer
    // a null buffer with their start value, and the sum so far would be lost.
    for (qsizetype done = 0; done < bytes.size(); done += kZlibSlice)
        value = static_cast<std::uint32_t>(
            sum(value, data + done, static_cast<uInt>(std::min(kZlibSlice, bytes.size() - done))));
    return value;
}

std::uint32_t crcOf(std::uint32_t crc, QByteArrayView bytes)
{
    return sumOf(crc32, crc, bytes);
}

// Compresses `bytes` into the end of `out` with `flush`, growing `out` as needed.
void deflateAppend(z_stream& z, QByteArray& out, QByteArrayView bytes, int flush)
{
    qsizetype offset = 0;
    for (;;) {
        const qsizetype slice = std::min(kZlibSlice, bytes.size() - offset);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
        z.avail_in = static_cast<uInt>(slice);
        const int sliceFlush = offset + slice < bytes.size() ? Z_NO_FLUSH : flush;
        for (;;) {
            const qsizetype used = out.size();
            // Room for a quarter of the input still waiting, at least 16 KiB: 1 MiB gives 256 KiB.
            // After the call the buffer is cut back to what deflate wrote.
            const qsizetype room = std::max<qsizetype>(16 * 1024, static_cast<qsizetype>(z.avail_in / 4));
            if (out.capacity() < used + room)
                out.reserve(std::max(out.capacity() * 2, used + room));
            out.resize(used + room);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            z.avail_out = static_cast<uInt>(room);
            const int result = deflate(&z, sliceFlush);
            out.resize(used + room - static_cast<qsizetype>(z.avail_out));
            // Z_BUF_ERROR is no failure here: it comes when the call before filled the output
            // exactly and nothing was left to write.
            if (result == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
            // A finish is done only at Z_STREAM_END. Otherwise a full output buffer may mean that
            // more is pending, so the loop goes on until deflate leaves room unused.
            if (sliceFlush == Z_FINISH ? result == Z_STREAM_END : z.avail_out != 0 && z.avail_in == 0)
                break;
        }
        offset += slice;
        if (offset >= bytes.size())
            return;
    }
}

void openRawStream(z_stream& z, int level)
{
    z = z_stream{};
    // Raw deflate (negative window bits): the gzip header and trailer are written here.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
}

// Squeezing reallocates and copies, so it is done only when the slack passes an eighth of the size
// plus 1 KiB: 8000 bytes may stay in a capacity of up to 10024.
void keepTight(QByteArray& bytes)
{
    if (bytes.capacity() > bytes.size() + bytes.size() / 8 + 1024)
        bytes.squeeze();
}

} // namespace

bool acceptsGzip(const std::vector<QByteArray>& fields)
{
    if (fields.empty())
        return false;
    std::optional<int> gzipQ;
    std::optional<int> identityQ;
    std::optional<int> anyQ;
    for (const QByteArray& field : fields) {
        for (QByteArrayView entry : splitAt(field, ',')) {
            const qsizetype semicolon = entry.indexOf(';');
            const QByteArrayView name = trimmed(semicolon < 0 ? entry : entry.first(semicolon));
            if (name.isEmpty())
                continue;
            std::optional<int> q = 1000;
            if (semicolon >= 0) {
                for (QByteArrayView param : splitAt(entry.sliced(semicolon + 1), ';')) {
                    param = trimmed(param);
                    const qsizetype equals = param.indexOf('=');
                    if (equals >= 0 && sameToken(trimmed(param.first(equals)), "q"))
                        q = qValue(trimmed(param.sliced(equals + 1)));
                }
            }
            if (!q)
                continue;
            // When a coding is named twice, the first one counts.
            if ((sameToken(name, "gzip") || sameToken(name, "x-gzip")) && !gzipQ)
                gzipQ = q;
            else if (sameToken(name, "identity") && !identityQ)
                identityQ = q;
            else if (name == "*" && !anyQ)
                anyQ = q;
        }
    }
    // An explicit gzip entry beats "*", so "gzip;q=0, *" gives 0 and refuses. Identity weighs only
    // when named: "gzip;q=0.5, identity" compares 500 with 1000 and refuses, "*;q=0.3" compares
    // 300 with 0 and accepts.
    const int gzip = gzipQ ? *gzipQ : anyQ.value_or(0);
    return gzip > 0 && gzip >= identityQ.value_or(0);
}

// ---- gzip

struct GzipWriter::Stream {
    z_stream z;
};

GzipWriter::GzipWriter(int level)
    : m_level(level)
{
    m_crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    // ID1 ID2, deflate, no flags, no time, extra flags (2: slowest, 4: fastest), unknown system.
    static const char kHeader[] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};
    m_current.append(kHeader, sizeof kHeader);
    m_current[8] = level >= 9 ? '\x02' : level <= 1 ? '\x04' : '\x00';
}

GzipWriter::~GzipWriter()
{
    if (m_stream) {
        deflateEnd(&m_stream->z);
        delete m_stream;
    }
}

void GzipWriter::add(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    m_crc = crcOf(m_crc, bytes);
    m_size += static_cast<std::uint64_t>(bytes.size());
    if (!m_stream) {
        m_stream = new Stream;
        openRawStream(m_stream->z, m_level);
    }
    deflateAppend(m_stream->z, m_current, bytes, Z_NO_FLUSH);
    m_dirty = true;
}

void GzipWriter::addVerbatim(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    // A stored block written by hand must follow a byte boundary, which a dirty stream does not
    // give, and its length field has only 16 bits. In both cases the bytes take the deflate path
    // instead.
    if (m_dirty || bytes.size() > 0xffff) {
        add(bytes);
        return;
    }
    m_crc = crcOf(m_crc, bytes);
    m_size += static_cast<std::uint64_t>(bytes.size());
    // The length goes low byte first, then its complement as the format's check: 300 bytes
    // (0x012c) are announced as 2c 01 d3 fe.
    const auto length = static_cast<std::uint16_t>(bytes.size());
    m_current += '\x00'; // not final, stored; the rest of the byte is padding
    m_current += static_cast<char>(length & 0xff);
    m_current += static_cast<char>(length >> 8);
    m_current += static_cast<char>(~length & 0xff);
    m_current += static_cast<char>((~length >> 8) & 0xff);
    m_current.append(bytes.data(), bytes.size());
}

void GzipWriter::addRun(const DeflateRun& run)
{
    if (run.size == 0)
        return;
    // What came before ends on a byte boundary, not final; the run cannot refer to it (it was
    // compressed apart), and what comes after must not refer into the run: a fresh window.
    if (m_dirty) {
        deflateAppend(m_stream->z, m_current, {}, Z_SYNC_FLUSH);
        deflateReset(&m_stream->z);
        m_dirty = false;
    }
    // Closing the buffer here keeps the parts in the order of the member. Before the first run it
    // holds at least the gzip header; between two runs in a row it is empty and adds no part.
    if (!m_current.isEmpty())
        m_parts.push_back(std::exchange(m_current, QByteArray()));
    m_parts.push_back(QByteArray::fromRawData(run.data.constData(), run.data.size()));
    m_crc = static_cast<std::uint32_t>(crc32_combine(m_crc, run.crc, static_cast<z_off_t>(run.size)));
    m_size += run.size;
}

std::vector<QByteArray> GzipWriter::finish()
{
    // No block so far carries the final bit, so one has to be written even when nothing is
    // pending; without it the deflate stream would have no end.
    if (m_dirty)
        deflateAppend(m_stream->z, m_current, {}, Z_FINISH);
    else
        m_current.append("\x03\x00", 2); // an empty final block (fixed codes, end of block)
    appendLittleEndian(m_current, m_crc);
    appendLittleEndian(m_current, static_cast<std::uint32_t>(m_size)); // ISIZE: the length modulo 2^32
    keepTight(m_current);
    m_parts.push_back(std::exchange(m_current, QByteArray()));
    return std::exchange(m_parts, {});
}

QByteArray gzip(QByteArrayView bytes, int level)
{
    GzipWriter writer(level);
    writer.add(bytes);
    std::vector<QByteArray> parts = writer.finish();
    // Only addRun splits a member, so add and finish leave a single part here. Empty input gives
    // 20 bytes: header 10, final block 2, trailer 8.
    return parts.size() == 1 ? parts.front() : QByteArray();
}

std::optional<QByteArray> gunzip(QByteArrayView bytes)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return std::nullopt;
    QByteArray out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    bool ended = false;
    for (;;) {
        const qsizetype used = out.size();
        const qsizetype room = std::max<qsizetype>(64 * 1024, used);
        out.resize(used + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(room);
        const int result = inflate(&z, Z_NO_FLUSH);
        out.resize(used + room - static_cast<qsizetype>(z.avail_out));
        if (result == Z_STREAM_END) {
            ended = true;
            if (z.avail_in == 0)
                break;
            // The output of the next member is appended to the same buffer. Trailing bytes that
            // are no gzip member make inflate fail or run dry, and the whole result is then none.
            inflateReset(&z); // another member follows
            ended = false;
            continue;
        }
        if (result != Z_OK && !(result == Z_BUF_ERROR && z.avail_out == 0)) {
            ended = false;
            break;
        }
        if (z.avail_in == 0 && z.avail_out != 0)
            break; // truncated
    }
    inflateEnd(&z);
    if (!ended)
        return std::nullopt;
    return out;
}

DeflateRun deflateRun(const std::vector<QByteArrayView>& pieces, int level)
{
    DeflateRun run;
    run.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    z_stream z;
    openRawStream(z, level);
    // z_stream has no destructor, and deflateAppend can throw, so the state has to be freed on
    // both ways out.
    try {
        for (QByteArrayView piece : pieces) {
            if (piece.isEmpty())
                continue;
            run.crc = crcOf(run.crc, piece);
            run.size += static_cast<std::uint64_t>(piece.size());
            deflateAppend(z, run.data, piece, Z_NO_FLUSH);
        }
        // Puts the run on a byte boundary without the final bit, so that other blocks can follow
        // it. With no bytes at all the data stays empty, and addRun skips such a run.
        if (run.size > 0)
            deflateAppend(z, run.data, {}, Z_SYNC_FLUSH);
    } catch (...) {
        deflateEnd(&z);
        throw;
    }
    deflateEnd(&z);
    keepTight(run.data);
    return run;
}

// ---- Validators

void Digest::add(QByteArrayView bytes)
{
    crc = crcOf(crc, bytes);
    adler = sumOf(adler32, adler, bytes);
    size += static_cast<std::uint64_t>(bytes.size());
}

void Digest::add(const Digest& next)
{
    crc = static_cast<std::uint32_t>(crc32_combine(crc, next.crc, static_cast<z_off_t>(next.size)));
    adler = static_cast<std::uint32_t>(adler32_combine(adler, next.adler, static_cast<z_off_t>(next.size)));
    size += next.size;
}

void Digest::addWithoutAge(QByteArrayView bytes)
{
    // Inside a JSON string a quote is always escaped, so this text with its bare quotes is the
    // member itself wherever it appears.
    static constexpr QByteArrayView kAge = "\"age_seconds\":";
    const qsizetype at = bytes.indexOf(kAge);
    if (at < 0) {
        add(bytes);
        return;
    }
    qsizetype end = at + kAge.size();
    while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == '-'))
        ++end;
    // The key stays and only the digits go, from the size as well as from the sums: ages 9 and 10
    // give the same digest although one is a character longer.
    add(bytes.first(at + kAge.size()));
    add(bytes.sliced(end));
}

// Each sum is padded to 8 hex digits so that the two cannot run into each other: a digest of no
// bytes gives "0000000000000001-0", and with the coding gzip "0000000000000001-0-gzip".
QByteArray Digest::etag(QByteArrayView coding) const
{
    QByteArray tag = "\"";
    tag += QByteArray::number(crc, 16).rightJustified(8, '0');
    tag += QByteArray::number(adler, 16).rightJustified(8, '0');
    tag += '-';
    tag += QByteArray::number(static_cast<qulonglong>(size), 16);
    if (!coding.isEmpty()) {
        tag += '-';
        tag += coding;
    }
    tag += '"';
    return tag;
}

// The comparison includes the quotes, which Digest::etag writes into the tag, so an unquoted entry
// does not match. An empty field gives one empty entry and no hit.
bool noneMatchHits(QByteArrayView ifNoneMatch, QByteArrayView etag)
{
    const QByteArrayView field = trimmed(ifNoneMatch);
    if (field == "*")
        return true;
    for (QByteArrayView entry : splitAt(field, ',')) {
        entry = trimmed(entry);
        if (entry.startsWith("W/"))
            entry = entry.sliced(2);
        if (!entry.isEmpty() && entry == etag)
            return true;
    }
    return false;
}

} // namespace mervantole::content_coding
