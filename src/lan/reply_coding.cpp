/*
 * Turns a finished reply into the form this client can take, changing it in place. The stored
 * answers are searched first, while the body is still plain, because both the validators and the
 * compression use the match. The ETag is then computed from the plain bytes and may end the work
 * with a 304. Otherwise the body is replaced by a gzip member, made around a stored run or
 * compressed on the spot. Without a match or gzip the plain body goes out as it came.
 */
#include "lan/reply_coding.h"

#include "lan/content_coding.h"
#include "lan/precompressed_answers.h"

#include <optional>
#include <utility>
#include <vector>

namespace mervantole {

namespace {

std::vector<QByteArray> acceptEncodingFields(const HttpRequest& request)
{
    std::vector<QByteArray> fields;
    for (const auto& [name, value] : request.headers)
        if (name.compare("Accept-Encoding", Qt::CaseInsensitive) == 0)
            fields.push_back(value);
    return fields;
}

} // namespace

void codeReply(const HttpRequest& request, HttpReply& reply, const std::shared_ptr<const PrecompressedAnswers>& stored)
{
    if (reply.status == 204 || reply.status == 304)
        return;
    using namespace content_coding;
    reply.setHeader("Vary", "Accept-Encoding");
    const std::optional<PrecompressedAnswers::Match> match =
        stored && reply.status == 200 ? stored->match(reply) : std::nullopt;
    // A match needs no size test: build() kept just the answers that are large enough.
    const bool gzipped = acceptsGzip(acceptEncodingFields(request))
                         && (match || reply.bodySize() >= kMinCompressedSize);

    const bool read = request.method == "GET" || request.method == "HEAD";
    if (read && reply.status == 200 && request.path.startsWith("/api/")) {
        Digest digest;
        // Both branches cover the same bytes in the same order; the stored digest spares reading
        // the long parts again.
        if (match) {
            digest.addWithoutAge(QByteArrayView(reply.body).first(match->headSize));
            digest.add(match->answer->digest);
        } else {
            digest.addWithoutAge(reply.body);
            for (const QByteArray& part : reply.moreBody)
                digest.add(part);
        }
        const QByteArray plainTag = digest.etag();
        const QByteArray gzipTag = digest.etag("gzip");
        reply.setHeader("ETag", gzipped ? gzipTag : plainTag);
        reply.setHeader("Cache-Control", "private, no-cache");
        // Either representation validates the answer: a phone that cached the plain bytes and now
        // asks for gzip (or the other way round) has the same answer.
        const QByteArray ifNoneMatch = request.header("If-None-Match");
        if (!ifNoneMatch.isEmpty() && (noneMatchHits(ifNoneMatch, plainTag) || noneMatchHits(ifNoneMatch, gzipTag))) {
            // Vary, ETag and Cache-Control are already set and stay on the 304.
            reply.status = 304;
            reply.body.clear();
            reply.moreBody.clear();
            // Released after the parts are cleared, since they may point into the memory it holds.
            reply.keepAlive.reset();
            reply.keepAliveBytes = 0;
            return;
        }
    }
    if (!gzipped)
        return;

    GzipWriter writer(kFastLevel);
    if (match) {
        writer.addVerbatim(QByteArrayView(reply.body).first(match->headSize));
        writer.addRun(match->answer->run);
        // The run is a view of memory the stored answers own; they hold the snapshot's views too.
        reply.keepAlive = stored;
        // Counts the runs of all stored answers, not just this one, because the reply keeps the
        // whole set alive. The earlier figure stays in the sum.
        reply.keepAliveBytes += static_cast<qint64>(stored->compressedBytes());
    } else {
        writer.add(reply.body);
        for (const QByteArray& part : reply.moreBody)
            writer.add(part);
        // Released after every add() has been given its part; finish() must no longer need the
        // plain bytes.
        reply.keepAlive.reset();
        reply.keepAliveBytes = 0;
    }
    std::vector<QByteArray> parts = writer.finish();
    // Relies on finish() giving at least one part: the first becomes the body, the others follow
    // it in order.
    reply.body = std::move(parts.front());
    reply.moreBody.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    reply.setHeader("Content-Encoding", "gzip");
}

} // namespace mervantole
