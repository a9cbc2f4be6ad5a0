#pragma once

// Content codings of the phone's answers, with no HTTP state of their own: what an Accept-Encoding
// field allows, gzip of bytes (zlib), and the validators (ETag) of an answer.
//
// A gzip member is one deflate stream between a 10-byte header and an 8-byte trailer (CRC-32 and
// length of the uncompressed bytes, RFC 1952). A deflate stream may be made of runs compressed
// apart, as long as each run but the last ends on a byte boundary without the final-block bit
// (Z_SYNC_FLUSH) and none refers back past its own start: a run compressed once, when a snapshot
// is held, is then placed between the few bytes written for one request (the age of the reading)
// without compressing it again, the way pigz joins its blocks.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <vector>

namespace mervantole {

namespace content_coding {

// zlib levels: answers compressed while a request waits, and answers compressed once per snapshot
// on a worker. Measured on the article list of 20,000 articles (15.8 MB): level 1 gives 1/8.2 of
// the bytes at about 160 MB/s, level 6 1/12.8 at about 35 MB/s, level 9 1/14.4 at under 10 MB/s
// (four times level 6's time for 11 % fewer bytes, on every reading).
constexpr int kFastLevel = 1;
constexpr int kStoredLevel = 6;
// Below this size an answer goes out as it is: the gzip header and trailer and the work would
// cost more than the bytes saved.
constexpr qsizetype kMinCompressedSize = 1024;

// Whether a request whose Accept-Encoding fields are `fields` (every one of them, in order; none
// when the request has none) takes a gzip answer (RFC 9110, 12.5.3): "gzip" or its alias "x-gzip"
// with a non-zero q-value, else "*" with one; names without regard to case; a malformed q-value
// makes its entry count as absent. No field at all means the answer goes as it is, and so does an
// explicit "identity" that the client prefers to gzip.
bool acceptsGzip(const std::vector<QByteArray>& fields);

// One gzip member of `bytes` (mtime 0, so the same bytes always give the same member).
QByteArray gzip(QByteArrayView bytes, int level = kFastLevel);

// Undoes gzip (one or more members); none when `bytes` are not a whole valid gzip stream. For
// tests and benchmarks.
std::optional<QByteArray> gunzip(QByteArrayView bytes);

// A run of deflate data compressed on its own, ending on a byte boundary, not final.
struct DeflateRun {
    QByteArray data;
    std::uint32_t crc = 0;  // CRC-32 of the uncompressed bytes
    std::uint64_t size = 0; // uncompressed length
};

// Compresses the pieces, in order, as one run.
DeflateRun deflateRun(const std::vector<QByteArrayView>& pieces, int level = kStoredLevel);

// Writes one gzip member from bytes compressed as they come and runs compressed beforehand:
//
//     GzipWriter out(kFastLevel);
//     out.add(head);            // compressed now
//     out.addRun(storedRun);    // placed as it is, not copied (a raw view: keep the run alive)
//     out.add(tail);
//     std::vector<QByteArray> parts = out.finish();
class GzipWriter {
public:
    explicit GzipWriter(int level = kFastLevel);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void add(QByteArrayView bytes);
    // A few bytes as they are, in a stored block: for the meta block before a stored run, cheaper
    // than setting up a deflate stream (a few hundred KiB) for each request.
    void addVerbatim(QByteArrayView bytes);
    void addRun(const DeflateRun& run);
    // The member in parts, in order; the writer is spent.
    std::vector<QByteArray> finish();

private:

    struct Stream;
    int m_level;
    Stream* m_stream = nullptr; // made when first needed
    std::vector<QByteArray> m_parts;
    QByteArray m_current;
    std::uint32_t m_crc = 0;
    std::uint64_t m_size = 0;
    bool m_dirty = false; // bytes in the deflate stream since it was last flushed to a byte boundary
};

// What an answer's validator is made of: CRC-32 and Adler-32 of its bytes and their number (both
// sums can be combined, so that the digest of a run compressed beforehand joins the digest of the
// bytes written around it without reading the run again).
struct Digest {
    std::uint32_t crc = 0;
    std::uint32_t adler = 1;
    std::uint64_t size = 0;

    void add(QByteArrayView bytes);
    // The digest of these bytes followed by those `next` was made of.
    void add(const Digest& next);
    // The same as add(), with the digits of the first "age_seconds" member in `bytes` left out:
    // the age of the reading changes with the clock, not with what the answer says, and an
    // unchanged answer keeps its tag from one second to the next. The answers write their meta
    // block, age included, in their first bytes.
    void addWithoutAge(QByteArrayView bytes);
    // The quoted strong tag; `coding` (e.g. "gzip") names the representation, so that the gzip and
    // the plain bytes of one answer never share a tag.
    QByteArray etag(QByteArrayView coding = {}) const;
};

// Whether an If-None-Match field value names `etag` (weak comparison, RFC 9110 13.1.2: a "W/"
// prefix is ignored), or is "*".
bool noneMatchHits(QByteArrayView ifNoneMatch, QByteArrayView etag);

} // namespace content_coding

} // namespace mervantole
