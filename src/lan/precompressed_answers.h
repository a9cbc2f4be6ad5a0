#pragma once

// The stored answers of one snapshot (article lists, alerts, reports, depots, labels, and the
// dashboard when it is large enough) in gzip, compressed once when the snapshot is held, on the
// worker that builds its views, and served as stored bytes the way a static file server serves a
// ".gz" beside the file. Only the meta block at the head of an answer (the age of the reading)
// is compressed per request; the stored run follows it in the same gzip member.
//
// An answer is recognised by its bytes, not by its route: the parts a reply is made of are
// compared with those of each stored answer (the stored slices by address, the few bytes copied
// around them by value), so a search that happens to give the whole list is served from the
// stored run too, and an answer never gets a run that is not its own.

#include "catalogue/catalogue_views.h"
#include "lan/content_coding.h"
#include "lan/http_server.h"

#include <QByteArray>

#include <memory>
#include <optional>
#include <vector>

namespace mervantole {

class PrecompressedAnswers {
public:
    struct Answer {
        QByteArray firstTail;          // the end of the first part, after the meta block
        std::vector<QByteArray> rest;  // the further parts, as the views give them
        content_coding::DeflateRun run; // firstTail and rest, compressed
        content_coding::Digest digest; // of firstTail and rest
    };
    struct Match {
        const Answer* answer = nullptr;
        qsizetype headSize = 0; // bytes of the reply's body written for this request
    };

    // Compresses the views' stored answers (those of at least kMinCompressedSize bytes).
    static std::shared_ptr<const PrecompressedAnswers> build(std::shared_ptr<const CatalogueViews> views,
                                                             int level = content_coding::kStoredLevel);

    const CatalogueViews* views() const { return m_views.get(); }
    // The stored answer these reply parts are, if any.
    std::optional<Match> match(const HttpReply& reply) const;

    // Figures for the benchmarks: bytes held compressed, their uncompressed size, build time.
    std::size_t compressedBytes() const;
    std::size_t plainBytes() const;
    double buildSeconds() const { return m_buildSeconds; }

private:
    std::shared_ptr<const CatalogueViews> m_views;
    std::vector<Answer> m_answers;
    double m_buildSeconds = 0;
};

} // namespace mervantole
