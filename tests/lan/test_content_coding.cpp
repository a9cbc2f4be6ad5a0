// Content codings of the phone's answers: what Accept-Encoding allows, gzip members made of runs
// compressed apart (checked by inflating them with zlib), and the validators.

#include "lan/content_coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace mervantole;
using namespace mervantole::content_coding;

namespace {

// `fields` holds one entry per Accept-Encoding header, so two entries stand for a repeated header.
// `name` becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores.
struct AcceptCase {
    const char* name;
    std::vector<QByteArray> fields;
    bool gzip;
};

class AcceptEncoding : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptEncoding, DecidesGzip)
{
    EXPECT_EQ(acceptsGzip(GetParam().fields), GetParam().gzip);
}

// The rules the table fixes: an entry naming gzip takes precedence over "*", q=0 refuses, and an
// explicit identity with a higher weight wins over gzip. An entry with an invalid weight is
// dropped as if absent, so "gzip;q=2" alone gives no gzip, while in "gzip;q=1.5, *" the star still
// allows it.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptEncoding,
    ::testing::Values(AcceptCase{"NoField", {}, false}, AcceptCase{"EmptyField", {""}, false},
                      AcceptCase{"Gzip", {"gzip"}, true}, AcceptCase{"BrowserList", {"gzip, deflate, br"}, true},
                      AcceptCase{"MixedCase", {"GZip"}, true}, AcceptCase{"XGzip", {"x-gzip"}, true},
                      AcceptCase{"GzipRefused", {"gzip;q=0"}, false},
                      AcceptCase{"GzipRefusedSpaced", {"gzip ; Q = 0.000"}, false},
                      AcceptCase{"GzipWeighted", {"gzip;q=0.5"}, true},
                      AcceptCase{"Identity", {"identity"}, false},
                      AcceptCase{"IdentityPreferred", {"identity;q=1, gzip;q=0.5"}, false},
                      AcceptCase{"GzipPreferred", {"identity;q=0.5, gzip"}, true},
                      AcceptCase{"IdentityRefused", {"identity;q=0, gzip"}, true},
                      AcceptCase{"Star", {"*"}, true}, AcceptCase{"StarRefused", {"*;q=0"}, false},
                      AcceptCase{"StarButNotGzip", {"*, gzip;q=0"}, false},
                      AcceptCase{"GzipOverStarRefused", {"*;q=0, gzip"}, true},
                      AcceptCase{"OtherCodingsOnly", {"deflate, br"}, false},
                      AcceptCase{"SeveralFields", {"deflate", "gzip"}, true},
                      AcceptCase{"SeveralFieldsRefused", {"deflate", "gzip;q=0"}, false},
                      AcceptCase{"BadQValueIgnored", {"gzip;q=2"}, false},
                      AcceptCase{"BadQValueText", {"gzip;q=high"}, false},
                      AcceptCase{"BadQValueOthersKept", {"gzip;q=1.5, *"}, true},
                      AcceptCase{"EmptyEntries", {" , ,gzip,"}, true},
                      AcceptCase{"OtherParameter", {"gzip;level=9"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

QByteArray joined(const std::vector<QByteArray>& parts)
{
    QByteArray out;
    for (const QByteArray& part : parts)
        out += part;
    return out;
}

// Text that compresses like an answer: repeated keys, varied figures.
QByteArray answerLike(int items, int seed)
{
    // The seed shifts references and quantities so that two texts differ: item 5 with seed 1 has
    // reference A36 and quantity (155 + 1) % 97 = 59. The comma after the last item means the text
    // is not valid JSON, which does not matter to bytes that are only compressed and hashed.
    QByteArray out = "{\"items\":[";
    for (int i = 0; i < items; ++i)
        out += "{\"ref\":\"A" + QByteArray::number(i * 7 + seed) + "\",\"qte\":" + QByteArray::number((i * 31 + seed) % 97)
               + ",\"designation\":\"Marteau de charpentier " + QByteArray::number(i % 13) + "\"},";
    out += "]}";
    return out;
}

TEST(Gzip, OneShotRoundTripsAtEveryLevel)
{
    // The inputs take in both extremes: nothing at all, a single byte, ordinary text, and a long
    // run of zeros that shrinks to almost nothing and would reveal any treatment of bytes as C
    // strings.
    const std::vector<QByteArray> inputs = {QByteArray(), QByteArray("a"), answerLike(2000, 1),
                                            QByteArray(300000, '\0')};
    for (int level : {kFastLevel, 6, kStoredLevel}) {
        for (const QByteArray& input : inputs) {
            const QByteArray member = gzip(input, level);
            // A gzip member has a 10-byte header and an 8-byte trailer, so even an empty input
            // cannot give fewer than 18 bytes.
            ASSERT_GE(member.size(), 18);
            // The two magic bytes followed by method 8, deflate.
            EXPECT_EQ(member.left(3), QByteArray("\x1f\x8b\x08", 3));
            EXPECT_EQ(gunzip(member), input) << "level " << level << ", " << input.size() << " bytes";
        }
    }
    // Calls gzip() without a level, so this bound holds the default one to at least a sixfold
    // reduction on text shaped like an answer.
    EXPECT_LT(gzip(answerLike(2000, 1)).size(), answerLike(2000, 1).size() / 6);
    // The same bytes always give the same member (no time in the header).
    EXPECT_EQ(gzip(answerLike(50, 2)), gzip(answerLike(50, 2)));
}

TEST(Gzip, RunsCompressedApartJoinIntoOneMember)
{
    const QByteArray head = "{\"company\":\"X\",\"age_seconds\":12,\"stale\":false";
    const QByteArray stored1 = answerLike(3000, 3);
    const QByteArray stored2 = answerLike(10, 4);
    const QByteArray middle = ",";
    const QByteArray end = "]}";
    // The first run is fed in two pieces, cut in the middle of the text, to show that the
    // boundaries between the pieces leave no trace in the result.
    const DeflateRun run1 = deflateRun({QByteArrayView(stored1).first(1000), QByteArrayView(stored1).sliced(1000)});
    const DeflateRun run2 = deflateRun({stored2});
    // The run records its size before compression, which the trailer of the joined member needs.
    EXPECT_EQ(run1.size, static_cast<std::uint64_t>(stored1.size()));

    // Each flag switches one part on, in the order the parts are written, so a layout reads as the
    // list of what the member contains.
    struct Layout {
        const char* name;
        bool head, first, middle, second, end;
        bool verbatim = false; // the head in a stored block
    };
    // The layouts aim at the joins: a run with nothing before it, two runs with no bytes between
    // them, and a member that ends on a run or on a stored block, where the final deflate block
    // has to be closed differently.
    for (const Layout& layout :
         {Layout{"all", true, true, true, true, true}, Layout{"run first", false, true, true, true, true},
          Layout{"runs back to back", true, true, false, true, false}, Layout{"run alone", false, true, false, false, false},
          Layout{"no run", true, false, true, false, true}, Layout{"stored head", true, true, false, false, false, true},
          Layout{"stored head, more after", true, true, true, true, true, true},
          Layout{"stored head alone", true, false, false, false, false, true}}) {
        // A new writer for each layout, while run1 and run2 are shared by all of them: adding a
        // run must leave it reusable.
        GzipWriter writer(kFastLevel);
        QByteArray expected;
        if (layout.head) {
            layout.verbatim ? writer.addVerbatim(head) : writer.add(head);
            expected += head;
        }
        if (layout.first) {
            writer.addRun(run1);
            expected += stored1;
        }
        if (layout.middle) {
            writer.add(middle);
            expected += middle;
        }
        if (layout.second) {
            writer.addRun(run2);
            expected += stored2;
        }
        if (layout.end) {
            writer.add(end);
            expected += end;
        }
        // finish() returns the member in pieces; only their concatenation in this order is a gzip
        // stream.
        const std::vector<QByteArray> parts = writer.finish();
        const QByteArray member = joined(parts);
        EXPECT_EQ(gunzip(member), expected) << layout.name;
        // The stored runs are handed out as they are held, not copied.
        if (layout.first)
            EXPECT_TRUE(std::any_of(parts.begin(), parts.end(),
                                    [&](const QByteArray& p) { return p.constData() == run1.data.constData(); }))
                << layout.name;
    }
}

TEST(Gzip, BrokenMembersAreRefused)
{
    const QByteArray member = gzip(answerLike(100, 5));
    // Cuts off the last 4 bytes, the length field of the trailer; the compressed data itself is
    // intact.
    EXPECT_FALSE(gunzip(member.left(member.size() - 4)));
    QByteArray badCrc = member;
    // The checksum occupies the bytes from size - 8 to size - 5, so size - 6 falls inside it, and
    // flipping one bit leaves the data and the length correct.
    badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 1);
    EXPECT_FALSE(gunzip(badCrc));
    EXPECT_FALSE(gunzip("not gzip at all"));
}

TEST(Etag, ChangesWithTheBytesButNotWithTheAge)
{
    // Hashes a text in one go with the age left out, so the comparisons below depend on the bytes
    // alone.
    auto tagOf = [](const QByteArray& bytes) {
        Digest digest;
        digest.addWithoutAge(bytes);
        return digest.etag();
    };
    const QByteArray young = R"({"company":"X","age_seconds":5,"stale":false,"items":[1]})";
    // The ages differ in number of digits as well as in value (5 against 123456), so the whole
    // number has to be skipped and not a fixed width.
    const QByteArray older = R"({"company":"X","age_seconds":123456,"stale":false,"items":[1]})";
    const QByteArray stale = R"({"company":"X","age_seconds":5,"stale":true,"items":[1]})";
    const QByteArray changed = R"({"company":"X","age_seconds":5,"stale":false,"items":[2]})";
    // A bare "age_seconds" cannot hide in a string: an escaped one is ordinary text.
    const QByteArray inName = R"({"company":"\"age_seconds\":1","age_seconds":5,"stale":false,"items":[1]})";
    const QByteArray inName2 = R"({"company":"\"age_seconds\":2","age_seconds":5,"stale":false,"items":[1]})";
    EXPECT_EQ(tagOf(young), tagOf(older));
    EXPECT_NE(tagOf(young), tagOf(stale));
    EXPECT_NE(tagOf(young), tagOf(changed));
    EXPECT_NE(tagOf(inName), tagOf(inName2));
    const QByteArray tag = tagOf(young);
    EXPECT_TRUE(tag.startsWith('"') && tag.endsWith('"'));
    Digest plain;
    plain.addWithoutAge(young);
    // The coding enters the tag: the plain and the gzip form of one answer are different bytes and
    // must not validate each other.
    EXPECT_NE(plain.etag(), plain.etag("gzip"));

    // A digest made beforehand joins the bytes around it as if they had been read in one go.
    const QByteArray a = "head bytes";
    // Hashing b apart and then adding its digest must equal hashing a + b, which lets the digest
    // of a stored part be computed once and reused behind a varying head.
    const QByteArray b = answerLike(500, 6);
    Digest whole;
    whole.add(a + b);
    Digest head;
    head.add(a);
    Digest tail;
    tail.add(b);
    head.add(tail);
    EXPECT_EQ(head.etag(), whole.etag());
}

TEST(Etag, IfNoneMatchForms)
{
    const QByteArray tag = "\"abc-1\"";
    struct Case {
        const char* field;
        bool hit;
    };
    // The W/ prefix is ignored, a list matches if one of its entries does, and "*" matches
    // whatever the tag. The quotes belong to the tag and case counts, so abc-1 without quotes and
    // "ABC-1" both miss.
    for (const Case& c : {Case{"\"abc-1\"", true}, Case{"W/\"abc-1\"", true}, Case{"\"x\", \"abc-1\"", true},
                          Case{" \"x\" ,W/\"abc-1\" ", true}, Case{"*", true}, Case{"\"abc-2\"", false},
                          Case{"abc-1", false}, Case{"", false}, Case{"\"ABC-1\"", false}})
        EXPECT_EQ(noneMatchHits(c.field, tag), c.hit) << c.field;
}

} // namespace
