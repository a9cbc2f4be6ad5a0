/*
 * Compresses the large answers of one snapshot ahead of time and finds them again when a reply is
 * made of the same bytes. build() asks the views for each answer with a fixed stamp, cuts it just
 * after the meta block, and stores what follows with its compressed run and digest. match()
 * compares a reply with these remains and says how many leading bytes are its own. The result is
 * handed out as const and holds the views, so its slices stay valid as long as it does.
 */
#include "lan/precompressed_answers.h"

#include <chrono>
#include <cstring>

namespace mervantole {

namespace {

// The meta block of an answer built with the stamp below ends with these bytes: a JSON string
// never holds a bare quote, so they cannot appear earlier, inside the company's name.
constexpr MetaStamp kBuildStamp{0, false};
// Must stay in step with kBuildStamp and with the way the views write the meta block: where this
// text is not found, build() skips the answer and it gets no stored run.
constexpr QByteArrayView kMetaEnd = "\"age_seconds\":0,\"stale\":false";

bool samePart(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Equal sizes are checked first, so memcmp stays inside both buffers; a shared address spares
    // reading a long slice.
    return a.constData() == b.constData() || std::memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

} // namespace

std::shared_ptr<const PrecompressedAnswers> PrecompressedAnswers::build(std::shared_ptr<const CatalogueViews> views,
                                                                       int level)
{
    const auto started = std::chrono::steady_clock::now();
    auto out = std::make_shared<PrecompressedAnswers>();
    const CatalogueViews& v = *views;
    ArticleQuery withPacks;
    withPacks.packs = true;
    std::vector<AnswerParts> answers;
    answers.push_back(v.articlesAnswer(kBuildStamp, ArticleQuery{}));
    answers.push_back(v.articlesAnswer(kBuildStamp, withPacks));
    answers.push_back(v.alertsAnswer(kBuildStamp));
    answers.push_back(v.reportsAnswer(kBuildStamp));
    answers.push_back(v.depotsAnswer(kBuildStamp));
    answers.push_back(v.infoLibresAnswer(kBuildStamp));
    answers.push_back(v.dashboardAnswer(kBuildStamp));
    for (AnswerParts& parts : answers) {
        if (parts.parts.empty())
            continue;
        const QByteArray& first = parts.parts.front();
        const qsizetype metaEnd = first.indexOf(kMetaEnd);
        if (metaEnd < 0)
            continue;
        Answer answer;
        // Excludes the age and stale members, which differ from one request to the next;
        // everything after them is the same for the whole snapshot.
        answer.firstTail = first.mid(metaEnd + kMetaEnd.size());
        answer.rest.assign(parts.parts.begin() + 1, parts.parts.end());
        std::vector<QByteArrayView> pieces{answer.firstTail};
        qsizetype size = answer.firstTail.size();
        for (const QByteArray& part : answer.rest) {
            pieces.emplace_back(part);
            size += part.size();
        }
        // Measured without the meta block, since that is all the run would cover.
        if (size < content_coding::kMinCompressedSize)
            continue;
        answer.run = content_coding::deflateRun(pieces, level);
        for (QByteArrayView piece : pieces)
            answer.digest.add(piece);
        out->m_answers.push_back(std::move(answer));
    }
    out->m_views = std::move(views);
    out->m_buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return out;
}

std::optional<PrecompressedAnswers::Match> PrecompressedAnswers::match(const HttpReply& reply) const
{
    for (const Answer& answer : m_answers) {
        // The cheap tests come first. The body must be longer than the tail, because a reply has
        // its own meta block in front.
        if (reply.moreBody.size() != answer.rest.size() || reply.body.size() <= answer.firstTail.size()
            || !reply.body.endsWith(answer.firstTail))
            continue;
        bool same = true;
        for (size_t i = 0; same && i < answer.rest.size(); ++i)
            same = samePart(reply.moreBody[i], answer.rest[i]);
        // A body of 300 bytes with a tail of 50 gives a headSize of 250. The pointer aims into
        // m_answers, so the caller must keep this object alive while using it.
        if (same)
            return Match{&answer, reply.body.size() - answer.firstTail.size()};
    }
    return std::nullopt;
}

std::size_t PrecompressedAnswers::compressedBytes() const
{
    std::size_t total = 0;
    // Counts the copied tails as well as the runs, but not the further parts.
    for (const Answer& answer : m_answers)
        total += static_cast<std::size_t>(answer.run.data.size() + answer.firstTail.size());
    return total;
}

std::size_t PrecompressedAnswers::plainBytes() const
{
    std::size_t total = 0;
    for (const Answer& answer : m_answers)
        total += answer.run.size;
    return total;
}

} // namespace mervantole
